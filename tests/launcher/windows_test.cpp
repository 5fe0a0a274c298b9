// The launcher windows on the sim backend: their settings, replacement by label, the exit when
// one goes away without a main window, and the announcement and preview openers.
#include <gtest/gtest.h>

#include "bridge/user_agent.hpp"
#include "launcher/launcher.hpp"
#include "launcher/sim_shell.hpp"

namespace vessa::launcher {
namespace {

namespace fw = framework;
using test::SimShell;

constexpr const char* kFront = "https://app.kestro.example/io/";

SimShell::OnEvent launcher_events() {
  return [](fw::App& app, const fw::RunEvent& event) {
    if (event.kind == fw::RunEventKind::window_event) handle_window_event(app, event.window);
  };
}

TEST(LauncherWindows, EachStyleGetsItsSettings) {
  SimShell shell({}, launcher_events());
  shell.open("main");
  struct Row {
    LauncherWindowStyle style;
    bool resizable, decorations, on_top;
    bool max_is_initial, min_320;
  } rows[] = {
      {LauncherWindowStyle::Floating, false, false, true, true, false},
      {LauncherWindowStyle::Decorated, true, true, false, false, true},
      {LauncherWindowStyle::Frameless, true, false, false, false, true},
  };
  for (const auto& row : rows) {
    auto window = build_window(*shell.app, "announcement", "Title",
                               fw::PageUrl::app("offline.html"), "announcement", row.style);
    ASSERT_TRUE(window) << window.error();
    auto record = shell.driver->window("announcement");
    ASSERT_TRUE(record);
    const auto& o = record->options;
    SCOPED_TRACE(static_cast<int>(row.style));
    EXPECT_EQ(o.title, "Title");
    EXPECT_DOUBLE_EQ(o.width, 1000);
    EXPECT_NEAR(o.height, 566, 0.5);
    EXPECT_TRUE(o.centered);
    EXPECT_TRUE(o.visible);
    EXPECT_EQ(o.background_rgba, std::optional<std::uint32_t>(0x000000FF));
    EXPECT_EQ(o.initialization_script, test::preload_marker("announcement"));
    EXPECT_EQ(o.user_agent, bridge::renderer_user_agent("announcement"));
    EXPECT_EQ(o.resizable, row.resizable);
    EXPECT_EQ(o.decorations, row.decorations);
    EXPECT_EQ(o.always_on_top, row.on_top);
    EXPECT_EQ(o.max_size.has_value(), row.max_is_initial);
    if (row.max_is_initial) {
      EXPECT_EQ(*o.max_size, std::make_pair(o.width, o.height));
    }
    EXPECT_EQ(o.min_size.has_value(), row.min_320);
    if (row.min_320) {
      EXPECT_EQ(*o.min_size, std::make_pair(320.0, 320.0));
    }
    EXPECT_EQ(record->url, "vessa://localhost/offline.html");
  }
  EXPECT_FALSE(shell.exit_status(std::chrono::milliseconds(50))) << "main was present all along";
}

TEST(LauncherWindows, WithoutAMonitorTheWindowIsOneThousandByEightHundred) {
  SimShell shell({}, {}, std::nullopt);
  ASSERT_TRUE(build_window(*shell.app, "onboarding", "Kestro Onboarding",
                           fw::PageUrl::app("offline.onboarding.html"), "onboarding",
                           LauncherWindowStyle::Frameless));
  auto record = shell.driver->window("onboarding");
  ASSERT_TRUE(record);
  EXPECT_DOUBLE_EQ(record->options.width, 1000);
  EXPECT_DOUBLE_EQ(record->options.height, 800);
}

TEST(LauncherWindows, BuildFailuresCarryTheirTexts) {
  SimShell shell;
  shell.services->primary_monitor = [] {
    return Result<std::optional<Monitor>>(fail("no display server"));
  };
  auto window = build_window(*shell.app, "onboarding", "t", fw::PageUrl::app("x.html"),
                             "onboarding", LauncherWindowStyle::Frameless);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), "no display server");

  shell.services->primary_monitor = [] { return Result<std::optional<Monitor>>(std::nullopt); };
  fw::sim::Failures failures;
  failures.window_creation = "out of windows";
  shell.driver->inject(failures);
  window = build_window(*shell.app, "onboarding", "t", fw::PageUrl::app("x.html"), "onboarding",
                        LauncherWindowStyle::Frameless);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), "failed to create onboarding window: out of windows");
}

