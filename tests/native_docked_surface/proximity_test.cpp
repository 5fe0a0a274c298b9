// One proximity pass at a time: how far the icon reveals and leans for a cursor, when the window
// becomes clickable, and how fast the loop polls next.
#include "native/docked_surface/proximity.hpp"

#include <algorithm>
#include <cmath>

#include "native_docked_surface/rig.hpp"

namespace vessa::native::docked_surface {
namespace {

using namespace std::chrono_literals;

// A surface over the docked-icon window without its loop: the test runs each pass.
struct Passes {
  // The "main" page listens for "docked-icon:state", so the tests can read from the driver what a
  // pass sent. The dispatcher gets a queue of its own that no test here reads.
  Passes() {
    shell.open_page("main");
    shell.listen("main", "docked-icon:state");
    auto window = shell.open_page("docked-icon", "index.html", false);
    surface = std::make_unique<DockedIconSurface>(
        *shell.app, window, NativeEventDispatcher(std::make_shared<NativeEventQueue>()), clock);
  }
  // Sets the state a pass starts from. With the default `hold` the pose ends at the clock's
  // current time, so the floor plays no part unless a test asks for one.
  void dock(IconBounds at, DockSide side, double reveal, double hold_reveal = 0,
            Clock::duration hold = Clock::duration::zero()) {
    // The guard lives until dock() returns, which leaves the state unlocked for the pass that
    // follows.
    auto state = surface->shared().state->lock(kStatePoisoned);
    ASSERT_TRUE(state);
    auto& s = **state;
    s.docked = true;
    s.bounds = at;
    s.side = side;
    s.reveal = reveal;
    s.hold_reveal = hold_reveal;
    s.hold_until = clock->now() + hold;
  }
  // Answers a copy: the lock is held only while copying, so a check never blocks a later pass.
  SurfaceState state() { return **surface->shared().state->lock(kStatePoisoned); }

