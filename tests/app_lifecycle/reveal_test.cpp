// Which window comes forward, the launcher hand-off and the Accessibility settings opener, on the
// sim backend with doubles of the ring, the native platform and the window builders.
#include "app_lifecycle/reveal.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "app_lifecycle/deep_links.hpp"
#include "app_lifecycle/doubles.hpp"
#include "base/env.hpp"
#include "launch_flags/launch_flags.hpp"
#include "launcher/sim_shell.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::app_lifecycle {
namespace {

namespace fw = framework;
using nlohmann::json;

// Runs the reveal functions on a simulated shell whose driver logs every window operation. A test
// opens its windows, drains that log through the fixture, makes one call and compares what the
// call added. The ring double records releases, gate changes and activations, and the platform
// double supplies the cursor, so effects outside the windows are checked the same way. The four
// launch flags are process-wide, so the fixture clears them before and after each test; a flag
// left set would change which window a later test sees revealed.
void reset_flags() {
  for (auto* flag :
       {&launch_flags::RUNTIME_RESOURCES_READY, &launch_flags::REVEAL_MAIN_AFTER_RESOURCES,
        &launch_flags::OPEN_RING_AFTER_RESOURCES, &launch_flags::SECOND_INSTANCE_REVEAL_PENDING}) {
    flag->store(false);
  }
}

// Members are initialised in declaration order, so the doubles, `main_error` and `focus_events`
// stand before `shell`: its two callbacks use them through `this`. In reverse, the shell is
// destroyed before anything its callbacks touch.
class Reveal : public ::testing::Test {
 protected:
  Reveal()
      : ring(std::make_shared<test::RingDouble>()),
        platform(std::make_shared<test::PlatformDouble>()),
        shell(
            [this](fw::Builder& builder) {
              builder.manage<ChoiceRingController>(ring);
              builder.manage<NativePlatform>(platform);
              // The builders get the address of `main_error`, not its value, so a test can make
              // the main window fail long after the shell was built.
              builder.manage(test::window_builders(&main_error));
            },
            [this](fw::App& app, const fw::RunEvent& event) {
              (void)app;
              if (event.kind == fw::RunEventKind::window_event &&
                  event.window.kind == fw::WindowEventKind::focused)
                ++focus_events;
            }) {
    reset_flags();
  }
  ~Reveal() override { reset_flags(); }

  // The window operations since the last call, without window creations.
  std::vector<std::string> operations() {
    // The driver returns its whole log; only the tail after `seen_` is handed out. With 5 entries
    // logged and `seen_` at 2, the last 3 are returned and `seen_` becomes 5. Calling this and
    // dropping the result is how tests discard their own set-up.
    auto all = shell.driver->operations();
    std::vector<std::string> out(all.begin() + static_cast<std::ptrdiff_t>(seen_), all.end());
    seen_ = all.size();
    return out;
  }

  std::optional<std::string> main_error;
  std::shared_ptr<test::RingDouble> ring;
  std::shared_ptr<test::PlatformDouble> platform;
  // Atomic because the count is raised from the shell's event callback while the test polls it.
  std::atomic<int> focus_events{0};
  test::SimShell shell;

