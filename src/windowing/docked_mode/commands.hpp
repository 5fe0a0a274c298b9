#pragma once

// The main page's docked-mode commands: window_get_docked, window_set_docked,
// window_request_nest and window_request_restore (the window "main" only).

#include <functional>

#include "base/result.hpp"
#include "command_table/dispatcher.hpp"
#include "docked_geometry/docked_geometry.hpp"
#include "framework/app.hpp"
#include "windowing/docked_mode/docked_mode.hpp"

namespace vessa::windowing::docked_mode {

struct Deps {
  // The running application; the desktop flags the restore clears are in its registry.
  std::function<framework::App*()> app;
  // The page's store: the docked-mode setting and the icon's stored placement.
  docked_geometry::PreloadDispatch preload_dispatch;
  // Empty: `active_monitor`.
  ActiveMonitor active_monitor;
};

// Registers the four commands; they read the DesktopState command state the window commands
// provide (`windowing::commands::provide_desktop_state`). The first failing registration's status.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::windowing::docked_mode
