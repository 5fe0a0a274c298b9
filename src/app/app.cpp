#include "app/app.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app/command_handler.hpp"
#include "app/directories/directories.hpp"
#include "app/dispatch.hpp"
#include "app/local_custom_config/local_custom_config.hpp"
#include "app/resource_bearer.hpp"
#include "app/run_events.hpp"
#include "app/running_app.hpp"
#include "app/setup.hpp"
#include "app/wiring.hpp"
#include "app_config/app_config.hpp"
#include "app_lifecycle/seams.hpp"
#include "app_lifecycle/second_instance.hpp"
#include "base/executor.hpp"
#include "base/thread.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "desktop_runtime/startup/desktop.hpp"
#include "external_app/display_queue.hpp"
#include "external_app/external_app.hpp"
#include "external_app/server.hpp"
#include "external_app/state.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "migration/migration.hpp"
#include "observability/event_log.hpp"
#include "observability/sentry_native/sentry_native.hpp"
#include "observability/session.hpp"
#include "process/process.hpp"
#include "runtime_temp/runtime_temp.hpp"
#include "service_ipc/host_connection.hpp"
#include "services/shared.hpp"
#include "system_commands/global_shortcut.hpp"
#include "tray/tray.hpp"
#include "update_framework/startup.hpp"
#include "updater/hooks.hpp"
#include "updater/runtime.hpp"

