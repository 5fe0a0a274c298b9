#pragma once

// The launch lifecycle's page commands: the start-up state readers, the Accessibility settings,
// the announcement hand-off, the development setup preview, and the start-up and onboarding
// commands of the start-up windows.

#include <functional>

#include "app_lifecycle/seams.hpp"
#include "app_lifecycle/startup_state.hpp"
#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "command_table/commands.hpp"
#include "command_table/dispatcher.hpp"
#include "framework/app.hpp"
#include "startup/startup.hpp"

template <>
struct vessa::command_table::StateType<vessa::command_table::states::StartupState> {
  using type = vessa::app_lifecycle::StartupState;
};
template <>
struct vessa::command_table::StateType<vessa::command_table::states::StartupRuntime> {
  using type = vessa::startup::StartupRuntime;
};
template <>
struct vessa::command_table::StateType<vessa::command_table::states::NativePlatform> {
  using type = vessa::app_lifecycle::NativePlatform;
};

namespace vessa::app_lifecycle {

struct Deps {
  // The running application; the states above are looked up in its state registry.
  std::function<framework::App*()> app;
  // The preload dispatcher (the onboarding ping asks it for the computer identifier).
  PreloadDispatch preload_dispatch;
  build_config::BuildSettings build = build_config::compiled_settings();
};

// Provides the StartupState, StartupRuntime and NativePlatform states (the Choice Ring provides
// its ChoiceRingController, which announcement_close and announcement_complete_and_open_ring
// also need; they drive the ring through the `ChoiceRingController` seam in the registry) and
// registers startup_get_open_panel_request, startup_get_zerka_event, open_accessibility_settings,
// announcement_close, announcement_complete_and_open_ring, quest_unlock_show,
// dev_open_setup_preview, startup_check, startup_open_front,
// onboarding_ping_front and onboarding_complete_and_open_ring.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::app_lifecycle
