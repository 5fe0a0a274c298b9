#pragma once

#include <memory>

#include "app/commands.hpp"
#include "command_table/dispatcher.hpp"

namespace vessa::app {

// The application's dispatcher: the command table with the shared window gates and the bodies
// the shell answers itself already registered. Subsystems add theirs at start-up from their own
// `commands.cpp` (`register_commands(registry, deps)`); `pools` start async tasks and blocking
// jobs on the framework's executor.
std::shared_ptr<command_table::Dispatcher> make_dispatcher(command_table::Pools pools,
                                                           const CommandDeps& deps = {});

}  // namespace vessa::app
