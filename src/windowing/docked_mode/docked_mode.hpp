#pragma once

// Docked mode of the main window: instead of hiding on blur it nests into the docked icon, and
// grows back out of it on request. The travels themselves are the native platform's; where the
// window stands in the cycle is the docked icon controller's.

#include <optional>

#include <nlohmann/json.hpp>

#include "app_lifecycle/desktop_state.hpp"
#include "base/result.hpp"
#include "choice_ring/docked_icon/controller.hpp"
#include "choice_ring/docked_icon/operations.hpp"
#include "docked_geometry/docked_geometry.hpp"
#include "framework/app.hpp"
#include "native/events.hpp"
#include "native/platform.hpp"
#include "windowing/commands/commands.hpp"

namespace vessa::windowing::docked_mode {

using choice_ring::docked_icon::ActiveMonitor;
using choice_ring::docked_icon::SharedDockedIconController;

inline constexpr std::string_view kMainUnavailable = "main Vessa window is not available";

// The monitor window placement works on, as the window commands choose it.
using windowing::commands::active_monitor;

// A window's frame in logical units, with the monitor the conversion used.
struct WindowBounds {
  native::IconBounds rect;
  framework::Monitor monitor;
};

// The window's outer position and size divided by the scale factor of the monitor the window is
// on, else of the active monitor. The active monitor is asked in any case, and its failure is the
// answer, as is a failed frame or monitor question of the window.
Result<WindowBounds> native_window_bounds(framework::App& app, const framework::Window& window,
                                          const ActiveMonitor& active);

// Nests the main window: measured, the icon's target on its monitor from the stored placement,
// begin-nest, the platform's travel from the window's rectangle to the target, the window hidden.
// A failed travel start cancels the nest; a failed hide stops the travel and cancels the nest;
// each answers its own text. The answer is the controller's snapshot; the icon is Docked once the
// travel reports its end. "main Vessa window is not available", "docked icon state poisoned".
Result<nlohmann::json> nest_main_window_runtime(framework::App& app,
                                                SharedDockedIconController& controller,
                                                native::NativePlatform& platform,
                                                const docked_geometry::PreloadDispatch& dispatch,
                                                const ActiveMonitor& active);

// Starts the restore: measured, begin-restore from Docked with the icon's recorded bounds ("docked
// icon restore bounds are unavailable" before any nest, whatever the state; "cannot restore from
// {}"), the platform's travel from the icon to the window's rectangle (a failure cancels the
// restore), the docked-icon-active flag cleared (left while its lock is poisoned). The answer is
// the snapshot; the window shows once the travel reports its end.
Result<nlohmann::json> restore_docked_runtime(framework::App& app,
                                              SharedDockedIconController& controller,
                                              native::NativePlatform& platform,
                                              app_lifecycle::DesktopState& desktop,
                                              const ActiveMonitor& active);

}  // namespace vessa::windowing::docked_mode