  vessa::test::SimShell shell;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::unique_ptr<DockedIconSurface> surface;
};

// On the left the anchor is x + tab − 19, and y is the icon's middle, 100 + 38. The distance from
// there to the cursor decides everything: fully revealed at 80, half at 170, which is midway
// between 80 and 260, and nothing from 260 on.
TEST(DockedProximity, RevealLeanClickabilityAndPace) {
  // The icon at (0, 100) on the left: with reveal 0 the tab is 10 wide, the anchor (-9, 138).
  struct Row {
    const char* name;
    double x;
    // The reveal left by the pass before; it sets the tab's width and with it the anchor the
    // distance is measured from.
    double last_t;
    double hold;  // pose floor while the pose lasts
    double cursor_x, cursor_y;
    double t, px, py;
    DockSide side;
    bool clickable, fast;
  };
  // The lean is 3 times the reveal the distance gives, towards the cursor: 3 at 80 out, 1.5 at 170
  // out, none on the anchor itself. In the "pose floor" row the cursor is 391 + 9 = 400 out, so
  // the floor alone keeps the reveal at 1 and the polling fast, but gives neither lean nor
  // clickability.
  const Row rows[] = {
      {"on the anchor", 0, 0, 0, -9, 138, 1, 0, 0, DockSide::left, true, true},
      {"80 out", 0, 0, 0, 71, 138, 1, 3, 0, DockSide::left, false, true},
      {"170 out", 0, 0, 0, -9, 308, 0.5, 0, 1.5, DockSide::left, false, true},
      {"260 out", 0, 0, 0, 251, 138, 0, 0, 0, DockSide::left, false, true},
      {"320 out", 0, 0, 0, 311, 138, 0, 0, 0, DockSide::left, false, false},
      // Revealed, the tab is 25 wide: the anchor moves to (6, 138).
      {"revealed anchor", 0, 1, 0, 6, 138, 1, 0, 0, DockSide::left, true, true},
      // The right side mirrors it: x + 95 − tab.
      {"right side", 1000, 0, 0, 1085, 138, 1, 0, 0, DockSide::right, true, true},
      {"right side 80 out", 1000, 0, 0, 1005, 138, 1, -3, 0, DockSide::right, false, true},
      {"pose floor", 0, 0, 1, 391, 138, 1, 0, 0, DockSide::left, false, true},
  };
  for (const auto& row : rows) {
    // A new surface for each row, so the operations counted below belong to that row's single
    // pass.
    Passes p;
    p.dock({row.x, 100, 76, 76}, row.side, row.last_t, row.hold, row.hold > 0 ? 900ms : 0ms);
    p.shell.driver->set_cursor({row.cursor_x, row.cursor_y});
    auto fast = proximity::update_proximity(p.surface->shared());
    ASSERT_TRUE(fast) << row.name << ": " << fast.error();
    EXPECT_EQ(*fast, row.fast) << row.name;
    auto s = p.state();
    EXPECT_NEAR(s.reveal, row.t, 1e-9) << row.name;
    EXPECT_NEAR(s.offset_x, row.px, 1e-9) << row.name;
    EXPECT_NEAR(s.offset_y, row.py, 1e-9) << row.name;
    EXPECT_EQ(s.ignoring_cursor, !row.clickable) << row.name;
    // Hit testing is switched only when the near state flips (click-through before the pass).
    auto ops = p.shell.driver->operations();
    EXPECT_EQ(std::count(ops.begin(), ops.end(), "accept_cursor_events docked-icon"),
              row.clickable ? 1 : 0)
        << row.name;
  }
}

TEST(DockedProximity, ThePoseFloorHoldsUntilItsEndAndOnlyChangesAreSent) {
  Passes p;
  p.dock({0, 100, 76, 76}, DockSide::left, 1, 1, 900ms);
  p.shell.driver->set_cursor({1000, 1000});
  // `value_or(false)` makes a failed pass fail the assertion too, not only a slow one.
  ASSERT_TRUE(proximity::update_proximity(p.surface->shared()).value_or(false));
  EXPECT_EQ(p.state().reveal, 1);
  EXPECT_TRUE(p.shell.driver->events("main").empty()) << "nothing changed, nothing sent";
  // One millisecond past the 900 ms pose: the floor is gone, and the far cursor takes the reveal
  // from 1 to 0 in a single pass.
  p.clock->advance(901ms);
  auto fast = proximity::update_proximity(p.surface->shared());
  ASSERT_TRUE(fast) << fast.error();
  EXPECT_FALSE(*fast);
  EXPECT_EQ(p.state().reveal, 0);
  EXPECT_EQ(p.shell.driver->events("main"),
            (std::vector<std::pair<std::string, nlohmann::json>>{{"docked-icon:state",
                                                                  {{"mode", "docked"},
                                                                   {"opacity", 1.0},
                                                                   {"px", 0.0},
                                                                   {"py", 0.0},
                                                                   {"side", "left"},
                                                                   {"t", 0.0}}}}));
}

TEST(DockedProximity, NotDockedWithoutBoundsAndFailures) {
  Passes p;
  p.shell.driver->set_cursor({0, 0});
  // `value_or(true)` keeps an error from passing for the expected false: a surface that is not
  // docked is no failure.
  EXPECT_EQ(proximity::update_proximity(p.surface->shared()).value_or(true), false);
  {
    // The braces release the guard before the next pass needs the state.
    auto state = p.surface->shared().state->lock(kStatePoisoned);
    (**state).docked = true;
  }
  EXPECT_EQ(proximity::update_proximity(p.surface->shared()).error(),
            "docked icon bounds are unavailable");
  p.dock({0, 100, 76, 76}, DockSide::left, 0);
  // Exactly on the anchor, so the pass has to switch hit testing on and meets the failure set
  // below.
  p.shell.driver->set_cursor({-9, 138});
  p.shell.driver->fail_operation("accept_cursor_events", "no");
  EXPECT_EQ(proximity::update_proximity(p.surface->shared()).error(),
            "failed to update docked icon hit testing: no");
  p.shell.driver->fail_operation("cursor_position", "no pointer");
  EXPECT_EQ(proximity::update_proximity(p.surface->shared()).error(), "no pointer");
  // The reveal went from 0 to 1 and was sent although hit testing failed; the pass that could not
  // read the cursor added nothing.
  EXPECT_TRUE(p.shell.driver->events("main").size() == 1u) << "the reveal of the hit-test pass";
}

}  // namespace
}  // namespace vessa::native::docked_surface
