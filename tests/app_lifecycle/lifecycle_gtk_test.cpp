// The launch lifecycle on the real desktop backend: the splash steps as the splash page shows
// them, and a second launch handed over through the single-instance socket reaching the page.
#include <gtest/gtest.h>

#include "app_lifecycle/deep_links.hpp"
#include "app_lifecycle/doubles.hpp"
#include "app_lifecycle/hand_over.hpp"
#include "app_lifecycle/hand_over_doubles.hpp"
#include "app_lifecycle/log_reader.hpp"
#include "app_lifecycle/second_instance.hpp"
#include "app_lifecycle/startup_state.hpp"
#include "base/env.hpp"
#include "deep_link/deep_link.hpp"
#include "framework/conformance/gtk_harness.hpp"
#include "framework/conformance/splash_page.hpp"
#include "framework/gtk/single_instance.hpp"
#include "launcher/launcher.hpp"
#include "observability/event_log.hpp"
#include "splash/splash.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vessa::test::conformance {
namespace {

TEST(GtkLifecycle, TheSplashPageShowsEachStep) {
  GtkHarness harness;
  AppRun run;
  run_app(
      harness, nullptr,
      [&](App& app) {
        ASSERT_TRUE(open_splash_page(app, harness));
        auto seen = [&] { return splash_step(harness); };
        EXPECT_EQ(seen(), std::optional<json>(json::parse(R"(["Starting…", false])")));
        struct Row {
          const char* step;
          splash::SplashStatus status;
          const char* shown;
        } rows[] = {
            {"Checking connection…", splash::SplashStatus::Loading,
             R"(["Checking connection…", false])"},
            {"Startup failed: \"port\" in use", splash::SplashStatus::Error,
             R"(["Startup failed: \"port\" in use", true])"},
            {"Preparing services", splash::SplashStatus::Loading,
             R"(["Preparing services", false])"},
            {"", splash::SplashStatus::Loading, R"(["", false])"},
        };
        for (const auto& row : rows) {
          splash::update(app, row.step, row.status);
          EXPECT_EQ(seen(), std::optional<json>(json::parse(row.shown))) << row.step;
        }
        splash::close(app);
        EXPECT_FALSE(app.get_window("splash"));
        ::testing::internal::CaptureStderr();
        splash::update(app, "after", splash::SplashStatus::Loading);
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
      },
      run, {}, /*built_in_pages=*/true);
}

// A launcher window's flow ends on real windows: the hidden window is closed once the resource
// splash and the hidden main window stand; when the main window cannot be built it comes back.
TEST(GtkLifecycle, TheHandOverClosesTheLauncherWindowOrBringsItBack) {
  GtkHarness harness;
  AppRun run;
  TempDir dir;
  ASSERT_TRUE(observability::set_log_path(dir.path() / "events.log"));
  std::optional<std::string> main_error;
  run_app(
      harness, [&](Builder& builder) { manage_hand_over_doubles(builder, &main_error); },
      [&](App& app) {
        for (bool fails : {true, false}) {
          main_error = fails ? std::optional<std::string>("main refused") : std::nullopt;
          auto window = open_window(app, "migration-setup", "a.html");
          ASSERT_TRUE(harness.wait_page("migration-setup", page_url("a.html")));
          ASSERT_TRUE(window.hide());
          auto handed =
              app_lifecycle::hand_over_to_resource_splash(app, "migration-setup", "migration");
          if (fails) {
            ASSERT_FALSE(handed);
            EXPECT_EQ(handed.error(), "main refused");
            EXPECT_TRUE(window.is_visible().value_or(false));
            EXPECT_EQ(events_with_prefix(dir.path() / "events.log", "migration.").size(), 1U);
            ASSERT_TRUE(window.close());
          } else {
            ASSERT_TRUE(handed) << handed.error();
            EXPECT_TRUE(eventually([&] { return !app.get_window("migration-setup"); }));
            EXPECT_TRUE(app.get_window("resource-splash"));
            EXPECT_FALSE(app.get_window("main")->is_visible().value_or(true));
          }
          ASSERT_TRUE(eventually([&] { return !app.get_window("migration-setup"); }));
        }
      },
      run, {}, /*built_in_pages=*/false);
}

TEST(GtkLifecycle, ASecondLaunchReachesThePageThroughTheInstanceSocket) {
  // The instance socket of a folder of this run's own: another run of this suite on the machine
  // (a second clone's tests, a shell the developer runs) holds the shared one.
  TempDir runtime;
  base::env::ScopedOverride runtime_dir{"XDG_RUNTIME_DIR", runtime.path().string()};
  GtkHarness harness;
  AppRun run;
  std::atomic<App*> running{nullptr};
  auto state = std::make_shared<app_lifecycle::StartupState>();
  run_app(
      harness,
      [&](Builder& builder) {
        builder.manage(state);
        framework::Plugins plugins;
        plugins.on_second_instance = [&running](std::vector<std::string> args, std::string) {
          if (App* app = running.load()) app_lifecycle::handle_second_instance(*app, args);
        };
        plugins.deep_link_schemes = {std::string(deep_link::expected_scheme())};
        builder.plugins(std::move(plugins));
      },
      [&](App& app) {
        // What start-up registers before the first window: the listener for links the desktop
        // opens while the shell runs.
        app.services().deep_links->on_open_url([&app](std::vector<std::string> texts) {
          app_lifecycle::handle_deep_link_texts(app, texts);
        });
        running = &app;
        auto window = open_window(app, "main", "a.html");
        ASSERT_TRUE(harness.wait_page("main", page_url("a.html")));
        ASSERT_TRUE(harness.listen("main", "externalApp:onOpenZerkaPanelRequest"));
        ASSERT_TRUE(harness.listen("main", "electron:window-shown"));
        ASSERT_TRUE(harness.listen("main", std::string(deep_link::kNavigationEvent)));
        const std::string link = std::string(deep_link::expected_scheme()) +
                                 "://open?zerkaId=item%201&instantActionId=a";
        ASSERT_TRUE(window.set_minimized(true));
        auto socket = framework::gtk::instance_socket_path(app.context().identifier);
        ASSERT_TRUE(socket) << socket.error();
        auto second =
            test::run_child({test::test_program("gtk_second_launch").string(), socket->string(),
                             "--ignored", R"(--openZerkaPanelRequest={"panel":"quests","id":7})",
                             R"(--openZerkaPanelRequest={"panel":"later"})", link});
        EXPECT_EQ(second.exit_code, 0) << second.err;
        auto panels = harness.received("main", "externalApp:onOpenZerkaPanelRequest", 1);
        EXPECT_EQ(panels, std::vector<json>{json::parse(R"({"panel":"quests","id":7})")});
        auto shown = harness.received("main", "electron:window-shown", 1);
        EXPECT_EQ(shown, std::vector<json>{json::parse(R"({"source":"secondInstance"})")});
        EXPECT_EQ(state->take_open_panel_request().value_or(json("poisoned")),
                  json::parse(R"({"panel":"quests","id":7})"));
        // The deep link in the same hand-over: the page hears the navigation, and a page that
        // asks later finds it kept.
        const json navigation = {{"zerkaId", "item 1"}, {"instantActionId", "a"}};
        EXPECT_EQ(harness.received("main", std::string(deep_link::kNavigationEvent), 1),
                  std::vector<json>{navigation});
        EXPECT_EQ(state->take_zerka_event().value_or(json("poisoned")), navigation);
        running = nullptr;
      },
      run);
}

}  // namespace
}  // namespace vessa::test::conformance