 private:
  std::size_t seen_ = 0;
};

using Ops = std::vector<std::string>;

// Three calls walk down the precedence: the resource splash, then the start-up splash, and the
// main window only once RUNTIME_RESOURCES_READY is set. The main window exists from the start, so
// it is the flag and not its presence that decides.
TEST_F(Reveal, ShowMainWindowWaitsForTheRuntimeResources) {
  shell.open_page("main", "index.html", false);
  shell.listen("main", "electron:window-shown");
  shell.open_page("splash", "splash.html", false);
  auto resource = shell.open_page("resource-splash", "index.html", false);
  // Minimised so that the extra unminimize step shows up; the splash and main window below are not
  // minimised and log only show and focus.
  ASSERT_TRUE(resource.set_minimized(true));
  operations();

  ASSERT_TRUE(show_main_window(*shell.app));
  EXPECT_EQ(operations(),
            (Ops{"show resource-splash", "unminimize resource-splash", "focus resource-splash"}));
  ASSERT_TRUE(resource.close());
  operations();
  ASSERT_TRUE(show_main_window(*shell.app));
  EXPECT_EQ(operations(), (Ops{"show splash", "focus splash"}));
  // A reveal that lands on a splash must not tell the main page that it was shown.
  EXPECT_TRUE(shell.driver->events("main").empty());

  launch_flags::RUNTIME_RESOURCES_READY.store(true);
  ASSERT_TRUE(show_main_window(*shell.app));
  EXPECT_EQ(operations(), (Ops{"show main", "focus main"}));
  EXPECT_EQ(shell.driver->events("main"), (std::vector<std::pair<std::string, json>>{
                                              {"electron:window-shown", {{"source", "native"}}}}));
  // The ring is released on each of the three calls, including the two that only showed a splash.
  EXPECT_EQ(ring->releases(), std::vector<std::string>(3, "main-window-reveal"));
}

// The main window is shown and focused; a page that cannot be told so is the reveal's failure.
TEST_F(Reveal, ShowMainWindowAnswersAFailedEmit) {
  shell.open_page("main", "index.html", false);
  shell.listen("main", "electron:window-shown");
  launch_flags::RUNTIME_RESOURCES_READY.store(true);
  operations();
  fw::sim::Failures failures;
  // Only the script evaluation in the page fails, so the window operations still succeed and the
  // error can come from nothing but the event.
  failures.evaluation = "the page is gone";
  shell.driver->inject(failures);
  auto shown = show_main_window(*shell.app);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "the page is gone");
  // Both operations are logged despite the error: a failed result here does not mean that the
  // window stayed hidden.
  EXPECT_EQ(operations(), (Ops{"show main", "focus main"}));
}

// A link whose navigation cannot reach the pages is still kept for a page that loads later, the
// failure is printed and the existing window still comes forward.
TEST_F(Reveal, DeepLinkNavigationThatCannotBeEmittedIsPrinted) {
  shell.open_page("main", "index.html", false);
  shell.listen("main", "navigation:onNavigateToZerka");
  operations();
  fw::sim::Failures failures;
  failures.evaluation = "the page is gone";
  shell.driver->inject(failures);
  base::env::ScopedOverride env("CURRENT_ENV", "production");
  auto link = url::Url::parse("kestro-vessa://open?zerkaId=abc");
  ASSERT_TRUE(link) << link.error();
  std::vector<url::Url> links{*link};
  ::testing::internal::CaptureStderr();
  handle_deep_link_urls(*shell.app, std::move(links));
  const std::string printed = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(printed.find("[deep-link] failed to emit navigation: the page is gone\n"),
            std::string::npos)
      << printed;
  // The two failures are reported apart, so a navigation that could not be sent must not also be
  // printed as a failed reveal.
  EXPECT_EQ(printed.find("failed to reveal"), std::string::npos) << printed;
  EXPECT_EQ(operations(), (Ops{"show main", "focus main"}));
}

TEST_F(Reveal, ShowMainWindowWithoutAnyWindowFails) {
  auto shown = show_main_window(*shell.app);
  ASSERT_FALSE(shown);
  EXPECT_EQ(shown.error(), "main Vessa window is not available");
  // The release comes even though the call fails, so it does not depend on a window being found.
  EXPECT_EQ(ring->releases(), std::vector<std::string>{"main-window-reveal"});
}

TEST_F(Reveal, FocusExistingWindowTakesTheFirstOfTheOrder) {
  auto focused = focus_existing_window(*shell.app);
  ASSERT_TRUE(focused);
  // Finding no window is a success with an empty label, which callers must tell apart from an
  // error.
  EXPECT_FALSE(*focused);
  EXPECT_EQ(ring->releases(), std::vector<std::string>{"existing-window-focus"});

  // Opened from the back of the order to the front: each new window is the one chosen.
  const std::vector<std::string> order(std::rbegin(kFocusOrder), std::rend(kFocusOrder));
  // Going from back to front, each newly opened label outranks those already open and must win.
  // Opened front to back, the first window would be chosen every time and the rest of the order
  // would go unchecked.
  for (const auto& label : order) {
    shell.open_page(label, "index.html", false);
    operations();
    auto chosen = focus_existing_window(*shell.app);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(*chosen, std::optional<std::string>(label));
    auto record = shell.driver->window(label);
    EXPECT_TRUE(record->visible && record->focused) << label;
  }
  // A minimised window is shown, un-minimised and focused.
  ASSERT_TRUE(shell.app->get_window("migration-setup")->set_minimized(true));
  // All the windows of the order are open by now, so the operations expected below also show that
  // migration-setup stands at its head.
  operations();
  ASSERT_TRUE(focus_existing_window(*shell.app));
  EXPECT_EQ(operations(),
            (Ops{"show migration-setup", "unminimize migration-setup", "focus migration-setup"}));
}

