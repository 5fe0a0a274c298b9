#include "service_commands/commands.hpp"

#include <utility>

#include "service_commands/service_commands.hpp"
#include "service_ipc/commands.hpp"

namespace vessa::service_commands {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;
namespace ipc = service_ipc::commands;

using Supervisor = ct::State<ct::states::ServiceSupervisor>;

ct::Outcome answer(CommandAnswer result) {
  return ct::Outcome(ct::Answer(std::move(result)));
}

// A job that fails or never runs answers the command's worker-failure text, after `also`.
template <typename C>
ct::Outcome::WorkerFailure worker_text_after(const ct::Call<C>& call, std::function<void()> also) {
  return [&spec = call.spec(), also = std::move(also)](const std::string& reason) {
    also();
    return nlohmann::json(ct::worker_failure_text(spec, reason));
  };
}

template <typename C>
ct::Outcome hand_off(const ct::Call<C>& call, ipc::Checked checked) {
  if (!checked) return ct::Outcome::failure(std::move(checked).error());
  auto job = [run = std::move(checked->run)] { return answer(run()); };
  if (checked->worker_failure) {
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
  if (checked->worker_failed) {
    return call.blocking(std::move(job),
                         worker_text_after(call, std::move(checked->worker_failed)));
  }
  return call.blocking(std::move(job));
}

}  // namespace

Status register_commands(command_table::Registry& registry, const CommandDeps& deps) {
  if (auto s = registry.provide_state<ct::states::ServiceSupervisor>(
          [supervisor = deps.supervisor] { return supervisor; });
      !s) {
    return s;
  }

  using Host = cmd::host_server_request;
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
  return registry.add<Query>([](Query::Params p, const ct::Call<Query>& call) {
    return hand_off(call, std::move(p.state), service_status(p.window.label, p.kind));
  });
}

}  // namespace vessa::service_commands
