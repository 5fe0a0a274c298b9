// The launch lifecycle on the real desktop backend: the splash steps as the splash page shows
// them, and a second launch handed over through the single-instance socket reaching the page.
#include <gtest/gtest.h>

#include "app_lifecycle/deep_links.hpp"
#include "app_lifecycle/second_instance.hpp"
#include "app_lifecycle/startup_state.hpp"
#include "deep_link/deep_link.hpp"
#include "framework/conformance/gtk_harness.hpp"
#include "framework/gtk/single_instance.hpp"
#include "splash/splash.hpp"
#include "support/child.hpp"

namespace vessa::test::conformance {
namespace {

TEST(GtkLifecycle, TheSplashPageShowsEachStep) {
  GtkHarness harness;
  AppRun run;
  run_app(
      harness, nullptr,
      [&](App& app) {
        ASSERT_TRUE(splash::create(app));
        ASSERT_TRUE(harness.wait_page("splash", page_url("splash.html")));
        auto seen = [&] {
          return harness.page_value("splash",
                                    "[document.getElementById('step').textContent, "
                                    "document.body.classList.contains('error')]");
        };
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

TEST(GtkLifecycle, ASecondLaunchReachesThePageThroughTheInstanceSocket) {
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