TEST(LauncherWindows, ALauncherWindowGoingAwayWithoutMainEndsTheApplication) {
  {
    SimShell shell({}, launcher_events());
    ASSERT_TRUE(show_offline_announcement(*shell.app));
    ::testing::internal::CaptureStderr();
    shell.driver->user_close("announcement");
    EXPECT_EQ(shell.exit_status(std::chrono::seconds(10)), std::optional<int>(0));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "[launcher] announcement window destroyed (main present: false)\n"),
              std::string::npos);
  }
  {
    SimShell shell({}, launcher_events());
    shell.open("main");
    ASSERT_TRUE(show_announcement(*shell.app, kFront, "/announcement/quest-unlock/q", true));
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(close_launcher(*shell.app, "quest-unlock"));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "[launcher] quest-unlock window destroyed (main present: true)\n"),
              std::string::npos);
    EXPECT_FALSE(shell.exit_status(std::chrono::milliseconds(50)));
    // No window of the label is no failure.
    EXPECT_TRUE(close_launcher(*shell.app, "quest-unlock"));
    // Windows that are not launcher windows never end the application this way.
    shell.open("splash");
    shell.driver->user_close("main");
    shell.driver->user_close("splash");
    EXPECT_FALSE(shell.exit_status(std::chrono::milliseconds(50)));
  }
}

TEST(LauncherWindows, AnAnnouncementReplacesTheOtherKindAndItsOwnLabel) {
  SimShell shell({}, launcher_events());
  shell.open("main");
  ASSERT_TRUE(show_announcement(*shell.app, kFront, "/announcement/new", false));
  auto announcement = shell.driver->window("announcement");
  ASSERT_TRUE(announcement);
  EXPECT_EQ(announcement->url, "https://app.kestro.example/io/announcement/new");
  EXPECT_EQ(announcement->options.title, "Kestro Announcement");
  EXPECT_TRUE(announcement->options.always_on_top);

  ASSERT_TRUE(show_announcement(*shell.app, kFront, "/announcement/quest-unlock/q1", true));
  EXPECT_FALSE(shell.driver->window("announcement")->open);
  auto quest = shell.driver->window("quest-unlock");
  ASSERT_TRUE(quest);
  EXPECT_EQ(quest->options.title, "Kestro Quest Unlock");
  EXPECT_EQ(quest->options.initialization_script, test::preload_marker("announcement"));

  ASSERT_TRUE(show_offline_announcement(*shell.app));
  EXPECT_FALSE(shell.app->get_window("quest-unlock"));
  announcement = shell.driver->window("announcement");
  EXPECT_EQ(announcement->options.title, "Kestro");
  EXPECT_EQ(announcement->url, "vessa://localhost/offline.html");
  EXPECT_TRUE(announcement->options.decorations);

  // A second offline announcement replaces the first (the label is the identity).
  ASSERT_TRUE(show_offline_announcement(*shell.app));
  EXPECT_EQ(shell.app->window_labels().size(), 2u);

  auto bad = show_announcement(*shell.app, "nope", "/announcement/new", false);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("invalid launcher FRONT_URL: ", 0), 0u);
}

TEST(LauncherWindows, DevelopmentPreviews) {
  SimShell shell({}, launcher_events());
  shell.open("main");
  ASSERT_TRUE(show_dev_setup_preview(*shell.app, kFront, std::nullopt, "migration-setup"));
  auto record = shell.driver->window("migration-setup");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->url,
            "https://app.kestro.example/io/migration-setup?kestro-setup-preview=quick-action");
  EXPECT_EQ(record->options.user_agent, bridge::renderer_user_agent("migration-setup"));

  ASSERT_TRUE(show_dev_setup_preview(
      *shell.app, kFront, std::string("https://app.kestro.example/io/onboarding"), "onboarding"));
  EXPECT_EQ(shell.driver->window("onboarding")->url, "https://app.kestro.example/io/onboarding");

  struct Row {
    std::optional<std::string> onboarding;
    const char* setup;
    const char* error;
  } rows[] = {
      {std::nullopt, "onboarding", "onboarding development preview URL is unavailable"},
      {std::string("relative/path"), "onboarding", "invalid onboarding development preview URL: "},
      {std::nullopt, "announcement", "unsupported development setup preview"},
      {std::string("https://x.example/"), "Onboarding", "unsupported development setup preview"},
  };
  for (const auto& row : rows) {
    auto window = show_dev_setup_preview(*shell.app, kFront, row.onboarding, row.setup);
    ASSERT_FALSE(window) << row.setup;
    EXPECT_EQ(window.error().rfind(row.error, 0), 0u) << window.error();
  }
}

}  // namespace
}  // namespace vessa::launcher
