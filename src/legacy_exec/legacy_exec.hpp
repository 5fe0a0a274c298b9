#pragma once

// The page's old `childProcess.exec`, answered without a shell: a fixed allowlist of command
// forms whose double-quoted arguments are paths, each carried out natively after the renderer
// file policy has judged the paths. The page's text never names a program or an option: the
// opener is the system's "open" tool, started with exactly the secured path.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "host_process/results.hpp"

namespace vessa::legacy_exec {

// The old exec callback's three values; the host-process query answers in the same form, so
// both are written by one writer (`host_process::to_json`).
using ExecError = host_process::QueryError;
using ExecResult = host_process::QueryResult;

inline constexpr std::size_t kMaxCommandBytes = 16'384;

// {"error": {"code": null, "message": message}, "stderr": message, "stdout": ""}.
ExecResult failed(std::string message);
// {"error": null, "stderr": "", "stdout": ""}.
ExecResult succeeded();

// Exactly `count` double-quoted, non-empty arguments without control characters after `prefix`
// (byte for byte), one blank between them and nothing after the last; none otherwise.
std::optional<std::vector<std::string>> quoted_arguments(std::string_view command,
                                                         std::string_view prefix,
                                                         std::size_t count);

// Starts the system opener with the secured path as its only argument, not waited for (a waiter
// reaps it). Error: the path checks' texts, "failed to open selected path: {}".
Status open_path(std::string_view path);
// Adds the execute bits to a regular file: one descriptor, judged by fstat and changed by
// fchmod. Errors: the path checks', "executable permission target must be a file", the system's.
Status make_executable(std::string_view path);
// One renameat between the two resolved parents; the last components are taken as written, so a
// link is moved or replaced itself. Errors: the path checks', "directory moves into or out of a
// resource install candidate are forbidden", the system's.
Status move_path(std::string_view source, std::string_view destination);

// The command body. Rejections: "desktop file operations are restricted to the main window",
// "legacy exec command is invalid" (above 16,384 bytes or a control character),
// "childProcess.exec command is not in the desktop operation allowlist". A failed operation is
// an answer, `failed` with its text.
Result<ExecResult> legacy_exec(std::string_view window_label, std::string_view command);

}  // namespace vessa::legacy_exec