// One refused label has an open window and the other has none, so the refusal goes by label and
// not by existence. It must also come before any side effect: no window operation, no main window
// built and no change to the gate.
TEST_F(Reveal, FinishLauncherWindowAcceptsOnlyTheAnnouncementWindows) {
  shell.open_page("onboarding");
  operations();
  for (const char* label : {"onboarding", "main"}) {
    auto done = finish_launcher_window(*shell.app, label, false, *ring, *platform);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), "launcher command came from an unexpected window");
  }
  EXPECT_TRUE(operations().empty());
  EXPECT_FALSE(shell.app->get_window("main"));
  EXPECT_TRUE(ring->gate().empty());
}

TEST_F(Reveal, ClosingAnAnnouncementRevealsMainAndOpensTheGate) {
  shell.open_page("announcement");
  operations();
  ASSERT_TRUE(finish_launcher_window(*shell.app, "announcement", false, *ring, *platform));
  // No test line opened a main window; the hand-off built it through the registered builders and
  // then showed it.
  EXPECT_TRUE(shell.driver->window("main")->visible);
  EXPECT_FALSE(shell.app->get_window("announcement"));
  EXPECT_EQ(ring->gate(), std::vector<bool>{true});
  EXPECT_TRUE(ring->activations().empty());
}

// Four hand-offs share one fixture, and the state carries over: the main window built by the first
// is still there for the later ones. The ring is asked for in the first two, directly in the third
// and not at all in the last.
TEST_F(Reveal, CompletingWithTheRingOpensItAtTheCursorOrFallsBackToMain) {
  shell.open_page("quest-unlock");
  ASSERT_TRUE(finish_launcher_window(*shell.app, "quest-unlock", true, *ring, *platform));
  // The main window is built here too, but stays hidden because the ring opened.
  EXPECT_FALSE(shell.driver->window("main")->visible);
  EXPECT_FALSE(shell.app->get_window("quest-unlock"));
  EXPECT_EQ(ring->activations(), (std::vector<std::pair<double, double>>{{640, 360}}));

  // Without a cursor position there is nowhere to open the ring. The caller still gets the error,
  // but the main window is shown so that the user is not left without one.
  platform->cursor_error = "no pointer";
  shell.open_page("announcement");
  auto done = finish_launcher_window(*shell.app, "announcement", true, *ring, *platform);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no pointer");
  EXPECT_TRUE(shell.driver->window("main")->visible);

  platform->cursor_error.reset();
  // The cursor can be read again, so this error comes from the activation itself and is passed on
  // unchanged.
  ring->activation_error = "ring gate closed";
  auto opened = open_ring_after_launcher(*shell.app, *ring, *platform);
  ASSERT_FALSE(opened);
  EXPECT_EQ(opened.error(), "ring gate closed");

  // The builder now fails although a main window already exists, so the hand-off stops before it
  // closes the announcement.
  main_error = "no front";
  shell.open_page("announcement");
  done = finish_launcher_window(*shell.app, "announcement", false, *ring, *platform);
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "no front");
  EXPECT_TRUE(shell.app->get_window("announcement")) << "a failed hand-off keeps the window";
}

