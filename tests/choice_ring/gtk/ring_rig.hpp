#pragma once

// The Choice Ring as the shell runs it on Linux: WebKit on the GTK backend, the X11 desktop's tap
// and capture with XTest as the user's mouse, and a stand-in front served on loopback whose ring
// page draws nothing but talks to the shell through the preload bridge the ring window loads. The
// application has its wired states and commands, the docked icon's roads and the ring watchdog;
// once it runs, the native platform is made over the X11 desktop and the real docked surface,
// registered, and given the ring's native event sink.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "framework/conformance/gtk_harness.hpp"

// After the harness: it takes Xlib's macros away before the project's headers see them.
#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app/wiring.hpp"
#include "app_lifecycle/desktop_state.hpp"
#include "app_lifecycle/seams.hpp"
#include "base/env.hpp"
#include "base/executor.hpp"
#include "choice_ring/actions/native_events.hpp"
#include "choice_ring/actions/roads.hpp"
#include "choice_ring/docked_icon/controller.hpp"
#include "choice_ring/docked_icon/operations.hpp"
#include "choice_ring/session/activation.hpp"
#include "choice_ring/session/release.hpp"
#include "choice_ring/session/session.hpp"
#include "command_table/dispatcher.hpp"
#include "framework/conformance/configured_access.hpp"
#include "launch_flags/launch_flags.hpp"
#include "launcher/launcher.hpp"
#include "native/desktop/x11_desktop.hpp"
#include "native/docked_surface/surface.hpp"
#include "native/macos_platform.hpp"
#include "observability/event_log.hpp"
#include "preload/dispatch.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"

namespace vessa::test::conformance {

// Every page of the stand-in front. In the ring window (the bridge's "ring" mode) the page
// subscribes to the ring's events, keeps what it received in `window.ring` (the virtual cursor's
// moves among them), reports itself healthy once loaded and again for each show, as the ring front
// does after drawing, and heartbeats while a session is shown. Elsewhere it is a plain page.
inline constexpr const char* kStandInFront = R"(<!doctype html><html><body><script>
  window.ring = { shows: [], moves: [], confirms: 0, hides: [], dismissals: [], reports: [] };
  (function () {
    var electron = window.__app_preload__ && window.__app_preload__.electron;
    if (!electron || window.__KESTRO_RENDERER_MODE__ !== 'ring') return;
    var beat = null;
    function stop() { if (beat) clearInterval(beat); beat = null; }
    function report() {
      electron.sendChoiceRingRendererReady().then(
        function (snapshot) { window.ring.reports.push(snapshot); },
        function (error) { window.ring.reports.push({ error: String(error) }); });
    }
    electron.onChoiceRingShow(function (payload) {
      window.ring.shows.push(payload);
      report();
      stop();
      beat = setInterval(function () {
        electron.sendChoiceRingHeartbeat().catch(function () {});
      }, 250);
    });
    electron.onChoiceRingMouseMove(function (payload) { window.ring.moves.push(payload); });
    electron.onChoiceRingConfirm(function () { window.ring.confirms += 1; });
    electron.onChoiceRingHide(function (payload) { stop(); window.ring.hides.push(payload); });
    electron.onChoiceRingDismiss(function (payload) { stop(); window.ring.dismissals.push(payload); });
    report();
  })();
</script></body></html>)";

inline constexpr const char* kFrontPath = "/io.kestro/";
inline constexpr const char* kRingTitle = "Kestro Choice Ring";

