#pragma once

// The previous Electron app's user-data directory as this shell reads it, never changing it: the
// directory rules shared by the source and this shell's user-data directory, the one bounded
// reader of source files, and the readers of the onboarding state and the stored namespaces.
// Those files are outside input: one that cannot be used is left out of the migration and
// recorded, never a reason for this shell not to start or for a step never to finish.

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "preload/storage.hpp"

namespace vessa::electron_storage_import {

inline constexpr std::array<std::string_view, 3> kNamespaces = {"common", "default", "kestroStore"};
inline constexpr std::uint64_t kOnboardingCap = 65'536;
inline constexpr std::uint64_t kNamespaceCap = 16'777'216;
inline constexpr std::size_t kMaxSeenAnnouncements = 128;
inline constexpr std::string_view kSourceLabel = "Electron source";
inline constexpr std::string_view kDestinationLabel = "Vessa destination";
inline constexpr std::string_view kPosthogMember = "migration.posthogDistinctIdV1";
inline constexpr std::string_view kPosthogConsumedMember = "migration.posthogDistinctIdV1Consumed";

// A source file left out because the file itself cannot be used: its path as given and the
// reader's text for it.
struct SkippedSourceFile {
  std::filesystem::path path;
  std::string reason;
};

// The source storage as read: items keyed "{namespace}::{member}", how many namespace files
// existed and were read, and the namespace files left out.
struct LoadedStorage {
  preload::storage::Map items;
  std::uint64_t namespaces_read = 0;
  std::vector<SkippedSourceFile> skipped;
};

// Absolute, a directory that is not a symbolic link, canonicalised. Errors: "{} must be an
// absolute path", "cannot inspect {} {}: {}", "{} must be a regular directory", "cannot resolve
// {} {}: {}" (label first).
Result<std::filesystem::path> canonical_regular_directory(const std::filesystem::path& path,
                                                          std::string_view label);

// Equal, or one inside the other, component by component.
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// <root>/storage, none when absent; a real directory strictly inside `root`.
Result<std::optional<std::filesystem::path>> canonical_storage_directory(
    const std::filesystem::path& root);

// A regular file strictly inside `root`, at most `cap` bytes, parsed as JSON; none when absent.
// Error texts name `path` as given.
Result<std::optional<nlohmann::json>> read_optional_json(const std::filesystem::path& path,
                                                         const std::filesystem::path& root,
                                                         std::uint64_t cap);

// A stored value as the page meant it: a string holding JSON text becomes that value.
nlohmann::json decode_stored_value(const nlohmann::json& value);

// onboarding.json reduced to "onboarded", "ringOnboarded" and "seenAnnouncements".
Result<std::optional<nlohmann::json>> load_onboarding(const std::filesystem::path& source_root);

// The onboarding state as `load_onboarding` reads it, an unusable document (any of its errors)
// taken as none and recorded with `record_skipped_source_file`. Nothing durable follows from a
// missing onboarding state, so the next start reads the file again.
std::optional<nlohmann::json> load_usable_onboarding(const std::filesystem::path& source_root);

// The three namespaces' items; none when no namespace file exists. A namespace file that is not
// a regular file, lies outside the storage directory, exceeds its cap, is not JSON or is not an
// object is left out and listed in `skipped` (the others still load); a failure to inspect,
// resolve or read a file, or any fault of the storage directory, is returned.
Result<std::optional<LoadedStorage>> load_storage(const std::filesystem::path& source_root);

// The source's stored namespaces as the storage step reads them, once: the canonical source and
// `load_storage` of it, or the first error. A reading is plain data, so the step can take it
// before the migration flow lock and parse a large namespace file without holding every other
// migration command back.
struct StorageReading {
  Result<std::filesystem::path> root;
  Result<std::optional<LoadedStorage>> storage;
};
StorageReading read_storage(const std::filesystem::path& source);

// "default::autoLaunchEnabled" of a reading, as `source_auto_launch_preference` answers it.
Result<std::optional<bool>> auto_launch_preference(const StorageReading& reading);

// Logs WARN "migration.source_file_skipped" {"file": path, "reason": text}, once per file and
// reason in this process: setup and the storage step may both come across the same file.
void record_skipped_source_file(const SkippedSourceFile& skipped);

// True only when the source onboarding document exists, is usable and "onboarded" is true.
Result<bool> source_completed_onboarding(const std::filesystem::path& source);

// "default::autoLaunchEnabled" of the source storage: a boolean, or none when missing or null
// (also when default.json is left out).
// Error: "Electron auto-launch preference must be a boolean", and those of the readers.
Result<std::optional<bool>> source_auto_launch_preference(const std::filesystem::path& source);

}  // namespace vessa::electron_storage_import
