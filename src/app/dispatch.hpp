#pragma once

#include <memory>

#include "app_authority/invocation.hpp"
#include "command_table/dispatcher.hpp"

namespace vessa::app {

// The application's dispatcher: the command table with the commands the dispatcher answers
// itself already registered. Subsystems add their command bodies to it at start-up; `spawn`
// starts async command tasks on the framework's async worker pool.
std::unique_ptr<command_table::Dispatcher> make_dispatcher(command_table::Dispatcher::Spawn spawn);

// The second stage of the command handler, after the origin guard: true when the name is a
// command with a body (the call has been or will be answered), false when it is not (the
// invocation is released unanswered and the framework answers "Command {} not found").
bool dispatch_command(const command_table::Dispatcher& dispatcher,
                      app_authority::Invocation invocation);

}  // namespace vessa::app
