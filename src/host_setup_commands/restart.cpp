/*
 * Restarts an Adobe host for setup, or polls until one is connected, after bringing up the
 * services both need. A "ppro" restart goes through the bootstrap coordinator, which may call the
 * trigger built here; other host words go to the restart module with prepare_host_relaunch as the
 * hook. Each try-locked mutex is held until its function returns, while the supervisor's lock is
 * released inside start_host_services, so no polling pause holds it. A failed step's error ends
 * the run, except a failed connection attempt, which is retried until the deadline.
 */
#include "host_setup_commands/restart.hpp"

#include <mutex>
#include <optional>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "host_process/query.hpp"
#include "manager_bootstrap/control_files.hpp"
#include "manager_bootstrap/coordinator.hpp"

namespace vessa::host_setup_commands {
namespace {

namespace restart = host_process::restart;
using host_process::RestartAdobeHostResult;

std::mutex& host_restart_lock() {
  static std::mutex lock;  // HOST_RESTART_LOCK
  return lock;
}

std::mutex& connection_proof_lock() {
  static std::mutex lock;  // CONNECTION_PROOF_LOCK
  return lock;
}

Result<RestartAdobeHostResult> restart_premiere(services::SharedSupervisor& supervisor,
                                                const restart::ProgressCallback& progress) {
  // The trigger can return only a Status, so the restart result leaves it through this slot.
  std::optional<RestartAdobeHostResult> slot;
  auto trigger = [&](const manager_bootstrap::ManagerBootstrapPaths& paths,
                     const manager_bootstrap::ManagerBootstrapRequestV1& request) -> Status {
    // Starting the services comes first, so a service that fails to start leaves no trigger
    // written.
    auto before_launch = [&]() -> Status {
      if (auto started = start_host_services(supervisor); !started) return started;
      return manager_bootstrap::control_files::write_trigger(paths, request);
    };
    auto relaunched = restart::launch_premiere_for_manager_bootstrap_after(before_launch, progress);
    if (!relaunched) return fail(relaunched.error());
    slot = std::move(*relaunched);
    return ok();
  };
  auto coordinated = manager_bootstrap::coordinate_ppro_manager_bootstrap(trigger);
  if (!coordinated) return fail(coordinated.error());
  if (coordinated->led_attempt) {
    // Leading the attempt does not by itself prove that the slot was filled; this check keeps an
    // empty optional from being dereferenced.
    if (!slot) return fail("Premiere manager bootstrap completed without a host restart result");
    return std::move(*slot);
  }
  // Joined another caller's attempt: no restart of this call's own took place.
  auto status = host_process::runtime_status("ppro");
  if (!status) return fail(status.error());
  // Version and year are optional in the status, and the result below needs both.
  if (!status->version) return fail("Premiere runtime status has no installed version");
  if (!status->year) return fail("Premiere runtime status has no installed year");
  return RestartAdobeHostResult{*status->version, false, *status->year};
}

}  // namespace

WaitClock steady_wait_clock() {
  return {[] { return std::chrono::steady_clock::now(); },
          [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); }};
}

nlohmann::json restart_progress(std::string_view host, restart::HostRestartStage stage) {
  return {{"host", host}, {"stage", restart::stage_name(stage)}};
}

Status start_host_services(services::SharedSupervisor& supervisor) {
  auto guard = supervisor.lock();
  if (!guard) return fail(std::string(services::kSupervisorPoisoned));
  // One guard covers both starts. If the compute router fails, the host server already started is
  // left running.
  for (auto kind : {services::ServiceKind::HostServer, services::ServiceKind::ComputeRouter}) {
    if (auto started = (*guard)->start(kind); !started) return fail(started.error());
  }
  return ok();
}

Status prepare_host_relaunch(std::string_view host, services::SharedSupervisor& supervisor,
                             const Activation& activate_aeft) {
  // A service failure returns before the activation, so the staged install is not touched.
  if (auto started = start_host_services(supervisor); !started) return started;
  if (host == "aeft") return activate_aeft();
  return ok();
}

Result<RestartAdobeHostResult> restart_host_for_setup(std::string_view host,
                                                      services::SharedSupervisor& supervisor,
                                                      const restart::ProgressCallback& progress,
                                                      const Activation& activate_aeft) {
  if (host == "ppro") return restart_premiere(supervisor, progress);
  // The "ppro" branch has returned by now and does not use this lock.
  std::unique_lock running(host_restart_lock(), std::try_to_lock);
  if (!running.owns_lock()) return fail("An Adobe setup restart is already in progress");
  return restart::restart_for_setup_after(
      host,
      [&](std::string_view word) { return prepare_host_relaunch(word, supervisor, activate_aeft); },
      progress);
}

Result<service_ipc::AdobeHostConnectionProof> wait_for_host_connection(
    std::string_view host, services::SharedSupervisor& supervisor, const ConnectionProof& proof,
    const ConnectionWaitSettings& settings, const WaitClock& clock) {
  std::unique_lock waiting(connection_proof_lock(), std::try_to_lock);
  if (!waiting.owns_lock()) return fail("An Adobe connection proof is already in progress");
  if (auto started = start_host_services(supervisor); !started) return fail(started.error());
  // The limit counts from here, so time spent starting the services does not shorten it.
  const auto deadline = clock.now() + settings.limit;
  for (;;) {
    auto attempt = proof(host);
    // A failed attempt and a successful answer that is not yet connected are both retried.
    if (attempt && attempt->connected) return attempt;
    // The deadline is checked after an attempt, so even a zero limit asks once. With 90 s and a
    // 500 ms poll, an attempt ending at 89.9 s is followed by a last one at about 90.4 s.
    if (clock.now() < deadline) {
      clock.sleep(settings.poll);
      continue;
    }
    // The cast drops fractions: 90,000 ms reads as 90 and 1,500 ms as 1.
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(settings.limit).count();
    return fail(fmt::format("Adobe host {} did not connect within {} seconds{}", host, seconds,
                            attempt ? std::string() : ": " + attempt.error()));
  }
}

}  // namespace vessa::host_setup_commands
