/*
 * Polls the cursor and turns its distance from the icon's tab into a reveal and a small lean. A
 * pass copies what it needs under the state lock, reads the cursor without it, locks again to
 * store the results, then tells the page and window what changed and queues its successor.
 */
#include "native/docked_surface/proximity.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "native/docked_surface/geometry.hpp"

namespace vessa::native::docked_surface::proximity {

Result<bool> update_proximity(const Shared& shared) {
  double x = 0, y = 0, floor = 0;
  DockSide side = DockSide::left;
  {
    auto state = shared.state->lock(kStatePoisoned);
    if (!state) return fail(state.error());
    const auto& s = **state;
    if (!s.docked) return false;
    if (!s.bounds) return fail("docked icon bounds are unavailable");
    x = s.bounds->x;
    y = s.bounds->y;
    side = s.side;
    if (s.hold_until && shared.clock->now() < *s.hold_until) floor = s.hold_reveal;
    if (s.dragging) return true;
  }
  auto cursor = geometry::logical_cursor_position(*shared.app);
  if (!cursor) return fail(cursor.error());

  double last_t = 0;
  if (auto state = shared.state->lock(kStatePoisoned)) last_t = (**state).reveal;
  // The tab grows from 10 points (hidden) to 25 (revealed) along a smoothstep.
  const double p = std::clamp(last_t, 0.0, 1.0);
  const double tab = 10 + 15 * p * p * (3 - 2 * p);
  // The anchor follows the tab: on the left it goes from x - 9 hidden to x + 6 revealed, on the
  // right from x + 85 to x + 70.
  const double ax = side == DockSide::left ? x + tab - 19 : x + kIconSize + 19 - tab;
  const double ay = y + kIconSize / 2;
  const double dx = cursor->first - ax;
  const double dy = cursor->second - ay;
  const double d = std::hypot(dx, dy);
  // Full within 80 points and zero from 260 on; a distance of 170 gives 0.5.
  const double q = 1 - std::min(1.0, std::max(0.0, (d - 80) / 180));
  const bool near = std::abs(dx) <= 25 && std::abs(dy) <= 25;
  const double target = near ? 1.0 : q;
  double t = std::max(target, floor);
  if (std::isnan(t)) t = target;
  // The lean is at most 3 points and shrinks to zero at the anchor, where dividing by at least 1
  // avoids 0 / 0.
  const double k = std::min(d / 40, 1.0) * 3 * q;
  const double px = k * dx / std::max(d, 1.0);
  const double py = k * dy / std::max(d, 1.0);

  bool changed = false;
  bool was_ignoring = true;
  {
    auto state = shared.state->lock(kStatePoisoned);
    if (!state) return fail(state.error());
    auto& s = **state;
    changed = std::abs(t - s.reveal) > 0.004 || std::abs(px - s.offset_x) > 0.25 ||
              std::abs(py - s.offset_y) > 0.25;
    s.reveal = t;
    s.offset_x = px;
    s.offset_y = py;
    was_ignoring = s.ignoring_cursor;
    s.ignoring_cursor = !near;
  }
  if (changed) {
    if (auto sent = geometry::emit_render_state(*shared.app, {"docked", 1.0, px, py, side, t});
        !sent)
      return fail(sent.error());
  }
  if (was_ignoring != !near) {
    if (auto hit = shared.window.set_ignore_cursor_events(!near); !hit)
      return fail(fmt::format("failed to update docked icon hit testing: {}", hit.error()));
  }
  // The 320 limit lies outside the 260 where the reveal begins, so polling is already fast when
  // the icon starts to react.
  return floor > 0 || t > 0.02 || d < 320;
}

namespace {

void pass(const Shared& shared) {
  auto fast = update_proximity(shared);
  const auto wait = fast && *fast ? kFastPeriod : kSlowPeriod;
  // The runtime drops the next pass once it is closed, which ends the loop.
  shared.runtime->after(wait, [shared] { pass(shared); });
}

}  // namespace

void start_proximity_loop(Shared shared) {
  shared.runtime->after(Clock::duration::zero(), [shared] { pass(shared); });
}

}  // namespace vessa::native::docked_surface::proximity
