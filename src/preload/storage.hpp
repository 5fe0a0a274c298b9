#pragma once

// The page's key-value store: one process-wide map of "{storage}::{item}" keys to JSON values,
// kept whole in `storage.json` of the user-data directory. Every operation holds the storage lock
// from its snapshot to the end of its write, so the file always holds the map as it stood after
// one complete operation, and a failed write puts the map back as it was before the operation.
//
// Error texts:
// - "{} must be a string" (storageName), "storage namespace is reserved for native state",
//   "storage.{} is not allowlisted", "storage lock poisoned";
// - "Vessa setup invariant violated: {}" when the user-data directory cannot be resolved;
// - reading another directory's store: "cannot inspect {}: {}", "Vessa storage destination is not
//   a regular file: {}", "Vessa storage destination exceeds {} bytes: {}", "Vessa storage
//   destination is malformed: {}";
// - writing: the system's text, or the texts of `filesystem::replace_file`.
//
// A `storage.json` that exists but cannot be read, is not UTF-8 or is not a JSON object is moved
// aside as "storage.json.corrupt-<unix ms>" (an ERROR "storage.corrupt_file_moved_aside" is
// logged) and the store starts empty: its bytes are never overwritten by the next write.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "filesystem/file_ops.hpp"

namespace vessa::preload::storage {

using Map = std::unordered_map<std::string, nlohmann::json>;

inline constexpr std::uint64_t kForeignStoreCap = 16'777'216;
// Storage names beginning with it hold the shell's own markers and are refused to the page.
inline constexpr std::string_view kReservedStoragePrefix = "__vessa";
inline constexpr std::string_view kLegacyMarkerPrefix = "__vessa::legacy-storage-imported::";
inline constexpr std::string_view kElectronMarkerPrefix = "__vessa::electron-storage-imported::";
inline constexpr std::string_view kWindowBoundsKey = "default::zerkaWindowBounds";
inline constexpr std::string_view kWindowPositionKey = "default::windowPosition";

// The user-data directory, or the resolver's message.
using DirectoryResolver = std::function<Result<std::filesystem::path>()>;

// ---- maps and files (no lock of their own; the caller holds the lock of the map) ----

// The one setter: a present, non-null value is stored unless the key already holds an equal one;
// nothing or null removes the key.
void set_storage_entry(Map& map, const std::string& key, const nlohmann::json* value);

// Writes `map` as `directory`/storage.json through a temporary sibling of its own
// (`filesystem::write_file_durably`, mode 0600), so writers of one directory never share one. A
// replace that failed after its rename, leaving exactly the new bytes in place, counts as done.
Status persist_storage_at(const std::filesystem::path& directory, const Map& map);
Status persist_storage_at_with(const vessa::filesystem::FileOps& ops,
                               const std::filesystem::path& directory, const Map& map);

// Reads the store of another directory: no link followed, 16 MiB cap, one JSON object; strings
// are not decoded. An absent file is an empty map.
Result<Map> read_storage_at(const std::filesystem::path& directory);

// The number of ring-cell icons set in `map` (its lock held by the caller).
std::size_t repair_ring_cell_icons(Map& map);

// Runs the one-time legacy import of `storage_name` from <user data>/storage/<name>.json into
// `map`: true when it ran now, false when the name was already imported. The marker is recorded
// when the file was imported and when there is nothing to import for good: no file, a file above
// the cap, anything but a regular file, or a file that is not UTF-8 or not a JSON object (its
// items are not imported, ever). Only a file whose read failed otherwise is left unmarked and is
// looked at again at the next start.
// `attempted` holds the names already tried without success in this process.
Result<bool> import_legacy_storage_once(const std::string& storage_name, Map& map,
                                        const DirectoryResolver& user_data_directory,
                                        std::set<std::string>& attempted);

// True when every name has its Electron import marker set (true for none).
bool electron_storage_namespaces_consumed(const Map& map, const std::vector<std::string>& names);

struct ElectronImport {
  std::uint64_t copied = 0;
  bool changed = false;
};

// ---- the live store ----

class StorageState {
 public:
  // `ops` are the system calls of the durable replace (tests make one fail).
  explicit StorageState(
      DirectoryResolver user_data_directory,
      const vessa::filesystem::FileOps& ops = vessa::filesystem::system_file_ops());

