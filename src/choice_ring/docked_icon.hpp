#pragma once

// What the Choice Ring keeps of the docked icon in the page's key-value store.

#include "base/result.hpp"
#include "docked_geometry/docked_geometry.hpp"

namespace vessa::choice_ring::docked_icon {

// Stores whether the docked icon stands in place of the main window
// ("default::isDockedIconActive"). The store's error text otherwise, unchanged; the stored value
// then keeps its previous state.
Status persist_docked_icon_active(bool active, const docked_geometry::PreloadDispatch& dispatch);

}  // namespace vessa::choice_ring::docked_icon
