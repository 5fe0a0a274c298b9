// The shell's own state kept in the page's store: the shared login token's compare-and-set, the
// previous app's analytics id and the window geometry it stored.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "preload/storage.hpp"
#include "preload/storage_internal.hpp"

namespace vessa::preload::storage {

using internal::marker_set;
using internal::snapshot_of;
using nlohmann::json;

// Both keys are erased in memory and then written once, so a failed write puts both back. The
// answer is false, with nothing written, when neither key was stored.
Result<bool> StorageState::remove_legacy_window_geometry() {
  auto guard = lock_loaded();
  if (!guard) return fail(guard.error());
  Inner& inner = **guard;
  // The snapshot has to be taken before the first change: persist_change receives it as the state
  // to return to.
  Map snapshot = snapshot_of(inner.map);
  std::size_t removed = inner.map.erase(std::string(kWindowBoundsKey)) +
                        inner.map.erase(std::string(kWindowPositionKey));
  if (removed == 0) return false;
  if (auto written = persist_change(inner.map, std::move(snapshot)); !written) {
    return fail(written.error());
  }
  return true;
}

// The lock is held from the comparison through the write, so no other operation under it can slip
// in between. False means the expected values did not match; a failed write is an error instead.
Result<bool> StorageState::compare_and_set_common_auth_token(const json& expected_key,
                                                             const json& expected_token,
                                                             const json& new_token) {
  auto guard = lock_loaded();
  if (!guard) return fail(guard.error());
  Inner& inner = **guard;
  // An absent key reads as JSON null, so a caller expecting "not set" passes null; a stored null
  // matches that too.
  auto current = [&](const char* key) {
    auto found = inner.map.find(key);
    return found == inner.map.end() ? json(nullptr) : found->second;
  };
  const json token = current("common::auth.token");
  if (current("common::auth.key") != expected_key || token != expected_token) return false;
  // Nothing to change, so the write is skipped. This stands after the comparison: with "B" stored,
  // "A" expected and "B" as the new token, the answer is still false.
  if (token == new_token) return true;
  Map snapshot = snapshot_of(inner.map);
  set_storage_entry(inner.map, "common::auth.token", &new_token);
  if (auto written = persist_change(inner.map, std::move(snapshot)); !written) {
    return fail(written.error());
  }
  return true;
}

// The consumed marker outranks a stored id, and an id that is not a string counts as none. Both
// cases give an empty optional, not an error.
Result<std::optional<std::string>> StorageState::pending_electron_posthog_distinct_id() {
  auto guard = lock_loaded();
  if (!guard) return fail(guard.error());
  const Map& map = (**guard).map;
  if (marker_set(map, "common::migration.posthogDistinctIdV1Consumed")) {
    return std::optional<std::string>();
  }
  auto found = map.find("common::migration.posthogDistinctIdV1");
  if (found == map.end() || !found->second.is_string()) return std::optional<std::string>();
  return std::optional<std::string>(found->second.get<std::string>());
}

// The id's removal and the marker go out in one write. The marker is set even if no id was stored,
// and it makes later seeding return false.
Result<bool> StorageState::consume_electron_posthog_distinct_id() {
  auto guard = lock_loaded();
  if (!guard) return fail(guard.error());
  Inner& inner = **guard;
  Map snapshot = snapshot_of(inner.map);
  inner.map.erase("common::migration.posthogDistinctIdV1");
  inner.map["common::migration.posthogDistinctIdV1Consumed"] = true;
  if (auto written = persist_change(inner.map, std::move(snapshot)); !written) {
    return fail(written.error());
  }
  return true;
}

}  // namespace vessa::preload::storage

namespace vessa::preload::posthog_identity {

// Works on the storage read from the given directory, not on the map behind StorageState.
Result<bool> seed_electron_posthog_distinct_id_at(const std::filesystem::path& directory,
                                                  std::string_view distinct_id) {
  auto map = storage::read_storage_at(directory);
  if (!map) return fail(map.error());
  auto consumed = map->find("common::migration.posthogDistinctIdV1Consumed");
  if (consumed != map->end() && consumed->second.is_boolean() && consumed->second.get<bool>()) {
    return false;
  }
  // Presence alone counts here: a stored value of the wrong type also blocks the seed, although
  // the pending lookup reports it as no id.
  if (map->count("common::migration.posthogDistinctIdV1") != 0) return false;
  (*map)["common::migration.posthogDistinctIdV1"] = std::string(distinct_id);
  if (auto written = storage::persist_storage_at(directory, *map); !written) {
    return fail(written.error());
  }
  return true;
}

Result<std::optional<std::string>> pending_electron_posthog_distinct_id() {
  return storage::storage().pending_electron_posthog_distinct_id();
}

Result<bool> consume_electron_posthog_distinct_id() {
  return storage::storage().consume_electron_posthog_distinct_id();
}

}  // namespace vessa::preload::posthog_identity
