// The live store: its lock, the page methods and the process-wide instance. The store's other jobs
// have files of their own: storage_files.cpp (storage.json), storage_imports.cpp (the one-time
// imports), storage_ring_icons.cpp (the icon repair), storage_native_state.cpp (the shell's own
// keys).
#include "preload/storage.hpp"

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/json.hpp"
#include "observability/event_log.hpp"
#include "preload/args/args.hpp"
#include "preload/storage_internal.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::preload::storage {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Serves page reads and writes from a map held in memory and kept in step with a JSON file. A page
// call is checked first, then lock_loaded supplies the locked map, and a snapshot is taken before
// the one-time import, the icon repair and the method itself touch it. persist_change then writes
// the map only if it differs from that snapshot. Native code reads through storage_value or
// borrows the whole map through with_storage_at, and the free functions at the end forward to one
// shared instance.
constexpr std::string_view kPoisoned = "storage lock poisoned";

}  // namespace

using internal::make_key;
using internal::setup_invariant;
using internal::snapshot_of;
using internal::starts_with;

// Nothing is read here; the first lock does that. ops_ is a reference, so the object passed in
// must outlive the store.
StorageState::StorageState(DirectoryResolver user_data_directory, const filesystem::FileOps& ops)
    : user_data_directory_(std::move(user_data_directory)), ops_(ops) {}

// Resolves the directory on every call and reloads when it differs from loaded_from, which starts
// empty, so the first call loads. A damaged file still counts as loaded, with an empty map.
Result<StorageState::Guard> StorageState::lock_loaded() {
  auto guard = inner_.lock(kPoisoned);
  if (!guard) return fail(guard.error());
  auto directory = user_data_directory_();
  if (!directory) return fail(setup_invariant(directory.error()));
  if ((*guard)->loaded_from != *directory) {
    // Failed import attempts belong to the former directory, so they are forgotten with its map.
    load(**guard, *directory);
    (*guard)->import_attempted.clear();
    (*guard)->loaded_from = std::move(*directory);
  }
  return std::move(*guard);
}

Status StorageState::persist(const Map& map) {
  auto directory = user_data_directory_();
  if (!directory) return fail(setup_invariant(directory.error()));
  return persist_storage_at_with(ops_, *directory, map);
}

Status StorageState::persist_change(Map& map, Map snapshot) {
  // Setting a value equal to the stored one ends here, without a file write.
  if (map == snapshot) return ok();
  if (auto written = persist(map); !written) {
    map = std::move(snapshot);
    return written;
  }
  return ok();
}

Result<json> StorageState::storage_command(std::string_view method, const json& args) {
  auto storage_name = string_arg(args, 0, "storageName");
  if (!storage_name) return fail(storage_name.error());
  // The whole prefix: a name such as "__vessa::legacy-storage-imported" would reach the markers.
  if (starts_with(*storage_name, kReservedStoragePrefix)) {
    return fail(std::string("storage namespace is reserved for native state"));
  }
  const std::string key =
      make_key(*storage_name, optional_string_arg(args, 1, "name").value_or(""));
  // Refused before the store is touched: a stored value is copied, compared and written whole.
  if (const json* value = arg(args, 2, "value"); method == "setStorage" && value != nullptr) {
    if (auto nesting = base::json::check_nesting(*value); !nesting) return fail(nesting.error());
  }

  auto guard = lock_loaded();
  if (!guard) return fail(guard.error());
  Inner& inner = **guard;
  Map snapshot = snapshot_of(inner.map);

  // Runs for reads too: the first getStorage of a name may add its marker, so the map differs from
  // the snapshot and the file is written.
  auto imported = import_legacy_storage_once(*storage_name, inner.map, user_data_directory_,
                                             inner.import_attempted);
  if (!imported) {
    inner.map = std::move(snapshot);
    return fail(imported.error());
  }
  std::size_t repaired = 0;
  // Runs after the import so that freshly imported cells are covered, and only for the reads that
  // can return them.
  if (*storage_name == "kestroStore" &&
      (method == "getAllStorage" || (method == "getStorage" && key == "kestroStore::ring.cells"))) {
    repaired = repair_ring_cell_icons(inner.map);
  }

  json result;
  if (method == "getStorage") {
    auto found = inner.map.find(key);
    result = found == inner.map.end() ? json(nullptr) : found->second;
  } else if (method == "setStorage") {
    set_storage_entry(inner.map, key, arg(args, 2, "value"));
    result = true;
  } else if (method == "getAllStorage") {
    // The "::" keeps names apart: for "a", the key "a::b.c" is returned as "b.c", while "ab::c"
    // does not match.
    const std::string prefix = *storage_name + "::";
    result = json::object();
    for (const auto& [stored, value] : inner.map) {
      if (starts_with(stored, prefix)) result[stored.substr(prefix.size())] = value;
    }
  } else {
    // What the import found stays in memory and reaches the file with the next write.
    return fail(fmt::format("storage.{} is not allowlisted", method));
  }

  if (auto written = persist_change(inner.map, std::move(snapshot)); !written) {
    return fail(written.error());
  }
  // Logged only once persist_change has succeeded, so a repair that was rolled back is not
  // reported.
  if (repaired > 0) {
    observability::log_event("INFO", "vessa", "storage.ring_icons_repaired",
                             json{{"count", repaired}});
  }
  return result;
}

Result<json> StorageState::storage_value(std::string_view storage_name, std::string_view name) {
  auto guard = lock_loaded();
  if (!guard) return fail(guard.error());
  const Map& map = (**guard).map;
  auto found = map.find(make_key(storage_name, name));
  return found == map.end() ? json(nullptr) : found->second;
}

// On the live branch the lock is held while the operation runs, so it should work on the map it is
// given. The persist callback only writes; after a failure the operation must restore the map
// itself.
Status StorageState::with_storage_at(const fs::path& directory, const Operation& operation) {
  auto user_data = user_data_directory_();
  if (!user_data) return fail(setup_invariant(user_data.error()));
  if (directory == *user_data) {
    auto guard = lock_loaded();
    if (!guard) return fail(guard.error());
    return operation((**guard).map, [this](const Map& map) { return persist(map); });
  }
  auto map = read_storage_at(directory);
  if (!map) return fail(map.error());
  return operation(*map,
                   [&](const Map& changed) { return persist_storage_at(directory, changed); });
}

StorageState& storage() {
  // Never deleted, so it stays usable while other statics are destroyed at exit. The directory is
  // resolved at each use, not here.
  static StorageState* state =
      new StorageState([] { return runtime_paths::initialized_user_data_directory(); });
  return *state;
}

Result<json> storage_command(std::string_view method, const json& args) {
  return storage().storage_command(method, args);
}
Result<json> storage_value(std::string_view storage_name, std::string_view name) {
  return storage().storage_value(storage_name, name);
}
Status ensure_storage_namespace_imported(const std::string& storage_name) {
  return storage().ensure_storage_namespace_imported(storage_name);
}
Result<bool> remove_legacy_window_geometry() {
  return storage().remove_legacy_window_geometry();
}
Result<bool> compare_and_set_common_auth_token(const json& expected_key, const json& expected_token,
                                               const json& new_token) {
  return storage().compare_and_set_common_auth_token(expected_key, expected_token, new_token);
}

}  // namespace vessa::preload::storage
