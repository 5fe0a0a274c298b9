#pragma once

// The main window's desktop flags, shared by the window commands, docked mode, the docked icon
// and the Choice Ring.

#include <string_view>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "command_table/commands.hpp"

namespace vessa::app_lifecycle {

struct DesktopFlags {
  // The main window stays above the others.
  bool pinned = false;
  // Docked mode is on: the main window nests into the docked icon instead of hiding.
  bool docked = false;
  // The docked icon stands on screen in place of the nested main window.
  bool docked_icon_active = false;
  bool operator==(const DesktopFlags&) const = default;
};

inline constexpr std::string_view kDesktopStatePoisoned = "desktop state poisoned";

// The one record of those flags, all false at creation, behind one lock. The docked icon's
// controller lock and this one are never held together.
class DesktopState {
 public:
  using Guard = base::Poisonable<DesktopFlags>::Guard;

  // Fails with "desktop state poisoned" when an earlier holder ended by exception.
  Result<Guard> lock() { return flags_.lock(kDesktopStatePoisoned); }

 private:
  base::Poisonable<DesktopFlags> flags_;
};

}  // namespace vessa::app_lifecycle

template <>
struct vessa::command_table::StateType<vessa::command_table::states::DesktopState> {
  using type = vessa::app_lifecycle::DesktopState;
};
