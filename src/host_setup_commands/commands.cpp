/*
 * Registers the host setup commands and adapts their parameters to the code that does the work.
 * The handlers here share one shape: a gate runs first and can refuse the call, then a closure
 * owning its inputs goes to call.blocking, and its result or error becomes an Outcome. The
 * restart, wait and emit behaviour is injected through Deps, while the supervisor arrives with the
 * parameters of each call. Registration runs in sequence and stops at the first failure.
 */
#include "host_setup_commands/commands.hpp"

#include <utility>

#include "cep_extension_install/coordinator/commands.hpp"
#include "command_table/commands.hpp"
#include "host_process/results.hpp"
#include "host_setup_commands/gate.hpp"
#include "host_setup_commands/status_commands.hpp"
#include "host_setup_resources/aeft_transaction.hpp"
#include "service_commands/commands.hpp"
#include "service_ipc/errors.hpp"
#include "service_ipc/manager_version.hpp"

namespace vessa::host_setup_commands {
namespace {

namespace ct = command_table;
namespace cep = cep_extension_install::commands;
using Install = ct::cmd::cep_extension_install;
using Restart = ct::cmd::host_setup_restart;
using Wait = ct::cmd::host_setup_wait_for_connection;
using ManagerVersion = ct::cmd::host_setup_manager_version;

// The extensions root is worked out before the blocking work starts, so a request that fails there
// never reaches the install transaction. It also has to read params.request before the closure
// below moves it away.
ct::Outcome cep_extension_install(Install::Params params, const ct::Call<Install>& call) {
  if (auto gate = call.gate(); !gate) return ct::Outcome::failure(gate.error());
  auto root = cep::install_root(params.request);
  if (!root) return ct::Outcome::failure(root.error());
  return call.blocking([method = std::move(params.method), request = std::move(params.request),
                        root = std::move(*root)] {
    auto answered = cep::install(method, request, root);
    if (!answered) return ct::Outcome::failure(answered.error());
    return ct::Outcome::value(std::move(*answered));
  });
}

// Handlers copy what they need out of deps, because the registry keeps them after the caller's
// Deps may be gone.
Status register_restart_commands(ct::Registry& registry, const Deps& deps) {
  if (deps.emit) {
    if (auto s = registry.add<Restart>([emit = deps.emit, activate = deps.activate_aeft](
                                           Restart::Params p, const ct::Call<Restart>& call) {
          if (auto gate = require_host_setup_window(p.window, p.host); !gate)
            return ct::Outcome::failure(gate.error());
          return call.blocking(
              [emit, activate, host = std::move(p.host), state = std::move(p.state)] {
                // Capturing by reference is enough, as the callback is used while this closure is
                // still running. A failed emit is returned as the callback's Status, so it can end
                // the restart sequence.
                auto progress = [&](host_process::restart::HostRestartStage stage) {
                  return emit("host-setup:restart-progress", restart_progress(host, stage));
                };
                auto restarted = restart_host_for_setup(host, state.get(), progress, activate);
                if (!restarted) return ct::Outcome::failure(restarted.error());
                // The record is written by its own body() and parsed back, which keeps the key
                // names defined in one place.
                return ct::Outcome::value(nlohmann::json::parse(host_process::body(*restarted)));
              });
        });
        !s)
      return s;
  }

  // Added whether or not deps.emit is set, since waiting reports no progress.
  if (auto s = registry.add<Wait>([deps](Wait::Params p, const ct::Call<Wait>& call) {
        if (auto gate = require_host_setup_window(p.window, p.host); !gate)
          return ct::Outcome::failure(gate.error());
        return call.blocking([deps, host = std::move(p.host), state = std::move(p.state)] {
          auto proof = wait_for_host_connection(host, state.get(), deps.connection_proof,
                                                deps.connection_wait, deps.clock);
          if (!proof) return ct::Outcome::failure(proof.error());
          return ct::Outcome::value(proof->to_json());
        });
      });
      !s)
    return s;

  return registry.add<ManagerVersion>(
      [](ManagerVersion::Params p, const ct::Call<ManagerVersion>& call) {
        // The gate's own text is dropped here, because this command answers with structured errors
        // instead of plain messages.
        if (!require_host_setup_window(p.window, p.host))
          return ct::Outcome::failure(service_ipc::ServiceIpcError::protocol_invalid().to_json());
        return call.blocking(
            [p = std::move(p)] {
              auto& supervisor = p.state.get();
              // Handed to the proof call as a step to run. The supervisor lock is held for the
              // start alone and released when the step returns, so it does not cover the rest of
              // the proof work.
              auto start_router = [&supervisor]() -> Status {
                auto guard = supervisor.lock();
                if (!guard) return fail(guard.error());
                if (auto started = (*guard)->start(services::ServiceKind::ComputeRouter); !started)
                  return fail(started.error());
                return ok();
              };
              auto proof = service_ipc::host_manager_version_proof_after(p.request_id, p.host,
                                                                         p.task, start_router);
              if (!proof) return ct::Outcome::failure(proof.error().to_json());
              return ct::Outcome::value(std::move(*proof));
            },
            [](const std::string&) {
              return service_ipc::ServiceIpcError::service_ipc_unavailable().to_json();
            });
      });
}

}  // namespace

Activation pending_aeft_activation() {
  return [] { return host_setup_resources::aeft_transaction::activate_pending_aeft_install(); };
}

// A failure returns at once; commands added before it are not removed here.
Status register_commands(command_table::Registry& registry, const Deps& deps) {
  if (auto s = registry.add<Install>(cep_extension_install); !s) return s;
  if (auto s = register_status_commands(registry); !s) return s;
  return register_restart_commands(registry, deps);
}

// Default Deps have no emit, so this overload registers everything except host_setup_restart.
Status register_commands(command_table::Registry& registry) {
  return register_commands(registry, Deps{});
}

}  // namespace vessa::host_setup_commands
