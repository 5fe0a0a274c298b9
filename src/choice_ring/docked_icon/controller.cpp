/*
 * Moves a record through the cycle MainWindow, Nesting, Docked, Restoring and back, with a counter
 * naming the current begin. The begins check the state, raise the counter and answer it; finishes
 * and cancels all pass through `move`, which demands that number and the right starting state.
 * Nothing here takes a lock.
 */
#include "choice_ring/docked_icon/controller.hpp"

#include <cmath>
#include <string>

#include <fmt/format.h>

namespace vessa::choice_ring::docked_icon {

std::string_view state_name(IconState state) {
  switch (state) {
    case IconState::MainWindow:
      return "MainWindow";
    case IconState::Nesting:
      return "Nesting";
    case IconState::Docked:
      return "Docked";
    case IconState::Restoring:
      return "Restoring";
  }
  return "MainWindow";
}

// NaN and infinity are refused in every field, and so is a width or height of 0. A negative x or y
// passes.
bool valid_icon_bounds(const native::IconBounds& b) {
  return std::isfinite(b.x) && std::isfinite(b.y) && std::isfinite(b.width) &&
         std::isfinite(b.height) && b.width > 0 && b.height > 0;
}

Status DockedIconController::check_generation(std::uint64_t generation) const {
  if (generation != generation_) return fail(std::string(kStaleCompletion));
  return ok();
}

// The state alone cannot expose a late call: if nest 1 was cancelled and nest 2 is running, both
// mean Nesting, and only the number differs. `refusal` is parsed at run time and needs exactly one
// `{}` for the state's name.
Status DockedIconController::move(std::uint64_t generation, IconState from, IconState to,
                                  std::string_view refusal) {
  if (auto s = check_generation(generation); !s) return s;
  if (state_ != from) return fail(fmt::format(fmt::runtime(refusal), state_name(state_)));
  state_ = to;
  return ok();
}

Result<std::uint64_t> DockedIconController::begin_nest(const native::IconBounds& bounds) {
  if (!valid_icon_bounds(bounds)) return fail(std::string(kInvalidIconBounds));
  if (!native::within_desktop_range(bounds))
    return fail(std::string(native::kIconBoundsOutOfRange));
  if (state_ != IconState::MainWindow)
    return fail(fmt::format("cannot nest from {}", state_name(state_)));
  bounds_ = bounds;
  state_ = IconState::Nesting;
  // The counter starts at 0, so the first begin answers 1. A cancel does not lower it, so a
  // cancelled number is not handed out again.
  return ++generation_;
}

Status DockedIconController::cancel_nest(std::uint64_t generation) {
  return move(generation, IconState::Nesting, IconState::MainWindow, "cannot cancel nest from {}");
}

Status DockedIconController::finish_nest(std::uint64_t generation) {
  return move(generation, IconState::Nesting, IconState::Docked, "cannot finish nest from {}");
}

Result<std::uint64_t> DockedIconController::begin_restore() {
  if (state_ != IconState::Docked)
    return fail(fmt::format("cannot restore from {}", state_name(state_)));
  state_ = IconState::Restoring;
  return ++generation_;
}

Status DockedIconController::cancel_restore(std::uint64_t generation) {
  return move(generation, IconState::Restoring, IconState::Docked, "cannot cancel restore from {}");
}

Status DockedIconController::finish_restore(std::uint64_t generation) {
  return move(generation, IconState::Restoring, IconState::MainWindow,
              "cannot finish restore from {}");
}

nlohmann::json DockedIconController::snapshot() const {
  nlohmann::json bounds = nullptr;
  if (bounds_) {
    bounds = {{"x", bounds_->x},
              {"y", bounds_->y},
              {"width", bounds_->width},
              {"height", bounds_->height}};
  }
  return {{"state", state_name(state_)}, {"bounds", bounds}, {"generation", generation_}};
}

}  // namespace vessa::choice_ring::docked_icon
