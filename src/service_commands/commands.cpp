/*
 * Connects the command table to the functions that do the work. Registration provides the states
 * and adds one handler per command, stopping at the first failure and returning it; entries added
 * before that are not undone here. At call time a handler runs its checks first, then either
 * answers directly or queues a job on the blocking pool. Jobs own their inputs and state handles,
 * since the handler has returned by the time they finish.
 */
#include "service_commands/commands.hpp"

#include <utility>

#include "service_commands/bridge_commands.hpp"
#include "service_commands/service_commands.hpp"
#include "service_ipc/commands.hpp"
#include "service_ipc/inspection.hpp"

namespace vessa::service_commands {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;
namespace ipc = service_ipc::commands;

using Supervisor = ct::State<ct::states::ServiceSupervisor>;

// Carries both sides of the result, so a job's failure text reaches the page through the same path
// as its value.
ct::Outcome answer(CommandAnswer result) {
  return ct::Outcome(ct::Answer(std::move(result)));
}

// A job that fails or never runs answers the command's worker-failure text, after `also`.
template <typename C>
ct::Outcome::WorkerFailure worker_text_after(const ct::Call<C>& call, std::function<void()> also) {
  // The spec is captured by reference and must outlive the job; the call itself is not captured.
  // `also` must hold a callable, which hand_off tests before coming here.
  return [&spec = call.spec(), also = std::move(also)](const std::string& reason) {
    also();
    return nlohmann::json(ct::worker_failure_text(spec, reason));
  };
}

template <typename C>
ct::Outcome hand_off(const ct::Call<C>& call, ipc::Checked checked) {
  // A failed check answers at once and nothing is queued.
  if (!checked) return ct::Outcome::failure(std::move(checked).error());
  auto job = [run = std::move(checked->run)] { return answer(run()); };
  if (checked->worker_failure) {
    // The failure answer was prepared during the checks, so the pool's reason is ignored. Without
    // one, the call's default worker failure applies.
    return call.blocking(std::move(job), [failure = std::move(*checked->worker_failure)](
                                             const std::string&) { return failure; });
  }
  return call.blocking(std::move(job));
}

// The state travels with the job, so the supervisor outlives the work even when the shell lets
// go of it meanwhile.
template <typename C>
ct::Outcome hand_off(const ct::Call<C>& call, Supervisor state, Checked checked) {
  if (!checked) return ct::Outcome::failure(std::move(checked).error());
  auto job = [state = std::move(state), run = std::move(checked->run)] {
    return answer(run(state.get()));
  };
  // Moving `run` into the job above leaves this separate member intact, so it can still be tested
  // and moved.
  if (checked->worker_failed) {
    return call.blocking(std::move(job),
                         worker_text_after(call, std::move(checked->worker_failed)));
  }
  return call.blocking(std::move(job));
}

// A checked command's blocking part with the state handle it works on; the handle travels with
// the job, like the supervisor's.
template <typename C, typename StateHandle, typename CheckedJob>
ct::Outcome with_state_on_blocking_pool(const ct::Call<C>& call, StateHandle state,
                                        CheckedJob checked) {
  // The error is answered before the job is dereferenced below; a refused command never reaches
  // its state.
  if (!checked) return ct::Outcome::failure(std::move(checked).error());
  return call.blocking(
      [state = std::move(state), run = std::move(*checked)] { return answer(run(state.get())); });
}

Status register_bridge_commands(ct::Registry& registry, const Deps& deps) {
  // The provider hands out a copy of the shared pointer, so handlers and jobs share one object
  // with the shell.
  if (auto s = registry.provide_state<ct::states::ExternalAppState>(
          [state = deps.external_app] { return state; });
      !s) {
    return s;
  }
  if (auto s = registry.provide_state<ct::states::HostConnectionState>(
          [state = deps.host_connections] { return state; });
      !s) {
    return s;
  }

  using Respond = cmd::external_app_respond;
  if (auto s = registry.add<Respond>([](Respond::Params p, const ct::Call<Respond>& call) {
        // Argument evaluation order is unspecified, but moving `p.state` is harmless because the
        // other argument reads different members of `p`.
        return with_state_on_blocking_pool(
            call, std::move(p.state),
            external_app_respond(p.window, std::move(p.request_id), p.success, std::move(p.error)));
      });
      !s) {
    return s;
  }
  using Claim = cmd::external_app_claim_display_zerkas;
  // Claim and acknowledge work on the queue directly and answer on the dispatching thread, without
  // the blocking pool.
  if (auto s = registry.add<Claim>([](Claim::Params p, const ct::Call<Claim>&) {
        return answer(external_app_claim_display_zerkas(p.window, p.state.get()));
      });
      !s) {
    return s;
  }
  using Ack = cmd::external_app_ack_display_zerka;
  if (auto s = registry.add<Ack>([](Ack::Params p, const ct::Call<Ack>&) {
        return answer(external_app_ack_display_zerka(p.window, p.state.get(), p.delivery_id));
      });
      !s) {
    return s;
  }

  // Both handlers below use the emitter, so they are added just when it exists. Each keeps its own
  // shared copy, which makes the dereference in the reconnect handler valid for as long as the
  // handler is registered.
  if (deps.page_events) {
    using Connected = cmd::host_is_connected;
    if (auto s = registry.add<Connected>(
            [events = deps.page_events](Connected::Params p, const ct::Call<Connected>& call) {
              return with_state_on_blocking_pool(
                  call, std::move(p.state),
                  host_is_connected(p.window.label, std::move(p.host), events));
            });
        !s) {
      return s;
    }
    using Reconnect = cmd::renderer_reconnect_requested;
    if (auto s = registry.add<Reconnect>([events = deps.page_events](Reconnect::Params p,
                                                                     const ct::Call<Reconnect>&) {
          return answer(renderer_reconnect_requested(p.window, p.host_connections.get(), *events));
        });
        !s) {
      return s;
    }
  }

  if (deps.manager_bootstrap) {
    using Restart = cmd::trigger_manager_extension_restart;
    if (auto s = registry.add<Restart>(
            [bootstrap = deps.manager_bootstrap](Restart::Params, const ct::Call<Restart>& call) {
              // The gate is asked here because the worker has no window check of its own, unlike
              // the bridge functions above.
              if (auto gate = call.gate(); !gate) return ct::Outcome::failure(gate.error());
              // The copied pointer keeps the bootstrap alive until the job ends, even if the
              // dependencies are gone by then.
              return call.blocking([bootstrap] {
                auto state = manager_extension_restart_worker(*bootstrap);
                if (!state) return ct::Outcome::failure(state.error());
                return ct::Outcome::value(std::move(*state));
              });
            });
        !s) {
      return s;
    }
  }
  return ok();
}

}  // namespace

