#pragma once

// The session's page commands, registered by `register_commands`.

#include <memory>

#include "base/result.hpp"
#include "choice_ring/commands/commands.hpp"
#include "command_table/dispatcher.hpp"

namespace vessa::choice_ring::commands {

// Provides the ChoiceRingController state and registers the session's ring commands.
Status register_session_commands(command_table::Registry& registry,
                                 const std::shared_ptr<const Deps>& deps);

}  // namespace vessa::choice_ring::commands
