/*
 * Drives a small icon window through placing, travelling, dragging, docking and hiding, with the
 * window work done on the application's loop thread. The starting calls, hide and cancel raise a
 * shared generation counter; a travel remembers the number it was given and stops once the counter
 * shows another. Travel frames go round between a timer and the loop, each one asking for the
 * next, until the ending reports through the event dispatcher. The factory at the bottom finds or
 * creates the window, configures it, builds the surface over it and then starts the proximity loop
 * on the same shared record.
 */
#include "native/docked_surface/surface.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "native/docked_surface/geometry.hpp"
#include "native/docked_surface/proximity.hpp"

namespace vessa::native::docked_surface {

namespace {

constexpr const char* kInvalidBounds = "docked icon bounds must be finite and positive";

// Infinity would pass the comparison with 0, so finiteness is tested apart from it. A zero width
// or height is refused, while x and y may be negative.
bool valid(const IconBounds& b) {
  return std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) &&
         std::isfinite(b.height) && b.width > 0 && b.height > 0;
}

// One travel's own references and the error it will report.
struct Travel {
  // A copy of the surface's record: the counter, locks and runtime in it are shared pointers and
  // stay alive for the travel. The app is held by address only and must outlive every frame.
  Shared shared;
  std::uint64_t own = 0;
  IconBounds start;
  IconBounds end;
  DockedIconOperation operation = DockedIconOperation::Nest;
  // The first error is the one reported: a failed placing is kept even if the hide after it fails
  // too.
  std::optional<std::string> error;

  // Tests for a different number, not a larger one, so one raise from anywhere is enough to end
  // the travel.
  bool superseded() const { return shared.generation->load() != own; }
};

// Declared ahead because schedule and frame call each other.
void frame(const std::shared_ptr<Travel>& travel, int k);

// The ending, on the loop thread, under the guard: the restore's hide or the nest's pose, then
// the report, queued before the guard is released so no takeover comes between.
void ending(const std::shared_ptr<Travel>& travel) {
  const Shared& shared = travel->shared;
  auto guard = shared.animation_lock->lock(kGuardPoisoned);
  // Tested again here because the ending runs a frame period after the last placing, and another
  // operation may have raised the generation in that time.
  if (!guard || travel->superseded()) return;
  if (travel->operation == DockedIconOperation::Restore) {
    if (auto state = shared.state->lock(kStatePoisoned)) {
      (**state).docked = false;
      (**state).ignoring_cursor = true;
    }
    (void)shared.window.set_ignore_cursor_events(true);  // the window is going away anyway
    // A restore hides the window even after a failed frame; only the choice of error text depends
    // on what went before.
    if (auto hidden = shared.window.hide(); !hidden && !travel->error)
      travel->error = fmt::format("failed to hide docked icon after restore: {}", hidden.error());
  } else if (!travel->error) {
    if (auto posed = geometry::begin_docked_pose(shared, travel->end, kNestHold, 1.0); !posed)
      travel->error = posed.error();
  }
  shared.events.send(events::DockedIconAnimationFinished{travel->error, travel->operation});
}

// Frame `next` (or the ending after the last) 16 ms from now, on the loop thread.
void schedule(const std::shared_ptr<Travel>& travel, int next) {
  // The timer callback does nothing but post, because the window and the guard are used on the
  // loop thread. The captured pointer is what keeps the travel alive between two frames.
  travel->shared.runtime->after(kFramePeriod, [travel, next] {
    travel->shared.app->post([travel, next] {
      // Frame 14 asks for 15, which is the ending. With the first frame at 0 ms, the last placing
      // comes at 208 ms and the ending at 224 ms, at the earliest.
      if (next > kTravelFrames)
        ending(travel);
      else
        frame(travel, next);
    });
  });
}

void frame(const std::shared_ptr<Travel>& travel, int k) {
  const Shared& shared = travel->shared;
  {
    auto guard = shared.animation_lock->lock(kGuardPoisoned);
    if (!guard || travel->superseded()) return;
    // The cast keeps the division from being done in whole numbers, which would give 0 for each
    // frame before the last.
    const double rest = 1 - static_cast<double>(k) / kTravelFrames;
    // Fast at first, slow at the end: frame 1 covers about 0.2 of the way, frame 7 has rest 0.5
    // and e 0.875, frame 14 has e 1. From x 100 to x 900, frame 7 stands at 800.
    const double e = 1 - rest * rest * rest;
    const IconBounds& a = travel->start;
    const IconBounds& b = travel->end;
    const IconBounds at{a.x + e * (b.x - a.x), a.y + e * (b.y - a.y), kIconSize, kIconSize};
    if (auto placed = geometry::apply_bounds(shared.window, at); !placed)
      travel->error = placed.error();
  }
  // The guard's scope has closed by now, which matters because ending locks it again. A failed
  // placing goes straight to the ending and drops the remaining frames.
  if (travel->error)
    ending(travel);
  else
    schedule(travel, k + 1);
}

}  // namespace

