#pragma once

#include <functional>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app_authority/gates.hpp"
#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "updater/cycle.hpp"
#include "updater/runtime.hpp"

// Putting the previous Electron application back through the update framework: the developer
// hand-over request of the main window's developer page and the migration-setup window's rollback
// request, both of which check, download and reserve the Electron package.
namespace vessa::updater::dev_migration {

struct DevElectronHandoverStatus {
  std::string code;
  std::optional<std::string> target_version;
};
// {available, code, currentEngine: "vessa", target: "electron", targetVersion?}
nlohmann::ordered_json to_json(const DevElectronHandoverStatus& status);

// The main front window, a packaged staging build, then the exact developer page.
Status require_dev_electron_handover(
    const app_authority::CallingWindow& window,
    const build_config::BuildSettings& build = build_config::compiled_settings());

// Exactly {"target":"electron"}, at most 1 KiB as compact JSON.
Status validate_dev_electron_handover_request(const nlohmann::json& request);

// What the rollback's gates need of the migration: the setup must still be incomplete.
using RequireIncompleteSetup = std::function<Status()>;

Result<DevElectronHandoverStatus> trigger_dev_electron_handover_impl(
    const app_authority::CallingWindow& window, UpdaterRuntime& updater,
    const nlohmann::json& request, const cycle::CycleSettings& settings,
    const build_config::BuildSettings& build = build_config::compiled_settings());

Result<DevElectronHandoverStatus> request_migration_electron_rollback_impl(
    const app_authority::CallingWindow& window, UpdaterRuntime& updater,
    const RequireIncompleteSetup& require_incomplete_setup, const cycle::CycleSettings& settings,
    const build_config::BuildSettings& build = build_config::compiled_settings());

}  // namespace vessa::updater::dev_migration
