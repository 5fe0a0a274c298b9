// The two one-time imports into the store: a name's file of the older preload store
// (<user data>/storage/<name>.json), and the namespaces the previous app left in its own store.
#include <algorithm>
#include <cerrno>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "preload/storage.hpp"
#include "preload/storage_internal.hpp"

namespace vessa::preload::storage {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;
using internal::file_parse_options;
using internal::make_key;
using internal::marker_set;
using internal::read_regular;
using internal::setup_invariant;
using internal::snapshot_of;
using internal::starts_with;
using internal::value_parse_options;

bool valid_storage_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// What the legacy file of a name gives: its members; nothing to import, for good (no file, one
// too large or not a regular file, or one that is not a JSON object in UTF-8); or a failure to
// read it that may pass.
enum class LegacyRead { imported, skipped, unreadable };

LegacyRead read_legacy_file(const fs::path& path, json& members) {
  auto bytes = read_regular(path, kForeignStoreCap);
  if (!bytes) {
    using Kind = base::json::FileReadError::Kind;
    const base::json::FileReadError& error = bytes.error();
    bool for_good = error.kind == Kind::not_found || error.kind == Kind::too_large ||
                    error.kind == Kind::not_regular || error.error_number == ENOTDIR;
    return for_good ? LegacyRead::skipped : LegacyRead::unreadable;
  }
  if (!base::utf8::is_valid(*bytes)) return LegacyRead::skipped;
  auto parsed = base::json::parse_strict(*bytes, file_parse_options());
  if (!parsed || !parsed->is_object()) return LegacyRead::skipped;
  members = std::move(*parsed);
  return LegacyRead::imported;
}

}  // namespace

Result<bool> import_legacy_storage_once(const std::string& storage_name, Map& map,
                                        const DirectoryResolver& user_data_directory,
                                        std::set<std::string>& attempted) {
  const std::string marker = std::string(kLegacyMarkerPrefix) + storage_name;
  if (marker_set(map, marker)) return false;
  if (attempted.count(storage_name) != 0) return false;
  if (valid_storage_name(storage_name)) {
    auto directory = user_data_directory();
    if (!directory) return fail(setup_invariant(directory.error()));
    const fs::path path = *directory / "storage" / (storage_name + ".json");
    json members;
    switch (read_legacy_file(path, members)) {
      case LegacyRead::skipped:
        break;
      case LegacyRead::unreadable:
        // Left unmarked: a transient failure must not lose the file's items for good.
        attempted.insert(storage_name);
        return false;
      case LegacyRead::imported:
        for (auto& [name, value] : members.items()) {
          if (value.is_string()) {
            if (auto decoded = base::json::parse_strict(value.get_ref<const std::string&>(),
                                                        value_parse_options())) {
              value = std::move(*decoded);
            }
          }
          map.try_emplace(make_key(storage_name, name), std::move(value));
        }
        break;
    }
  }
  map[marker] = true;
  return true;
}

bool electron_storage_namespaces_consumed(const Map& map, const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return marker_set(map, std::string(kElectronMarkerPrefix) + name);
  });
}

Status StorageState::ensure_storage_namespace_imported(const std::string& storage_name) {
  auto guard = lock_loaded();
  if (!guard) return fail(guard.error());
  Inner& inner = **guard;
  Map snapshot = snapshot_of(inner.map);
  auto imported = import_legacy_storage_once(storage_name, inner.map, user_data_directory_,
                                             inner.import_attempted);
  if (!imported) {
    inner.map = std::move(snapshot);
    return fail(imported.error());
  }
  if (!*imported) return ok();
  return persist_change(inner.map, std::move(snapshot));
}

Result<bool> StorageState::electron_storage_namespaces_consumed_at(
    const fs::path& directory, const std::vector<std::string>& names) {
  bool consumed = false;
  auto ran = with_storage_at(directory, [&](Map& map, const auto&) {
    consumed = electron_storage_namespaces_consumed(map, names);
    return ok();
  });
  if (!ran) return fail(ran.error());
  return consumed;
}

namespace {

// The Electron import over `entries`: its values are copied from a const map and taken over from
// one the caller hands away.
template <typename Entries>
Result<ElectronImport> import_electron_namespaces(StorageState& state, const fs::path& directory,
                                                  const std::vector<std::string>& names,
                                                  Entries& source_entries) {
  constexpr bool take_values = !std::is_const_v<Entries>;
  using Value = std::conditional_t<take_values, json, const json>;
  ElectronImport outcome;
  auto ran = state.with_storage_at(directory, [&](Map& map, const auto& persist_to) -> Status {
    if (electron_storage_namespaces_consumed(map, names)) return ok();
    Map snapshot = snapshot_of(map);
    std::size_t removed =
        map.erase(std::string(kWindowBoundsKey)) + map.erase(std::string(kWindowPositionKey));
    outcome.changed = removed > 0;
    // The source is a hash map: copy in key order so the count and result never depend on it.
    std::map<std::string_view, Value*> ordered;
    for (auto& [key, value] : source_entries) ordered.emplace(key, &value);
    for (const std::string& name : names) {
      const std::string marker = std::string(kElectronMarkerPrefix) + name;
      if (marker_set(map, marker)) continue;
      const std::string prefix = name + "::";
      for (const auto& [key, value] : ordered) {
        if (!starts_with(key, prefix) || key == kWindowBoundsKey || key == kWindowPositionKey) {
          continue;
        }
        // try_emplace leaves the value alone when the key is taken: a kept item loses nothing.
        bool added = false;
        if constexpr (take_values) {
          added = map.try_emplace(std::string(key), std::move(*value)).second;
        } else {
          added = map.try_emplace(std::string(key), *value).second;
        }
        if (added) ++outcome.copied;
      }
      map[marker] = true;
      outcome.changed = true;
    }
    if (auto written = persist_to(map); !written) {
      map = std::move(snapshot);
      outcome = {};
      return written;
    }
    return ok();
  });
  if (!ran) return fail(ran.error());
  return outcome;
}

}  // namespace

Result<ElectronImport> StorageState::import_electron_storage_namespaces_at(
    const fs::path& directory, const std::vector<std::string>& names, const Map& source_entries) {
  return import_electron_namespaces(*this, directory, names, source_entries);
}

Result<ElectronImport> StorageState::import_electron_storage_namespaces_at(
    const fs::path& directory, const std::vector<std::string>& names, Map&& source_entries) {
  return import_electron_namespaces(*this, directory, names, source_entries);
}

}  // namespace vessa::preload::storage