// The caller must have raised the generation to `own` beforehand; with any other value the first
// frame finds itself superseded and nothing moves or is reported.
void docked_icon_animation_task(Shared shared, std::uint64_t own, IconBounds start, IconBounds end,
                                DockedIconOperation operation) {
  auto travel =
      std::make_shared<Travel>(Travel{std::move(shared), own, start, end, operation, std::nullopt});
  travel->shared.app->post([travel] { frame(travel, 1); });
}

DockedIconSurface::DockedIconSurface(framework::App& app, framework::Window window,
                                     NativeEventDispatcher events,
                                     std::shared_ptr<base::TimerClock> clock, bool made_window)
    : shared_{&app,
              std::move(window),
              std::move(events),
              std::make_shared<std::atomic<std::uint64_t>>(0),
              std::make_shared<base::Poisonable<Unit>>(),
              std::make_shared<base::Poisonable<SurfaceState>>(),
              clock ? clock : base::steady_timer_clock(),
              nullptr},
      made_window_(made_window) {
  // Made in the body because it needs the clock that the initialiser list has settled, either the
  // given one or the steady one.
  shared_.runtime = std::make_shared<Runtime>(shared_.clock);
}

// Travels hold copies of the shared record, so the runtime can outlive the surface and has to be
// closed by hand. The window is left open here; closing it belongs to discard.
DockedIconSurface::~DockedIconSurface() {
  shared_.runtime->close();
}

void DockedIconSurface::discard() {
  shared_.runtime->close();
  // Closing the runtime does not reach a frame already posted to the loop; the raised generation
  // makes that one return without touching the window.
  ++*shared_.generation;
  if (made_window_) (void)shared_.window.close();  // already gone is as good
}

// There are two layers of failure: the outer result says whether the loop ran the body, the inner
// one is the body's own status. Bodies capture the caller's locals by reference, so they must have
// finished when this returns.
Status DockedIconSurface::on_loop(const std::function<Status()>& body) {
  auto done = shared_.app->on_loop(body);
  if (!done) return fail(done.error());
  return *done;
}

Status DockedIconSurface::start_docked_icon(const IconBounds& bounds) {
  // Validity comes first, so NaN gets this text and not the range one. A width of 2e9 is finite
  // and positive, yet fails the next test because it exceeds 2^30.
  if (!valid(bounds)) return fail(kInvalidBounds);
  if (!within_desktop_range(bounds)) return fail(std::string(kIconBoundsOutOfRange));
  return on_loop([&]() -> Status {
    auto guard = shared_.animation_lock->lock(kGuardPoisoned);
    if (!guard) return fail(guard.error());
    // Raised before anything can fail, so a running travel is stopped even if the placing below
    // returns an error.
    ++*shared_.generation;
    const IconBounds target = geometry::centred_on(bounds);
    if (auto placed = geometry::apply_bounds(shared_.window, target); !placed) return placed;
    if (auto posed = geometry::begin_docked_pose(shared_, target, kNestHold, 1.0); !posed)
      return posed;
    // Shown last, when place and pose are set, so the window does not appear at its former
    // position.
    return geometry::show_inactive(shared_.window);
  });
}

