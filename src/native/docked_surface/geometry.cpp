/*
 * Provides the docked icon's window steps, its rectangle arithmetic and the timer runtime that
 * delayed jobs run on. Steps that can fail stop at the first error. Entering the docked pose
 * writes the shared state under its lock, releases it, then makes the window click-through and
 * tells the page; later proximity passes start from those fields.
 */
#include "native/docked_surface/geometry.hpp"

#include <fmt/format.h>

namespace vessa::native::docked_surface {

std::string_view wire_word(DockSide side) {
  return side == DockSide::right ? "right" : "left";
}

nlohmann::json to_json(const RenderState& s) {
  return {{"mode", s.mode}, {"opacity", s.opacity},      {"px", s.px},
          {"py", s.py},     {"side", wire_word(s.side)}, {"t", s.t}};
}

Runtime::Runtime(std::shared_ptr<base::TimerClock> clock)
    : executor_([&] {
        base::ExecutorOptions options;
        options.name = "kestro-docked-icon";
        options.async_threads = 1;
        options.blocking_max_threads = 1;
        options.clock = std::move(clock);
        return options;
      }()) {}

Runtime::~Runtime() {
  close();
}

void Runtime::after(Clock::duration delay, std::function<void()> job) {
  base::MutexLock lock(mutex_);
  // Checking and queueing happen under one lock, so close() cannot set the flag in between and
  // leave a job to be queued after shutdown.
  if (closed_) return;
  // The job's outcome is its own effect; nobody waits for the task.
  (void)executor_.spawn_after(delay, std::move(job));
}

void Runtime::close() {
  {
    base::MutexLock lock(mutex_);
    closed_ = true;
  }
  // The lock is released first: shutdown waits for a running job, and that job may itself call
  // after(), which needs the mutex.
  executor_.shutdown();
}

namespace geometry {

namespace {

Status wrapped(Status status, std::string_view text) {
  if (status) return status;
  return fail(fmt::format(fmt::runtime(text), status.error()));
}

}  // namespace

Status apply_bounds(const framework::Window& window, const IconBounds& rect) {
  if (auto sized = window.set_size(rect.width, rect.height); !sized)
    return wrapped(sized, "failed to position docked icon: {}");
  return wrapped(window.set_position(rect.x, rect.y), "failed to position docked icon: {}");
}

Status show_inactive(const framework::Window& window) {
  if (auto shown = window.show_inactive(); !shown)
    return wrapped(shown, "failed to show docked icon: {}");
  return wrapped(window.set_always_on_top(true), "failed to show docked icon: {}");
}

Status emit_render_state(framework::App& app, const RenderState& state) {
  return wrapped(app.emit("docked-icon:state", to_json(state)),
                 "failed to update docked icon renderer: {}");
}

IconBounds centred_on(const IconBounds& r) {
  // A 100 by 100 rectangle at (10, 20) leaves 24 spare points each way, so the icon lands at (22,
  // 32).
  return {r.x + (r.width - kIconSize) / 2, r.y + (r.height - kIconSize) / 2, kIconSize, kIconSize};
}

IconBounds centred_at(double x, double y) {
  return {x - kIconSize / 2, y - kIconSize / 2, kIconSize, kIconSize};
}

DockSide side_for(const std::optional<framework::Monitor>& monitor, double centre_x) {
  if (!monitor) return DockSide::left;
  const auto work = framework::logical_work_area(*monitor);
  // A centre exactly on the midline counts as left: with a work area from 0 to 1440, 720 is left
  // and 721 is right.
  return centre_x > work.x + work.width / 2 ? DockSide::right : DockSide::left;
}

Status begin_docked_pose(const Shared& shared, const IconBounds& rect, Clock::duration hold,
                         double reveal) {
  auto monitor = shared.window.current_monitor();
  // A failed monitor lookup is treated like having no monitor, so it gives the left side instead
  // of an error.
  const DockSide side = side_for(monitor ? *monitor : std::nullopt, rect.x + rect.width / 2);
  {
    auto state = shared.state->lock(kStatePoisoned);
    if (!state) return fail(state.error());
    auto& s = **state;
    s.bounds = rect;
    s.hold_until = shared.clock->now() + hold;
    s.hold_reveal = reveal;
    // Zero lean and the given reveal match the render state sent below, so the next proximity pass
    // measures its change from the same values.
    s.offset_x = s.offset_y = 0;
    s.reveal = reveal;
    s.docked = true;
    s.dragging = false;
    s.ignoring_cursor = true;
    s.side = side;
  }
  if (auto through = shared.window.set_ignore_cursor_events(true); !through) return through;
  return emit_render_state(*shared.app, {"docked", 1.0, 0, 0, side, reveal});
}

Result<std::pair<double, double>> logical_cursor_position(framework::App& app) {
  auto cursor = app.cursor_position();
  if (!cursor) return fail(cursor.error());
  auto primary = app.primary_monitor();
  if (!primary) return fail(primary.error());
  const double scale = *primary ? framework::logical_scale(**primary) : 1.0;
  return std::pair<double, double>(cursor->x / scale, cursor->y / scale);
}

}  // namespace geometry
}  // namespace vessa::native::docked_surface
