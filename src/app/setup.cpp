#include "app/setup.hpp"

#include <cstdio>
#include <filesystem>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/directories/directories.hpp"
#include "app/local_custom_config/local_custom_config.hpp"
#include "app/wiring.hpp"
#include "app_authority/dev_migration.hpp"
#include "app_authority/front_authority.hpp"
#include "app_lifecycle/deep_links.hpp"
#include "app_lifecycle/desktop_state.hpp"
#include "base/json.hpp"
#include "base/strings.hpp"
#include "choice_ring/docked_icon/controller.hpp"
#include "choice_ring/docked_icon/operations.hpp"
#include "choice_ring/session/release.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "docked_geometry/docked_geometry.hpp"
#include "electron_storage_import/setup/setup.hpp"
#include "external_app/external_app.hpp"
#include "external_app/server.hpp"
#include "native/desktop/sim.hpp"
#include "native/desktop/x11_desktop.hpp"
#include "native/docked_surface/surface.hpp"
#include "native/macos_platform.hpp"
#include "observability/event_log.hpp"
#include "observability/metrics.hpp"
#include "permissions/accessibility.hpp"
#include "preload/clipboard/clipboard.hpp"
#include "preload/clipboard_gtk/gtk_clipboard.hpp"
#include "preload/storage.hpp"
#include "release_channels/release_channels.hpp"
#include "splash/splash.hpp"
#include "system_commands/global_shortcut.hpp"
#include "tray/tray.hpp"
#include "zerka_resources_cache/runtime.hpp"

namespace vessa::app {
namespace {

constexpr std::string_view kPlatform = "macos";
constexpr std::string_view kDefaultShortcut = "CommandOrControl+K";

void print_startup_line(const std::string& text) {
  std::fputs(fmt::format("[startup] {}\n", text).c_str(), stderr);
  std::fflush(stderr);
}

// Said on standard error and in the splash, which then shows the failure instead of a step.
void report_startup_failure(framework::App& app, const std::string& error) {
  splash::update(app, fmt::format("Startup failed: {}", error), splash::SplashStatus::Error);
}

// The link texts of one deep-link notification, or none when the payload is not a JSON array of
// texts. Each text is judged on its own later: one that is no URL does not cost the others.
std::optional<std::vector<std::string>> deep_link_texts(std::string_view payload) {
  auto value = base::json::parse_strict(payload);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    texts.push_back(item.get<std::string>());
  }
  return texts;
}

// The desktop the native platform and the focused-host tracker run against: the one installed
// for the process, else the backend's (X11 under GTK, the simulated one otherwise), installed.
Result<std::shared_ptr<native::desktop::Desktop>> process_desktop(bool gtk) {
  if (auto installed = native::desktop::process_desktop()) return installed;
  std::shared_ptr<native::desktop::Desktop> made;
  if (gtk) {
    auto x11 = native::desktop::make_x11_desktop();
    if (!x11) return fail(x11.error());
    made = std::move(*x11);
  } else {
    made = std::make_shared<native::desktop::SimDesktop>();
  }
  native::desktop::install_process_desktop(made);
  return made;
}

// The accelerator the user stored: a JSON string as it is (even empty), anything else the
// default.
std::string stored_shortcut(const PreloadDispatch& dispatch) {
  auto stored =
      dispatch("storage", "getStorage", nlohmann::json::array({"default", "globalShortcut"}));
  if (stored && stored->is_string()) return stored->get<std::string>();
  return std::string(kDefaultShortcut);
}

Status add_capability(framework::App& app, std::string identifier, std::string pattern,
                      std::string permission) {
  return app.access_table().append_capability(
      {std::move(identifier), false, {std::move(pattern)}, {"main"}, {}, {std::move(permission)}});
}

// Steps 13 to 16: the local custom configuration, the front URL, the onboarding URL check and
// the run-time capabilities.
Status configure_front(framework::App& app, const build_config::BuildSettings& build) {
  const bool packaged = desktop_runtime::packaged_runtime();
  auto custom = local_custom_config::initialize(app, packaged, build);
  if (!custom) return fail(custom.error());
  if (auto front = app_authority::normalize_front_url_environment(build); !front) {
    return fail(front.error());
  }
  const std::string front_url = desktop_runtime::startup_front_url(build);
  if (auto onboarding = app_authority::configured_onboarding_url(front_url); !onboarding) {
    return fail(onboarding.error());
  }
  if (*custom == local_custom_config::Outcome::active) {
    auto origin = app_authority::authorized_remote_front_origin(build);
    if (!origin) return fail(origin.error());
    if (auto s = add_capability(app, "staging-local-custom-config", fmt::format("{}/*", *origin),
                                "allow-local-custom-config-dev");
        !s) {
      return s;
    }
  }
  auto pattern = app_authority::local_dev_migration_handover_capability(
      front_url, packaged, build.debug_build,
      app_authority::explicitly_configured_development_front());
  if (!pattern) return fail(pattern.error());
  if (*pattern) {
    if (auto s = add_capability(app, "local-development-migration-status", **pattern,
                                "allow-dev-migration-status");
        !s) {
      return s;
    }
    if (auto s = add_capability(app, "local-development-release-channel", **pattern,
                                "allow-release-channel-dev");
        !s) {
      return s;
    }
    std::fputs(fmt::format("[security] local development migration status capability active: {}\n",
                           **pattern)
                   .c_str(),
               stderr);
  }
  return ok();
}

}  // namespace

