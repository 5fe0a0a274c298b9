/*
 * Registers the host setup status and preparation commands and the Adobe directory request, and
 * turns their results into command outcomes. Six commands share host_command, which checks the
 * window gate and then runs the given work on the blocking pool, where an answer overload converts
 * its result. The preparation status passes the same gate but answers without the pool, and the
 * directory request uses the call's own gate and a size limit instead. Each gate comes before the
 * work it protects.
 */
#include "host_setup_commands/status_commands.hpp"

#include <string>
#include <utility>

#include <fmt/format.h>

#include "adobe/dispatch/dispatch.hpp"
#include "adobe/installations.hpp"
#include "adobe_directories_config/adobe_directories_config.hpp"
#include "base/json.hpp"
#include "command_table/commands.hpp"
#include "host_process/query.hpp"
#include "host_process/results.hpp"
#include "host_setup_commands/gate.hpp"
#include "host_setup_resources/preparation.hpp"

namespace vessa::host_setup_commands {
namespace {

namespace ct = command_table;
using Json = nlohmann::json;

// Success without a value reaches the caller as JSON null.
ct::Outcome answer(Status done) {
  if (!done) return ct::Outcome::failure(done.error());
  return ct::Outcome::value(nullptr);
}

// T needs a to_json overload that returns something Json can be built from; a new work result type
// must bring one.
template <typename T>
ct::Outcome answer(Result<T> done) {
  if (!done) return ct::Outcome::failure(done.error());
  return ct::Outcome::value(Json(to_json(*done)));
}

// The shape of every host command with a worker: the gate on the command's task, the work with its
// own copy of the host on the blocking pool.
template <typename C, typename Work>
ct::Outcome host_command(typename C::Params params, const ct::Call<C>& call, Work work) {
  if (auto gate = require_host_setup_window(params.window, params.host); !gate) {
    return ct::Outcome::failure(gate.error());
  }
  // The closure owns the host and a copy of the work, so nothing in it refers to params, which may
  // be gone when the pool runs it. The host is moved only after the gate has read it.
  return call.blocking([host = std::move(params.host), work] { return answer(work(host)); });
}

template <typename C, typename Work>
Status add_host_command(ct::Registry& registry, Work work) {
  return registry.add<C>([work](typename C::Params params, const ct::Call<C>& call) {
    return host_command<C>(std::move(params), call, work);
  });
}

using Preparation = ct::cmd::host_setup_preparation_status;
using DirectoryAccess = ct::cmd::adobe_directory_access;

ct::Outcome preparation_status(Preparation::Params params, const ct::Call<Preparation>&) {
  if (auto gate = require_host_setup_window(params.window, params.host); !gate) {
    return ct::Outcome::failure(gate.error());
  }
  auto status = host_setup_resources::configuration_status(params.host);
  if (status) return ct::Outcome::value(Json{{"supported", true}});
  // The ordered type keeps "supported" ahead of "message", the order in which they are written
  // here.
  nlohmann::ordered_json unsupported;
  unsupported["supported"] = false;
  unsupported["message"] = fmt::format(
      "Adobe setup resources are unavailable in the active App Resource: {}", status.error());
  return ct::Outcome::value(base::json::in_written_order(unsupported));
}

ct::Outcome directory_access(DirectoryAccess::Params params,
                             const ct::Call<DirectoryAccess>& call) {
  if (auto gate = call.gate(); !gate) return ct::Outcome::failure(gate.error());
  // The replace handler keeps invalid UTF-8 from throwing during the dump. Each replacement
  // character counts as three bytes, so damaged text can measure longer than it arrived.
  const std::size_t measured =
      params.args.dump(-1, ' ', false, Json::error_handler_t::replace).size();
  // Exactly 65,536 bytes pass; 65,537 are refused.
  if (measured > kMaxDirectoryAccessArgsBytes) {
    return ct::Outcome::failure("Adobe directory access arguments exceed 64 KiB");
  }
  // The arguments are moved only now, since the measurement above still needed them.
  return call.blocking([method = std::move(params.method), args = std::move(params.args)] {
    auto answered = adobe::dispatch::dispatch(method, args);
    if (!answered) return ct::Outcome::failure(answered.error());
    return ct::Outcome::value(std::move(*answered));
  });
}

}  // namespace

Status register_status_commands(command_table::Registry& registry) {
  namespace hsr = host_setup_resources;
  // Building the array runs every registration in the order written, even after one has failed.
  const Status added[] = {
      add_host_command<ct::cmd::host_setup_runtime_status>(
          registry, [](const std::string& host) { return host_process::runtime_status(host); }),
      add_host_command<ct::cmd::host_setup_installation_status>(
          registry,
          [](const std::string& host) {
            return adobe::installations::host_installation_status(host);
          }),
      add_host_command<ct::cmd::host_setup_prepare_resources>(
          registry, [](const std::string& host) { return hsr::prepare(host); }),
      add_host_command<ct::cmd::host_setup_ensure_access>(
          registry, [](const std::string& host) { return hsr::ensure_access(host); }),
      add_host_command<ct::cmd::host_setup_install_extension>(
          registry, [](const std::string& host) { return hsr::install(host); }),
      add_host_command<ct::cmd::host_setup_save_directory>(
          registry,
          [](const std::string& host) { return adobe_directories_config::save_detected(host); }),
      registry.add<Preparation>(preparation_status),
      registry.add<DirectoryAccess>(directory_access),
  };
  // The first failure in that order is returned; registrations that succeeded are not undone.
  for (const Status& status : added) {
    if (!status) return status;
  }
  return ok();
}

}  // namespace vessa::host_setup_commands
