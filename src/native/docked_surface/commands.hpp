#pragma once

// The docked icon page's drag command: docked_icon_surface_drag_move (the window "docked-icon"
// only; then the registered native platform's move_docked_icon).

#include "base/result.hpp"
#include "command_table/dispatcher.hpp"

namespace vessa::native::docked_surface {

Status register_commands(command_table::Registry& registry);

}  // namespace vessa::native::docked_surface