void on_deep_link_opened(framework::App& app, std::string_view payload) {
  auto texts = deep_link_texts(payload);
  if (!texts) return;
  app_lifecycle::handle_deep_link_texts(app, *texts);
}

void run_desktop_initialization(framework::App& app,
                                const desktop_runtime::DesktopSettings& settings) {
  auto initialized = desktop_runtime::initialize_desktop(app, settings);
  if (initialized) return;
  print_startup_line(initialized.error());
  observability::log_event("ERROR", "vessa", "startup.desktop_failed",
                           {{"error", initialized.error()}});
  report_startup_failure(app, initialized.error());
}

Status run_setup(framework::App& app, SetupInputs inputs) {
  const auto& build = inputs.desktop.build;
  const std::string version(base::strings::trim(app.context().version));
  if (inputs.gtk) {
    preload::clipboard::set_clipboard_service(
        std::make_shared<preload::clipboard::GtkClipboardService>(
            [&app](std::function<void()> task) { app.post(std::move(task)); }));
  }

  // 1 to 4: the runtime directory, held from now on, and the session's start.
  auto lock = runtime_temp::acquire_runtime_directory_lock(std::move(inputs.preparation),
                                                           inputs.lock_timing);
  if (!lock) return fail(lock.error());
  auto summary = runtime_temp::initialize_environment(*lock, inputs.identifier);
  if (!summary) return fail(summary.error());  // the lock goes with `lock`
  if (app.state<runtime_temp::RuntimeDirectoryLock>()) {
    return fail("runtime temp directory lock was already managed");
  }
  app.manage(std::make_shared<runtime_temp::RuntimeDirectoryLock>(std::move(*lock)));
  observability::log_event("INFO", "vessa", "app.bootstrap_started",
                           {{"archivedPreviousTempSession", summary->archived_previous_session},
                            {"cleanupWarningCount", summary->cleanup_warning_count},
                            {"platform", kPlatform},
                            {"prunedTempArchiveCount", summary->pruned_archive_count},
                            {"version", version}});

  // 5 to 9: user data, the stored window geometry of old, the release channels, the watchdog.
  auto app_data = app_data_directory(inputs.identifier);
  if (!app_data) {
    return fail(fmt::format("failed to resolve Vessa app-data directory: {}", app_data.error()));
  }
  auto user_data = electron_storage_import::initialize_user_data_import(
      *app_data, desktop_runtime::packaged_runtime());
  if (!user_data) return fail(user_data.error());
  if (auto removed = preload::storage::remove_legacy_window_geometry(); !removed) {
    return fail(removed.error());
  }
  release_channels::initialize_user_channels(*user_data);
  desktop_runtime::start_service_watchdog(app, inputs.supervisor);

  // 10: deep links, later ones through the listener, the launch's own at once. The framework
  // hands the listener the notification's URL list; it reads them as the payload it carries.
  if (auto* links = app.services().deep_links) {
    links->on_open_url([&app](std::vector<std::string> urls) {
      on_deep_link_opened(app, nlohmann::json(urls).dump());
    });
    if (auto current = links->current(); !current.empty()) {
      app_lifecycle::handle_deep_link_texts(app, current);
    }
  }

  // 11: the item resources cache.
  auto cache = zerka_resources_cache::Runtime::create(*user_data);
  if (!cache) return fail(cache.error());
  if (app.state<zerka_resources_cache::Runtime>()) {
    return fail("Zerka Resources cache runtime was already managed");
  }
  app.manage(std::move(*cache));

  // 12: docked mode as stored.
  const PreloadDispatch dispatch = preload_dispatcher();
  const bool docked = docked_geometry::stored_docked_mode_enabled(dispatch);
  auto desktop_state = app.state<app_lifecycle::DesktopState>();
  if (!desktop_state) return fail("DesktopState is not registered");
  {
    auto flags = desktop_state->lock();
    if (!flags) return fail(flags.error());
    (*flags)->docked = docked;
  }

  // 13 to 18.
  if (auto s = configure_front(app, build); !s) return s;
  // Held as a state: the application drops its states first as it goes, so the thread is joined
  // before error reporting and the event log close behind it.
  app.manage(
      std::make_shared<observability::ProcessMetrics>(observability::start_process_metrics()));
  observability::log_event("INFO", "vessa", "app.started",
                           {{"platform", kPlatform}, {"version", version}});

  // 19 and 20: the recently focused hosts and the native platform over the process's desktop.
  auto desktop = process_desktop(inputs.gtk);
  if (desktop) {
    start_focused_host_tracker(app, *desktop);
  } else {
    observability::log_event("WARN", "vessa", "focused_host_mru.start_failed",
                             {{"error", desktop.error()}});
    return fail(desktop.error());
  }
  native::macos::PlatformOptions options;
  options.ring.desktop = *desktop;
  options.docked_surface = native::docked_surface::make_factory();
  auto made = native::macos::MacNativePlatform::create(app, std::move(options));
  if (!made) return fail(made.error());
  std::shared_ptr<native::NativePlatform> platform = std::move(*made);
  if (!app.state<native::NativePlatform>()) app.manage(platform);
  permissions::start_accessibility_watcher(app, platform);

  // 21: the user's shortcut and the kill switch.
  const std::string accelerator = stored_shortcut(dispatch);
  system_commands::register_startup_shortcuts(app, accelerator);

  // 22 and 23: the splash (hidden when launched at login) and the tray.
  auto splash_window = splash::create(app);
  if (!splash_window) return fail(splash_window.error());
  if (desktop_runtime::launched_from_autostart()) {
    if (auto hidden = splash_window->hide(); !hidden) return hidden;
  }
  if (auto s = tray::setup(app, accelerator); !s) return s;

  // 24: the external-app server; another live instance's socket ends setup here, with success.
  auto server = external_app::start(
      std::make_shared<external_app::AppEventEmitter>(app),
      inputs.external_app ? *inputs.external_app : external_app::ExternalAppState{});
  if (!server) {
    const std::string failed = fmt::format("Startup failed: {}", server.error());
    print_startup_line(failed);
    splash::update(app, failed, splash::SplashStatus::Error);
    return ok();
  }
  app.manage(std::shared_ptr<external_app::Server>(std::move(*server)));

  // 25 to 28: native events, the ring watchdog, the docked icon's visibility, the desktop.
  platform->set_event_sink(native_event_sink([&app] { return &app; }));
  choice_ring::commands::start_ring_watchdog(app);
  if (auto controller = app.state<choice_ring::docked_icon::SharedDockedIconController>()) {
    app.manage(std::make_shared<base::PeriodicTask>(
        choice_ring::docked_icon::start_docked_icon_visibility_watcher(app, controller, platform,
                                                                       desktop_state)));
  }
  auto settings =
      std::make_shared<const desktop_runtime::DesktopSettings>(std::move(inputs.desktop));
  // Nobody awaits or cancels the initialisation: it reports its own failure.
  (void)app.executor().spawn_blocking(
      [&app, settings] { run_desktop_initialization(app, *settings); });
  return ok();
}

}  // namespace vessa::app
