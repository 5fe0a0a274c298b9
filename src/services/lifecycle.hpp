#pragma once

#include <chrono>
#include <filesystem>
#include <string_view>

#include "base/result.hpp"
#include "process/process.hpp"
#include "services/kind.hpp"

namespace vessa::services::lifecycle {

inline constexpr std::uint64_t kLogRotationBytes = std::uint64_t{5} * 1024 * 1024;
inline constexpr std::chrono::milliseconds kTerminationGrace{2000};
inline constexpr std::chrono::milliseconds kTerminationPoll{25};

// <log dir>/<log name>.log becomes the child's standard output and error (appending). A log of
// 5 MiB or more is first moved over its "log.old" sibling with filesystem::replace_file (whose
// text a failure carries). Texts: "failed to open {}: {}", "failed to clone {}: {}".
Status attach_service_logs(process::Command& command, ServiceKind kind,
                           const std::filesystem::path& log_directory);

// SIGTERM (a child already gone counts as signalled), up to 2 s for it to end (polled every
// 25 ms), then SIGKILL and a blocking reap. Texts: "invalid {} process id",
// "failed to signal {}: {}", "failed to inspect {} shutdown: {}", "failed to force-stop {}: {}",
// "failed to reap {}: {}".
Status terminate_child(process::Child& child, ServiceKind kind);

// Whether a failed start looks like a resource problem: false when the kind's executable
// variable is set at all; else whether the text names a manifest, artifact, checksum,
// signature, task bundle or resource download (ASCII case ignored).
bool should_attempt_manifest_rollback(ServiceKind kind, std::string_view error_text);

// Lets a child go without leaving a zombie: its standard-input pipe is closed (a service ends on
// that) and the dropped handle reaps it, now or when it ends.
void release_child(process::Child child);

}  // namespace vessa::services::lifecycle
