#pragma once

// Where everything the native input platform observes arrives: ring triggers, the mouse while
// the ring holds it, a capture the native side ended by itself, and the docked icon's drops and
// travels. One sink, installed once at setup, called on the thread "kestro-native-events" for one
// event at a time in the queue's order.

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "choice_ring/actions/roads.hpp"
#include "choice_ring/commands/commands.hpp"
#include "docked_geometry/docked_geometry.hpp"
#include "framework/app.hpp"
#include "native/events.hpp"

namespace vessa::choice_ring::activation {

inline constexpr std::string_view kInvalidDragPosition =
    "native Docked Icon returned an invalid drag position";

// What the handling needs besides the application's registered states (the session record, the
// ring page's state, the assignment and the platform, whose absence is a programming error).
struct NativeEventDeps {
  // The running application; none once it has gone.
  std::function<framework::App*()> app;
  actions::SessionRoads roads;
  actions::CompleteDockedIconAnimation complete_docked_icon_animation;
  // The page's key-value store, where a dropped icon's placement is kept.
  docked_geometry::PreloadDispatch dispatch;
  // Empty: the application's own events to every page.
  commands::Emit emit;
  // Empty: whether the process is trusted for Accessibility now.
  std::function<bool()> accessibility_trusted;
};

// Handles one event and answers its failure; nothing is retried.
// - Activate: logs INFO "choice_ring.activation_requested" {"accessibilityGranted", "source":
//   "native-trigger", "screenX", "screenY"} and opens a session there without an assignment; a
//   refusal is logged ERROR "choice_ring.activation_failed" {"error", "source"} and answered.
// - MouseMove, Confirm, Back, Dismiss: "ring:mouse-move" {"screenX", "screenY"}, "ring:confirm",
//   "ring:back", "ring:dismiss" (null) to every page, whatever the session's state.
// - SelfRecovery: releases native input ("native-self-recovery", its stop logged when capture had
//   started; a poisoned ring lock counts as started), hides the ring window (a failed hide
//   ignored), drops the buffered show and the assignment and resets the session (each skipped
//   when its lock is poisoned), then "ring:hide" {"reason"} when an assignment was held, else
//   "ring:dismiss" {"reason"}. The release's failure, else the emit's, is the answer; without
//   either, a held assignment then returns to its origin and that is the answer.
// - DockedIconDragEnd: a position outside 0..1 (or not finite) is refused with "native Docked
//   Icon returned an invalid drag position"; the placement {"side", "yPercent"} is stored as
//   "default::dockedIconPlacement" (the store's text otherwise), then "docked-icon:drag-end"
//   {"isLeft", "yPercent"} goes to every page.
// - DockedIconAnimationFinished: the docked icon's controller finishes the travel.
Status deliver_native_event(framework::App& app, const NativeEventDeps& deps,
                            const native::NativeEvent& event);

// Delivers the event; a failure prints "[native] failed to deliver event: {}" and a line break to
// standard error, and is not reported back to the native side.
void handle_native_event(framework::App& app, const NativeEventDeps& deps,
                         const native::NativeEvent& event);

// The sink `NativePlatform::set_event_sink` receives: every event goes to `handle_native_event`
// with the running application (with none, the failure line says the task was cancelled). Every
// road, the store and the docked icon's completion must be given (else a logic error).
native::NativeEventSink native_event_sink(std::shared_ptr<const NativeEventDeps> deps);

}  // namespace vessa::choice_ring::activation
