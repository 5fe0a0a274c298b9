#pragma once

// Launch at login: the autostart plug-in's login item, turned on and off only when the system
// then reports the wanted state twice (two separate readings), and the choice recorded in the
// launcher state ("autoLaunchInitialized", "autoLaunchEnabled"). A failed change records nothing.
//
// Texts: "native auto-launch state did not converge", "native auto-launch state did not converge
// after identity repair", "auto-launch state must be enable or disable", "the autostart plug-in
// is not installed"; the plug-in's and the launcher state's own texts pass through.

#include <functional>
#include <string_view>

#include "app_lifecycle/seams.hpp"
#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "command_table/dispatcher.hpp"
#include "framework/app.hpp"
#include "framework/services.hpp"
#include "launcher/launcher.hpp"

namespace vessa::system_commands::auto_launch {

// The argument a login launch starts with; the plug-in is configured with it.
inline constexpr std::string_view kAutostartArgument = "--autostart";

// Whether launch at login is enabled, read live from the plug-in.
Result<bool> read_auto_launch_preference(framework::Autostart& plugin);
Result<bool> read_auto_launch_preference(framework::App& app);

// Applies `wanted`, confirms it with two readings and records it; answers the confirmed state.
Result<bool> apply_auto_launch_preference(framework::Autostart& plugin, bool wanted);
Result<bool> apply_auto_launch_preference(framework::App& app, bool wanted);

// The first-run default of a packaged build: enabled once the next start would open the main
// window, never again once a choice is recorded. `migration_setup_required` is the migration's
// answer for the launcher's first-window choice.
Result<bool> ensure_default_auto_launch(framework::App& app,
                                        const launcher::MigrationCheck& migration_setup_required);

// The lifecycle's seam onto the default.
class LaunchAtLoginDefault final : public app_lifecycle::AutoLaunchDefault {
 public:
  // The migration's own answer (`migration_flow::setup_required`).
  LaunchAtLoginDefault();
  explicit LaunchAtLoginDefault(launcher::MigrationCheck migration_setup_required)
      : migration_(std::move(migration_setup_required)) {}
  Result<bool> ensure_default_auto_launch(framework::App& app) override;

 private:
  launcher::MigrationCheck migration_;
};

struct Deps {
  std::function<framework::App*()> app;
  build_config::BuildSettings build = build_config::compiled_settings();
};

// `config_get_auto_launch_status` and `config_change_auto_launch`, behind the configuration
// window gate.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::system_commands::auto_launch
