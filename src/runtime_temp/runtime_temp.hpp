#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "process/fd.hpp"

namespace vessa::runtime_temp {

// One temporary root per installed shell (its bundle id), owned by exactly one process at a
// time through an advisory lock on a file beside it; earlier sessions' roots are kept as
// archives for support, three at most.
//
//   <system temp>/io.kestro/                      shared parent, 0700, ours
//   <system temp>/io.kestro/<bundle id>           the running session's root
//   <system temp>/io.kestro/<bundle id>/logs      its log directory
//   <system temp>/io.kestro/<bundle id>.runtime.lock
//   <system temp>/io.kestro/<bundle id>-<millis>  an archived root
//
// The folders are created 0700 and the lock file 0600; a folder or lock file that is a
// symbolic link or belongs to another user is refused, since the system temporary directory
// is shared with other users.

inline constexpr std::string_view kSharedParentName = "io.kestro";
inline constexpr std::string_view kLockSuffix = ".runtime.lock";
inline constexpr std::size_t kArchiveNameAttempts = 1000;
inline constexpr std::size_t kArchivesKept = 3;

// Milliseconds since the epoch do not fit the largest standard unsigned type forever; archive
// names are compared as 128-bit numbers.
__extension__ using Millis = unsigned __int128;

struct RuntimeDirectoryLayout {
  std::string bundle_id;
  std::filesystem::path temp_root;
  std::filesystem::path log_directory;
  std::filesystem::path main_log_file;
};

// Fails with "Kestro bundle id must be a non-empty path segment". Only TMPDIR moves the layout.
Result<RuntimeDirectoryLayout> runtime_directory_layout(std::string_view bundle_id);

// Exports, replacing inherited values: APP_ID "io.kestro", APP_BUNDLE_ID, TEMP_FOLDER_PATH,
// LOG_FOLDER_PATH, LOG_FILE_PATH.
Status configure_environment(std::string_view bundle_id);

// Errors: "Kestro runtime temp directory must be a non-empty absolute path",
// "... must have a parent", "... must have a final component".
Result<std::pair<std::filesystem::path, std::filesystem::path>> temp_root_parent_and_name(
    const std::filesystem::path& temp_root);

struct RuntimeLockPreparation {
  std::filesystem::path lock_path;
  std::filesystem::path temp_root;
  process::Fd lock_file;  // open, not locked
};

// Creates the shared parent and opens (creating, never truncating, close-on-exec) the lock
// file. Errors: "failed to create runtime lock directory {}: {}",
// "failed to open runtime temp directory lock {}: {}", and the layout's texts.
Result<RuntimeLockPreparation> prepare_runtime_directory_lock(std::string_view bundle_id);

// Held until the shell's loop has ended; closing the file (or destroying this) releases the lock.
struct RuntimeDirectoryLock {
  std::filesystem::path temp_root;
  process::Fd lock_file;
};

struct LockTiming {
  std::chrono::milliseconds wait_limit{5000};
  std::chrono::milliseconds retry_interval{50};
};

// Takes the exclusive lock, trying at once and then every 50 ms for up to 5 s. Errors (the file
// is closed on each): "Kestro runtime temp directory is already owned by another process ({}):
// {}" (lock path, last attempt's system text), "failed to acquire runtime temp directory lock
// {}: {}".
Result<RuntimeDirectoryLock> acquire_runtime_directory_lock(RuntimeLockPreparation preparation,
                                                            const LockTiming& timing = {});

struct TempRootPreparation {
  std::optional<std::filesystem::path> archived_root;
  std::vector<std::filesystem::path> removed_archives;
  std::vector<std::string> warnings;
};

struct RuntimeTempSummary {
  std::size_t pruned_archive_count = 0;
  std::size_t cleanup_warning_count = 0;
  bool archived_previous_session = false;
};

// Moves a previous root that holds "logs" aside as <root>-<millis>, prunes archives to three
// and recreates the root with its log directory; then reports the archive and the warnings on
// standard error as "[runtime-paths] ...". `now_millis` is the wall clock (tests pass their own).
Result<RuntimeTempSummary> initialize_environment(const RuntimeDirectoryLock& lock,
                                                  std::string_view bundle_id);
Result<RuntimeTempSummary> initialize_environment(const RuntimeDirectoryLock& lock,
                                                  std::string_view bundle_id, Millis now_millis);

// The archive name rule: `name` is `root_name` + "-" + one or more ASCII digits whose value fits
// 128 bits; answers that value.
std::optional<Millis> archive_number(std::string_view name, std::string_view root_name);

// The names in a directory, in listing order, each with the system text of an entry that could
// not be read in its place; the error is the system text of opening the directory.
using DirectoryEntries = std::vector<Result<std::string>>;
using ListDirectory = std::function<Result<DirectoryEntries>(const std::filesystem::path&)>;
// The real listing. A failed read adds its entry and the listing goes on; a failure that repeats
// at once ends it, since the listing no longer moves.
Result<DirectoryEntries> list_directory(const std::filesystem::path& directory);

// Keeps the fresh archive and the two largest others; never fails, collects warnings (an entry
// that cannot be read adds one and the walk goes on).
TempRootPreparation prune_temp_archives(const std::filesystem::path& temp_root,
                                        const std::filesystem::path& fresh_archive,
                                        const ListDirectory& list = list_directory);

std::string millis_text(Millis value);

}  // namespace vessa::runtime_temp
