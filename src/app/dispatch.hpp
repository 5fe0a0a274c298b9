#pragma once

#include <memory>

#include "app/commands.hpp"
#include "base/result.hpp"
#include "command_table/dispatcher.hpp"

namespace vessa::app {

// The shared window gates and the bodies the shell answers itself; the first failing
// registration's status.
Status register_shell_commands(command_table::Registry& registry, const Deps& deps);

// The application's dispatcher with `register_shell_commands` done, or the first failing
// registration's text. Subsystems add theirs at start-up from their own `commands.cpp`
// (`register_commands(registry, deps)`); `pools` start async tasks and blocking jobs on the
// framework's executor.
Result<std::shared_ptr<command_table::Dispatcher>> make_dispatcher(command_table::Pools pools,
                                                                   const Deps& deps = {});

}  // namespace vessa::app
