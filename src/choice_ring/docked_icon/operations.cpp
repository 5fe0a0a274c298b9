/*
 * Carries the docked icon through whole operations, keeping the controller, the native platform,
 * the page's store and the desktop flag in step. The controller is locked for one short transition
 * at a time and released before platform, store, window or event calls, so an operation keeps the
 * generation it works on and passes it to the later finish or cancel. Where an operation succeeds,
 * the controller's finish comes first, then the store and flag, then the window, event or ring.
 */
#include "choice_ring/docked_icon/operations.hpp"

#include <optional>
#include <string>

#include <fmt/format.h>

#include "app_lifecycle/reveal.hpp"
#include "choice_ring/docked_icon.hpp"

namespace vessa::choice_ring::docked_icon {
namespace {

using native::DockedIconOperation;
using native::IconBounds;

// Runs `fn` on the controller under its lock; "docked icon state poisoned" otherwise.
template <typename Fn>
auto locked(SharedDockedIconController& shared, Fn&& fn)
    -> decltype(fn(std::declval<DockedIconController&>())) {
  // The guard lives until `fn` has returned, so the lock is free once the caller has the result.
  // `fn` must answer a Status or Result, because a poisoned lock is reported through that same
  // type.
  auto guard = shared.lock();
  if (!guard) return fail(guard.error());
  return fn(**guard);
}

Status emit_completion(framework::App& app, DockedIconOperation operation,
                       const std::optional<std::string>& error) {
  // Without an error the key is still sent, with null as its value.
  nlohmann::json reported = nullptr;
  if (error) reported = *error;
  return app.emit("docked-icon:animation-complete",
                  {{"operation", native::wire_word(operation)}, {"error", reported}});
}

Status complete_restore(const DockedIconParts& parts, std::uint64_t generation,
                        const std::optional<std::string>& error) {
  // A travel that broke off may have left the icon on screen.
  if (error) {
    // Once the hide succeeds, the travel's error no longer stops the restore: it completes as
    // usual and the text only goes into the event.
    if (auto hidden = parts.platform.restore_docked_icon(); !hidden) return hidden;
  }
  // `generation` was copied before the lock was released. If a newer cycle began since, this
  // refuses, and neither the store nor the main window is touched.
  if (auto s = locked(parts.controller,
                      [&](DockedIconController& c) { return c.finish_restore(generation); });
      !s)
    return s;
  if (auto s = store_docked_icon_active(false, parts.desktop, parts.dispatch); !s) return s;
  if (auto s = app_lifecycle::show_main_window(parts.app); !s) return s;
  return emit_completion(parts.app, DockedIconOperation::Restore, error);
}

// The travel failed: the icon is placed at once where the nest was going, as a cycle of its own.
Status fall_back_to_placement(const DockedIconParts& parts, const std::optional<IconBounds>& bounds,
                              const std::string& error) {
  if (!bounds) return fail("docked icon fallback bounds are unavailable");
  // The controller is already back at MainWindow here. Placing the icon before the new begin means
  // a failed placement leaves no cycle to cancel.
  if (auto placed = parts.platform.start_docked_icon(*bounds); !placed) {
    // The main window was hidden for the nest; it must not stay out of reach.
    (void)app_lifecycle::show_main_window(parts.app);
    // With "a" as the travel's error and "b" as the placement's, the answer reads "native nest
    // animation failed (a); fallback failed: b". The result of showing the window is dropped to
    // keep this text.
    return fail(fmt::format("native nest animation failed ({}); fallback failed: {}", error,
                            placed.error()));
  }
  // Begin and finish share one lock, so no other caller sees Nesting or slips in between. If the
  // failed nest was generation 4, the icon ends up Docked as 5.
  if (auto s = locked(parts.controller,
                      [&](DockedIconController& c) -> Status {
                        auto generation = c.begin_nest(*bounds);
                        if (!generation) return fail(generation.error());
                        return c.finish_nest(*generation);
                      });
      !s)
    return s;
  if (auto s = store_docked_icon_active(true, parts.desktop, parts.dispatch); !s) return s;
  // The icon is in place, but the event still carries the travel's error, so the page can tell
  // this from a normal arrival.
  return emit_completion(parts.app, DockedIconOperation::Nest, error);
}

Status complete_nest(const DockedIconParts& parts, std::uint64_t generation,
                     const std::optional<IconBounds>& bounds,
                     const std::optional<std::string>& error) {
  if (!error) {
    if (auto s = locked(parts.controller,
                        [&](DockedIconController& c) { return c.finish_nest(generation); });
        !s)
      return s;
    if (auto s = store_docked_icon_active(true, parts.desktop, parts.dispatch); !s) return s;
    return emit_completion(parts.app, DockedIconOperation::Nest, std::nullopt);
  }
  // The cancel must come first, since `begin_nest` in the fallback accepts only MainWindow. A
  // stale generation also stops here, before the platform places anything.
  if (auto s = locked(parts.controller,
                      [&](DockedIconController& c) { return c.cancel_nest(generation); });
      !s)
    return s;
  return fall_back_to_placement(parts, bounds, *error);
}

}  // namespace

docked_geometry::MonitorArea monitor_area(const framework::Monitor& monitor) {
  return {monitor.work_x, monitor.work_y, monitor.work_width, monitor.work_height,
          framework::logical_scale(monitor)};
}

Status cancel_unless(const Status& step, SharedDockedIconController& controller,
                     Status (DockedIconController::*cancel)(std::uint64_t),
                     std::uint64_t generation) {
  if (step) return step;
  if (auto guard = controller.lock()) (void)((**guard).*cancel)(generation);
  return step;
}

Status complete_docked_icon_animation(const DockedIconParts& parts,
                                      const native::events::DockedIconAnimationFinished& finished) {
  // The three values are read under one lock so that they describe the same cycle. The copied
  // generation then stands in for the one the event lacks.
  struct Copy {
    IconState state;
    std::uint64_t generation;
    std::optional<IconBounds> bounds;
  };
  auto copy = locked(parts.controller, [](DockedIconController& c) -> Result<Copy> {
    return Copy{c.state(), c.generation(), c.bounds()};
  });
  if (!copy) return fail(copy.error());
  if (finished.operation == DockedIconOperation::Restore) {
    if (copy->state != IconState::Restoring)
      return fail("stale native docked icon restore completion");
    return complete_restore(parts, copy->generation, finished.error);
  }
  if (copy->state != IconState::Nesting) return fail("stale native docked icon nest completion");
  return complete_nest(parts, copy->generation, copy->bounds, finished.error);
}

Result<bool> suppress_docked_icon_for_overlay(const DockedIconParts& parts) {
  // The result has three outcomes: an error, an empty optional when the state is not Docked, or
  // the new generation. Checking the state and beginning under one lock keeps another caller from
  // changing it in between.
  auto began =
      locked(parts.controller, [](DockedIconController& c) -> Result<std::optional<std::uint64_t>> {
        if (c.state() != IconState::Docked) return std::optional<std::uint64_t>();
        auto generation = c.begin_restore();
        if (!generation) return fail(generation.error());
        return std::optional<std::uint64_t>(*generation);
      });
  if (!began) return fail(began.error());
  if (!*began) return false;
  const std::uint64_t generation = **began;
  if (auto hidden = cancel_unless(parts.platform.restore_docked_icon(), parts.controller,
                                  &DockedIconController::cancel_restore, generation);
      !hidden)
    return fail(hidden.error());
  if (auto s = locked(parts.controller,
                      [&](DockedIconController& c) { return c.finish_restore(generation); });
      !s)
    return fail(s.error());
  if (auto s = store_docked_icon_active(false, parts.desktop, parts.dispatch); !s)
    return fail(s.error());
  return true;
}

Status dock_ring_center_if_enabled(const DockedIconParts& parts,
                                   const ActiveMonitor& active_monitor, double x, double y) {
  bool docked_mode = false;
  {
    // The inner block releases the desktop flags before the controller is locked further down, as
    // the two locks must not be held together.
    auto flags = parts.desktop.lock();
    if (!flags) return fail(flags.error());
    docked_mode = (*flags)->docked;
  }
  if (!docked_mode) return ok();
  // 24 is half of the side of 48: a centre of (100, 200) gives a square with its corner at (76,
  // 176).
  const IconBounds start{x - 24, y - 24, 48, 48};
  auto monitor = active_monitor(parts.app);
  if (!monitor) return fail(monitor.error());
  const IconBounds target =
      docked_geometry::docked_icon_target(monitor_area(*monitor), parts.dispatch);
  // The controller keeps `target`, which is where the icon is placed should the travel fail later.
  // Success from this function means only that the travel has started; Docked is reached when
  // `complete_docked_icon_animation` handles its end.
  auto generation =
      locked(parts.controller, [&](DockedIconController& c) { return c.begin_nest(target); });
  if (!generation) return fail(generation.error());
  return cancel_unless(parts.platform.start_docked_nest(start, target), parts.controller,
                       &DockedIconController::cancel_nest, *generation);
}

Status click_docked_icon(const DockedIconParts& parts, app_lifecycle::ChoiceRingController& ring) {
  // Only Docked is accepted, so a second click arriving while the first is still restoring is
  // refused here and does not reach the ring.
  auto generation =
      locked(parts.controller, [](DockedIconController& c) { return c.begin_restore(); });
  if (!generation) return fail(generation.error());
  if (auto hidden = cancel_unless(parts.platform.restore_docked_icon(), parts.controller,
                                  &DockedIconController::cancel_restore, *generation);
      !hidden)
    return hidden;
  // The hide involves no travel to wait for, so the restore is finished at once instead of by a
  // completion event.
  if (auto s = locked(parts.controller,
                      [&](DockedIconController& c) { return c.finish_restore(*generation); });
      !s)
    return s;
  // A failed store write returns here, before the ring is asked to open anything.
  if (auto s = store_docked_icon_active(false, parts.desktop, parts.dispatch); !s) return s;
  return ring.activate_ring_or_show_main_window(parts.app, "nested-icon");
}

}  // namespace vessa::choice_ring::docked_icon
