#pragma once

// Opening a Choice Ring session: the start-up gate that lets the ring open at all, the start-up
// windows that keep it closed, and the one activation path every opener goes through (the native
// trigger, the global shortcut, the Dock, the docked icon, the ring commands). Activation makes
// the session Active, records its assignment, places and shows the "choice-ring" window over the
// monitor nearest the point and sends the ring page "ring:show"; native capture starts later,
// with the ring page's healthy report.

#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "choice_ring/assignment.hpp"
#include "choice_ring/session/session.hpp"
#include "framework/app.hpp"
#include "native/platform.hpp"

namespace vessa::choice_ring::activation {

// The start-up gate: closed at process start; read without a lock.
extern std::atomic<bool> RING_ACTIVATION_READY;

// The start-up windows that keep the ring closed while one of them is visible, in testing order.
inline constexpr const char* kStartupBlockers[] = {"splash", "resource-splash", "onboarding",
                                                   "announcement", "quest-unlock"};

// What the docked icon does around a ring session, as the docked-icon controller offers it (the
// application registers it in the state registry; without one there is no docked icon to move).
class RingDockedIcon {
 public:
  virtual ~RingDockedIcon() = default;
  // Takes the icon out of its docked state while the ring shows; answers whether it did.
  virtual Result<bool> suppress_docked_icon_for_overlay(framework::App& app) = 0;
  // Puts the icon back after a failed presentation, at the ring centre.
  virtual Status dock_ring_center_if_enabled(framework::App& app, double x, double y) = 0;
};

// Opens or closes the gate, passes it to the native trigger gate when the platform is
// registered, releases an open ring when closing ("startup-gate-closed") and logs INFO
// "choice_ring.activation_gate_changed" {"ready"}.
void set_ring_activation_ready(framework::App& app, bool ready);

// The first start-up window that exists and is visible (or whose visibility cannot be read).
std::optional<std::string> visible_ring_startup_blocker(framework::App& app);

// Opens a session at the native screen point (it only chooses the monitor; the ring opens at that
// monitor's centre) with the optional assignment, which it takes over. Answers the `RingSnapshot`
// JSON taken right after opening, or the first refusal: "choice ring is unavailable until startup
// completes", "choice ring is unavailable while the {} window is visible", "choice ring
// coordinates must be finite", the ring window builder's text, "ring renderer state poisoned",
// "choice ring renderer is not ready", the monitor's text, the docked icon's text, "ring state
// poisoned", "choice ring is already active or coordinates are invalid"; after the session opened,
// "ring assignment state poisoned" (released with "assignment-state-failed") and the presentation
// errors (released with "presentation-failed", the docked icon put back): the framework's texts,
// "navigation handoff state poisoned", "ring readiness state poisoned", "choice ring renderer
// lost readiness during activation".
Result<nlohmann::json> activate_ring_runtime_with_assignment(
    framework::App& app, SharedChoiceRing& controller, native::NativePlatform& platform,
    std::optional<assignment::RingAssignment> assignment, double x, double y);

// After a kill-switch release a page may not open the ring until the user's own next trigger, or
// until this long has passed.
inline constexpr std::chrono::seconds kPageOpeningPause{10};
inline constexpr std::string_view kPageOpeningPaused =
    "choice ring cannot be opened by the page after the kill switch until the user opens it";

// The refusal of a page's opening while the kill switch's pause lasts ("ring state poisoned"
// when the record is); ends the pause once it is over.
Status allow_page_opening(framework::App& app, SharedChoiceRing& controller);

// The user's own trigger (native trigger, shortcut, Dock, docked icon): ends the kill switch's
// pause whether or not the ring then opens. A poisoned record is left to the opening to report.
void note_user_trigger(SharedChoiceRing& controller);

// Opens the ring at the cursor for `source` ("native-trigger", "global-shortcut", "dock",
// "nested-icon"), the user's own trigger (`note_user_trigger`): logs INFO
// "choice_ring.activation_requested", and a refusal as ERROR
// "choice_ring.activation_failed" {"error", "source"} before answering it.
Status activate_ring_from_cursor(framework::App& app, std::string_view source);

// Opens the ring from the cursor when the main window shows the front page, else shows the main
// window. A refused ring still shows the main window and answers the ring's text (the main
// window's when that fails too).
Status activate_ring_or_show_main_window(framework::App& app, std::string_view source);

// Whether a page is the front page: both parse, their origins are equal and not opaque, and their
// paths are equal once every trailing "/" is removed from each.
bool is_front_page(std::string_view page_url, std::string_view front_url);

}  // namespace vessa::choice_ring::activation
