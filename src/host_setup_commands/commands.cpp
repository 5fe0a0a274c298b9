#include "host_setup_commands/commands.hpp"

#include <utility>

#include "cep_extension_install/coordinator/commands.hpp"
#include "command_table/commands.hpp"
#include "host_setup_commands/status_commands.hpp"

namespace vessa::host_setup_commands {
namespace {

namespace ct = command_table;
namespace cep = cep_extension_install::commands;
using Install = ct::cmd::cep_extension_install;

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

}  // namespace

Status register_commands(command_table::Registry& registry) {
  if (auto added = registry.add<Install>(cep_extension_install); !added) return added;
  return register_status_commands(registry);
}

}  // namespace vessa::host_setup_commands
