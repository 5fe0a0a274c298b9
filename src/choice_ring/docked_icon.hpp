#pragma once

// What the Choice Ring keeps of the docked icon in the page's key-value store.

#include "app_lifecycle/desktop_state.hpp"
#include "base/result.hpp"
#include "docked_geometry/docked_geometry.hpp"

namespace vessa::choice_ring::docked_icon {

// Stores whether the docked icon stands in place of the main window
// ("default::isDockedIconActive"). The store's error text otherwise, unchanged; the stored value
// then keeps its previous state.
Status persist_docked_icon_active(bool active, const docked_geometry::PreloadDispatch& dispatch);

// Stores the item, then sets the docked-icon-active flag of `desktop` to match (left alone when
// that lock is poisoned). A failed store answers its text and changes no flag, so the flag never
// says what the store does not keep.
Status store_docked_icon_active(bool active, app_lifecycle::DesktopState& desktop,
                                const docked_geometry::PreloadDispatch& dispatch);

}  // namespace vessa::choice_ring::docked_icon
