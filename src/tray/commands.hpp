#pragma once

// The page commands that leave the shell through the tray's roads: `app_quit` and `app_relaunch`
// (window "main") hand over to the quit and restart roads and answer null at once;
// `onboarding_complete` (window "onboarding") records onboarding as complete, then restarts, and
// answers the record's error text without restarting when it cannot be written. The window gates
// are the command table's ("command is restricted to the {} window").

#include <functional>

#include "base/result.hpp"
#include "command_table/dispatcher.hpp"
#include "framework/app.hpp"

namespace vessa::tray {

struct Deps {
  // The running application, whose registry holds `TrayRuntime`; null answers "the application
  // is not running".
  std::function<framework::App*()> app;
};

Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::tray
