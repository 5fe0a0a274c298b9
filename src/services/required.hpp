#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/result.hpp"
#include "services/supervisor.hpp"

namespace vessa::services::lifecycle {

// One step of the start-up start of both services, for the resource splash.
struct RequiredServiceEvent {
  enum class Step { Starting, Ready, Failed, Stopped };
  Step step;
  ServiceKind kind;
  std::optional<std::string> error;  // Failed: its text; Stopped: the compute router's text
};

using RequiredServiceObserver = std::function<void(const RequiredServiceEvent&)>;

// The host server, then the compute router, each step reported before the next. A compute router
// that cannot start takes a host server this call started down with it; when that stop fails too:
// "{}; HostServer rollback after ComputeRouter startup failure also failed: {}".
// The observer runs with the supervisor's lock held and must not take it.
Status start_required_services_with_observer(ServiceSupervisor& supervisor,
                                             bool host_server_was_running,
                                             const RequiredServiceObserver& observer);

// The supervisor's form: asks whether the host server runs first (its failure is returned).
Status start_required_services_with_observer(ServiceSupervisor& supervisor,
                                             const RequiredServiceObserver& observer);

}  // namespace vessa::services::lifecycle
