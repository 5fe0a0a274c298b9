#pragma once

// The desktop's start-up after the splash is on screen: the first windows for the connectivity
// snapshot, the desktop initialisation that leads from the splash to them (update phase, verified
// App Resources, connectivity, windows, required services, the reveal a second launch queued),
// the service watchdog and the required-service bootstrap, and the SIGINT/SIGTERM watcher that
// stops the native services and ends the process.

#include <functional>
#include <memory>
#include <string>

#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "framework/app.hpp"
#include "resources/activation.hpp"
#include "services/shared.hpp"
#include "startup/startup.hpp"
#include "updater/cycle.hpp"

namespace vessa::desktop_runtime {

struct DesktopSettings {
  build_config::BuildSettings build = build_config::compiled_settings();
  // The start-up update cycle's settings; an empty `run_blocking` runs its jobs on the
  // application's blocking pool.
  updater::cycle::CycleSettings update;
  // What the App Resources synchronisation asks of other subsystems (user channels, bearer).
  resources::activation::SyncServices sync;
  // How the shell quits once the update framework has an update; empty: `tray::request_quit`.
  std::function<void(framework::App&)> request_quit;
};

// The front the start-up probes and opens: FRONT_URL when set and valid UTF-8, else the build's
// staging front ("…/io.kestro/").
std::string startup_front_url(const build_config::BuildSettings& build);

// The first windows for the snapshot: the launcher's choice (main, migration setup, onboarding,
// announcement), online or on a built-in offline page, shown unless the process was started with
// "--autostart". True exactly when the main window now waits hidden behind the resource splash
// (the splash is then closed); false when the first window is final. The first error of a callee
// is returned unchanged; windows already made stay.
Result<bool> create_startup_windows(framework::App& app, const startup::StartupSnapshot& snapshot,
                                    const build_config::BuildSettings& build);

// The desktop initialisation, from the splash to the first window. Blocking: it waits for its
// network-bound jobs (update check and download, App Resources synchronisation, front probe) on
// the application's blocking pool, so it runs on that pool itself. Success also when an update is
// being installed (the application is quitting) or an automatic update was paused (the splash
// stays with the paused text); the error text otherwise, which the caller reports.
//
// Registered states it reads: `updater::UpdaterRuntime` (packaged runs), the local custom
// configuration runtime (unpackaged runs; "development local custom configuration runtime is
// unavailable" without it), `startup::StartupRuntime` and `services::SharedSupervisor`.
Status initialize_desktop(framework::App& app, const DesktopSettings& settings);

// Every second, measured from the end of the previous pass, restarts crashed services and tells
// the pages of each recovered one; runs until the application's executor ends. Returns at once.
void start_service_watchdog(framework::App& app,
                            std::shared_ptr<services::SharedSupervisor> supervisor);

// Starts the host server, then the compute router, reporting each step to the resource splash;
// a compute router that fails takes down a host server this bootstrap started. Returns at once.
void start_required_service_bootstrap(framework::App& app,
                                      std::shared_ptr<services::SharedSupervisor> supervisor);

// Installs the SIGINT/SIGTERM watcher: from now on either signal, instead of its default action,
// makes the thread "service-shutdown-signals" stop every native service (once, under the
// supervisor's lock), flush pending error reports and end the process with status 0. The error is
// the system's text when the socket pair, the signal registration or the thread cannot be made.
Status install_service_shutdown_signal_handler(
    std::shared_ptr<services::SharedSupervisor> supervisor);

}  // namespace vessa::desktop_runtime
