#pragma once

// The proximity loop: while the icon rests docked it watches the cursor, reveals the icon and
// leans it toward a nearby cursor, and makes the window clickable while the cursor is over its
// tab. It runs on the surface's runtime for as long as the runtime lives.

#include "base/result.hpp"
#include "native/docked_surface/state.hpp"

namespace vessa::native::docked_surface::proximity {

inline constexpr auto kFastPeriod = std::chrono::milliseconds(16);
inline constexpr auto kSlowPeriod = std::chrono::milliseconds(90);

// One pass: true to poll fast, false to poll slowly, or the pass's error ("docked icon surface
// state poisoned", "docked icon bounds are unavailable", the cursor's error, the render state's,
// "failed to update docked icon hit testing: {}").
Result<bool> update_proximity(const Shared& shared);

// Starts the loop: a pass at once, then one 16 ms (fast) or 90 ms (slow or failed) after each.
// Errors are dropped.
void start_proximity_loop(Shared shared);

}  // namespace vessa::native::docked_surface::proximity
