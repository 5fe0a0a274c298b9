#pragma once

// The host setup commands of the onboarding pages and of the main front. `cep_extension_install`
// drives the Premiere Pro CEP install transaction from the main window's trusted front: the
// window gate, then the request's size and the extensions root, then the transaction's work on
// the blocking pool ("CEP extension install worker failed: {}" when that work fails).
//
// `host_setup_restart`, `host_setup_wait_for_connection` and `host_setup_manager_version` pass
// the host setup window gate, then run on the blocking pool with the shell's supervisor (the
// "ServiceSupervisor" state the service commands provide). The manager version answers
// structured errors: the protocol error when the gate refuses, the unavailable-transport error
// when its blocking work fails.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "command_table/dispatcher.hpp"
#include "host_setup_commands/restart.hpp"

namespace vessa::host_setup_commands {

// The shell's activation of the staged After Effects install.
Activation pending_aeft_activation();

struct Deps {
  // The application-wide page emit of "host-setup:restart-progress"; host_setup_restart is
  // registered only with it.
  std::function<Status(const std::string& event, const nlohmann::json& payload)> emit;
  ConnectionWaitSettings connection_wait;
  WaitClock clock = steady_wait_clock();
  ConnectionProof connection_proof = service_ipc::host_connection_proof;
  // The After Effects activation run while After Effects is closed.
  Activation activate_aeft = pending_aeft_activation();
};

Status register_commands(command_table::Registry& registry, const Deps& deps);
Status register_commands(command_table::Registry& registry);

}  // namespace vessa::host_setup_commands
