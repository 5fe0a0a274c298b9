#pragma once

#include <memory>

#include "base/executor.hpp"
#include "base/result.hpp"
#include "command_table/dispatcher.hpp"
#include "services/shared.hpp"

namespace vessa::service_commands {

struct CommandDeps {
  // The framework's pools: blocking work of the bodies runs on its blocking pool.
  std::shared_ptr<base::Executor> executor;
  std::shared_ptr<services::SharedSupervisor> supervisor;
};

// Registers host_server_request, compute_request, service_start, service_stop and
// service_status, and declares the supervisor state they receive as managed.
Status register_commands(command_table::Dispatcher& dispatcher, CommandDeps deps);

}  // namespace vessa::service_commands
