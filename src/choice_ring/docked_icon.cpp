/*
 * Writes the docked-icon value to the page's store before the desktop flags, so a failed store
 * write returns early and leaves the in-memory flag as it was.
 */
#include "choice_ring/docked_icon.hpp"

namespace vessa::choice_ring::docked_icon {

Status persist_docked_icon_active(bool active, const docked_geometry::PreloadDispatch& dispatch) {
  auto stored = dispatch("storage", "setStorage",
                         nlohmann::json::array({"default", "isDockedIconActive", active}));
  if (!stored) return fail(stored.error());
  return {};
}

Status store_docked_icon_active(bool active, app_lifecycle::DesktopState& desktop,
                                const docked_geometry::PreloadDispatch& dispatch) {
  if (auto s = persist_docked_icon_active(active, dispatch); !s) return s;
  // A poisoned lock skips the assignment, and the answer is still success.
  if (auto flags = desktop.lock()) (*flags)->docked_icon_active = active;
  return {};
}

}  // namespace vessa::choice_ring::docked_icon
