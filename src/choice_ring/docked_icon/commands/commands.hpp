#pragma once

// The docked icon's page commands: docked_icon_begin_nest, docked_icon_finish_nest,
// docked_icon_begin_restore and docked_icon_finish_restore of the window "main", which drive the
// controller alone (no store, no desktop flag, no event), and docked_icon_surface_drag_end and
// docked_icon_surface_click of the window "docked-icon".

#include <functional>

#include "base/result.hpp"
#include "command_table/dispatcher.hpp"
#include "docked_geometry/docked_geometry.hpp"
#include "framework/app.hpp"

namespace vessa::choice_ring::docked_icon::commands {

struct Deps {
  // The running application; the click finds the controller, the native platform, the desktop
  // flags and the Choice Ring in its registry.
  std::function<framework::App*()> app;
  // The page's store, where the click records that the icon is gone.
  docked_geometry::PreloadDispatch preload_dispatch;
};

// Provides the DockedIconController state from the application's registry and registers the six
// commands. The first failing registration's status.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::choice_ring::docked_icon::commands