  // The page methods "getStorage", "setStorage", "getAllStorage".
  Result<nlohmann::json> storage_command(std::string_view method, const nlohmann::json& args);

  // A copy of the stored value (null when absent); no import, no repair.
  Result<nlohmann::json> storage_value(std::string_view storage_name, std::string_view name);
  Status ensure_storage_namespace_imported(const std::string& storage_name);
  Result<bool> remove_legacy_window_geometry();

  Result<bool> compare_and_set_common_auth_token(const nlohmann::json& expected_key,
                                                 const nlohmann::json& expected_token,
                                                 const nlohmann::json& new_token);
  Result<std::optional<std::string>> pending_electron_posthog_distinct_id();
  Result<bool> consume_electron_posthog_distinct_id();

  // Runs `operation` on the store of `directory`: this live store when it is the user-data
  // directory, else a private copy read with `read_storage_at`. `persist` writes the map the
  // operation changed to that same directory.
  using Operation =
      std::function<Status(Map& map, const std::function<Status(const Map&)>& persist)>;
  Status with_storage_at(const std::filesystem::path& directory, const Operation& operation);

  Result<bool> electron_storage_namespaces_consumed_at(const std::filesystem::path& directory,
                                                       const std::vector<std::string>& names);
  Result<ElectronImport> import_electron_storage_namespaces_at(
      const std::filesystem::path& directory, const std::vector<std::string>& names,
      const Map& source_entries);
  // The same, the values taken over from `source_entries` instead of copied: a namespace file of
  // many megabytes is not duplicated in memory. What is left in `source_entries` is unspecified.
  Result<ElectronImport> import_electron_storage_namespaces_at(
      const std::filesystem::path& directory, const std::vector<std::string>& names,
      Map&& source_entries);

 private:
  struct Inner {
    // The user-data directory the map was read from: a later application run of the process may
    // name another one, whose file is then read afresh.
    std::optional<std::filesystem::path> loaded_from;
    Map map;
    std::set<std::string> import_attempted;
  };
  using Guard = base::Poisonable<Inner>::Guard;

  Result<Guard> lock_loaded();
  void load(Inner& inner, const std::filesystem::path& directory);
  Status persist(const Map& map);
  // Writes when `map` differs from `snapshot`; on a failed write `map` is set back to it.
  Status persist_change(Map& map, Map snapshot);

  DirectoryResolver user_data_directory_;
  const vessa::filesystem::FileOps& ops_;
  base::Poisonable<Inner> inner_;
};

// The process-wide store over `runtime_paths::initialized_user_data_directory`, created on first
// use and never dropped.
StorageState& storage();

// The same operations on `storage()`.
Result<nlohmann::json> storage_command(std::string_view method, const nlohmann::json& args);
Result<nlohmann::json> storage_value(std::string_view storage_name, std::string_view name);
Status ensure_storage_namespace_imported(const std::string& storage_name);
Result<bool> remove_legacy_window_geometry();
Result<bool> compare_and_set_common_auth_token(const nlohmann::json& expected_key,
                                               const nlohmann::json& expected_token,
                                               const nlohmann::json& new_token);

}  // namespace vessa::preload::storage

namespace vessa::preload::posthog_identity {

// Seeds the previous app's analytics id into `directory`/storage.json, always through the file:
// true when stored, false when an id or the consumed marker is already there.
Result<bool> seed_electron_posthog_distinct_id_at(const std::filesystem::path& directory,
                                                  std::string_view distinct_id);
Result<std::optional<std::string>> pending_electron_posthog_distinct_id();
Result<bool> consume_electron_posthog_distinct_id();

}  // namespace vessa::preload::posthog_identity
