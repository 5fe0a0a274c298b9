/*
 * Forwards the launch lifecycle's calls to the activation and commands functions and keeps no
 * state of its own. Only the activation at a given point does more: it looks up the session record
 * and the platform first, because the function behind it takes both by reference.
 */
#include "choice_ring/session/lifecycle.hpp"

#include "choice_ring/session/activation.hpp"
#include "choice_ring/session/release.hpp"

namespace vessa::choice_ring {

void LifecycleChoiceRing::emergency_release_ring(framework::App& app, std::string_view reason) {
  commands::emergency_release_ring(app, reason);
}

void LifecycleChoiceRing::set_ring_activation_ready(framework::App& app, bool ready) {
  activation::set_ring_activation_ready(app, ready);
}

Result<nlohmann::json> LifecycleChoiceRing::activate_ring_runtime_with_assignment(
    framework::App& app, double x, double y) {
  // The lookup can come back empty before registration, so each result is tested before it is
  // dereferenced and a missing one becomes an ordinary error.
  auto controller = app.state<SharedChoiceRing>();
  if (!controller) return fail("ChoiceRingController is not registered");
  auto platform = app.state<native::NativePlatform>();
  if (!platform) return fail("NativePlatform is not registered");
  return activation::activate_ring_runtime_with_assignment(app, *controller, *platform,
                                                           std::nullopt, x, y);
}

Status LifecycleChoiceRing::activate_ring_or_show_main_window(framework::App& app,
                                                              std::string_view source) {
  return activation::activate_ring_or_show_main_window(app, source);
}

// The answer is a momentary reading and may change before the caller acts on it; activation tests
// the gate again itself.
bool LifecycleChoiceRing::ring_activation_ready() const {
  return activation::RING_ACTIVATION_READY.load();
}

std::optional<std::string> LifecycleChoiceRing::visible_ring_startup_blocker(framework::App& app) {
  return activation::visible_ring_startup_blocker(app);
}

Status LifecycleChoiceRing::activate_ring_from_cursor(framework::App& app,
                                                      std::string_view source) {
  return activation::activate_ring_from_cursor(app, source);
}

}  // namespace vessa::choice_ring
