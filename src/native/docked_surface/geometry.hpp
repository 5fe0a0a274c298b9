#pragma once

// The docked icon's window operations, each with its own error text.

#include <chrono>

#include "base/result.hpp"
#include "native/docked_surface/state.hpp"

namespace vessa::native::docked_surface::geometry {

// Size, then position. "failed to position docked icon: {}".
Status apply_bounds(const framework::Window& window, const IconBounds& rect);
// Shows without activating, then keeps it on top. "failed to show docked icon: {}".
Status show_inactive(const framework::Window& window);
// "docked-icon:state" to every page. "failed to update docked icon renderer: {}".
Status emit_render_state(framework::App& app, const RenderState& state);
// Enters the docked pose at `rect`: the side from the window's monitor's work area (left when
// none), the state's fields, click-through (its failure answered unchanged), then a "docked"
// render state with t = `reveal`. A poisoned state: "docked icon surface state poisoned".
Status begin_docked_pose(const Shared& shared, const IconBounds& rect, Clock::duration hold,
                         double reveal);
// The cursor over the primary monitor's scale (1 without one); the framework's error text.
Result<std::pair<double, double>> logical_cursor_position(framework::App& app);

// The icon rectangle centred on `r`, and the one centred at a point.
IconBounds centred_on(const IconBounds& r);
IconBounds centred_at(double x, double y);
// Whether the side of the rectangle's centre is the right half of the monitor's work area.
DockSide side_for(const std::optional<framework::Monitor>& monitor, double centre_x);

}  // namespace vessa::native::docked_surface::geometry
