#include "choice_ring/docked_icon.hpp"

namespace vessa::choice_ring::docked_icon {

Status persist_docked_icon_active(bool active, const docked_geometry::PreloadDispatch& dispatch) {
  auto stored = dispatch("storage", "setStorage",
                         nlohmann::json::array({"default", "isDockedIconActive", active}));
  if (!stored) return fail(stored.error());
  return {};
}

}  // namespace vessa::choice_ring::docked_icon
