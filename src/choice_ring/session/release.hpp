#pragma once

// Every road out of a Choice Ring session: the release of native input that hands the mouse back,
// the emergency release callable from anywhere, the expiry check with its watchdog, the normal
// close the ring page asks for, and the way back to the item an assignment session came from.
// These routines take the ring state lock, the renderer state lock and the assignment lock one at
// a time, never two at once, and hold none of them while they call the platform, send a window
// request or emit.

#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "choice_ring/assignment.hpp"
#include "choice_ring/session/session.hpp"
#include "framework/app.hpp"
#include "native/platform.hpp"

namespace vessa::choice_ring {

// The reasons a session ends, as they reach the "reason" fields of events and logs.
namespace reasons {
inline constexpr std::string_view kAccessibilityRevoked = "accessibility-revoked";
inline constexpr std::string_view kStartupGateClosed = "startup-gate-closed";
inline constexpr std::string_view kAssignmentStateFailed = "assignment-state-failed";
inline constexpr std::string_view kPresentationFailed = "presentation-failed";
inline constexpr std::string_view kFocusLost = "focus-lost";
inline constexpr std::string_view kRendererNavigation = "renderer-navigation";
inline constexpr std::string_view kWindowCloseRequested = "window-close-requested";
inline constexpr std::string_view kWindowDestroyed = "window-destroyed";
inline constexpr std::string_view kMainWindowReveal = "main-window-reveal";
inline constexpr std::string_view kExistingWindowFocus = "existing-window-focus";
inline constexpr std::string_view kTrayToggle = "tray-toggle";
inline constexpr std::string_view kTraySettings = "tray-settings";
inline constexpr std::string_view kApplicationExit = "application-exit";
inline constexpr std::string_view kKillSwitch = "kill-switch";
inline constexpr std::string_view kCursorHideFailed = "cursor-hide-failed";
inline constexpr std::string_view kNativeActivationFailed = "native-activation-failed";
inline constexpr std::string_view kActivationCancelled = "activation-cancelled";
inline constexpr std::string_view kRendererUnhealthy = "renderer-unhealthy";
inline constexpr std::string_view kWatchdogStatePoisoned = "watchdog-state-poisoned";
// These three go to the release of native input only (the session is closed by their caller).
inline constexpr std::string_view kWatchdog = "watchdog";
inline constexpr std::string_view kRendererDeactivated = "renderer-deactivated";
inline constexpr std::string_view kNativeSelfRecovery = "native-self-recovery";
}  // namespace reasons

namespace cursor {

// Hands the mouse back: `NativePlatform::deactivate_ring`, then the cursor made visible over the
// "choice-ring" window (a missing window counts as done). `native_capture_started` is the
// session's flag as the caller read it before the reset; only then is
// "choice_ring.native_capture_stopped" logged, INFO with "cursorRestored" true, or ERROR with
// false when the cursor request failed, whose display text is then the error.
Status release_choice_ring_input(framework::App& app, native::NativePlatform& platform,
                                 std::string_view reason, bool native_capture_started);

}  // namespace cursor

namespace commands {

// Tears a session down whatever state it is in; never fails, callable on any thread at any time,
// also before the ring's states are registered (a missing state, or a poisoned lock, skips its
// step). Releases native input (a failed cursor request goes to standard error as "[native]
// failed to restore Choice Ring cursor during {}: {}"), applies the release reset, drops the
// buffered show and the assignment and hides the ring window. Only when a session was open:
// "ring:hide" {"reason"} to every page and WARN "choice_ring.emergency_released" {"reason"}.
void emergency_release_ring(framework::App& app, std::string_view reason);

// The expiry check: an Active session older than 15 s, or whose last heartbeat is older than 5 s
// (healthy) or 1.5 s (not healthy), is closed with reason "watchdog" ("ring:hide" when it had an
// assignment, then the return to that origin; else "ring:dismiss"). Answers {"expired",
// "snapshot"}. Errors: "ring state poisoned" (at the start after an emergency release with
// "watchdog-state-poisoned"), "ring assignment state poisoned", "ring renderer state poisoned",
// the framework's texts of the cursor request, the hide and the emit; when several steps of the
// close fail, the first in that fixed order. Requires the ring states and the platform.
Result<nlohmann::json> recover_expired_ring(framework::App& app);

// Starts the watchdog on the executor's timers: the first check 250 ms after the start, then 250
// ms after each check ends, until the executor stops. A failed check writes "[native] Choice Ring
// watchdog failed: {}" to standard error; a closed session logs WARN
// "choice_ring.watchdog_recovered". A second call starts nothing.
void start_ring_watchdog(framework::App& app);

// The normal close the ring page asks for (`ring_deactivate`, and each ring page action before it
// is carried out), in any state: release of native input ("renderer-deactivated"), release reset,
// window hidden, buffered show and assignment dropped, "ring:hide" with null. Every step runs;
// the first error in that order is the answer, else the reset session's `RingSnapshot` JSON.
// Neither returns to an assignment origin nor emits "ring:dismiss".
Result<nlohmann::json> deactivate_ring_runtime(framework::App& app, SharedChoiceRing& controller,
                                               native::NativePlatform& platform);

// Ends an assignment session: shows the main window, then sends the main page to the
// assignment's returnTo item ("navigation:onNavigateToZerka" {"zerkaId"}), or parks that
// navigation (replacing an older one) while the main page has not taken navigation over. Errors:
// `show_main_window`'s text (nothing sent), "navigation handoff state poisoned", a failed emit's
// text.
Status return_to_assignment_origin(framework::App& app, assignment::RingAssignment assignment);

}  // namespace commands
}  // namespace vessa::choice_ring
