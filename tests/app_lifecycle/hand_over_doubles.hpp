#pragma once

// What the hand-over to the resource splash finds beside a test's application: the ring double,
// main-window builders that fail with `*main_error` when it is set, and window services with no
// primary monitor and no preload bridge.

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "app_lifecycle/doubles.hpp"
#include "framework/builder.hpp"
#include "launcher/launcher.hpp"

namespace vessa::test {

inline void manage_hand_over_doubles(framework::Builder& builder,
                                     std::optional<std::string>* main_error) {
  builder.manage<app_lifecycle::ChoiceRingController>(std::make_shared<RingDouble>());
  builder.manage(window_builders(main_error));
  auto services = std::make_shared<launcher::WindowServices>();
  services->primary_monitor = [] { return Result<std::optional<launcher::Monitor>>(std::nullopt); };
  services->preload_bridge_for_mode = [](std::string_view) { return std::string(); };
  builder.manage(services);
}

}  // namespace vessa::test
