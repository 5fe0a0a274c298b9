/*
 * Handles a service process around its run: log files before the start, an orderly or forced stop,
 * and the handover of a child nobody waits for. It also judges from an error text whether a failed
 * start points to bad resources. terminate_child blocks its caller until the child is reaped or an
 * error occurs, while release_child does not wait for an exit itself.
 */
#include "services/lifecycle.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <thread>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/os_error.hpp"
#include "filesystem/replace_file.hpp"

namespace vessa::services::lifecycle {
namespace {

namespace fs = std::filesystem;
using base::os_error;

}  // namespace

Status attach_service_logs(process::Command& command, ServiceKind kind,
                           const fs::path& log_directory) {
  fs::path path = log_directory / fmt::format("{}.log", log_name(kind));
  struct stat st {};
  // A missing log fails stat and skips rotation. Rotation comes before the open, since a
  // descriptor opened earlier would follow the old file to its new name.
  if (::stat(path.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) >= kLogRotationBytes) {
    fs::path rotated = path;
    // The whole extension is replaced: "host-server.log" becomes "host-server.log.old".
    rotated.replace_extension("log.old");
    if (auto moved = filesystem::replace_file(path, rotated); !moved) return moved;
  }
  // Mode 0600: the log holds what the service prints, for this user only.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(fmt::format("failed to open {}: {}", path.string(), os_error(errno)));
  process::Fd error_fd(fd);
  // The duplicate shares one open file with the original, so output and error append to the same
  // log while each redirect has its own descriptor.
  int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return fail(fmt::format("failed to clone {}: {}", path.string(), os_error(errno)));
  command.output = process::Redirect::file(process::Fd(copy));
  command.error = process::Redirect::file(std::move(error_fd));
  return ok();
}

Status terminate_child(process::Child& child, ServiceKind kind) {
  auto name = display_name(kind);
  pid_t pid = child.id();
  // For kill(2), zero and negative ids address process groups, so such a value must not reach a
  // signal call.
  if (pid <= 0 || pid > std::numeric_limits<std::int32_t>::max()) {
    return fail(fmt::format("invalid {} process id", name));
  }
  // ESRCH means the process is already gone; the loop below still has to collect its status.
  if (int err = child.send_signal(SIGTERM); err != 0 && err != ESRCH) {
    return fail(fmt::format("failed to signal {}: {}", name, os_error(err)));
  }
  auto deadline = std::chrono::steady_clock::now() + kTerminationGrace;
  while (true) {
    auto status = child.try_wait();
    if (!status)
      return fail(fmt::format("failed to inspect {} shutdown: {}", name, status.error()));
    // The status is looked at before the deadline, so a child that ends during the last sleep is
    // not sent SIGKILL.
    if (*status) return ok();
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(kTerminationPoll);
  }
  if (int err = child.send_signal(SIGKILL); err != 0 && err != ESRCH) {
    return fail(fmt::format("failed to force-stop {}: {}", name, os_error(err)));
  }
  if (auto reaped = child.wait(); !reaped) {
    return fail(fmt::format("failed to reap {}: {}", name, reaped.error()));
  }
  return ok();
}

bool should_attempt_manifest_rollback(ServiceKind kind, std::string_view error_text) {
  // With an executable set through the environment, rolling back the manifest would not change
  // what is started.
  if (base::env::get(executable_variable(kind))) return false;
  std::string lower(error_text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // These words must be lower case, as the text has been lowered: "Checksum mismatch" matches
  // "checksum".
  for (std::string_view word :
       {"manifest", "artifact", "checksum", "signature", "task bundle", "resource download"}) {
    if (lower.find(word) != std::string::npos) return true;
  }
  return false;
}

// Takes the child by value, so the caller gives up its handle and the drop happens here.
void release_child(process::Child child) {
  // Closing the pipe first lets a running service see its end; the dropped handle then reaps
  // the child, at once or when it ends.
  child.input().reset();
}

}  // namespace vessa::services::lifecycle
