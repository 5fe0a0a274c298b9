#pragma once

// Where the "choice-ring" window goes when the ring opens at a native screen point: over the
// monitor nearest that point, as a square of at most 800 × 800 logical pixels centred on it. The
// centre of that square is the ring's screen position. Coordinates are desktop logical pixels
// (x right, y down); a monitor's logical rectangle is its physical one over its own scale.

#include "base/result.hpp"
#include "framework/app.hpp"

namespace vessa::ring_window {

// The ring window's placement for one monitor, in logical pixels.
struct RingPresentation {
  double x = 0;  // top-left corner
  double y = 0;
  double width = 0;
  double height = 0;
  double center_x = 0;  // the monitor's centre: the window's and the ring's
  double center_y = 0;
  bool operator==(const RingPresentation&) const = default;
};

// The monitor whose logical rectangle (edges included) lies nearest the point, by squared
// distance; of equal ones the first the framework lists. With no monitor listed, the primary
// one. Errors: the framework's text for a failed list; "no monitor is available".
Result<framework::Monitor> monitor_nearest_native_point(framework::App& app, double x, double y);

// The square over the monitor: centre = round(origin + size / 2), size = round(clamp(size, 1,
// 800)), top-left = round(centre − size / 2), each axis, rounding halves away from zero.
RingPresentation presentation_for_monitor(const framework::Monitor& monitor);

// Sizes, then places the window; neither shows, focuses nor raises it. Errors: the framework's
// text unchanged.
Status apply_presentation(const framework::Window& window, const RingPresentation& presentation);

}  // namespace vessa::ring_window
