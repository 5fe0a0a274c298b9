#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::observability {

// The one structured journal of the shell and its pages: each call appends one compact JSON
// object (an EventLogRecord: event, fields, level, pid, process, sessionId, timestampMs, in that
// key order) and a newline. Records are opened, appended and closed one by one under one
// process-wide writer lock, so lines of different threads never interleave and a file moved away
// between two records is simply created again.

inline constexpr size_t kRecordCap = 65'536;
inline constexpr uint64_t kRotationThreshold = 5'242'880;

// The one logging operation: redacts the fields, appends the record, reports a failure on
// standard error only, and hands an allow-listed ERROR event to error reporting. Never fails.
void log_event(std::string_view level, std::string_view process, std::string_view event,
               nlohmann::json fields);

// Appends to `current_log_path()`; the fields must already be redacted. Answers the record text.
Result<std::string> write_event(std::string_view level, std::string_view process,
                                std::string_view event, nlohmann::json fields);

// Builds, caps, rotates and appends one record at `path`. Does not redact.
Result<std::string> write_event_at(const std::filesystem::path& path, std::string_view level,
                                   std::string_view process, std::string_view event,
                                   nlohmann::json fields);

// The path chosen with set_log_path, else runtime_paths::main_log_path().
Result<std::filesystem::path> current_log_path();

// Makes `path` the event log for every later record of this process (its parent is created now).
Status set_log_path(const std::filesystem::path& path);
// Replaces the path chosen with set_log_path (none: records follow runtime_paths::main_log_path())
// and answers the one it replaces, so a test that chose a path leaves the process's choice as it
// found it. Answers none and changes nothing when the path's lock is poisoned.
std::optional<std::filesystem::path> exchange_log_path_for_testing(
    std::optional<std::filesystem::path> path);

// "ERROR" and "WARN" (any ASCII case) stay; every other text becomes "INFO".
std::string normalize_level(std::string_view level);

// The system call the appends write through, replaceable so a test can simulate a full disk.
struct LogFileOps {
  using Write = ssize_t (*)(int fd, const void* bytes, size_t size);
  Write write = nullptr;  // nullptr: the system's write
};
// Installs `ops` for every later append and answers the ones it replaces.
LogFileOps set_log_file_ops_for_testing(LogFileOps ops);

// The sibling a full log is moved to: the last extension replaced by "log.old".
std::filesystem::path old_log_path(const std::filesystem::path& path);

}  // namespace vessa::observability
