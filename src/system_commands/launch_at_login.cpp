/*
 * Reads and changes the login item through the autostart plug-in, for the page commands and for
 * the first-run default. Both ways of changing it meet in one apply function, which switches the
 * item if needed, reads it back twice and only then records the choice. That record is what stops
 * the first-run default from being applied again on later starts. Answers come from the plug-in's
 * live state, not from the record.
 */
#include "system_commands/launch_at_login.hpp"

#include <nlohmann/json.hpp>

#include "command_table/commands.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "launcher/state.hpp"
#include "migration_flow/gate.hpp"
#include "observability/event_log.hpp"
#include "system_commands/commands.hpp"

namespace vessa::system_commands::auto_launch {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;
using nlohmann::json;

constexpr const char* kNoApp = "the application is not running";
constexpr const char* kNoPlugin = "the autostart plug-in is not installed";

// A successful result never holds null, so callers dereference it without another check.
Result<framework::Autostart*> plugin_of(framework::App& app) {
  framework::Autostart* plugin = app.services().autostart;
  if (!plugin) return fail(kNoPlugin);
  return plugin;
}

ct::Outcome enabled_answer(const Result<bool>& enabled) {
  if (!enabled) return ct::Outcome::failure(json(enabled.error()));
  return ct::Outcome::value(json{{"success", true}, {"isEnabled", *enabled}});
}

// The gate, then `body` with the running application.
ct::Outcome gated(const Deps& deps, const framework::CallingWindow& window,
                  const std::function<Result<bool>(framework::App&)>& body) {
  // `body` runs only past both checks, so a refused window learns nothing about the plug-in or its
  // own arguments.
  if (auto gate = require_trusted_config_window(window, deps.build); !gate) {
    return ct::Outcome::failure(json(gate.error()));
  }
  framework::App* app = deps.app ? deps.app() : nullptr;
  if (!app) return ct::Outcome::failure(json(kNoApp));
  return enabled_answer(body(*app));
}

}  // namespace

Result<bool> read_auto_launch_preference(framework::Autostart& plugin) {
  return plugin.is_enabled();
}

Result<bool> read_auto_launch_preference(framework::App& app) {
  auto plugin = plugin_of(app);
  if (!plugin) return fail(plugin.error());
  return read_auto_launch_preference(**plugin);
}

Result<bool> apply_auto_launch_preference(framework::Autostart& plugin, bool wanted) {
  auto current = plugin.is_enabled();
  if (!current) return fail(current.error());
  // When the item already has the wanted state the plug-in is not asked to change it, but the
  // readings and the record below still happen. Asking for "enable" on an enabled item therefore
  // still marks the choice as made.
  if (*current != wanted) {
    if (auto changed = wanted ? plugin.enable() : plugin.disable(); !changed) {
      return fail(changed.error());
    }
  }
  // A successful call is not taken as proof; the state is read again from the plug-in.
  auto after = plugin.is_enabled();
  if (!after) return fail(after.error());
  if (*after != wanted) return fail("native auto-launch state did not converge");
  // A separate reading: the item the system starts must still be the one just written.
  auto confirmed = read_auto_launch_preference(plugin);
  if (!confirmed) return fail(confirmed.error());
  if (*confirmed != wanted) {
    return fail("native auto-launch state did not converge after identity repair");
  }
  // Comes last so that a failure above records nothing. If the recording itself fails, the caller
  // gets an error although the login item has already changed.
  if (auto recorded = launcher::mark_auto_launch_initialized(*confirmed); !recorded) {
    return fail(recorded.error());
  }
  return *confirmed;
}

Result<bool> apply_auto_launch_preference(framework::App& app, bool wanted) {
  auto plugin = plugin_of(app);
  if (!plugin) return fail(plugin.error());
  return apply_auto_launch_preference(**plugin, wanted);
}

Result<bool> ensure_default_auto_launch(framework::App& app,
                                        const launcher::MigrationCheck& migration_setup_required) {
  // False here means the default was not applied; the plug-in is not asked, so it says nothing
  // about the item's real state.
  if (!desktop_runtime::packaged_runtime()) return false;
  // The user's earlier choice stands.
  if (launcher::flag_set(launcher::read_state(), "autoLaunchInitialized")) {
    // Answers the live state, which may differ from the recorded choice if the item was changed
    // elsewhere.
    return read_auto_launch_preference(app);
  }
  // Nothing is recorded on this path, so a later start that would open the main window can still
  // apply the default.
  if (launcher::startup_launcher(migration_setup_required) != launcher::LauncherKind::Main) {
    return false;
  }
  // Success also records the choice, so the next start takes the early branch above. A failure
  // before the recording leaves the default to be tried again.
  auto enabled = apply_auto_launch_preference(app, true);
  if (!enabled) return fail(enabled.error());
  observability::log_event("INFO", "vessa", "autostart.default_enabled",
                           json{{"enabled", *enabled}});
  return *enabled;
}

LaunchAtLoginDefault::LaunchAtLoginDefault() : migration_(migration_flow::setup_required) {}

Result<bool> LaunchAtLoginDefault::ensure_default_auto_launch(framework::App& app) {
  // The qualifier is needed: inside the class the plain name finds this one-argument member, which
  // hides the free function.
  return auto_launch::ensure_default_auto_launch(app, migration_);
}

Status register_commands(command_table::Registry& registry, const Deps& deps) {
  using Status_ = cmd::config_get_auto_launch_status;
  if (auto s = registry.add<Status_>([deps](Status_::Params p, const ct::Call<Status_>&) {
        return gated(deps, p.window,
                     [](framework::App& app) { return read_auto_launch_preference(app); });
      });
      !s)
    return s;
  using Change = cmd::config_change_auto_launch;
  return registry.add<Change>([deps](Change::Params p, const ct::Call<Change>&) {
    return gated(deps, p.window, [state = std::move(p.state)](framework::App& app) -> Result<bool> {
      // The match is exact, so "Enable" is refused. Being inside the body, the check comes after
      // the window gate and the application check.
      if (state != "enable" && state != "disable") {
        return fail("auto-launch state must be enable or disable");
      }
      return apply_auto_launch_preference(app, state == "enable");
    });
  });
}

}  // namespace vessa::system_commands::auto_launch
