/*
 * Both slots go through the same two helpers, which hold the slot's lock for the whole read or
 * write and turn a poisoned lock into false for a store and into an error for a take.
 */
#include "app_lifecycle/startup_state.hpp"

namespace vessa::app_lifecycle {
namespace {

bool store(base::Poisonable<std::optional<nlohmann::json>>& slot, nlohmann::json value) {
  auto guard = slot.lock(kStartupStatePoisoned);
  if (!guard) return false;
  **guard = std::move(value);
  return true;
}

Result<nlohmann::json> take(base::Poisonable<std::optional<nlohmann::json>>& slot) {
  auto guard = slot.lock(kStartupStatePoisoned);
  if (!guard) return fail(guard.error());
  // A moved-from optional still counts as holding a value, so the reset below is what makes the
  // slot empty.
  std::optional<nlohmann::json> value = std::move(**guard);
  (**guard).reset();
  return value ? std::move(*value) : nlohmann::json(nullptr);
}

}  // namespace

bool StartupState::store_zerka_event(nlohmann::json value) {
  return store(pending_zerka_event_, std::move(value));
}
bool StartupState::store_open_panel_request(nlohmann::json value) {
  return store(pending_open_panel_request_, std::move(value));
}
Result<nlohmann::json> StartupState::take_zerka_event() {
  return take(pending_zerka_event_);
}
Result<nlohmann::json> StartupState::take_open_panel_request() {
  return take(pending_open_panel_request_);
}

}  // namespace vessa::app_lifecycle
