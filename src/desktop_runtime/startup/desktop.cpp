/*
 * Picks the front URL for start-up, preferring the FRONT_URL environment variable over the address
 * in the build settings.
 */
#include "desktop_runtime/startup/desktop.hpp"

#include "base/env.hpp"
#include "base/utf8.hpp"

namespace vessa::desktop_runtime {

std::string startup_front_url(const build_config::BuildSettings& build) {
  // The variable is read on each call and returned as it stands, neither trimmed nor checked to be
  // a URL; only its UTF-8 validity is tested.
  if (auto front = base::env::get("FRONT_URL"); front && base::utf8::is_valid(*front)) {
    return *front;
  }
  // A value that is not valid UTF-8 is treated like a missing one, so the caller gets this
  // fallback and no error.
  return build.canonical_staging_front_url;
}

Result<bool> create_startup_windows(framework::App& app, const startup::StartupSnapshot& snapshot,
                                    const build_config::BuildSettings& build) {
  (void)app;
  (void)snapshot;
  (void)build;
  return fail("start-up windows are not built yet");
}

Status initialize_desktop(framework::App& app, const DesktopSettings& settings) {
  (void)app;
  (void)settings;
  return fail("desktop initialization is not built yet");
}

void start_service_watchdog(framework::App& app,
                            std::shared_ptr<services::SharedSupervisor> supervisor) {
  (void)app;
  (void)supervisor;
}

void start_required_service_bootstrap(framework::App& app,
                                      std::shared_ptr<services::SharedSupervisor> supervisor) {
  (void)app;
  (void)supervisor;
}

Status install_service_shutdown_signal_handler(
    std::shared_ptr<services::SharedSupervisor> supervisor) {
  (void)supervisor;
  return fail("shutdown-signal watcher is not built yet");
}

}  // namespace vessa::desktop_runtime
