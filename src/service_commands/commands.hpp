#pragma once

#include <memory>

#include "base/result.hpp"
#include "command_table/commands.hpp"
#include "command_table/dispatcher.hpp"
#include "services/shared.hpp"

// The supervisor state the service commands receive (and any other family's commands that take
// `ServiceSupervisor`): the shell's one shared supervisor.
template <>
struct vessa::command_table::StateType<vessa::command_table::states::ServiceSupervisor> {
  using type = vessa::services::SharedSupervisor;
};

namespace vessa::service_commands {

struct CommandDeps {
  // The shell's supervisor; null while it is not managed (the supervisor commands then answer
  // the table's "state not managed" text).
  std::shared_ptr<services::SharedSupervisor> supervisor;
};

// Provides the supervisor state and registers host_server_request, compute_request,
// service_start, service_stop and service_status. Each body checks its call on the async worker
// and hands its blocking part to the blocking pool, which answers.
Status register_commands(command_table::Registry& registry, const CommandDeps& deps);

}  // namespace vessa::service_commands
