/*
 * Picks the monitor nearest a point, works out a centred window rectangle for it and applies that
 * rectangle to a window. The three functions run in that order, each taking what the one before
 * returned, and no state is kept between calls.
 */
#include "ring_window/ring_window.hpp"

#include <algorithm>
#include <cmath>
#include <optional>

namespace vessa::ring_window {

namespace {

// How far `v` lies outside [low, low + extent]; 0 on an edge or inside.
double outside(double v, double low, double extent) {
  if (v < low) return low - v;
  if (v > low + extent) return v - (low + extent);
  return 0;
}

}  // namespace

Result<framework::Monitor> monitor_nearest_native_point(framework::App& app, double x, double y) {
  auto monitors = app.available_monitors();
  if (!monitors) return fail(monitors.error());
  const framework::Monitor* nearest = nullptr;
  double best = 0;
  for (const auto& monitor : *monitors) {
    const auto r = framework::logical_bounds(monitor);
    const double dx = outside(x, r.x, r.width);
    const double dy = outside(y, r.y, r.height);
    const double distance = dx * dx + dy * dy;
    // Strictly nearer only: of equal distances the first listed stays.
    if (!nearest || distance < best) {
      nearest = &monitor;
      best = distance;
    }
  }
  // Returned by value, since `nearest` points into the list that ends with this function.
  if (nearest) return *nearest;
  auto primary = app.primary_monitor();
  // A failed lookup and an absent primary monitor both end in the error below.
  if (primary && *primary) return **primary;
  return fail("no monitor is available");
}

RingPresentation presentation_for_monitor(const framework::Monitor& monitor) {
  const auto r = framework::logical_bounds(monitor);
  RingPresentation p;
  p.center_x = std::round(r.x + r.width / 2);
  p.center_y = std::round(r.y + r.height / 2);
  // Each axis is clamped alone: a monitor of 1920 × 1080 at (0, 0) has its centre at (960, 540),
  // gets 800 × 800 and starts at (560, 140).
  p.width = std::round(std::clamp(r.width, 1.0, 800.0));
  p.height = std::round(std::clamp(r.height, 1.0, 800.0));
  p.x = std::round(p.center_x - p.width / 2);
  p.y = std::round(p.center_y - p.height / 2);
  return p;
}

Status apply_presentation(const framework::Window& window, const RingPresentation& presentation) {
  if (auto sized = window.set_size(presentation.width, presentation.height); !sized) return sized;
  return window.set_position(presentation.x, presentation.y);
}

}  // namespace vessa::ring_window