namespace vessa::app {
namespace {

namespace fw = framework;
using FrontProxy = vessa::local_custom_config::front_proxy::LocalFrontProxyRuntime;

constexpr int kFatalStatus = 101;
constexpr std::string_view kBuildFailed = "error while building Kestro Vessa application";
constexpr std::string_view kContextPanicked =
    "the generated Vessa `Context` panicked during creation";

// A fatal start-up error: its text on standard error, status 101. Nothing is cleaned up beyond
// what leaving `run` destroys.
int fatal(std::string_view text) {
  std::fputs(fmt::format("{}\n", text).c_str(), stderr);
  std::fflush(stderr);
  return kFatalStatus;
}

void print(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The launch lifecycle's view of the external-app display queue: the queue the registered
// `ExternalAppState` shares with its copies.
class ExternalAppDisplayQueue final : public app_lifecycle::DisplayQueue {
 public:
  explicit ExternalAppDisplayQueue(external_app::ExternalAppState state)
      : state_(std::move(state)) {}

  Result<nlohmann::json> store_display_zerka(const nlohmann::json& request,
                                             std::string_view origin) override {
    auto stored = display_queue::store_display_zerka(
        *state_.display_queue, request,
        origin == "startup" ? display_queue::DisplayZerkaOrigin::Startup
                            : display_queue::DisplayZerkaOrigin::SecondInstance);
    if (!stored) return fail(stored.error());
    return stored->to_json();
  }

  // The delivery as the queue holds it, through the external-app emitter; one the page has
  // acknowledged meanwhile is not sent again.
  void emit_stored_display(fw::App& app, const nlohmann::json& pending) override {
    auto id = pending.find("deliveryId");
    if (id == pending.end() || !id->is_string()) return;
    auto queued = display_queue::claim_pending_display_zerkas(*state_.display_queue);
    if (!queued) return;
    for (const auto& delivery : *queued) {
      if (delivery.delivery_id != id->get_ref<const std::string&>()) continue;
      external_app::AppEventEmitter emitter(app);
      external_app::emit_stored_display(emitter, delivery);
      return;
    }
  }

 private:
  external_app::ExternalAppState state_;
};

// What the pre-framework steps hand the builder. Declared in release order: leaving `run`
// drops the error-reporting guard (flushing its reports) before the updater's state.
struct Launch {
  std::shared_ptr<updater::UpdaterRuntime> updater;
  std::optional<observability::sentry_native::ClientGuard> reporting;
  std::string identifier;
  std::shared_ptr<services::ServiceResources> service_resources;
  std::shared_ptr<services::SharedSupervisor> supervisor;
  std::shared_ptr<external_app::ExternalAppState> external_app;
  std::shared_ptr<service_ipc::HostConnectionState> host_connections;
};

// The record's settings, process-wide for the modules that read them, and the arguments as the
// process's own: `launched_from_autostart`, the start-up state and the migration read them.
void use_settings(const Options& options) {
  net::set_settings(options.net);
  resources::set_settings(options.resources);
  system_tools::set_paths(options.system_tools);
  std::vector<const char*> argv;
  argv.reserve(options.args.size());
  for (const auto& argument : options.args) argv.push_back(argument.c_str());
  desktop_runtime::record_process_arguments(static_cast<int>(argv.size()), argv.data());
}

// Step 3: the updater's state from the relaunch evidence on the command line, then the update
// framework's start-up with the shell's two hooks. The framework here never applies a
// downloaded update by itself at start-up (the updater decides when to install), so there is no
// switch to turn off.
std::shared_ptr<updater::UpdaterRuntime> start_update_framework(
    const std::vector<std::string>& args) {
  auto updater = updater::UpdaterRuntime::from_restart_args(args);
  update_framework::run_startup(updater::velopack_hooks(updater));
  return updater;
}

// Step 5: the session identifier (exported for child processes), then error reporting.
std::optional<observability::sentry_native::ClientGuard> start_observability() {
  (void)observability::initialize_session();
  return observability::sentry_native::init_sentry();
}

// Step 7: the runtime directories' variables, then the lock file the setup will lock.
Result<runtime_temp::RuntimeLockPreparation> prepare_runtime_directories(
    std::string_view identifier) {
  if (auto configured = runtime_temp::configure_environment(identifier); !configured)
    return fail(fmt::format("failed to configure runtime directories: {}", configured.error()));
  auto preparation = runtime_temp::prepare_runtime_directory_lock(identifier);
  if (!preparation)
    return fail(
        fmt::format("failed to prepare runtime temp directory lock: {}", preparation.error()));
  return std::move(*preparation);
}

// Step 10: from here on SIGINT and SIGTERM stop the native services and end the process with
// status 0; without the watcher start-up goes on and the signals keep their default action.
void install_shutdown_signal_watcher(std::shared_ptr<services::SharedSupervisor> supervisor) {
  if (auto installed =
          desktop_runtime::install_service_shutdown_signal_handler(std::move(supervisor));
      !installed)
    print(fmt::format("[services] process signal cleanup unavailable: {}\n", installed.error()));
}

// Step 12: the item a launch asks to display waits in the display queue for the page; the
// open-panel request goes to the start-up state when that is registered (`manage_wired_states`).
void take_forwarded_display_request(const std::vector<std::string>& args,
                                    const external_app::ExternalAppState& external_app) {
  auto display = app_lifecycle::parse_startup_json(args, app_lifecycle::kDisplayZerkaEventPrefix);
  if (!display) return;
  auto stored = display_queue::store_display_zerka(*external_app.display_queue, *display,
                                                   display_queue::DisplayZerkaOrigin::Startup);
  if (!stored)
    print(fmt::format("[Launch] rejected --displayZerkaEvent payload: {}\n", stored.error()));
}

// The deep-link schemes of the generated context's plug-in settings.
std::vector<std::string> deep_link_schemes(const nlohmann::json& plugin_config) {
  std::vector<std::string> schemes;
  auto desktop = plugin_config.find("deep-link");
  if (desktop == plugin_config.end() || !desktop->is_object()) return schemes;
  auto inner = desktop->find("desktop");
  if (inner == desktop->end() || !inner->is_object()) return schemes;
  auto listed = inner->find("schemes");
  if (listed == inner->end() || !listed->is_array()) return schemes;
  for (const auto& scheme : *listed)
    if (scheme.is_string()) schemes.push_back(scheme.get<std::string>());
  return schemes;
}

// The plug-ins: single instance (a second launch's arguments reach the running shell on its
// loop), deep links, launch at login with "--autostart", and the one global-shortcut handler.
// Notifications and dialogs are services every backend offers with their defaults.
fw::Plugins plugins(const nlohmann::json& plugin_config, std::shared_ptr<RunningApp> running) {
  fw::Plugins plugins;
  plugins.on_second_instance = [running](std::vector<std::string> args, const std::string&) {
    running->second_instance(std::move(args));
  };
  plugins.deep_link_schemes = deep_link_schemes(plugin_config);
  plugins.autostart_args = {"--autostart"};
  plugins.global_shortcut_handler = [running](const fw::Shortcut& shortcut,
                                              fw::GlobalShortcuts::State state) {
    if (fw::App* app = running->get())
      system_commands::global_shortcut_handler(*app, shortcut, state);
  };
  return plugins;
}

// The shared states, each registered once. `manage_wired_states` registers the Choice Ring and
// docked icon controllers, the desktop flags, the navigation hand-off, the ring assignment, the
// renderer and readiness states, the start-up state (its open-panel slot from this launch's
// "--openZerkaPanelRequest="), the hot keys and the start-up probe's runtime; the rest are
// registered here.
void manage_states(fw::Builder& builder, const Launch& launch,
                   const std::shared_ptr<FrontProxy>& front_proxy) {
  builder.manage(launch.supervisor);
  builder.manage(launch.external_app);
  builder.manage<app_lifecycle::DisplayQueue>(
      std::make_shared<ExternalAppDisplayQueue>(*launch.external_app));
  manage_wired_states(builder);
  manage_docked_icon_roads(builder);
  builder.manage(launch.host_connections);
  builder.manage(std::make_shared<tray::TrayRuntime>());
  builder.manage(launch.updater);
  builder.manage(front_proxy);
}

// What the desktop initialisation runs with: the record's build, the start-up update cycle
// against the record's Core API, and the App Resources synchronisation's user channels and
// bearer.
desktop_runtime::DesktopSettings desktop_settings(const Options& options) {
  desktop_runtime::DesktopSettings settings;
  settings.build = options.build;
  settings.update.core_api_origin = options.resources.core_api_origin;
  settings.sync.user_channels = resource_user_channels();
  settings.sync.refresh_bearer = resource_bearer_refresh();
  return settings;
}

// What the next shell must find free goes with the loop, not with the process: a relaunch, or a
// launch made after a quit, would otherwise wait for this process's jobs, give up on the lock
// and end with no window, or start without the external-app socket and so without its first
// window. (The single instance the framework gives up itself.) The server is stopped before the
// lock, so the socket is free by the time the next shell's setup can get past the lock.
void release_at_loop_end(fw::App& app) {
  if (auto server = app.state<external_app::Server>()) server->stop();
  if (auto lock = app.state<runtime_temp::RuntimeDirectoryLock>()) lock->lock_file.reset();
}

// The application as the builder left it (the builder itself is gone, so the application holds
// its states alone and drops them before its backend), with what outlives the build: the
// dispatcher behind its command handler and the slot its callbacks read.
struct Built {
  std::unique_ptr<fw::App> app;
  std::shared_ptr<command_table::Dispatcher> dispatcher;
  std::shared_ptr<RunningApp> running;
};

// Step 13, up to the build. Errors are the fatal texts, except `framework::kAlreadyRunning`:
// another instance runs and has this launch's arguments now.
Result<Built> build_application(const Options& options, const Launch& launch,
                                app_config::ApplicationContext context,
                                runtime_temp::RuntimeLockPreparation preparation) {
  auto backend = options.backend ? options.backend()
                                 : Result<std::unique_ptr<fw::Backend>>(fail("no desktop backend"));
  if (!backend) return fail(fmt::format("{}: {}", kBuildFailed, backend.error()));
  fw::Builder builder(std::move(*backend));
  builder.args(options.args);
  builder.relaunch_args(relaunch_arguments(options.args));
  auto executor = std::make_shared<base::Executor>();
  builder.executor(executor);
  builder.directories(shell_directories(launch.identifier));

  auto front_proxy = FrontProxy::create();
  if (!front_proxy) return fail(front_proxy.error());
  local_custom_config::configure_front_proxy(builder, *front_proxy);

  Built built;
  built.running = std::make_shared<RunningApp>(
      [](fw::App& app, const std::vector<std::string>& args) { on_second_instance(app, args); });
  builder.plugins(plugins(context.plugin_config, built.running));
  manage_states(builder, launch, *front_proxy);

  auto dispatcher = make_dispatcher(executor_pools(executor));
  if (!dispatcher) return fail(dispatcher.error());
  built.dispatcher = *dispatcher;
  Wiring wiring;
  wiring.app = [running = built.running] { return running->get(); };
  wiring.build = options.build;
  wiring.front_proxy = *front_proxy;
  wiring.supervisor = launch.supervisor;
  wiring.external_app = launch.external_app;
  wiring.host_connections = launch.host_connections;
  wiring.service_resources = launch.service_resources;
  if (auto registered = register_wired_commands(*built.dispatcher, wiring); !registered)
    return fail(registered.error());
  builder.invoke_handler(command_handler(built.dispatcher));

  // The framework runs setup once, on Ready; what it takes is moved out then.
  auto inputs = std::make_shared<SetupInputs>();
  inputs->preparation = std::move(preparation);
  inputs->lock_timing.wait_limit = options.runtime_lock_wait;
  inputs->identifier = launch.identifier;
  inputs->supervisor = launch.supervisor;
  inputs->external_app = launch.external_app;
  inputs->desktop = desktop_settings(options);
  inputs->gtk = options.gtk;
  builder.setup([inputs](fw::App& app) { return run_setup(app, std::move(*inputs)); });
  builder.on_loop_end(release_at_loop_end);

  auto app = builder.build(std::move(context.framework));
  if (!app) {
    if (app.error() == fw::kAlreadyRunning) return fail(app.error());
    return fail(fmt::format("{}: {}", kBuildFailed, app.error()));
  }
  built.app = std::move(*app);
  return built;
}

// Calls still queued, and jobs still running (the desktop initialisation, a scheme request),
// would reach an application that is about to go: the queued ones are cancelled and the running
// ones waited for, up to `bound`. False when some still run then; they keep the application, so
// it must not go.
bool end_jobs_within(const Built& built, std::chrono::milliseconds bound) {
  auto ended = std::make_shared<std::promise<void>>();
  auto done = ended->get_future();
  auto end_jobs = [dispatcher = built.dispatcher, running = built.running, app = built.app.get(),
                   ended] {
    dispatcher->shutdown();
    running->set(nullptr);
    app->executor().shutdown();
    ended->set_value();
  };
  auto ender = base::spawn_thread(base::ThreadOptions{"vessa-exit-jobs", std::nullopt}, end_jobs);
  if (!ender) {
    end_jobs();
    return true;
  }
  if (done.wait_for(bound) == std::future_status::ready) {
    (void)ender->join();
    return true;
  }
  ender->detach();
  return false;
}

// The jobs that outlived the bound are left running: the process ends under them, reports
// flushed, without the destructors that would pull the application from under them.
[[noreturn]] void end_without_jobs(int status, std::chrono::milliseconds bound) {
  observability::log_event("WARN", "vessa", "app.exit_jobs_abandoned",
                           {{"boundMs", bound.count()}, {"status", status}});
  print(fmt::format("[app] jobs still ran {} ms after the loop ended; exiting without them\n",
                    bound.count()));
  observability::sentry_native::flush_sentry();
  std::_Exit(status);
}

// The loop with the run-event callback, until the process's status is known.
int run_application(Built built, std::chrono::milliseconds job_bound) {
  built.running->set(built.app.get());
  manage_window_states(*built.app);
  // When `run` returns, what the next shell needs is given up already (the single instance, then
  // `release_at_loop_end`) and a requested relaunch was started after that: a launch made while
  // the jobs end starts a shell of its own.
  int status = built.app->run(handle_run_event);
  if (!end_jobs_within(built, job_bound)) end_without_jobs(status, job_bound);
  return status;
}

}  // namespace

Result<app_config::ApplicationContext> build_context_on_own_thread(
    const std::function<Result<app_config::ApplicationContext>()>& build) {
  auto thread = base::spawn_thread(
      base::ThreadOptions{std::string(kContextThreadName), kContextThreadStack}, build);
  if (!thread) return fail("unable to create thread with 8MiB stack");
  auto joined = thread->join();
  if (!joined || !*joined) return fail(std::string(kContextPanicked));
  return std::move(**joined);
}

void on_second_instance(fw::App& app, const std::vector<std::string>& args) {
  app_lifecycle::handle_second_instance(app, args);
}

std::function<Result<std::unique_ptr<fw::Backend>>()> gtk_backend(std::vector<std::string> args) {
  return [args = std::move(args)]() -> Result<std::unique_ptr<fw::Backend>> {
    auto identity = app_config::identity();
    auto backend = fw::gtk::make_gtk_backend(
        {std::string(identity.identifier), std::string(identity.product_name), args});
    if (!backend) return fail(backend.error());
    return std::move(*backend);
  };
}

Options main_options(int argc, const char* const* argv) {
  Options options;
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) options.args.emplace_back(argv[i]);
  options.backend = gtk_backend(options.args);
  options.gtk = true;
  // /usr/bin/open on Linux is an alternatives link that need not be the desktop's opener.
  options.system_tools.open = "/usr/bin/xdg-open";
  return options;
}

int run(const Options& options) {
  process::ignore_sigpipe();
  use_settings(options);
  // Step 1: a migration source and token handed over on the command line.
  migration::set_migration_source_from_args(options.args);
  // Step 2, the bundle installing itself into the applications folder, has nothing to do here:
  // a Linux build is not an application bundle and runs where it was installed.
  Launch launch;
  launch.updater = start_update_framework(options.args);
  desktop_runtime::apply_compiled_build_configuration();  // step 4
  launch.reporting = start_observability();
  auto context = build_context_on_own_thread();  // step 6
  if (!context) return fatal(context.error());
  launch.identifier = context->framework.identifier;
  auto preparation = prepare_runtime_directories(launch.identifier);
  if (!preparation) return fatal(preparation.error());
  desktop_runtime::set_runtime_flags();  // step 8
  // Step 9: the service supervisor over the App Resources modules, with no service running. The
  // ring and docked icon controllers are made where they are registered (`manage_wired_states`).
  launch.service_resources = service_resources();
  launch.supervisor = std::make_shared<services::SharedSupervisor>(
      services::SupervisorSettings{launch.service_resources, options.resources.app_version,
                                   services::steady_supervisor_clock()});
  install_shutdown_signal_watcher(launch.supervisor);
  // Step 11: the external-app state (its copies share the reply map and the display queue) and
  // the host connections' memory.
  launch.external_app = std::make_shared<external_app::ExternalAppState>();
  launch.host_connections = std::make_shared<service_ipc::HostConnectionState>();
  take_forwarded_display_request(options.args, *launch.external_app);
  // Step 13: the framework application, built and run.
  auto built = build_application(options, launch, std::move(*context), std::move(*preparation));
  if (!built) return built.error() == fw::kAlreadyRunning ? 0 : fatal(built.error());
  return run_application(std::move(*built), options.exit_job_bound);
}

int run(int argc, char** argv) {
  return run(main_options(argc, argv));
}

}  // namespace vessa::app
