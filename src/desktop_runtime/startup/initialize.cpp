// The desktop initialisation: one pass from the splash to the first window. It runs on the
// blocking pool, not the async pool, because it waits for minutes at a time (an update download,
// the App Resources synchronisation, the front probe) and an async worker held that long would
// starve the short tasks.

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_authority/front_authority.hpp"
#include "app_lifecycle/reveal.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "desktop_runtime/startup/desktop.hpp"
#include "launch_flags/launch_flags.hpp"
#include "local_custom_config/runtime.hpp"
#include "node_runtime/node_runtime.hpp"
#include "observability/event_log.hpp"
#include "resources/cache.hpp"
#include "resources/environment.hpp"
#include "resources/signature.hpp"
#include "splash/splash.hpp"
#include "tray/tray.hpp"

namespace vessa::desktop_runtime {
namespace {

using nlohmann::json;
using splash::SplashStatus;

void print(std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), stderr);
}

void log_info(std::string_view event, json fields) {
  observability::log_event("INFO", "vessa", event, std::move(fields));
}

std::string_view mode_variant(startup::StartupMode mode) {
  switch (mode) {
    case startup::StartupMode::online:
      return "Online";
    case startup::StartupMode::offline_cached:
      return "OfflineCached";
    case startup::StartupMode::offline_cold_service_cache:
      return "OfflineColdServiceCache";
  }
  return "OfflineColdServiceCache";
}

template <typename T>
Result<std::shared_ptr<T>> registered(framework::App& app, std::string_view name) {
  if (auto state = app.state<T>()) return state;
  return fail(fmt::format("{} is not registered", name));
}

// How the update phase left the start-up.
enum class UpdateEnd { Continue, Stop };
struct UpdateStep {
  UpdateEnd end = UpdateEnd::Continue;
  Status result;         // the task's result when it stops here
  bool skipped = false;  // the check did not run
};

UpdateStep run_update_phase(framework::App& app, const DesktopSettings& settings) {
  auto updater = registered<updater::UpdaterRuntime>(app, "UpdaterRuntime");
  if (!updater) return {UpdateEnd::Stop, fail(updater.error())};
  updater::cycle::CycleSettings cycle = settings.update;
  if (!cycle.run_blocking) cycle.run_blocking = updater::cycle::blocking_runner(app.executor());
  std::function<void(framework::App&)> quit = settings.request_quit;
  if (!quit) quit = tray::request_quit;
  auto phase =
      updater::cycle::run_startup_update_phase(app, **updater, cycle, [&app, quit] { quit(app); });
  switch (phase.end) {
    case updater::cycle::StartupPhaseEnd::Installing:
      // The update framework has the update and the shell is quitting: nothing else starts.
      return {UpdateEnd::Stop, ok()};
    case updater::cycle::StartupPhaseEnd::Paused:
      return {UpdateEnd::Stop, phase.paused_splash};
    case updater::cycle::StartupPhaseEnd::Continue:
      break;
  }
  UpdateStep step;
  step.skipped = phase.skipped;
  return step;
}

// Synchronises (or, after a skipped update check, takes the verified cache file), falls back on
// the verified cache, exports the environment and checks the front authority.
Status run_resources_phase(framework::App& app, const DesktopSettings& settings, bool packaged,
                           bool update_skipped) {
  // A packaged start whose update check did not run takes the verified cache alone: only a
  // version the check confirmed refreshes the App Resources from the network. Every other start
  // synchronises, a packaged one whose check failed too: the synchronisation is what makes its
  // active document (without it every such start would end on the missing verified cache). An
  // unpackaged start needs the local custom configuration runtime registered; the
  // synchronisation itself reads nothing of it.
  if (!packaged && !app.state<local_custom_config::SharedLocalCustomConfigRuntime>()) {
    return fail("development local custom configuration runtime is unavailable");
  }
  std::optional<std::string> refresh_error;
  if (packaged && update_skipped) {
    // On this thread: the task runs on the blocking pool. An unreadable or unverifiable file is
    // dropped as the lookup's errors are, and the start has no verified cache.
    (void)resources::activation::activate_verified_cache_file();
  } else {
    auto synced = app.executor()
                      .spawn_blocking([sync = settings.sync] {
                        return resources::activation::sync_manifest_from_env(sync);
                      })
                      .get();
    if (!synced) {
      return fail(fmt::format("resource synchronization worker failed: {}", synced.error()));
    }
    if (!*synced) refresh_error = synced->error().message();
  }

  auto cached = resources::cache::verified_cached_app_resource_document();
  const bool verified_cache = cached && cached->has_value();
  if (refresh_error) {
    print(verified_cache
              ? fmt::format("[startup] resource refresh failed; using verified cache: {}\n",
                            *refresh_error)
              : fmt::format("[startup] resource refresh failed with no verified cache: {}\n",
                            *refresh_error));
    observability::log_event(
        "WARN", "vessa", "startup.resource_refresh_failed",
        {{"verifiedCacheAvailable", verified_cache}, {"error", *refresh_error}});
  }
  if (!verified_cache) {
    if (refresh_error) {
      return fail(
          packaged
              ? fmt::format("resource refresh failed with no verified cache: {}", *refresh_error)
              : fmt::format("development Core App Resources refresh failed: {}", *refresh_error));
    }
    return fail(packaged ? "packaged runtime has no verified App Resource cache"
                         : "development runtime has no active Core App Resources generation");
  }

  auto exported = resources::environment::hydrate_current_app_resource_environment();
  if (!exported) {
    return fail(fmt::format("active Core App Resources V3 environment is invalid: {}",
                            exported.error().message()));
  }
  if (*exported) {
    print("[startup] Core App Resources V3 environment activated\n");
  } else if (!packaged) {
    return fail("development Core App Resources generation disappeared before hydration");
  }
  if (auto authority = app_authority::validate_runtime_front_authority(settings.build);
      !authority) {
    return authority;
  }
  print("[startup] resource manifest phase completed\n");
  auto source = resources::signature::current_app_resource_resolution_source();
  log_info(
      "startup.resource_manifest_ready",
      {{"source", source ? json(resources::signature::resolution_source_text(*source)) : json()},
       {"verifiedCacheAvailable", resources::cache::cached_manifest_is_usable()}});
  return ok();
}

