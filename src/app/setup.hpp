#pragma once

// The shell's setup routine, run once on the event-loop thread when the loop reports Ready: it
// turns what was prepared before the framework existed into a running shell (directory lock,
// session start, user data, registered state, watchers, splash, tray, shortcuts, external-app
// server) and spawns the desktop initialisation last.

#include <memory>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "desktop_runtime/startup/desktop.hpp"
#include "external_app/state.hpp"
#include "framework/app.hpp"
#include "runtime_temp/runtime_temp.hpp"
#include "services/shared.hpp"

namespace vessa::app {

struct SetupInputs {
  // The lock file opened before the framework existed, not yet locked.
  runtime_temp::RuntimeLockPreparation preparation;
  // The context's identifier, the one the runtime directory layout was computed for.
  std::string identifier;
  // The same objects the application manages.
  std::shared_ptr<services::SharedSupervisor> supervisor;
  std::shared_ptr<external_app::ExternalAppState> external_app;
  // What the desktop initialisation spawned last runs with.
  desktop_runtime::DesktopSettings desktop;
  // The backend is the GTK one: the clipboard is GTK's, and the native platform's desktop, when
  // none is installed yet (`native::desktop::install_process_desktop`), the X11 one; otherwise
  // the simulated desktop.
  bool gtk = false;
  // How long step 1 waits for a runtime directory lock another shell holds.
  runtime_temp::LockTiming lock_timing;
};

// The setup steps in order; the first fatal failure is the result. A failed external-app server
// is not fatal: the splash shows "Startup failed: {}" and setup ends early with success, with
// nothing after the server started (no native event sink, ring watchdog, docked-icon watcher or
// desktop initialisation). Registers the directory lock, the item resources cache, the recently
// focused hosts, the native platform, the external-app server and the docked-icon watcher.
Status run_setup(framework::App& app, SetupInputs inputs);

// The deep-link listener: `payload` is read as a JSON array of texts followed by nothing but
// spaces, tabs, line feeds and carriage returns; anything else is dropped without a message. The
// texts go to `app_lifecycle::handle_deep_link_texts`, which judges each link on its own: a text
// that is no URL is printed as rejected and the others of the batch are still handled.
void on_deep_link_opened(framework::App& app, std::string_view payload);

// The desktop initialisation (blocking; setup runs it on the blocking pool). Its error E is
// printed as "[startup] {}\n", logged ERROR "startup.desktop_failed" {"error": E} and shown in
// the splash as "Startup failed: {}" with the error status.
void run_desktop_initialization(framework::App& app,
                                const desktop_runtime::DesktopSettings& settings);

}  // namespace vessa::app
