/*
 * Starts the host server and then the compute router, recording each result with the supervisor
 * before the observer hears of it. The router is not tried when the host server fails. When the
 * router fails, the host server is stopped again, but only if it was not running beforehand.
 */
#include "services/required.hpp"

#include <fmt/format.h>

namespace vessa::services::lifecycle {

using Step = RequiredServiceEvent::Step;

Status start_required_services_with_observer(ServiceSupervisor& supervisor,
                                             bool host_server_was_running,
                                             const RequiredServiceObserver& observer) {
  const auto host = ServiceKind::HostServer;
  const auto compute = ServiceKind::ComputeRouter;
  observer({Step::Starting, host, std::nullopt});
  if (auto started = supervisor.start_once(host); !started) {
    supervisor.record_explicit_start(host, false);
    observer({Step::Failed, host, started.error()});
    return fail(started.error());
  }
  supervisor.record_explicit_start(host, true);
  observer({Step::Ready, host, std::nullopt});
  observer({Step::Starting, compute, std::nullopt});
  auto started = supervisor.start_once(compute);
  if (started) {
    supervisor.record_explicit_start(compute, true);
    observer({Step::Ready, compute, std::nullopt});
    return ok();
  }
  std::string error = started.error();
  supervisor.record_explicit_start(compute, false);
  observer({Step::Failed, compute, error});
  // A host server that ran before this call may be in use, so it stays up.
  if (host_server_was_running) return fail(error);
  if (auto stopped = supervisor.stop(host); !stopped) {
    observer({Step::Failed, host, stopped.error()});
    return fail(
        fmt::format("{}; HostServer rollback after ComputeRouter startup failure also failed: {}",
                    error, stopped.error()));
  }
  // Carries the router's error, the reason for the stop, because the stop itself succeeded.
  observer({Step::Stopped, host, error});
  return fail(error);
}

Status start_required_services_with_observer(ServiceSupervisor& supervisor,
                                             const RequiredServiceObserver& observer) {
  // Must be asked before the start: afterwards a host server started here would look like one that
  // was already running.
  auto running = supervisor.is_running(ServiceKind::HostServer);
  if (!running) return fail(running.error());
  return start_required_services_with_observer(supervisor, *running, observer);
}

}  // namespace vessa::services::lifecycle