class X11RingRig : public ::testing::Test {
 protected:
  void SetUp() override {
    front_.get(".*", HttpServer::status(200, kStandInFront, "text/html; charset=utf-8"));
    front_.start();
    // A development build on an explicit loopback front: the shell's guard binds the pages to it.
    env_.set("VESSA_PACKAGED", std::nullopt)
        .set("FRONT_URL", front())
        .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", "1")
        .set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt)
        .set("KESTRO_USER_DATA_DIR", (dir_ / "user").string())
        .set("TEMP_FOLDER_PATH", (dir_ / "runtime").string())
        .set("HOME", (dir_ / "home").string());
    std::filesystem::create_directories(dir_ / "user");
    std::filesystem::create_directories(dir_ / "home");
    ASSERT_TRUE(observability::set_log_path(dir_ / "events.log"));
    launch_flags::RUNTIME_RESOURCES_READY = true;
    executor_ = std::make_shared<base::Executor>();
    auto made = app::make_dispatcher(app::executor_pools(executor_));
    ASSERT_TRUE(made) << made.error();
    dispatcher_ = *made;
    app::Wiring wiring;
    wiring.app = [this] { return app_.load(); };
    // The commands find the native platform in the running application's registry.
    ASSERT_TRUE(app::register_wired_commands(*dispatcher_, wiring));
  }
  void TearDown() override {
    choice_ring::activation::RING_ACTIVATION_READY = false;
    launch_flags::RUNTIME_RESOURCES_READY = false;
  }

  std::string origin() const { return "http://127.0.0.1:" + std::to_string(front_.port()); }
  std::string front() const { return origin() + kFrontPath; }

  // Runs `script` once the application runs with the platform registered and the ring window's
  // page loaded and healthy; the dispatcher, the timers and the platform go before the
  // application does.
  void run(const std::function<void(framework::App&)>& script) {
    auto configure = [this](Builder& builder) {
      auto report = harness_.commands.handler();
      auto shell = app::command_handler(dispatcher_);
      builder.executor(executor_).invoke_handler([report, shell](framework::AdmittedCall call) {
        if (call.command == "conformance_report") return report(std::move(call));
        return shell(std::move(call));
      });
      app::manage_wired_states(builder);
      app::manage_docked_icon_roads(builder);
    };
    run_app(
        harness_, configure,
        [&](App& app) {
          app_ = &app;
          if (start(app)) script(app);
          // Queued calls answer through the application: the dispatcher goes first, then the
          // watchdog's timers, then the platform the registry only borrows.
          dispatcher_->shutdown();
          executor_->shutdown();
          platform_.reset();
          app_ = nullptr;
        },
        run_, {}, /*built_in_pages=*/true, access_table());
  }

  // The ring's ring page: what it received, read back from `window.ring`.
  json ring_page() {
    auto seen = harness_.page_value("choice-ring", "window.ring");
    return seen ? *seen : json();
  }
  // Waits until the ring page's `window.ring` satisfies `holds`.
  bool ring_page_until(const std::function<bool(const json&)>& holds) {
    return eventually([&] { return holds(ring_page()); }, kWait, std::chrono::milliseconds(20));
  }
  std::optional<bool> cursor_hidden() {
    auto flags = harness_.window_flags(kRingTitle);
    if (!flags) return std::nullopt;
    return flags->cursor_hidden;
  }
  choice_ring::ChoiceRingController session(App& app) {
    return **app.state<choice_ring::SharedChoiceRing>()->lock();
  }

  GtkHarness harness_;
  std::shared_ptr<native::macos::MacNativePlatform> platform_;

 private:
  // The platform made, registered and given the sink; the watchdog started; the ring window built
  // by the shell's builder at the front and its page healthy; the start-up gate opened.
  bool start(App& app) {
    auto x11 = native::desktop::make_x11_desktop();
    EXPECT_TRUE(x11) << x11.error();
    if (!x11) return false;
    native::macos::PlatformOptions options;
    options.ring.desktop = *x11;
    options.docked_surface = native::docked_surface::make_factory();
    auto made = native::macos::MacNativePlatform::create(app, std::move(options));
    EXPECT_TRUE(made) << made.error();
    if (!made) return false;
    platform_ = *made;
    // The registry's handle does not own the platform: its threads ask the loop for answers, so
    // it is released while the loop still runs.
    app.manage<native::NativePlatform>(
        std::shared_ptr<native::NativePlatform>(std::shared_ptr<void>(), platform_.get()));
    platform_->set_event_sink(choice_ring::activation::native_event_sink(sink_deps()));
    choice_ring::commands::start_ring_watchdog(app);

    auto builders = app.state<app_lifecycle::MainWindowBuilders>();
    auto ring = builders->ensure_choice_ring_window(app, launcher::front_url());
    EXPECT_TRUE(ring) << ring.error();
    if (!ring) return false;
    EXPECT_TRUE(eventually(
        [&] {
          auto renderer = app.state<choice_ring::SharedRendererState>()->lock();
          return renderer && (*renderer)->ready;
        },
        kWait))
        << "the ring page never reported itself healthy";
    choice_ring::activation::set_ring_activation_ready(app, true);
    auto armed = platform_->rearm_ring_hook();
    EXPECT_TRUE(armed) << armed.error();
    return armed.has_value();
  }

  std::shared_ptr<const choice_ring::activation::NativeEventDeps> sink_deps() {
    auto deps = std::make_shared<choice_ring::activation::NativeEventDeps>();
    deps->app = [this] { return app_.load(); };
    deps->roads = choice_ring::actions::session_roads();
    auto namespaces = std::make_shared<const preload::Namespaces>(app::preload_namespaces());
    deps->dispatch = [namespaces](std::string_view name_space, std::string_view method,
                                  const json& args) {
      return preload::dispatch(*namespaces, name_space, method, args);
    };
    deps->complete_docked_icon_animation =
        [dispatch = deps->dispatch](
            App& app, const native::events::DockedIconAnimationFinished& finished) -> Status {
      auto platform = app.state<native::NativePlatform>();
      if (!platform) return fail("NativePlatform is not registered");
      return choice_ring::docked_icon::complete_docked_icon_animation(
          {app, *app.state<choice_ring::docked_icon::SharedDockedIconController>(), *platform,
           *app.state<app_lifecycle::DesktopState>(), dispatch},
          finished);
    };
    return deps;
  }

  // The configured permissions; the loopback front gets what the production front has, in the
  // main and ring windows, and every page may report to the harness.
  std::unique_ptr<framework::CommandAccessTable> access_table() const {
    std::map<std::string, std::vector<framework::CommandAccessTable::SeedEntry>> seed;
    seed["conformance_report"].push_back({true, "", {"*"}, {"*"}});
    seed["conformance_report"].push_back({false, origin() + "/*", {"*"}, {"*"}});
    auto table = configured_access_table(std::move(seed));
    if (!table) return nullptr;
    const std::vector<std::string> surface = {"core:default", "allow-desktop-bridge"};
    EXPECT_TRUE(table->append_capability({"ring-test-loopback-front",
                                          false,
                                          {origin() + "/*"},
                                          {"main", "choice-ring"},
                                          {},
                                          surface}));
    EXPECT_TRUE(table->append_capability(
        {"ring-test-docked-icon", true, {}, {"docked-icon"}, {}, surface}));
    return table;
  }

  TempDir dir_;
  base::env::ScopedOverride env_;
  HttpServer front_;
  std::shared_ptr<base::Executor> executor_;
  std::shared_ptr<command_table::Dispatcher> dispatcher_;
  std::atomic<App*> app_{nullptr};
  AppRun run_;
};

}  // namespace vessa::test::conformance
