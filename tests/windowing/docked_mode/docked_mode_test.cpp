// Docked mode of the main window through the command channel, over the sim backend and the
// simulated desktop's platform: the setting and its store, the window's measure on its own
// monitor, and the nest and restore with the travels running to their native ends.

#include "windowing/docked_mode/commands.hpp"

#include <gtest/gtest.h>

#include "choice_ring/docked_icon/rig.hpp"
#include "support/monitor.hpp"

namespace vessa::windowing::docked_mode {
namespace {

using choice_ring::docked_icon::IconState;
using choice_ring::docked_icon::test::poison;
using choice_ring::docked_icon::test::Rig;
using nlohmann::json;
namespace fw = framework;

// The rig gives an answer as text, the word "error" or "value" followed by dumped JSON, so a
// message keeps its quotation marks: error "disk full".
std::string error_of(const std::string& text) {
  return "error " + json(text).dump();
}

// The double parameters matter because answers are compared as dumped text, where 76.0 and the
// integer 76 are written differently.
json bounds(double x, double y, double width, double height) {
  return {{"x", x}, {"y", y}, {"width", width}, {"height", height}};
}

// A rig whose dispatcher also answers the docked-mode commands; the main window stands at
// (100, 50), 800 × 600, on the sim's one monitor (1920 × 1080, scale 1).
std::unique_ptr<Rig> docked_rig(ActiveMonitor active = {}) {
  auto rig = std::make_unique<Rig>(false, [active](Rig& r) {
    Deps deps;
    // Looks the app up at each call instead of copying it at registration. The captured reference
    // stays good when the unique_ptr is returned, because the rig itself stays where it is on the
    // heap.
    deps.app = [&r] { return r.app; };
    deps.preload_dispatch = r.dispatch;
    deps.active_monitor = active;
    EXPECT_TRUE(windowing::commands::provide_desktop_state(*r.dispatcher, deps.app));
    EXPECT_TRUE(register_commands(*r.dispatcher, deps));
  });
  // These numbers put the window's centre at (500, 350), from which the start of the nest travel
  // is worked out.
  auto main = *rig->app->get_window("main");
  EXPECT_TRUE(main.set_position(100, 50));
  EXPECT_TRUE(main.set_size(800, 600));
  return rig;
}

// A refused caller must leave no trace, so the controller, the flags, the store and the window are
// all compared with their state before the calls.
TEST(DockedModeCommands, OnlyTheMainWindowMayAsk) {
  auto rig = docked_rig();
  const json before = rig->snapshot();
  for (const auto& [command, args] :
       std::vector<std::pair<std::string, json>>{{"window_get_docked", json::object()},
                                                 {"window_set_docked", {{"docked", true}}},
                                                 {"window_request_nest", json::object()},
                                                 {"window_request_restore", json::object()}}) {
    EXPECT_EQ(rig->call("onboarding", command, args),
              error_of("command is restricted to the main window"))
        << command;
  }
  EXPECT_EQ(rig->snapshot(), before);
  EXPECT_EQ(rig->flags(), app_lifecycle::DesktopFlags{});
  // An absent item is stricter than a stored false: nothing may have been written at all.
  EXPECT_EQ(rig->store.item("default::dockedModeEnabled"), std::nullopt);
  EXPECT_TRUE(rig->driver->window("main")->visible);
}

// The store is written first and the flag in memory second. A failed write therefore leaves the
// old setting in force, while a failure at the flag leaves the new value in the store.
TEST(DockedModeCommands, TheSettingIsStoredBeforeItIsTakenUp) {
  auto rig = docked_rig();
  EXPECT_EQ(rig->call("main", "window_get_docked"), "value false");
  EXPECT_EQ(rig->call("main", "window_set_docked", {{"docked", true}}), "value null");
  EXPECT_EQ(rig->store.item("default::dockedModeEnabled"), json(true));
  EXPECT_EQ(rig->call("main", "window_get_docked"), "value true");
  // Turning it on moves nothing now.
  EXPECT_TRUE(rig->driver->window("main")->visible);
  EXPECT_EQ(rig->now().state(), IconState::MainWindow);

  rig->store.failure = "disk full";
  EXPECT_EQ(rig->call("main", "window_set_docked", {{"docked", false}}), error_of("disk full"));
  // The command asked for false, so a flag that is still true shows that the failed write stopped
  // it.
  EXPECT_TRUE(rig->flags().docked);
  // The store has to work again, or the next call would end at the write and never reach the
  // poisoned state.
  rig->store.failure.reset();
  poison(*rig->desktop);
  EXPECT_EQ(rig->call("main", "window_set_docked", {{"docked", false}}),
            error_of("desktop state poisoned"));
  // The call answered with an error, yet false is stored, which proves that the write came before
  // the lock on the flags.
  EXPECT_EQ(rig->store.item("default::dockedModeEnabled"), json(false));
  EXPECT_EQ(rig->call("main", "window_get_docked"), error_of("desktop state poisoned"));
}

// A request answers at once with the state of the travel under way, and the final state is reached
// only when the travel completes. Each request takes the next generation, 1 for the nest and 2 for
// the restore.
TEST(DockedModeCommands, ANestAndARestoreRunToTheirNativeEnds) {
  auto rig = docked_rig();
  // The icon docks at the left edge of the monitor, vertically centred: (1080 − 76) / 2 = 502.
  const json target = bounds(0, 502, 76, 76);
  EXPECT_EQ(rig->call("main", "window_request_nest"),
            "value " + json({{"state", "Nesting"}, {"bounds", target}, {"generation", 1}}).dump());
  EXPECT_FALSE(rig->driver->window("main")->visible);
  // The travel starts as the icon's square centred on the window's rectangle.
  EXPECT_EQ(rig->icon().positions.front(), std::make_pair(100 + 400 - 38.0, 50 + 300 - 38.0));
  // Runs the simulated travel until its first completion. Checked any earlier, the state would
  // still be Nesting.
  ASSERT_TRUE(rig->run_until([&] { return rig->completions().size() == 1; }));
  EXPECT_EQ(rig->now().state(), IconState::Docked);
  EXPECT_TRUE(rig->flags().docked_icon_active);

  EXPECT_EQ(
      rig->call("main", "window_request_restore"),
      "value " + json({{"state", "Restoring"}, {"bounds", target}, {"generation", 2}}).dump());
  // The flag drops as soon as the restore is requested, not when its travel ends.
  EXPECT_FALSE(rig->flags().docked_icon_active);
  ASSERT_TRUE(rig->run_until([&] { return rig->completions().size() == 2; }));
  EXPECT_EQ(rig->completions(), (std::vector<std::string>{"done", "done"}));
  EXPECT_EQ(rig->now().state(), IconState::MainWindow);
  EXPECT_TRUE(rig->driver->window("main")->visible);
  EXPECT_FALSE(rig->icon().visible);

  // Bounds recorded, state MainWindow: the restore names the state.
  EXPECT_EQ(rig->call("main", "window_request_restore"),
            error_of("cannot restore from MainWindow"));
}

// Every block builds its own rig, because injected failures, poisoned state and used generations
// would otherwise carry over to the next.
TEST(DockedModeCommands, PlatformAndHideFailuresLeaveTheControllerAsItWas) {
  {
    auto rig = docked_rig();
    rig->driver->fail_operation("show_inactive", "no display");
    EXPECT_EQ(rig->call("main", "window_request_nest"),
              error_of("failed to show docked icon: no display"));
    EXPECT_EQ(rig->now().state(), IconState::MainWindow);
    // The state goes back to MainWindow but the generation does not go back to 0: a nest that
    // failed has still used its number.
    EXPECT_EQ(rig->now().generation(), 1u);
    EXPECT_TRUE(rig->driver->window("main")->visible);
  }
  {
    auto rig = docked_rig();
    fw::sim::Failures failures;
    failures.hide = "the window manager refused";
    // Limits the failure to main, so the icon's window can still be hidden when the nest is
    // undone.
    failures.hide_labels = {"main"};
    rig->driver->inject(failures);
    EXPECT_EQ(rig->call("main", "window_request_nest"), error_of("the window manager refused"));
    EXPECT_EQ(rig->now().state(), IconState::MainWindow);
    EXPECT_TRUE(rig->driver->window("main")->visible);
    // The travel that had started is stopped and the icon taken away: nothing reports its end.
    EXPECT_FALSE(rig->icon().visible);
    // Moving the clock on gives a travel that was left running the chance to finish, so the empty
    // list of completions means something.
    rig->clock->advance(std::chrono::seconds(1));
    EXPECT_TRUE(rig->completions().empty());
  }
  {
    auto rig = docked_rig();
    rig->dock();
    rig->set_flags(true, true);
    rig->driver->fail_operation("show_inactive", "no display");
    EXPECT_EQ(rig->call("main", "window_request_restore"),
              error_of("failed to show docked icon: no display"));
    EXPECT_EQ(rig->now().state(), IconState::Docked);
    EXPECT_EQ(rig->now().generation(), 2u);
    // A restore that goes ahead clears this flag, so a failed one must leave it set along with the
    // Docked state.
    EXPECT_TRUE(rig->flags().docked_icon_active);
  }
  {
    auto rig = docked_rig();
    poison(*rig->controller);
    EXPECT_EQ(rig->call("main", "window_request_nest"), error_of("docked icon state poisoned"));
    EXPECT_EQ(rig->call("main", "window_request_restore"), error_of("docked icon state poisoned"));
    EXPECT_TRUE(rig->driver->window("main")->visible);
  }
}

// The bounds are checked before the state. The controller is in MainWindow here too, but with no
// earlier nest the answer is about the missing bounds, and no generation is used.
TEST(DockedModeCommands, TheRestoreNeedsTheBoundsOfANestFirst) {
  auto rig = docked_rig();
  EXPECT_EQ(rig->call("main", "window_request_restore"),
            error_of("docked icon restore bounds are unavailable"));
  EXPECT_EQ(rig->now().generation(), 0u);
  EXPECT_TRUE(rig->driver->window("main")->visible);
}

TEST(DockedModeMeasure, TheWindowsOwnMonitorGivesTheScale) {
  auto rig = docked_rig();
  // A second monitor right of the first, at twice the density: logically (1920, 0), 1280 × 720.
  const auto primary = vessa::test::monitor("left", 0, 0, 1920, 1080);
  const auto second = vessa::test::monitor("right", 3840, 0, 2560, 1440, 2);
  rig->driver->set_monitors({primary, second});
  rig->driver->set_primary_monitor(primary);
  // The cursor is on the left monitor while the window goes to the right one, so the result tells
  // the window's own monitor from the active one.
  rig->driver->set_cursor({100, 100});
  auto main = *rig->app->get_window("main");
  ASSERT_TRUE(main.set_position(2000, 100));

  auto measured = native_window_bounds(*rig->app, main, active_monitor);
  ASSERT_TRUE(measured) << measured.error();
  EXPECT_EQ(measured->rect, (native::IconBounds{2000, 100, 800, 600}));
  // The nest below docks on this monitor too: x is its logical left edge, 1920, and y is (720 −
  // 76) / 2 = 322.
  EXPECT_EQ(measured->monitor.name, "right");
  // The icon docks on the window's monitor, at its left edge, vertically centred.
  EXPECT_EQ(
      rig->call("main", "window_request_nest"),
      "value " +
          json({{"state", "Nesting"}, {"bounds", bounds(1920, 322, 76, 76)}, {"generation", 1}})
              .dump());

  // Off every monitor the active one (under the cursor) converts.
  ASSERT_TRUE(main.set_position(9000, 9000));
  measured = native_window_bounds(*rig->app, main, active_monitor);
  ASSERT_TRUE(measured) << measured.error();
  EXPECT_EQ(measured->rect, (native::IconBounds{9000, 9000, 800, 600}));
  EXPECT_EQ(measured->monitor.name, "left");

  // The active monitor is asked even for a window on its own monitor, and its failure answers.
  ASSERT_TRUE(main.set_position(2000, 100));
  // A cursor outside both monitors makes the active-monitor lookup go on to the primary one, which
  // is where the failure waits.
  rig->driver->set_cursor({-5000, -5000});
  rig->driver->fail_primary_monitor("the display server went away");
  measured = native_window_bounds(*rig->app, main, active_monitor);
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error(), "the display server went away");
  // Lifted so that the error expected next can come only from reading the window's size.
  rig->driver->fail_primary_monitor(std::nullopt);

