#pragma once

#include <functional>
#include <memory>

#include "base/result.hpp"
#include "services/kind.hpp"
#include "services/shared.hpp"
#include "updater/cycle.hpp"
#include "updater/runtime.hpp"

// Installing a reserved update on the page's request: the native services are stopped first,
// the update framework is handed the package, and the shell quits; a failure restarts exactly
// the services that ran and reserves the update again.
namespace vessa::updater {

// What the install does with the native-service supervisor while it holds the supervisor's one
// lock: the lock is held for as long as this object lives.
class HeldSupervisor {
 public:
  virtual ~HeldSupervisor() = default;
  virtual Result<bool> is_running(services::ServiceKind kind) = 0;
  virtual Status stop_all() = 0;
  virtual Result<bool> start_once(services::ServiceKind kind) = 0;
  // Wanted with a cleared restart record after a successful start, not wanted after a failed one.
  virtual void record_explicit_start(services::ServiceKind kind, bool succeeded) = 0;
};

// Takes the lock ("service supervisor poisoned").
using LockSupervisor = std::function<Result<std::unique_ptr<HeldSupervisor>>()>;
LockSupervisor lock_shared_supervisor(std::shared_ptr<services::SharedSupervisor> shared);

namespace runtime {

// Starts again each service that ran (HostServer, then ComputeRouter); the failures joined with
// "; ", each "{kind}: {error}".
Status restore_previously_running_services(bool host_server, bool compute_router,
                                           HeldSupervisor& held);

}  // namespace runtime

namespace commands {

// The command road of an install; `rollback` asks for the Electron migration rollback argument
// and requires an Electron hand-over reservation.
Status quit_and_install_pending(UpdaterRuntime& updater, const LockSupervisor& lock_supervisor,
                                bool rollback, const cycle::RequestQuit& request_quit);

}  // namespace commands
}  // namespace vessa::updater
