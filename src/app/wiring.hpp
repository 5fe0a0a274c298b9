#pragma once

// The command families the shell answers with their real implementations, and the states they
// read that need nothing of the start-up. Families whose dependencies only the start-up can make
// (the native service supervisor, the resource phase's host) are not registered here.

#include <functional>
#include <memory>

#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "command_table/dispatcher.hpp"
#include "external_app/state.hpp"
#include "framework/app.hpp"
#include "local_custom_config/front_proxy.hpp"
#include "native/desktop/desktop.hpp"
#include "native/platform.hpp"
#include "preload/dispatch.hpp"
#include "resources/activation.hpp"
#include "service_commands/manager_restart.hpp"
#include "service_ipc/host_connection.hpp"
#include "services/artifacts.hpp"
#include "services/shared.hpp"

namespace vessa::app_lifecycle {
class MainWindowBuilders;
}  // namespace vessa::app_lifecycle

namespace vessa::app {

// The preload dispatcher's namespaces that other subsystems answer: the diagnostics archive,
// Accessibility trust, the Adobe and CEP directory access and the Adobe host installation status
// (the host-access modules), and the release channel setup read into
// release_channels::SELECTED_USER_CHANNELS (nothing before that). The preload modules (files and
// paths, clipboard, resource files, the computer id, links, well-known paths and shared
// variables, home, the logger's path confinement) the dispatcher links itself; the clipboard
// answers over the service set with `preload::clipboard::set_clipboard_service` (none set, it
// answers "clipboard unavailable: ...").
preload::Namespaces preload_namespaces();

// What the native services download and check their files with, over the App Resources
// modules: the active document's native manifests (each operation on a manifest finds it there
// again: "native service manifest {} {} for {} is not in the active App Resources document"
// when it has gone), the verified download under the packaged flag of the moment, the service
// cache, the Node.js runtime and the compute task bundles. The shell's supervisor is built over
// it, and the resource splash's preparation steps use the same.
std::shared_ptr<services::ServiceResources> service_resources();

// The preload dispatcher over `preload_namespaces()`: (namespace, method, arguments) to the
// answer, as the page's `preload_command` reaches it.
using PreloadDispatch = std::function<preload::Reply(
    std::string_view name_space, std::string_view method, const nlohmann::json& args)>;
PreloadDispatch preload_dispatcher();

// The sink setup installs on the native platform: every event goes to the Choice Ring's
// `handle_native_event` with the running application, the session's roads, the docked icon's
// completion of a travel over the registered controller, platform and desktop flags, and the
// page's store above.
native::NativeEventSink native_event_sink(std::function<framework::App*()> app);

// The user's channels as setup read them, for the App Resources synchronisation
// (`SyncServices::user_channels`); nothing before setup has read them.
std::function<std::optional<resources::activation::UserChannels>()> resource_user_channels();

// The Premiere manager bootstrap the restart command runs: its trigger-only attempt on the
// process-wide coordinator. The start-up hands it to the service commands.
std::shared_ptr<service_commands::ManagerBootstrap> manager_bootstrap();

struct Wiring {
  // The running application, null before it is built and after it has gone; the registered
  // states are looked up in its registry at each call.
  std::function<framework::App*()> app;
  build_config::BuildSettings build = build_config::compiled_settings();
  // The local front proxy shared by the "kestro-local-front" scheme and its session commands;
  // null answers those commands "local front proxy runtime is not available".
  std::shared_ptr<vessa::local_custom_config::front_proxy::LocalFrontProxyRuntime> front_proxy;
  // The quit path the updater takes once the update framework has an update, and the check that
  // a migration's setup is incomplete, which the two Electron rollback commands need; empty, the
  // tray's quit road and the migration's own guard.
  std::function<void(framework::App&)> request_quit;
  std::function<Status()> require_incomplete_setup;
  // The shell's one supervisor, the external-app bridge's state (shared with its socket server)
  // and the host connection memory, the same objects the application manages; null, the
  // commands that take them answer "state not managed".
  std::shared_ptr<services::SharedSupervisor> supervisor;
  std::shared_ptr<external_app::ExternalAppState> external_app;
  std::shared_ptr<service_ipc::HostConnectionState> host_connections;
  // What the resource phase's preparation downloads and checks the native services with (the
  // resources the supervisor was built with); null, `service_resources()`.
  std::shared_ptr<services::ServiceResources> service_resources;
};

// Registers `preload_command` over `preload_namespaces()`, `report` over the preload store, the
// launch lifecycle's commands (their preload dispatch is the same namespaces), `download` and
// `unzip` under the renderer file policy and the runtime temporary root, the item resources
// cache over the `zerka_resources_cache::Runtime` in the application's registry, and the local
// custom configuration commands over the runtime its start-up registers, and the updater's
// commands over the `updater::UpdaterRuntime` in the registry, the Choice Ring's readiness report
// and hand-off over the states below, `app_quit`, `app_relaunch` and `onboarding_complete` over the
// tray's roads, and the three global-shortcut commands over the same preload storage, the docked
// icon's commands and the main window's docked-mode commands over the docked icon controller
// below and the same storage, and the ring page's `ring_renderer_action` over the session's own
// roads, the service commands over the supervisor, external-app state and host connections above
// (page events to every window of the running application, `manager_bootstrap()`), and the
// resource splash's commands over the running application's windows, with the end of the
// resource phase acting on the splashes, the ring's activation gate, the launcher's ring opening
// and the main window's reveal. The first failing registration's status.
Status register_wired_commands(command_table::Registry& registry, const Wiring& wiring);

// The states of those families that need no start-up step: the start-up state holding this
// process's "--openZerkaPanelRequest=" argument, the start-up probe's runtime, the main window's
// desktop flags (all false; setup sets the docked one from the store), the docked icon's
// controller (MainWindow, generation 0), and the Choice
// Ring's kept readiness (the default until the main page reports), navigation hand-off and
// assignment slot; the ring's session record, its page's state, and over them the lifecycle's
// ring seam and what the ring window's builder reads of the session.
// `window_builders` replaces the real builders of the main and Choice Ring windows (tests hand in
// doubles; null: the real ones).
void manage_wired_states(framework::Builder& builder,
                         std::shared_ptr<app_lifecycle::MainWindowBuilders> window_builders = {});

// The docked icon's roads for the main window's blur rule (`MainWindowNest`) and the ring's
// activation (`RingDockedIcon`), over the docked icon controller and desktop flags above and the
// page's store; they act through the native platform, so the setup registers them beside it
// (before it is registered each answers "NativePlatform is not registered").
void manage_docked_icon_roads(framework::Builder& builder);

// The window states the launcher, splash and reveal read once the application exists: window
// building over the framework's primary monitor and this build's preload bridge scripts, and
// window layering over the framework's run-time always-on-top switch.
void manage_window_states(framework::App& app);

// The start-up's step for the recently focused hosts: starts the tracker over the desktop's
// activation notices and registers its runtime. A failed start logs WARN
// "focused_host_mru.start_failed" with its "error", a runtime already registered WARN
// "focused_host_mru.already_managed"; the start-up goes on either way. The page's shared
// variables read the list whether or not it started (`register_wired_commands` wires them).
void start_focused_host_tracker(framework::App& app,
                                std::shared_ptr<native::desktop::Desktop> desktop);

}  // namespace vessa::app
