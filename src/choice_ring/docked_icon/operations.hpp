#pragma once

// What the rest of the shell does with the docked icon through its controller: completing the
// native travel animations, giving way to the Choice Ring and coming back from its centre, the
// click on the icon, and the visibility watcher that shows the nested icon only beside this app
// or an Adobe host.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "app_lifecycle/desktop_state.hpp"
#include "app_lifecycle/seams.hpp"
#include "base/executor.hpp"
#include "base/result.hpp"
#include "choice_ring/docked_icon/controller.hpp"
#include "docked_geometry/docked_geometry.hpp"
#include "framework/app.hpp"
#include "native/events.hpp"
#include "native/platform.hpp"

namespace vessa::choice_ring::docked_icon {

// What the operations below act on: the application (its windows and page events), the one
// controller, the native platform, the main window's desktop flags and the page's store.
struct DockedIconParts {
  framework::App& app;
  SharedDockedIconController& controller;
  native::NativePlatform& platform;
  app_lifecycle::DesktopState& desktop;
  const docked_geometry::PreloadDispatch& dispatch;
};

// The monitor that window placement works on (the one under the cursor, else the primary one,
// else the first), or its error text.
using ActiveMonitor = std::function<Result<framework::Monitor>(framework::App&)>;

// The framework's monitor as the icon's placement reads it.
docked_geometry::MonitorArea monitor_area(const framework::Monitor& monitor);

// After a begin took `generation`: `step` is the platform call that followed. When it failed,
// `cancel` is applied with that generation under the lock (its refusal dropped, skipped while
// the lock is poisoned), so the cycle that began is undone and none that began since; the step's
// text is the answer.
Status cancel_unless(const Status& step, SharedDockedIconController& controller,
                     Status (DockedIconController::*cancel)(std::uint64_t),
                     std::uint64_t generation);

// The end of a native travel (the event carries no generation: it applies to the controller's
// current cycle and is guarded by state).
// - Restore: refused unless Restoring ("stale native docked icon restore completion"); a travel
//   that failed hides the icon directly; then finish-restore, "isDockedIconActive" stored false,
//   the docked-icon-active flag cleared, the main window shown.
// - Nest: refused unless Nesting ("stale native docked icon nest completion"). Without an error:
//   finish-nest, stored true, flag set. With one: cancel-nest, then the icon is placed without
//   travel at the nest's bounds ("docked icon fallback bounds are unavailable" without any) as a
//   fresh begin and finish; when that placement fails the main window is shown again and the
//   answer is "native nest animation failed ({}); fallback failed: {}".
// A completion that succeeded emits "docked-icon:animation-complete" {"operation", "error": the
// travel's text or null} to every window; a failed emit answers the framework's text. A failed
// store answers its text and changes no flag.
Status complete_docked_icon_animation(const DockedIconParts& parts,
                                      const native::events::DockedIconAnimationFinished& finished);

// Before the ring opens: while Docked the icon is taken away as a completed restore would (new
// generation, hidden, MainWindow, stored false, flag cleared) without showing the main window,
// and the answer is true; in any other state false and nothing happens. A failed hide puts the
// controller back to Docked when no other cycle began meanwhile, and answers the platform's text.
Result<bool> suppress_docked_icon_for_overlay(const DockedIconParts& parts);

// In docked mode, sends the icon back into its docked place on the active monitor, travelling
// from the 48 × 48 square centred on the ring's centre (x, y); docked mode off: done, nothing
// asked. Refusals of the begin ("cannot nest from {}") and the platform's text (the nest then
// cancelled) are the answer; "desktop state poisoned", "docked icon state poisoned".
Status dock_ring_center_if_enabled(const DockedIconParts& parts,
                                   const ActiveMonitor& active_monitor, double x, double y);

// A click on the docked icon: from Docked only ("cannot restore from {}"), the icon hidden at
// once (a failed hide cancels the restore and answers the platform's text), finish-restore,
// stored false, flag cleared, then the ring's own choice between opening the ring and showing
// the main window (source "nested-icon"), whose answer is the click's. A failure after the hide
// leaves the icon hidden and the controller where it stood.
Status click_docked_icon(const DockedIconParts& parts, app_lifecycle::ChoiceRingController& ring);

// Whether the icon may stand beside the application in front: always in an unpackaged build;
// in a packaged one when that application is this process (`own_pid`, at least 1) or its
// identifier starts with "com.adobe." (exact bytes, at least 10 of them).
bool icon_may_show(bool packaged, const native::FrontmostApplication& frontmost,
                   std::int32_t own_pid);

// One pass of the watcher: acts only while Docked, showing the icon at the controller's bounds
// or hiding it as the application in front allows, and tracks that in the docked-icon-active
// flag. Never changes the controller or the store. Its failures go to standard error:
// "[native] docked icon state poisoned in visibility watcher", "[native] failed to query
// frontmost app: {}", "[native] failed to update docked icon visibility: {}".
void docked_icon_visibility_pass(const DockedIconParts& parts);

inline constexpr std::chrono::milliseconds kVisibilityPeriod{300};

// Runs a pass 300 ms after the start and 300 ms after each pass ends, on the application's async
// pool and timers, over the registered controller, platform and desktop flags. Runs until the
// handle is dropped; the application keeps it for its whole life.
base::PeriodicTask start_docked_icon_visibility_watcher(
    framework::App& app, std::shared_ptr<SharedDockedIconController> controller,
    std::shared_ptr<native::NativePlatform> platform,
    std::shared_ptr<app_lifecycle::DesktopState> desktop);

}  // namespace vessa::choice_ring::docked_icon
