#pragma once

#include <memory>

#include "app/commands.hpp"
#include "app_authority/invocation.hpp"
#include "command_table/dispatcher.hpp"

namespace vessa::app {

// The application's dispatcher: the command table with the shared window gates and the bodies
// the shell answers itself already registered. Subsystems add theirs at start-up from their own
// `commands.cpp` (`register_commands(registry, deps)`); `pools` start async tasks and blocking
// jobs on the framework's executor.
std::shared_ptr<command_table::Dispatcher> make_dispatcher(command_table::Pools pools,
                                                           const CommandDeps& deps = {});

// The second stage of the command handler, after the origin guard: true when the name is a
// command with a body (the call has been or will be answered), false when it is not (the
// invocation is released unanswered and the framework answers "Command {} not found").
bool dispatch_command(const command_table::Dispatcher& dispatcher,
                      app_authority::Invocation invocation);

}  // namespace vessa::app
