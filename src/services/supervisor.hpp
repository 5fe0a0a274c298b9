#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "process/process.hpp"
#include "services/artifacts.hpp"
#include "services/kind.hpp"

namespace vessa::services {

// The supervisor's sense of time: the back-off, the 30-second stability reset and the socket
// wait all read it, so tests can move it without sleeping.
class SupervisorClock {
 public:
  using Instant = std::chrono::steady_clock::time_point;
  virtual ~SupervisorClock() = default;
  virtual Instant now() = 0;
  virtual void sleep_for(std::chrono::milliseconds duration) = 0;
};

std::shared_ptr<SupervisorClock> steady_supervisor_clock();

struct SupervisorSettings {
  std::shared_ptr<ServiceResources> resources;
  // The build's version, handed to the manifests' app-version check.
  std::string app_version = "2.4.0";
  std::shared_ptr<SupervisorClock> clock = steady_supervisor_clock();
};

struct RestartState {
  std::optional<SupervisorClock::Instant> next_attempt_at;  // absent: at once
  std::uint8_t attempts = 0;
};

inline constexpr std::uint8_t kMaxRestartAttempts = 5;
inline constexpr std::chrono::milliseconds kRestartBackoff{250};
inline constexpr std::chrono::seconds kStableUptime{30};
inline constexpr std::chrono::milliseconds kConnectablePoll{50};
inline constexpr std::int64_t kConnectableWaitMs = 5000;

// Owns the two service children. Not thread-safe: the shell shares one instance behind one lock
// (SharedSupervisor) and every operation runs with it held. Failures are the texts callers pass
// on; the supervisor logs nothing.
class ServiceSupervisor {
 public:
  explicit ServiceSupervisor(SupervisorSettings settings);
  // stop_all (its result discarded), then whatever children remain are released.
  ~ServiceSupervisor();
  ServiceSupervisor(const ServiceSupervisor&) = delete;
  ServiceSupervisor& operator=(const ServiceSupervisor&) = delete;

  // Whether the child runs; an ended child is released, one seen running for 30 s gets its
  // restart record reset. "failed to inspect {}: {}".
  Result<bool> is_running(ServiceKind kind);
  // Makes sure the service runs and its socket accepts; wanted and the restart record untouched.
  Result<bool> start_once(ServiceKind kind);
  // start_once; success sets wanted and resets the restart record, failure clears wanted.
  Result<bool> start(ServiceKind kind);
  // The bookkeeping of an explicit start after start_once: wanted with a reset restart record
  // when it succeeded, not wanted (record unchanged) when it failed.
  void record_explicit_start(ServiceKind kind, bool succeeded);
  // One watchdog pass over the wanted services: an entry per restart attempt and per failed
  // inspection, HostServer first.
  std::vector<std::pair<ServiceKind, Status>> recover_crashed();
  // Not wanted, restart record reset, then terminate.
  Status stop(ServiceKind kind);
  // stop of both; "{}; {}" when both fail.
  Status stop_all();
  // Ends the child (if any) without touching wanted or the restart record.
  Status terminate(ServiceKind kind);
  // Polls the socket every 50 ms for 5 s while the child runs.
  Status wait_until_connectable(ServiceKind kind);

  Result<std::filesystem::path> resolve_resource(std::string_view artifact,
                                                 std::string_view extension);
  Status verify_packaged_resource(std::string_view artifact, const std::filesystem::path& path);

  bool wanted(ServiceKind kind) const { return slot(kind).wanted; }
  const RestartState& restart_state(ServiceKind kind) const { return slot(kind).restart; }
  // The running child's process id, when there is a child.
  std::optional<pid_t> child_pid(ServiceKind kind) const;

 private:
  struct Slot {
    std::optional<process::Child> child;
    std::optional<SupervisorClock::Instant> started_at;
    RestartState restart;
    bool wanted = false;
  };
  Slot& slot(ServiceKind kind) { return slots_[kind == ServiceKind::HostServer ? 0 : 1]; }
  const Slot& slot(ServiceKind kind) const {
    return slots_[kind == ServiceKind::HostServer ? 0 : 1];
  }
  void release(Slot& s);
  Result<process::Command> prepare_command(ServiceKind kind);

  SupervisorSettings settings_;
  Slot slots_[2];
};

}  // namespace vessa::services
