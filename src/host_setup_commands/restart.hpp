#pragma once

// The host setup restart and connection commands' bodies. A restart of Premiere Pro is one
// attempt of the manager bootstrap whose trigger closes Premiere, starts the host server and the
// compute router, writes the trigger files and launches Premiere again; a restart of After
// Effects closes it, starts the services, activates the staged plug-in install while it is closed
// and reopens it, one at a time. The connection wait starts the services and asks the host server
// until it sees the host connected, within a limit.
//
// HOST_RESTART_LOCK and CONNECTION_PROOF_LOCK only grant the right to run: they are try-locked
// (a second caller is refused at once) and a holder that throws leaves them free. They are taken
// before the supervisor's lock, which is held only while the services start.
//
// Texts: "An Adobe setup restart is already in progress", "Premiere manager bootstrap completed
// without a host restart result", "Premiere runtime status has no installed version", "Premiere
// runtime status has no installed year", "service supervisor poisoned", "An Adobe connection
// proof is already in progress", "Adobe host {} did not connect within {} seconds{}" (the host,
// the limit, then ": {}" with the last attempt's error or nothing), and the texts of the services,
// restarts, bootstrap and activation they call, unchanged.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "host_process/restart.hpp"
#include "host_process/results.hpp"
#include "service_ipc/host_connection.hpp"
#include "services/shared.hpp"

namespace vessa::host_setup_commands {

struct ConnectionWaitSettings {
  std::chrono::milliseconds limit{90'000};
  std::chrono::milliseconds poll{500};
};

// The monotonic clock of the connection wait and its pause between attempts.
struct WaitClock {
  std::function<std::chrono::steady_clock::time_point()> now;
  std::function<void(std::chrono::milliseconds)> sleep;
};
WaitClock steady_wait_clock();

using ConnectionProof =
    std::function<Result<service_ipc::AdobeHostConnectionProof>(std::string_view host)>;
using Activation = std::function<Status()>;

// {"host", "stage"}: the payload of "host-setup:restart-progress".
nlohmann::json restart_progress(std::string_view host,
                                host_process::restart::HostRestartStage stage);

// Under the supervisor's lock: the host server, then the compute router; the first failure.
Status start_host_services(services::SharedSupervisor& supervisor);

// The hook run while the host is closed: the services, then for "aeft" the activation.
Status prepare_host_relaunch(std::string_view host, services::SharedSupervisor& supervisor,
                             const Activation& activate_aeft);

Result<host_process::RestartAdobeHostResult> restart_host_for_setup(
    std::string_view host, services::SharedSupervisor& supervisor,
    const host_process::restart::ProgressCallback& progress, const Activation& activate_aeft);

Result<service_ipc::AdobeHostConnectionProof> wait_for_host_connection(
    std::string_view host, services::SharedSupervisor& supervisor, const ConnectionProof& proof,
    const ConnectionWaitSettings& settings, const WaitClock& clock);

}  // namespace vessa::host_setup_commands