Result<startup::StartupSnapshot> run_connectivity_phase(framework::App& app,
                                                        const DesktopSettings& settings) {
  auto runtime = registered<startup::StartupRuntime>(app, "StartupRuntime");
  if (!runtime) return fail(runtime.error());
  (*runtime)->set_services_ready(
      resources::cache::cached_native_services_ready(node_runtime::cached_node_runtime_ready));
  splash::update(app, "Checking connection…", SplashStatus::Loading);
  const std::string front = startup_front_url(settings.build);
  auto snapshot =
      app.executor()
          .spawn_blocking([runtime = *runtime, front] { return runtime->inspect(front); })
          .get();
  if (!snapshot) return fail(fmt::format("startup connection worker failed: {}", snapshot.error()));
  print(fmt::format("[startup] connectivity state: {}\n", mode_variant(snapshot->mode)));
  log_info("startup.connectivity_ready", {{"mode", startup::mode_text(snapshot->mode)},
                                          {"frontOnline", snapshot->front_online},
                                          {"servicesReady", snapshot->services_ready}});
  return *snapshot;
}

// A second launch that came while the resource splash leads: the main window is revealed when
// the resources are ready, and the splash that stands for it now comes forward.
void present_startup_splash(framework::App& app) {
  launch_flags::set_flag(launch_flags::REVEAL_MAIN_AFTER_RESOURCES, true);
  if (auto resource = app.get_window("resource-splash")) {
    (void)splash::present_resource_window(*resource);  // a failed presentation is only missed
  } else if (auto startup = app.get_window("splash")) {
    (void)startup->show();
    (void)startup->focus();
  }
}

// The window a second launch queued during start-up, answered once.
void present_queued_window(framework::App& app) {
  if (!launch_flags::take_flag(launch_flags::SECOND_INSTANCE_REVEAL_PENDING)) return;
  auto focused = app_lifecycle::focus_existing_window(app);
  if (!focused) {
    observability::log_event("ERROR", "vessa", "single_instance.queued_window_present_failed",
                             {{"error", focused.error()}});
  } else if (*focused) {
    log_info("single_instance.queued_window_presented", {{"window", **focused}});
  } else {
    observability::log_event("ERROR", "vessa", "single_instance.queued_window_missing",
                             json::object());
  }
}

}  // namespace

Status initialize_desktop(framework::App& app, const DesktopSettings& settings) {
  print("[startup] desktop initialization started\n");
  log_info("startup.desktop_started", json::object());
  const bool packaged = packaged_runtime();

  bool update_skipped = false;
  if (packaged) {
    // The phase writes the resources phase's first splash step itself.
    auto update = run_update_phase(app, settings);
    if (update.end == UpdateEnd::Stop) return update.result;
    update_skipped = update.skipped;
  } else {
    splash::update(app, "Checking verified native resources…", SplashStatus::Loading);
  }

  if (auto resources = run_resources_phase(app, settings, packaged, update_skipped); !resources) {
    return resources;
  }
  auto snapshot = run_connectivity_phase(app, settings);
  if (!snapshot) return fail(snapshot.error());

  auto behind_resource_splash = create_startup_windows(app, *snapshot, settings.build);
  if (!behind_resource_splash) return fail(behind_resource_splash.error());
  print("[startup] desktop windows are ready\n");
  log_info("startup.windows_ready", {{"frontOnline", snapshot->front_online}});

  if (*behind_resource_splash) {
    auto supervisor = registered<services::SharedSupervisor>(app, "ServiceSupervisor");
    if (!supervisor) return fail(supervisor.error());
    start_required_service_bootstrap(app, *supervisor);
    // Read, not taken: the main window's reveal at the end of the resource phase answers it.
    if (launch_flags::SECOND_INSTANCE_REVEAL_PENDING.load(std::memory_order_acquire)) {
      present_startup_splash(app);
      return ok();
    }
  } else {
    splash::close(app);
  }
  present_queued_window(app);
  return ok();
}

}  // namespace vessa::desktop_runtime
