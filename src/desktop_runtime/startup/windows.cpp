#include "app_lifecycle/startup_windows.hpp"
#include "base/env.hpp"
#include "base/utf8.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "desktop_runtime/startup/desktop.hpp"
#include "launcher/launcher.hpp"
#include "migration_flow/gate.hpp"

namespace vessa::desktop_runtime {

std::string startup_front_url(const build_config::BuildSettings& build) {
  if (auto front = base::env::get("FRONT_URL"); front && base::utf8::is_valid(*front)) {
    return *front;
  }
  return build.canonical_staging_front_url;
}

Result<bool> create_startup_windows(framework::App& app, const startup::StartupSnapshot& snapshot,
                                    const build_config::BuildSettings& build) {
  // The launcher is asked after the Choice Ring window is in place: its migration check may
  // record a file, which a ring failure must not leave behind.
  return app_lifecycle::open_startup_windows(
      app, [] { return launcher::startup_launcher(migration_flow::setup_required); },
      snapshot.front_online, !launched_from_autostart(), startup_front_url(build));
}

}  // namespace vessa::desktop_runtime
