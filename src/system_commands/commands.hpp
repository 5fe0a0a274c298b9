#pragma once

// The page's three shortcut commands, behind one window gate (`require_trusted_config_window`):
// `global_shortcut_get_current` (answered at once, no lock), `global_shortcut_register` and
// `global_shortcut_unregister_all` (asynchronous, under the registration lock, each advancing the
// user's retry generation before it looks at its arguments). The stored text is the item
// "globalShortcut" of storage "default", read and written through the preload dispatcher.
//
// Texts: "configuration changes are restricted to main or onboarding", "global shortcut requires
// acceleratorStr", "global shortcut accelerator is invalid", "global shortcut accelerator is
// invalid: {}", "persisted global shortcut is invalid: {}", "this shortcut is reserved for
// emergency Ring recovery", "the persisted shortcut cannot replace the Ring kill switch",
// "{}; failed to restore {}: {}", "{}; rollback failed: {}" with "failed to remove {}: {}" and
// "failed to restore {}: {}" entries.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "command_table/dispatcher.hpp"
#include "framework/app.hpp"

namespace vessa::system_commands {

// (namespace, method, arguments) → JSON value or its error text.
using PreloadDispatch = std::function<Result<nlohmann::json>(
    std::string_view name_space, std::string_view method, const nlohmann::json& args)>;

struct Deps {
  std::function<framework::App*()> app;
  PreloadDispatch preload_dispatch;
  build_config::BuildSettings build = build_config::compiled_settings();
};

// "onboarding" must pass the trusted onboarding gate, "main" the trusted main gate (their texts
// pass through); any other label: "configuration changes are restricted to main or onboarding".
Status require_trusted_config_window(
    const framework::CallingWindow& window,
    const build_config::BuildSettings& build = build_config::compiled_settings());

Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::system_commands
