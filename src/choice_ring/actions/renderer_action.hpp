#pragma once

// What the ring page's picks do. The page never acts itself: it names one action word, and the
// shell closes the ring and carries the action out, mostly by bringing the main window forward
// and telling the main page where to go. During an assignment session every allowed word ends
// the same way, back at the item the assignment came from.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "choice_ring/actions/roads.hpp"
#include "choice_ring/assignment.hpp"
#include "choice_ring/commands/commands.hpp"
#include "choice_ring/handoff.hpp"
#include "choice_ring/session/session.hpp"
#include "framework/app.hpp"
#include "native/platform.hpp"

namespace vessa::choice_ring::actions {

inline constexpr std::string_view kSettingsPath = "/local-zerka/settings?panel=ring";
inline constexpr std::string_view kUnknownAction = "unknown Choice Ring renderer action";
inline constexpr std::string_view kEmptyCellNeedsPath = "empty-cell action requires cellPath";
inline constexpr std::string_view kActionPayloadRequired = "ring action payload is required";
inline constexpr std::string_view kActionNeedsZerka = "ring action requires zerkaId";

// What an action reads and changes besides the page events.
struct RendererActionParts {
  framework::App& app;
  SharedChoiceRing& ring;
  native::NativePlatform& platform;
  assignment::RingAssignmentState& assignments;
  NavigationHandoffState& handoff;
  const SessionRoads& roads;
  const commands::Emit& emit;
};

// Carries out `action` with its `payload` (none and null alike mean none):
// - refused before anything changes: "ring assignment state poisoned", the assignment rule's
//   texts, "ring state poisoned";
// - then the session is closed (its error is the answer), and during an assignment session the
//   answer is the return to the assignment's origin;
// - otherwise "open-main" shows the main window; "dismissed" gives the previous application the
//   front again and, in docked mode, nests the docked icon from the session's point;
//   "open-settings" and "empty-cell" show the main window and send "navigation:onNavigateToUrl"
//   with the settings path (the cell's path appended as received); "action-selected" sends
//   "navigation:onNavigateToZerka" {"zerkaId", "instantActionId"} when the main page has taken
//   navigation over, else parks it in place of an older one and sends "ring:awaiting-main".
// Refused after the close: "unknown Choice Ring renderer action", "empty-cell action requires
// cellPath", "ring action payload is required", "ring action requires zerkaId", "navigation
// handoff state poisoned", and the texts of the main window, the platform, the docked icon and
// a failed emit. Nothing is retried or undone.
Status carry_out_renderer_action(const RendererActionParts& parts, std::string_view action,
                                 const std::optional<nlohmann::json>& payload);

}  // namespace vessa::choice_ring::actions
