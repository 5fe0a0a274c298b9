#pragma once

// The launch lifecycle drives the Choice Ring through its seam (release, gate, activation); this
// is that seam over the real session.

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app_lifecycle/seams.hpp"
#include "base/result.hpp"
#include "framework/app.hpp"

namespace vessa::choice_ring {

class LifecycleChoiceRing final : public app_lifecycle::ChoiceRingController {
 public:
  void emergency_release_ring(framework::App& app, std::string_view reason) override;
  void set_ring_activation_ready(framework::App& app, bool ready) override;
  // Fails with "{} is not registered" (ChoiceRingController, NativePlatform) before setup made
  // the record or the platform.
  Result<nlohmann::json> activate_ring_runtime_with_assignment(framework::App& app, double x,
                                                               double y) override;
  Status activate_ring_or_show_main_window(framework::App& app, std::string_view source) override;
  bool ring_activation_ready() const override;
  std::optional<std::string> visible_ring_startup_blocker(framework::App& app) override;
  Status activate_ring_from_cursor(framework::App& app, std::string_view source) override;
};

}  // namespace vessa::choice_ring
