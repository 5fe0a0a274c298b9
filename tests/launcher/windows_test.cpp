// The launcher windows on the sim backend: their settings, replacement by label, the exit when
// one goes away without a main window, and the announcement and preview openers.
#include <gtest/gtest.h>

#include "bridge/user_agent.hpp"
#include "launcher/launcher.hpp"
#include "launcher/sim_shell.hpp"
#include "support/eventually.hpp"

namespace vessa::launcher {
namespace {

namespace fw = framework;
using test::SimShell;

constexpr const char* kFront = "https://app.kestro.example/io/";

// The run callback hears every window event but leaves them alone: the launcher's handler
// rides on each window it builds.
SimShell::OnEvent launcher_events() {
  return [](fw::App&, const fw::RunEvent&) {};
}

TEST(LauncherWindows, EachStyleGetsItsSettings) {
  SimShell shell({}, launcher_events());
  // Each row below replaces the window of the row before. With main open, that window's going does
  // not end the application.
  shell.open("main");
  struct Row {
    LauncherWindowStyle style;
    bool resizable, decorations, on_top;
    // max_is_initial expects the maximum size to equal the opening size; min_320 expects a minimum
    // of 320 by 320. Where either is false, the option must be absent altogether.
    bool max_is_initial, min_320;
    bool minimizable, maximizable;
  } rows[] = {
      {LauncherWindowStyle::Floating, false, false, true, true, false, false, false},
      {LauncherWindowStyle::Decorated, true, true, false, false, true, true, true},
      {LauncherWindowStyle::Frameless, true, false, false, false, true, true, true},
  };
  for (const auto& row : rows) {
    // The label stays the same for all three styles, so each build replaces the previous window
    // and the driver's record is that of the newest one.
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
    // Red, green and blue are zero and alpha is full, which is opaque black.
    EXPECT_EQ(o.background_rgba, std::optional<std::uint32_t>(0x000000FF));
    EXPECT_EQ(o.initialization_script, test::preload_marker("announcement"));
    EXPECT_EQ(o.user_agent, bridge::renderer_user_agent("announcement"));
    EXPECT_EQ(o.resizable, row.resizable);
    EXPECT_EQ(o.decorations, row.decorations);
    EXPECT_EQ(o.always_on_top, row.on_top);
    EXPECT_EQ(o.minimizable, row.minimizable);
    EXPECT_EQ(o.maximizable, row.maximizable);
    EXPECT_EQ(o.max_size.has_value(), row.max_is_initial);
    if (row.max_is_initial) {
      // A maximum equal to the opening size keeps the floating window from growing, in line with
      // its not being resizable.
      EXPECT_EQ(*o.max_size, std::make_pair(o.width, o.height));
    }
    EXPECT_EQ(o.min_size.has_value(), row.min_320);
    if (row.min_320) {
      EXPECT_EQ(*o.min_size, std::make_pair(320.0, 320.0));
    }
    EXPECT_EQ(record->url, "vessa://localhost/offline.html");
  }
  // An exit could come late, so the check gives it 50 milliseconds to show up; an empty answer
  // means none came.
  EXPECT_FALSE(shell.exit_status(std::chrono::milliseconds(50))) << "main was present all along";
}

// Every launcher window of the table, through the function that opens it: label, title, content
// and the settings of its style.
TEST(LauncherWindows, EveryLauncherWindowOfTheTable) {
  SimShell shell({}, launcher_events());
  shell.open("main");
  enum class Style { Floating, Decorated, Frameless };
  struct Row {
    const char* label;
    const char* title;
    std::string url;
    Style style;
    // The closures capture app and front by reference, so both are declared ahead of the table and
    // outlive it.
    std::function<Result<fw::Window>()> open;
  };
  const std::string front = kFront;
  auto& app = *shell.app;
  const Row rows[] = {
      {"onboarding", "Kestro Onboarding", "vessa://localhost/offline.onboarding.html",
       Style::Frameless,
       [&] {
         return build_window(app, "onboarding", "Kestro Onboarding",
                             fw::PageUrl::app("offline.onboarding.html"), "onboarding",
                             LauncherWindowStyle::Frameless);
       }},
      {"onboarding", "Kestro Onboarding", "http://127.0.0.1:5173/onboarding", Style::Frameless,
       [&] {
         // For onboarding the given address is loaded as it stands, and front plays no part in the
         // result.
         return show_dev_setup_preview(app, front, "http://127.0.0.1:5173/onboarding",
                                       "onboarding");
       }},
      {"migration-setup", "Kestro Migration Setup", front + "migration-setup", Style::Frameless,
       [&]() -> Result<fw::Window> {
         // The route's leading slash does not reset the path: the result is front followed by
         // "migration-setup". A failed route goes back as the opener's own error, and as the two
         // returns differ in type, the lambda has to name its result type.
         auto url = route_url(front, "/migration-setup");
         if (!url) return fail(url.error());
         return build_window(app, "migration-setup", "Kestro Migration Setup",
                             fw::PageUrl::remote(*url), "migration-setup",
                             LauncherWindowStyle::Frameless);
       }},
      {"migration-setup", "Kestro Migration Setup",
       front + "migration-setup?kestro-setup-preview=quick-action", Style::Frameless,
       [&] { return show_dev_setup_preview(app, front, std::nullopt, "migration-setup"); }},
      {"announcement", "Kestro Announcement", front + "announcement/new", Style::Floating,
       [&] { return show_announcement(app, front, "/announcement/new", false); }},
      {"announcement", "Kestro", "vessa://localhost/offline.html", Style::Decorated,
       [&] { return show_offline_announcement(app); }},
      {"quest-unlock", "Kestro Quest Unlock", front + "announcement/quest-unlock/q1",
       Style::Floating,
       [&] { return show_announcement(app, front, "/announcement/quest-unlock/q1", true); }},
  };
  // Several rows share a label, so a later row also proves that its window took over from the
  // earlier one with its own title, address and style.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.url);
    auto window = row.open();
    ASSERT_TRUE(window) << window.error();
    EXPECT_EQ(window->label(), row.label);
    auto record = shell.driver->window(row.label);
    ASSERT_TRUE(record);
    const auto& o = record->options;
    EXPECT_EQ(o.title, row.title);
    EXPECT_EQ(record->url, row.url);
    // Floating is the odd one out: it alone stays on top, and it alone cannot be resized,
    // minimized or maximized. Decorations belong to the decorated style only, so a frameless
    // window has the same controls but no frame.
    const bool floating = row.style == Style::Floating;
    EXPECT_EQ(o.resizable, !floating);
    EXPECT_EQ(o.minimizable, !floating);
    EXPECT_EQ(o.maximizable, !floating);
    EXPECT_EQ(o.decorations, row.style == Style::Decorated);
    EXPECT_EQ(o.always_on_top, floating);
    // The option is what the window was built with; this is the record's separate field, and the
    // two must agree.
    EXPECT_EQ(record->always_on_top, floating);
    EXPECT_TRUE(o.visible);
    EXPECT_TRUE(o.focused);
    EXPECT_TRUE(o.centered);
    EXPECT_FALSE(o.transparent);
    EXPECT_EQ(o.background_rgba, std::optional<std::uint32_t>(0x000000FF));
  }
}

// The services on the framework: the monitor is what the system reports, its failure is the
// builder's.
TEST(LauncherWindows, TheFrameworkServicesSizeTheWindowFromTheReportedMonitor) {
  SimShell shell({}, launcher_events());
  // Main stays open while the onboarding window is rebuilt row after row, so no rebuild ends the
  // application.
  shell.open("main");
  *shell.services = framework_window_services(
      *shell.app, [](std::string_view mode) { return "bridge for " + std::string(mode); });
  // The expected sizes agree with four fifths of the monitor's size after its scale is divided
  // out. 2560 by 1415 at scale 2 is 1280 by 707.5, giving 1024 by 566, with the width held to
  // 1000. 1600 by 600 at scale 2 is 800 by 300, giving 640 by 240, with the height raised to 320.
  struct Row {
    std::optional<Monitor> reported;
    double width, height;
  } rows[] = {
      {Monitor{2560, 1415, 2}, 1000, 566},
      {Monitor{1600, 600, 2}, 640, 320},
      {std::nullopt, 1000, 800},
  };
  for (const auto& row : rows) {
    // Has to be set before the build, which asks for the monitor while it works out the size.
    shell.driver->set_primary_monitor(row.reported);
    ASSERT_TRUE(build_window(*shell.app, "onboarding", "t", fw::PageUrl::app("x.html"),
                             "onboarding", LauncherWindowStyle::Frameless));
    auto record = shell.driver->window("onboarding");
    EXPECT_NEAR(record->options.width, row.width, 0.5);
    EXPECT_NEAR(record->options.height, row.height, 0.5);
    EXPECT_EQ(record->options.initialization_script, "bridge for onboarding");
  }
  shell.driver->fail_primary_monitor("no display server");
  auto failed = build_window(*shell.app, "onboarding", "t", fw::PageUrl::app("x.html"),
                             "onboarding", LauncherWindowStyle::Frameless);
  ASSERT_FALSE(failed);
  // The system's text arrives unchanged, without the "failed to create" prefix that a failed
  // window creation gets.
  EXPECT_EQ(failed.error(), "no display server");
}

TEST(LauncherWindows, WithoutAMonitorTheWindowIsOneThousandByEightHundred) {
  // The third argument leaves the simulated shell without a monitor, so the build falls back to
  // its fixed size.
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
  // Replacing this one service makes the build fail at sizing, before a window is asked for.
  shell.services->primary_monitor = [] {
    return Result<std::optional<Monitor>>(fail("no display server"));
  };
  auto window = build_window(*shell.app, "onboarding", "t", fw::PageUrl::app("x.html"),
                             "onboarding", LauncherWindowStyle::Frameless);
  ASSERT_FALSE(window);
  EXPECT_EQ(window.error(), "no display server");

  // No monitor is an answer and not a failure. Sizing now succeeds, and the build gets as far as
  // the injected creation failure.
  shell.services->primary_monitor = [] { return Result<std::optional<Monitor>>(std::nullopt); };
  fw::sim::Failures failures;
  failures.window_creation = "out of windows";
  shell.driver->inject(failures);
  window = build_window(*shell.app, "onboarding", "t", fw::PageUrl::app("x.html"), "onboarding",
                        LauncherWindowStyle::Frameless);
  ASSERT_FALSE(window);
  // Creation failures name the label and end with the backend's text.
  EXPECT_EQ(window.error(), "failed to create onboarding window: out of windows");
}

TEST(LauncherWindows, ALauncherWindowGoingAwayWithoutMainEndsTheApplication) {
  {
    // Main is never opened here, so the announcement is the only window, and its going must end
    // the application with status 0.
    SimShell shell({}, launcher_events());
    ASSERT_TRUE(show_offline_announcement(*shell.app));
    ::testing::internal::CaptureStderr();
    shell.driver->user_close("announcement");
    // Waiting for the exit before the captured output is collected gives the handler time to print
    // its line.
    EXPECT_EQ(shell.exit_status(test::kHangGuard), std::optional<int>(0));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "[launcher] announcement window destroyed (main present: false)\n"),
              std::string::npos);
  }
  {
    SimShell shell({}, launcher_events());
    shell.open("main");
    ASSERT_TRUE(show_announcement(*shell.app, kFront, "/announcement/quest-unlock/q", true));
    ::testing::internal::CaptureStderr();
    // This time the application closes the window itself, not the user. The same handler reports
    // it, and main being present keeps the application running.
    ASSERT_TRUE(close_launcher(*shell.app, "quest-unlock"));
    EXPECT_NE(::testing::internal::GetCapturedStderr().find(
                  "[launcher] quest-unlock window destroyed (main present: true)\n"),
              std::string::npos);
    EXPECT_FALSE(shell.exit_status(std::chrono::milliseconds(50)));
    // No window of the label is no failure.
    EXPECT_TRUE(close_launcher(*shell.app, "quest-unlock"));
    // Windows that are not launcher windows never end the application this way.
    shell.open("splash");
    // Main goes first, so splash closes with no main window left. That is the condition that ends
    // the application for a launcher window, and here it must not.
    shell.driver->user_close("main");
    shell.driver->user_close("splash");
    EXPECT_FALSE(shell.exit_status(std::chrono::milliseconds(50)));
  }
  {
    // A window rebuilt under its label: the old window's going is reported once, by the old
    // window's handler, and the new window keeps a handler of its own.
    SimShell shell({}, launcher_events());
    shell.open("main");
    ::testing::internal::CaptureStderr();
    ASSERT_TRUE(show_offline_announcement(*shell.app));
    // The second call destroys the first window, which accounts for the first of the two expected
    // lines; the explicit close accounts for the other.
    ASSERT_TRUE(show_offline_announcement(*shell.app));
    ASSERT_TRUE(close_launcher(*shell.app, "announcement"));
    EXPECT_TRUE(test::eventually([&] { return !shell.app->get_window("announcement"); }));
    // The wait also gives a stray extra line time to be printed before the capture is read.
    EXPECT_FALSE(shell.exit_status(std::chrono::milliseconds(100)));
    const std::string printed = ::testing::internal::GetCapturedStderr();
    const std::string line = "[launcher] announcement window destroyed (main present: true)\n";
    std::size_t count = 0;
    // Each search starts one past the previous match, so every occurrence is counted. A count of 3
    // would mean a window was reported twice, and 1 that the replacement lost its handler.
    for (auto at = printed.find(line); at != std::string::npos; at = printed.find(line, at + 1))
      ++count;
    EXPECT_EQ(count, 2u) << printed;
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
  // The driver keeps the record of a closed window with open set to false, whereas the
  // application's get_window no longer finds it.
  EXPECT_FALSE(shell.driver->window("announcement")->open);
  auto quest = shell.driver->window("quest-unlock");
  ASSERT_TRUE(quest);
  EXPECT_EQ(quest->options.title, "Kestro Quest Unlock");
  // Both kinds load the bridge for "announcement"; only the label and the title tell the quest
  // window apart.
  EXPECT_EQ(quest->options.initialization_script, test::preload_marker("announcement"));

  ASSERT_TRUE(show_offline_announcement(*shell.app));
  EXPECT_FALSE(shell.app->get_window("quest-unlock"));
  announcement = shell.driver->window("announcement");
  EXPECT_EQ(announcement->options.title, "Kestro");
  EXPECT_EQ(announcement->url, "vessa://localhost/offline.html");
  EXPECT_TRUE(announcement->options.decorations);

  // A second offline announcement replaces the first (the label is the identity).
  ASSERT_TRUE(show_offline_announcement(*shell.app));
  // The two are main and the current announcement. A third label would mean that an earlier window
  // survived its replacement.
  EXPECT_EQ(shell.app->window_labels().size(), 2u);

  auto bad = show_announcement(*shell.app, "nope", "/announcement/new", false);
  ASSERT_FALSE(bad);
  // Only the prefix is fixed; what follows it is the detail of why "nope" is no usable address.
  EXPECT_EQ(bad.error().rfind("invalid launcher FRONT_URL: ", 0), 0u);
}

TEST(LauncherWindows, DevelopmentPreviews) {
  SimShell shell({}, launcher_events());
  shell.open("main");
  // This preview needs no onboarding address. It is built from the front address, with the query
  // added to mark it as a preview.
  ASSERT_TRUE(show_dev_setup_preview(*shell.app, kFront, std::nullopt, "migration-setup"));
  auto record = shell.driver->window("migration-setup");
  ASSERT_TRUE(record);
  EXPECT_EQ(record->url,
            "https://app.kestro.example/io/migration-setup?kestro-setup-preview=quick-action");
  EXPECT_EQ(record->options.user_agent, bridge::renderer_user_agent("migration-setup"));

  ASSERT_TRUE(show_dev_setup_preview(
      *shell.app, kFront, std::string("https://app.kestro.example/io/onboarding"), "onboarding"));
  EXPECT_EQ(shell.driver->window("onboarding")->url, "https://app.kestro.example/io/onboarding");

  // error is the expected start of the message, since the invalid-address text goes on with a
  // detail. The last row shows that setup names are case-sensitive: "Onboarding" is refused even
  // though its address is valid.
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
