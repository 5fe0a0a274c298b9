/*
 * Starts, inspects, restarts and stops the two service processes, keeping for each a slot with its
 * child, start time, restart record and wanted flag. An explicit start and a watchdog pass both go
 * through start_once, which prepares a command, spawns it and waits for the socket; only the
 * explicit start then changes wanted. is_running is more than a query: it empties the slot of an
 * ended child and clears the restart record of a stable one, and the other steps rely on that.
 * Nothing here takes a lock, so calls on one object must not overlap.
 */
#include "services/supervisor.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "ipc_transport/stream.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "services/lifecycle.hpp"
#include "services/runtime.hpp"

namespace vessa::services {
namespace {

namespace fs = std::filesystem;
using base::os_error;

// Steady time never jumps with the wall clock, so a changed system date neither shortens nor
// stretches a back-off.
class SteadyClock final : public SupervisorClock {
 public:
  Instant now() override { return std::chrono::steady_clock::now(); }
  void sleep_for(std::chrono::milliseconds duration) override {
    std::this_thread::sleep_for(duration);
  }
};

// stat follows symbolic links, so a link to a regular file passes. A relative path fails because
// its meaning would depend on the working directory.
bool is_absolute_regular_file(const fs::path& path) {
  struct stat st {};
  return path.is_absolute() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Creates the socket directory and makes it this user's alone: a symbolic link or a folder of
// another user (the fallback lives in the shared /tmp) is refused, the mode is set on the very
// directory that was checked.
Status secure_socket_directory(const fs::path& directory) {
  if (auto made = runtime_paths::create_private_directories(directory); !made) return made;
  struct stat st {};
  if (::lstat(directory.c_str(), &st) != 0) return fail(os_error(errno));
  if (S_ISLNK(st.st_mode)) return fail("service temp directory must not be a symlink");
  // O_NOFOLLOW refuses a link put in place after the lstat above. From here on the checks use the
  // descriptor, not the path, so the owner and the mode belong to one and the same directory.
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return fail(os_error(errno));
  process::Fd guard(fd);
  if (::fstat(fd, &st) != 0) return fail(os_error(errno));
  if (st.st_uid != ::geteuid()) {
    return fail(fmt::format("service temp directory {} belongs to another user (uid {})",
                            directory.string(), st.st_uid));
  }
  if (::fchmod(fd, 0700) != 0) return fail(os_error(errno));
  return ok();
}

// A directory that already exists is no error, and the error_code overload turns a failure into a
// returned text instead of an exception.
Status make_directories(const fs::path& directory) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return fail(os_error(ec.value()));
  return ok();
}

}  // namespace

std::shared_ptr<SupervisorClock> steady_supervisor_clock() {
  static auto clock = std::make_shared<SteadyClock>();
  return clock;
}

ServiceSupervisor::ServiceSupervisor(SupervisorSettings settings)
    : settings_(std::move(settings)) {}

ServiceSupervisor::~ServiceSupervisor() {
  (void)stop_all();
  // A child that stop_all could not end is still in its slot, so it is handed to the lifecycle
  // code here.
  for (auto& s : slots_) release(s);
}

// Resets the optional after the move because a moved-from optional still counts as filled. wanted
// and the restart record stay, since recover_crashed needs them after a crash.
void ServiceSupervisor::release(Slot& s) {
  if (s.child) lifecycle::release_child(std::move(*s.child));
  s.child.reset();
  s.started_at.reset();
}

// Does not check that the process still runs: the id of an ended child is reported until
// is_running or terminate empties the slot.
std::optional<pid_t> ServiceSupervisor::child_pid(ServiceKind kind) const {
  const Slot& s = slot(kind);
  if (!s.child) return std::nullopt;
  return s.child->id();
}

Result<bool> ServiceSupervisor::is_running(ServiceKind kind) {
  Slot& s = slot(kind);
  if (!s.child) return false;
  auto status = s.child->try_wait();
  if (!status)
    return fail(fmt::format("failed to inspect {}: {}", display_name(kind), status.error()));
  // A set status means the child has ended; an empty one means it still runs.
  if (*status) {
    release(s);
    return false;
  }
  // The record is cleared only by an inspection that finds the child alive after 30 s. Dropping
  // started_at makes this happen once per child.
  if (s.started_at && settings_.clock->now() - *s.started_at >= kStableUptime) {
    s.restart = {};
    s.started_at.reset();
  }
  return true;
}

Result<fs::path> ServiceSupervisor::resolve_resource(std::string_view artifact,
                                                     std::string_view extension) {
  return services::resolve_resource(*settings_.resources, settings_.app_version, artifact,
                                    extension);
}

Status ServiceSupervisor::verify_packaged_resource(std::string_view artifact,
                                                   const fs::path& path) {
  return services::verify_packaged_resource(*settings_.resources, settings_.app_version, artifact,
                                            path);
}

// Returns at the first failure, before anything is spawned. Only the compute router needs the
// Node.js runtime, the sidecar and the task bundles, so the host server starts without them.
Result<process::Command> ServiceSupervisor::prepare_command(ServiceKind kind) {
  auto executable = resolve_resource(log_name(kind), "");
  if (!executable) return fail(executable.error());
  if (!executable->is_absolute()) {
    return fail(fmt::format("{} must be an absolute executable path", executable_variable(kind)));
  }
  if (auto verified = verify_packaged_resource(log_name(kind), *executable); !verified) {
    return fail(verified.error());
  }
  process::Command command;
  command.program = *executable;
  base::env::Snapshot environment = runtime::service_base_environment();

  if (kind == ServiceKind::ComputeRouter) {
    auto node = settings_.resources->ensure_node_runtime();
    if (!node) return fail(fmt::format("failed to prepare Node.js runtime: {}", node.error()));
    if (!is_absolute_regular_file(*node)) {
      return fail("KESTRO_NODE_BIN must be an absolute existing file");
    }
    auto sidecar = resolve_resource("node-sidecar", ".cjs");
    if (!sidecar) return fail(sidecar.error());
    if (!is_absolute_regular_file(*sidecar)) {
      return fail("KESTRO_EXECUTOR_SIDECAR_BIN must resolve to an absolute existing file");
    }
    if (auto verified = verify_packaged_resource("node-sidecar", *sidecar); !verified) {
      return fail(verified.error());
    }
    auto bundles = settings_.resources->prepare_compute_task_bundles();
    if (!bundles) {
      return fail(
          fmt::format("failed to prepare verified compute task bundles: {}", bundles.error()));
    }
    environment["KESTRO_NODE_BIN"] = node->native();
    environment["KESTRO_EXECUTOR_SIDECAR_BIN"] = sidecar->native();
    environment["TASK_ROOT"] = bundles->task_root.native();
    environment["KESTRO_TASK_BUNDLE_CONFIGS"] = bundles->configs;
  }

  fs::path socket_directory = runtime::service_temp_directory();
  if (auto secured = secure_socket_directory(socket_directory); !secured)
    return fail(secured.error());
  fs::path log_directory = runtime_paths::log_directory();
  if (auto made = runtime_paths::create_private_directories(log_directory); !made) {
    return fail(made.error());
  }
  fs::path user_data = runtime::service_user_data_directory();
  if (auto made = make_directories(user_data / "resources"); !made) return fail(made.error());
  if (auto attached = lifecycle::attach_service_logs(command, kind, log_directory); !attached) {
    return fail(attached.error());
  }
  runtime::configure_service_runtime_environment(environment, user_data);
  // The child's standard input is a pipe whose other end the shell holds, which lets the child
  // notice when the shell is gone.
  command.input = process::Redirect::pipe();
  runtime::configure_service_identity_environment(environment, socket_directory);
  // Checked last, when every variable is set, so an oversized one is reported by name instead of
  // as a bare spawn error.
  if (auto fits = runtime::check_environment_limits(environment); !fits) return fail(fits.error());
  command.environment = std::move(environment);
  return command;
}

Result<bool> ServiceSupervisor::start_once(ServiceKind kind) {
  auto running = is_running(kind);
  if (!running) return running;
  if (*running) return true;
  auto command = prepare_command(kind);
  if (!command) return fail(command.error());
  // Copied now because the command is moved into spawn and the error text still needs the path.
  std::string program = command->program.string();
  auto child = process::spawn(std::move(*command));
  if (!child) {
    return fail(
        fmt::format("failed to start {} from {}: {}", display_name(kind), program, child.error()));
  }
  // The child must be in its slot before the wait: wait_until_connectable asks is_running, which
  // would report an empty slot as an exited service. When the wait fails, the child is ended and
  // the caller gets the wait's error, not that of terminate.
  Slot& s = slot(kind);
  release(s);
  s.child.emplace(std::move(*child));
  s.started_at = settings_.clock->now();
  if (auto ready = wait_until_connectable(kind); !ready) {
    (void)terminate(kind);
    return fail(ready.error());
  }
  return true;
}

Result<bool> ServiceSupervisor::start(ServiceKind kind) {
  auto started = start_once(kind);
  record_explicit_start(kind, started.has_value());
  return started;
}

// Clearing wanted after a failure keeps the watchdog from retrying a service whose explicit start
// has already reported its error.
void ServiceSupervisor::record_explicit_start(ServiceKind kind, bool succeeded) {
  Slot& s = slot(kind);
  s.wanted = succeeded;
  if (succeeded) s.restart = {};
}

Status ServiceSupervisor::wait_until_connectable(ServiceKind kind) {
  std::string path = runtime::service_socket_name(kind);
  auto start = settings_.clock->now();
  // An unusable path fails at once instead of after five seconds of polling.
  if (auto usable = ipc_transport::check_socket_path(path); !usable) {
    return fail(usable.error().text);
  }
  while (true) {
    auto running = is_running(kind);
    if (!running) return fail(running.error());
    if (!*running) {
      return fail(fmt::format("{} exited before its IPC socket became ready", display_name(kind)));
    }
    // The connection is only a probe and is dropped at once.
    auto stream = ipc_transport::UnixStream::connect(path, kConnectablePoll);
    if (stream) return ok();
    auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(settings_.clock->now() - start);
    // Whole seconds are compared: 4.9 s counts as 4 and polls again, 5.0 s counts as 5 and gives
    // up. At least one connection is tried before the limit is looked at.
    if (elapsed.count() > 4) {
      return fail(fmt::format("{} did not expose its IPC socket within {} ms", display_name(kind),
                              kConnectableWaitMs));
    }
    settings_.clock->sleep_for(kConnectablePoll);
  }
}

std::vector<std::pair<ServiceKind, Status>> ServiceSupervisor::recover_crashed() {
  std::vector<std::pair<ServiceKind, Status>> report;
  // One instant serves the whole pass, so time spent starting a service counts towards its
  // back-off.
  auto pass = settings_.clock->now();
  for (ServiceKind kind : kServiceKinds) {
    if (!slot(kind).wanted) continue;
    auto running = is_running(kind);
    if (!running) {
      report.emplace_back(kind, fail(running.error()));
      continue;
    }
    if (*running) continue;
    RestartState& restart = slot(kind).restart;
    if (restart.attempts >= kMaxRestartAttempts) continue;
    if (restart.next_attempt_at && pass < *restart.next_attempt_at) continue;
    // The attempt is recorded before it is made, so a failed start uses it up too. The delay
    // doubles from the old count: 0 gives 250 ms, 1 gives 500 ms, 3 gives 2000 ms. After five
    // attempts the service is skipped until its record is reset.
    std::uint8_t previous = restart.attempts;
    restart.attempts = static_cast<std::uint8_t>(previous + 1);
    restart.next_attempt_at = pass + kRestartBackoff * (1 << previous);
    auto started = start_once(kind);
    report.emplace_back(kind, started ? ok() : Status(fail(started.error())));
  }
  return report;
}

Status ServiceSupervisor::terminate(ServiceKind kind) {
  Slot& s = slot(kind);
  if (!s.child) {
    s.started_at.reset();
    return ok();
  }
  // On failure the child stays in its slot, so a later call can try again.
  if (auto ended = lifecycle::terminate_child(*s.child, kind); !ended) return ended;
  release(s);
  return ok();
}

// wanted is cleared first, so the watchdog leaves the service alone even when ending the child
// fails.
Status ServiceSupervisor::stop(ServiceKind kind) {
  Slot& s = slot(kind);
  s.wanted = false;
  s.restart = {};
  return terminate(kind);
}

// The compute router is stopped even when stopping the host server failed. A single failure is
// returned as it is.
Status ServiceSupervisor::stop_all() {
  auto host = stop(ServiceKind::HostServer);
  auto compute = stop(ServiceKind::ComputeRouter);
  if (host && compute) return ok();
  if (!host && !compute) return fail(fmt::format("{}; {}", host.error(), compute.error()));
  return host ? compute : host;
}

}  // namespace vessa::services
