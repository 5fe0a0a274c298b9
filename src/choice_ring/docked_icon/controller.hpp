#pragma once

// Where the main window stands in its cycle with the docked icon: shown as a window, travelling
// into the icon, nested, or travelling out. Every begin of a nest or restore takes a new
// generation, so a finish or cancel of an earlier cycle is refused instead of spoiling the
// current one.

#include <cstdint>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "command_table/commands.hpp"
#include "native/events.hpp"

namespace vessa::choice_ring::docked_icon {

enum class IconState { MainWindow, Nesting, Docked, Restoring };

// "MainWindow", "Nesting", "Docked", "Restoring": the JSON words and the names in error texts.
std::string_view state_name(IconState state);

inline constexpr std::string_view kDockedIconStatePoisoned = "docked icon state poisoned";
inline constexpr std::string_view kInvalidIconBounds =
    "docked icon bounds must be finite and positive";
inline constexpr std::string_view kStaleCompletion = "stale docked icon animation completion";

// x and y finite; width and height finite and above 0.
bool valid_icon_bounds(const native::IconBounds& bounds);

// The controller's record. Its operations are plain transitions; callers hold the shared lock
// (`SharedDockedIconController`) for one of them at a time. Refusals change nothing. A finish or
// cancel compares the generation first: a mismatch is "stale docked icon animation completion"
// whatever the state.
class DockedIconController {
 public:
  // MainWindow → Nesting with the bounds kept; the new generation. Refused with "docked icon
  // bounds must be finite and positive", then "docked icon bounds lie outside the desktop's
  // coordinate range" (both checked before the state), "cannot nest from {}".
  Result<std::uint64_t> begin_nest(const native::IconBounds& bounds);
  // Nesting → MainWindow. "cannot cancel nest from {}".
  Status cancel_nest(std::uint64_t generation);
  // Nesting → Docked. "cannot finish nest from {}".
  Status finish_nest(std::uint64_t generation);
  // Docked → Restoring; the new generation. "cannot restore from {}".
  Result<std::uint64_t> begin_restore();
  // Restoring → Docked. "cannot cancel restore from {}".
  Status cancel_restore(std::uint64_t generation);
  // Restoring → MainWindow. "cannot finish restore from {}".
  Status finish_restore(std::uint64_t generation);

  [[nodiscard]] IconState state() const { return state_; }
  // The rectangle of the last accepted nest, kept after the cycle ends.
  [[nodiscard]] const std::optional<native::IconBounds>& bounds() const { return bounds_; }
  [[nodiscard]] std::uint64_t generation() const { return generation_; }

  // {"state", "bounds" (null before any nest), "generation"}.
  [[nodiscard]] nlohmann::json snapshot() const;

 private:
  Status check_generation(std::uint64_t generation) const;
  Status move(std::uint64_t generation, IconState from, IconState to, std::string_view refusal);

  std::optional<native::IconBounds> bounds_;
  std::uint64_t generation_ = 0;
  IconState state_ = IconState::MainWindow;
};

// The one controller of the process, behind one lock. The lock is held for one transition or
// copy, never across a platform call, a store write, a window operation or an event, and never
// together with the desktop flags' lock.
class SharedDockedIconController {
 public:
  using Guard = base::Poisonable<DockedIconController>::Guard;
  // Fails with "docked icon state poisoned" once a holder ended by exception.
  Result<Guard> lock() { return controller_.lock(kDockedIconStatePoisoned); }

 private:
  base::Poisonable<DockedIconController> controller_;
};

}  // namespace vessa::choice_ring::docked_icon

template <>
struct vessa::command_table::StateType<vessa::command_table::states::DockedIconController> {
  using type = vessa::choice_ring::docked_icon::SharedDockedIconController;
};