Status DockedIconSurface::animate(DockedIconOperation operation, const IconBounds& from,
                                  const IconBounds& to) {
  if (!valid(from) || !valid(to)) return fail(kInvalidBounds);
  if (!within_desktop_range(from) || !within_desktop_range(to))
    return fail(std::string(kIconBoundsOutOfRange));
  return on_loop([&]() -> Status {
    std::uint64_t own = 0;
    const IconBounds start = geometry::centred_on(from);
    const IconBounds end = geometry::centred_on(to);
    {
      auto guard = shared_.animation_lock->lock(kGuardPoisoned);
      if (!guard) return fail(guard.error());
      // The increment itself yields the new number; a separate load could pick up a raise made by
      // someone else.
      own = ++*shared_.generation;
      if (auto state = shared_.state->lock(kStatePoisoned)) {
        (**state).docked = false;
        (**state).dragging = false;
        (**state).ignoring_cursor = true;
      }
      (void)shared_.window.set_ignore_cursor_events(true);  // travelling: only looks matter
      // An error from here up to the showing is answered as the status. The travel has not begun
      // then, so no finished event follows.
      if (auto placed = geometry::apply_bounds(shared_.window, start); !placed) return placed;
      auto monitor = shared_.window.current_monitor();
      // The side is judged at the horizontal centre of the destination, not of the start: with
      // end.x 1000 the point is 1038. A failed monitor query counts as having no monitor.
      const DockSide side =
          geometry::side_for(monitor ? *monitor : std::nullopt, end.x + kIconSize / 2);
      if (auto sent = geometry::emit_render_state(*shared_.app, {"travel", 1.0, 0, 0, side, 1.0});
          !sent)
        return sent;
      if (auto shown = geometry::show_inactive(shared_.window); !shown) return shown;
    }
    // Called after the guard's scope has closed, since the first frame takes the guard itself.
    docked_icon_animation_task(shared_, own, start, end, operation);
    return ok();
  });
}

// Expects to run on the loop thread with the animation guard held and the generation already
// raised, as hide and cancel_animation do. If the state lock fails, the reset is skipped but the
// window is still hidden.
Status DockedIconSurface::hide_surface() {
  if (auto state = shared_.state->lock(kStatePoisoned)) {
    auto& s = **state;
    s.docked = false;
    s.dragging = false;
    s.hold_reveal = 0;
    s.hold_until.reset();
    s.offset_x = s.offset_y = 0;
    s.reveal = 0;
    s.ignoring_cursor = true;
  }
  (void)shared_.window.set_ignore_cursor_events(true);  // hidden: nothing to click
  if (auto hidden = shared_.window.hide(); !hidden)
    return fail(fmt::format("failed to hide docked icon: {}", hidden.error()));
  return ok();
}

Status DockedIconSurface::hide() {
  return on_loop([&]() -> Status {
    auto guard = shared_.animation_lock->lock(kGuardPoisoned);
    if (!guard) return fail(guard.error());
    ++*shared_.generation;
    return hide_surface();
  });
}

void DockedIconSurface::cancel_animation() {
  auto done = on_loop([&]() -> Status {
    auto guard = shared_.animation_lock->lock(kGuardPoisoned);
    // Raised even if the guard could not be had, unlike hide, which returns first: stopping the
    // travel matters more here than hiding the window.
    ++*shared_.generation;
    if (guard) (void)hide_surface();  // a cancel answers nothing
    return ok();
  });
  // Without a loop no frame runs either; the raise still stops any that would.
  if (!done) ++*shared_.generation;
}

Status DockedIconSurface::move_during_drag(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y))
    return fail("docked icon pointer coordinates must be finite");
  if (!within_desktop_range(x) || !within_desktop_range(y))
    return fail(std::string(kPointerOutOfRange));
  return on_loop([&]() -> Status {
    const IconBounds rect = geometry::centred_at(x, y);
    {
      auto state = shared_.state->lock(kStatePoisoned);
      if (!state) return fail(state.error());
      auto& s = **state;
      // Only the first move of a drag tells the page to draw the drag look; later moves just
      // record the new rectangle and place the window.
      if (!s.dragging) {
        s.dragging = true;
        s.ignoring_cursor = false;
        if (auto sent = geometry::emit_render_state(*shared_.app, {"drag", 1.0, 0, 0, s.side, 1.0});
            !sent)
          return sent;
      }
      s.bounds = rect;
    }
    if (auto hit = shared_.window.set_ignore_cursor_events(false); !hit) return hit;
    return geometry::apply_bounds(shared_.window, rect);
  });
}