// The supervisor is provided first, then the service commands are added, then the bridge. An error
// from an early step means the later commands are absent.
Status register_commands(command_table::Registry& registry, const Deps& deps) {
  if (auto s = registry.provide_state<ct::states::ServiceSupervisor>(
          [supervisor = deps.supervisor] { return supervisor; });
      !s) {
    return s;
  }

  using Host = cmd::host_server_request;
  // Needs no state handle, so the stateless hand_off is chosen; the window label is checked inside
  // the called function before a job exists.
  if (auto s = registry.add<Host>([](Host::Params p, const ct::Call<Host>& call) {
        return hand_off(call, ipc::host_server_request(p.window.label, std::move(p.request_id),
                                                       std::move(p.route_name), std::move(p.args)));
      });
      !s) {
    return s;
  }

  using Compute = cmd::compute_request;
  if (auto s = registry.add<Compute>([](Compute::Params p, const ct::Call<Compute>& call) {
        return hand_off(call, ipc::compute_request(p.window.label, std::move(p.request_id),
                                                   std::move(p.event), std::move(p.args)));
      });
      !s) {
    return s;
  }

  using Start = cmd::service_start;
  // Start, stop and status share one shape: the window and kind are checked now, and the returned
  // job receives the supervisor later through the moved handle.
  if (auto s = registry.add<Start>([](Start::Params p, const ct::Call<Start>& call) {
        return hand_off(call, std::move(p.state), service_start(p.window.label, p.kind));
      });
      !s) {
    return s;
  }

  using Stop = cmd::service_stop;
  if (auto s = registry.add<Stop>([](Stop::Params p, const ct::Call<Stop>& call) {
        return hand_off(call, std::move(p.state), service_stop(p.window.label, p.kind));
      });
      !s) {
    return s;
  }

  using Query = cmd::service_status;
  if (auto s = registry.add<Query>([](Query::Params p, const ct::Call<Query>& call) {
        return hand_off(call, std::move(p.state), service_status(p.window.label, p.kind));
      });
      !s) {
    return s;
  }

  using Inspect = cmd::compute_inspect_task;
  if (auto s = registry.add<Inspect>([](Inspect::Params p, const ct::Call<Inspect>& call) {
        // The gate comes before parsing, so a refused caller gets the gate's error whatever its
        // request contains.
        if (auto gate = call.gate(); !gate) return ct::Outcome::failure(gate.error());
        // Kept in a local because the view passed to the parser points into it; a missing member
        // is passed on as nullopt.
        auto text = call.member_text("request");
        auto request = service_ipc::parse_compute_inspection_request(
            p.request, text ? std::optional<std::string_view>(*text) : std::nullopt);
        if (!request) return ct::Outcome::failure(request.error());
        // The parsed request moves into the job, which then depends on neither the parameters nor
        // the member text.
        return call.blocking(
            [request = std::move(*request)] {
              auto inspected = service_ipc::inspect_compute_task(request);
              if (!inspected) return ct::Outcome::failure(inspected.error());
              return ct::Outcome::value(std::move(*inspected));
            },
            [](const std::string&) {
              // The reason is dropped: a job that could not run answers a fixed text instead of
              // the command's worker-failure text.
              return nlohmann::json(std::string(service_ipc::kInspectionUnavailable));
            });
      });
      !s) {
    return s;
  }

  return register_bridge_commands(registry, deps);
}

}  // namespace vessa::service_commands