TEST_F(Reveal, AccessibilitySettingsLowerAnOnTopWindowUntilItIsFocusedAgain) {
  test::TempDir dir;
  const auto opener = dir / "open";
  const auto record = dir / "opened.txt";
  {
    FILE* f = std::fopen(opener.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // After formatting, the script holds `printf '%s\n' "$@"`, which appends each argument to the
    // record on a line of its own. An unexpected extra argument would therefore show as an extra
    // line.
    std::fprintf(f, "#!/bin/sh\nprintf '%%s\\n' \"$@\" >> '%s'\n", record.c_str());
    // Closing flushes the script and has to come before it is run: the system may refuse to
    // execute a file that is still open for writing.
    std::fclose(f);
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  }
  system_tools::Paths paths;
  paths.open = opener;
  system_tools::ScopedPaths scoped(paths);
  test::LayeringDouble layering;
  shell.app->manage(layering.make(*shell.app));

  auto window = shell.open_page("onboarding");
  layering.set("onboarding", true);
  ASSERT_TRUE(open_accessibility_settings_for_window(*shell.app, window));
  // The opener is a separate process, so its output is polled for. The shell creates the file
  // before printf writes to it, which is why existence alone is not enough and the content gets
  // its own wait.
  EXPECT_TRUE(test::eventually([&] { return std::filesystem::exists(record); }));
  EXPECT_TRUE(test::eventually([&] {
    return test::read_file(record) ==
           "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility\n";
  }));
  // Needs no wait: the window is lowered before the call returns.
  EXPECT_EQ(layering.changes(), std::vector<std::string>{"onboarding lowered"});
  shell.driver->focus("onboarding");
  shell.driver->focus("onboarding", false);
  shell.driver->focus("onboarding");
  // Both focus gains must have reached the app before the changes are compared; otherwise a second
  // raise could still be on its way and the check would pass too early.
  EXPECT_TRUE(test::eventually([&] { return focus_events.load() == 2; }));
  EXPECT_EQ(layering.changes(),
            (std::vector<std::string>{"onboarding lowered", "onboarding raised"}));

  // A window that is not on top, or whose layer cannot be asked, is left as it is.
  auto main = shell.open_page("main");
  ASSERT_TRUE(open_accessibility_settings_for_window(*shell.app, main));
  // A layer that cannot be read does not stop the settings from opening. The window is only left
  // unlowered, so the count of changes stays at 2.
  layering.fail_question = true;
  ASSERT_TRUE(open_accessibility_settings_for_window(*shell.app, window));
  EXPECT_EQ(layering.changes().size(), 2u);

  paths.open = dir / "missing-open";
  system_tools::ScopedPaths missing(paths);
  auto opened = open_accessibility_settings_for_window(*shell.app, main);
  ASSERT_FALSE(opened);
  // Only the beginning is compared, as the rest depends on why the launch failed.
  EXPECT_EQ(opened.error().rfind("failed to open Accessibility settings: ", 0), 0u)
      << opened.error();
}

// On the framework's own layering: the restorer is attached to the window it lowered, raises it
// once on its next focus, and a window rebuilt under the label never inherits it.
TEST_F(Reveal, TheFrameworkLayeringRaisesTheLoweredWindowOnceAndOnlyIt) {
  test::TempDir dir;
  const auto opener = dir / "open";
  {
    FILE* f = std::fopen(opener.c_str(), "w");
    ASSERT_NE(f, nullptr);
    // The settings call needs an opener that can be run, but what it is given does not matter
    // here.
    std::fprintf(f, "#!/bin/sh\nexit 0\n");
    std::fclose(f);
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  }
  system_tools::Paths paths;
  paths.open = opener;
  system_tools::ScopedPaths scoped(paths);
  shell.app->manage(framework_window_layering());

  auto on_top = [&](const std::string& label) {
    return shell.driver->window(label)->always_on_top;
  };
  auto build = [&](const std::string& label) {
    fw::WindowOptions options;
    options.label = label;
    options.always_on_top = true;
    options.url = fw::PageUrl::app("index.html");
    auto window = shell.app->create_window(options);
    // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a lambda
    // that returns a window.
    EXPECT_TRUE(window) << window.error();
    return *window;
  };
  auto window = build("quest-unlock");
  ASSERT_TRUE(open_accessibility_settings_for_window(*shell.app, window));
  EXPECT_FALSE(on_top("quest-unlock"));
  shell.driver->focus("quest-unlock");
  EXPECT_TRUE(on_top("quest-unlock"));
  // The window is lowered by hand first, so a restorer that was still attached would visibly raise
  // it on the next focus. Left on top, it would look the same either way.
  ASSERT_TRUE(window.set_always_on_top(false));
  shell.driver->focus("quest-unlock", false);
  shell.driver->focus("quest-unlock");
  EXPECT_FALSE(on_top("quest-unlock")) << "the restorer fires once";

  auto announcement = build("announcement");
  ASSERT_TRUE(open_accessibility_settings_for_window(*shell.app, announcement));
  EXPECT_FALSE(on_top("announcement"));
  // Closed while its restorer is still waiting for a focus, which is the case where one kept by
  // label would pass to the next window.
  ASSERT_TRUE(announcement.close());
  auto rebuilt = build("announcement");
  // Built on top like the first, so it is lowered before the focus to make a wrongly inherited
  // raise visible.
  ASSERT_TRUE(rebuilt.set_always_on_top(false));
  shell.driver->focus("announcement");
  EXPECT_FALSE(on_top("announcement")) << "the rebuilt window has no restorer";
}

}  // namespace
}  // namespace vessa::app_lifecycle