Status DockedIconSurface::finish_drag(double x, double y) {
  // Repeats the coordinate checks and brings the window to the drop point, so the monitor asked
  // for next is judged from there.
  if (auto moved = move_during_drag(x, y); !moved) return moved;
  return on_loop([&]() -> Status {
    auto monitor = shared_.window.current_monitor();
    if (!monitor) return fail(monitor.error());
    if (!*monitor) {
      auto at = shared_.app->monitor_from_point(x, y);
      if (!at || !*at) return fail("no monitor contains the docked icon");
      monitor = *at;
    }
    const auto work = framework::logical_work_area(**monitor);
    const double top = work.y, height = work.height;
    // With a work area from y 25 and 875 high, a drop at 462.5 gives 418.5 / 837 = 0.5. The lower
    // bound of 1 keeps the divisor positive when the height is 38 or less.
    const double y_percent = std::clamp((y - 19 - top) / std::max(height - 38, 1.0), 0.0, 1.0);
    // A drop exactly on the middle counts as left. On an area from 0 to 1440, x 720 docks at 0 and
    // x 721 at 1364.
    const bool is_left = x <= work.x + work.width / 2;
    const double icon_x = is_left ? work.x : work.x + work.width - kIconSize;
    // A work area under 76 points leaves no room between the bounds: the icon goes to its top.
    const double low = top + 38, high = top + height - 38;
    // std::clamp is undefined when its bounds are crossed, so that case is taken first. In the
    // area above, 0.5 gives centre 462.5; a drop at the very top gives 44, lifted to 63, which
    // puts the icon's upper edge at 25.
    const double centre =
        low > high ? low : std::clamp(top + 19 + y_percent * (height - 38), low, high);
    const IconBounds rect{icon_x, centre - 38, kIconSize, kIconSize};
    if (auto placed = geometry::apply_bounds(shared_.window, rect); !placed) return placed;
    if (auto posed = geometry::begin_docked_pose(shared_, rect, kDropHold, 0.6); !posed)
      return posed;
    // Sent only after placing and pose have succeeded. The share is the one from the drop point,
    // not recomputed from the clamped centre.
    shared_.events.send(events::DockedIconDragEnd{y_percent, is_left});
    return ok();
  });
}

DockedSurfaceFactory make_factory(SurfaceOptions options) {
  // The clock is copied out on each call, so one factory can build more than one surface.
  return [clock = std::move(options.clock)](
             framework::App& app,
             NativeEventDispatcher events) -> Result<std::unique_ptr<DockedSurface>> {
    constexpr const char* kLabel = "docked-icon";
    framework::Window window;
    bool created = false;
    if (auto existing = app.get_window(kLabel)) {
      // `created` stays false for a window found here, so neither a refusal below nor a later
      // discard closes it.
      window = *existing;
    } else {
      framework::WindowOptions o;
      o.label = kLabel;
      o.title = "Kestro";
      o.width = o.height = kIconSize;
      // Equal minimum and maximum pin the size.
      o.min_size = o.max_size = std::pair<double, double>(kIconSize, kIconSize);
      o.resizable = o.minimizable = o.maximizable = false;
      o.visible = false;
      o.transparent = true;
      o.decorations = false;
      o.always_on_top = true;
      o.focused = false;
      o.url = framework::PageUrl::app("docked-icon.html");
      auto made = app.create_window(o);
      if (!made) return fail(fmt::format("failed to create docked icon window: {}", made.error()));
      window = *made;
      created = true;
    }
    // A construction that fails leaves no window it made behind.
    auto refuse = [&](std::string text) -> Result<std::unique_ptr<DockedSurface>> {
      if (created) (void)window.close();
      return fail(std::move(text));
    };
    if (created) {
      if (auto closable = window.set_closable(false); !closable)
        return refuse(fmt::format("failed to create docked icon window: {}", closable.error()));
    }
    const auto presentation = [](const Status& failed) {
      return fmt::format("failed to configure docked icon presentation: {}", failed.error());
    };
    if (auto focus = window.set_focusable(false); !focus) return refuse(presentation(focus));
    if (auto through = window.set_ignore_cursor_events(true); !through)
      return refuse(presentation(through));
    if (auto every = window.set_visible_on_all_workspaces(true); !every)
      return refuse(fmt::format("failed to show docked icon on every Space: {}", every.error()));
    auto surface =
        std::make_unique<DockedIconSurface>(app, window, std::move(events), clock, created);
    // Started last: no step after it can fail and leave the loop running for a surface that was
    // refused.
    proximity::start_proximity_loop(surface->shared());
    return std::unique_ptr<DockedSurface>(std::move(surface));
  };
}

}  // namespace vessa::native::docked_surface