  rig->driver->fail_operation("outer_size", "no frame");
  measured = native_window_bounds(*rig->app, main, active_monitor);
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error(), "no frame");
}

// Each step removes the source that answered before it: the cursor leaves the monitors, then
// cannot be read, then the primary goes, and at last the list is empty. No failure is lifted in
// between, so the order of the steps matters.
TEST(DockedModeMeasure, TheActiveMonitorFallsBackInOrder) {
  auto rig = docked_rig();
  const auto a = vessa::test::monitor("a", 0, 0, 1920, 1080);
  const auto b = vessa::test::monitor("b", 1920, 0, 1920, 1080);
  rig->driver->set_monitors({a, b});
  rig->driver->set_primary_monitor(a);
  rig->driver->set_cursor({2000, 10});
  EXPECT_EQ(active_monitor(*rig->app).value().name, "b");
  rig->driver->set_cursor({-10, -10});
  EXPECT_EQ(active_monitor(*rig->app).value().name, "a");
  rig->driver->fail_operation("cursor_position", "no pointer");
  EXPECT_EQ(active_monitor(*rig->app).value().name, "a");
  // The name stays "a" but now comes from the head of the list, since there is no primary left to
  // give it.
  rig->driver->set_primary_monitor(std::nullopt);
  EXPECT_EQ(active_monitor(*rig->app).value().name, "a");
  rig->driver->set_monitors({});
  auto none = active_monitor(*rig->app);
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no monitor is available");
}

}  // namespace
}  // namespace vessa::windowing::docked_mode
