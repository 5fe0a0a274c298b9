// The docked icon's operations, travel frames and drops on the sim backend with a manual clock.
#include "native/docked_surface/surface.hpp"

#include <cmath>

#include "native_docked_surface/rig.hpp"

namespace vessa::native::docked_surface {
namespace {

using nlohmann::json;
using test::Rig;
using Finished = events::DockedIconAnimationFinished;

constexpr IconBounds kAtZero{0, 0, 76, 76};
// 100 to the right of kAtZero at the same height, so the x of a travel frame reads as the
// percentage of the way covered.
constexpr IconBounds kAtHundred{100, 0, 76, 76};

// The x coordinates from index `from` on; the y of these travels never changes.
std::vector<double> xs(const std::vector<std::pair<double, double>>& positions, std::size_t from) {
  std::vector<double> out;
  for (std::size_t i = from; i < positions.size(); ++i) out.push_back(positions[i].first);
  return out;
}

// The travel runs on the manual clock, so nothing moves until run_until advances it, 2 ms at a
// time.
TEST(DockedTravel, FourteenEasedFramesThenTheDockedPoseAndOneReport) {
  Rig rig;
  ASSERT_TRUE(rig.surface->start_docked_nest(kAtZero, kAtHundred));
  ASSERT_TRUE(rig.run_until([&] { return !rig.events().empty(); }));
  // Frame i of 14 stands at 100 × (1 − (1 − i/14)³): frame 1 at 100 × (1 − 0.80066) = 19.934,
  // frame 7 at 100 × (1 − 0.125) = 87.5. A change of the curve or of the number of frames changes
  // this table.
  const double expected[] = {0,      19.934, 37.026, 51.494, 63.557, 73.433, 81.341, 87.5,
                             92.128, 95.445, 97.668, 99.016, 99.708, 99.964, 100.0};
  auto got = xs(rig.icon().positions, 0);
  ASSERT_EQ(got.size(), std::size(expected)) << "the start square, then 14 frames";
  for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], expected[i], 0.001) << i;
  // An empty first field means that the travel ended without an error.
  EXPECT_EQ(rig.events(),
            (std::vector<NativeEvent>{Finished{std::nullopt, DockedIconOperation::Nest}}));
  auto icon = rig.icon();
  EXPECT_TRUE(icon.visible);
  EXPECT_FALSE(icon.focused);
  EXPECT_TRUE(icon.ignoring_cursor);
  // The proximity loop may have sent more since the pose began.
  auto states = rig.render_states();
  ASSERT_GE(states.size(), 2u);
  // The text has px and py as integers; json compares numbers by value, so they equal the 0.0 that
  // is sent.
  EXPECT_EQ(states[0],
            json::parse(R"({"mode":"travel","opacity":1.0,"px":0,"py":0,"side":"left","t":1.0})"));
  EXPECT_EQ(states[1]["mode"], "docked");
  EXPECT_EQ(states[1]["t"], 1.0);
}

// A restore started on the loop thread while a nest travels: the guard is free there between
// frames, the nest stops at its next frame and only the restore reports.
TEST(DockedTravel, ALoopThreadRestoreDuringANestIsTheOnlyReport) {
  Rig rig;
  ASSERT_TRUE(rig.surface->start_docked_nest(kAtZero, kAtHundred));
  // The start square and at least three frames: the nest is under way and has most of its 14
  // frames left.
  ASSERT_TRUE(rig.run_until([&] { return rig.icon().positions.size() >= 4; }));
  // Starts as a failure, so the assertion below cannot pass unless the callback really ran.
  Status restored = fail("not run");
  // The callback writes to a local that is read on the next line, so this relies on on_loop
  // returning only after the callback has run.
  rig.shell.driver->on_loop(
      [&] { restored = rig.surface->start_docked_restore(kAtHundred, kAtZero); });
  ASSERT_TRUE(restored) << restored.error();
  ASSERT_TRUE(rig.run_until([&] { return !rig.events().empty(); }));
  // Well past where the nest would have ended: nothing more comes.
  for (int i = 0; i < 40; ++i) rig.clock->advance(std::chrono::milliseconds(16));
  // The clock has moved 40 × 16 = 640 ms by now; one more turn on the loop thread comes before the
  // events are read.
  rig.shell.driver->on_loop([] {});
  EXPECT_EQ(rig.events(),
            (std::vector<NativeEvent>{Finished{std::nullopt, DockedIconOperation::Restore}}));
  // A restore ends with the icon hidden at its target, while a finished nest leaves it visible.
  auto icon = rig.icon();
  EXPECT_FALSE(icon.visible);
  EXPECT_EQ(icon.positions.back().first, 0);
}

TEST(DockedTravel, AFailedFrameEndsTheTravelWithItsError) {
  Rig rig;
  ASSERT_TRUE(rig.surface->start_docked_nest(kAtZero, kAtHundred));
  ASSERT_TRUE(rig.run_until([&] { return rig.icon().positions.size() >= 3; }));
  // Set in the middle of the travel, so it is a frame that fails and not the placing of the start
  // square.
  rig.shell.driver->fail_operation("set_position", "window is gone");
  ASSERT_TRUE(rig.run_until([&] { return !rig.events().empty(); }));
  EXPECT_EQ(rig.events(),
            (std::vector<NativeEvent>{Finished{"failed to position docked icon: window is gone",
                                               DockedIconOperation::Nest}}));
  auto states = rig.render_states();
  ASSERT_FALSE(states.empty());
  EXPECT_EQ(states.back()["mode"], "travel") << "no docked pose after a failed travel";
}

TEST(DockedOperations, RefusedBoundsAndCancellingWhileIdle) {
  Rig rig;
  const IconBounds refused[] = {
      {0, 0, 0, 76}, {0, 0, 76, -1}, {NAN, 0, 76, 76}, {0, INFINITY, 76, 76}};
  for (const auto& b : refused) {
    // The bad rectangle is the start of the nest but the target of the restore, so both ends of a
    // travel are shown to be checked.
    for (auto result :
         {rig.surface->start_docked_icon(b), rig.surface->start_docked_nest(b, kAtZero),
          rig.surface->start_docked_restore(kAtZero, b)}) {
      ASSERT_FALSE(result);
      EXPECT_EQ(result.error(), "docked icon bounds must be finite and positive");
    }
  }
  EXPECT_EQ(rig.surface->move_during_drag(NAN, 0).error(),
            "docked icon pointer coordinates must be finite");
  // The checks come before the window is touched: a refused call must not leave the icon half
  // moved.
  EXPECT_TRUE(rig.shell.driver->window("docked-icon")->positions.empty()) << "nothing changed";

  // A larger rectangle puts the icon at its centre; a cancel hides it and moves the generation.
  ASSERT_TRUE(rig.surface->start_docked_icon({100, 100, 176, 276}));
  // The centre is (100 + 176/2, 100 + 276/2) = (188, 238), and half of the icon's 76 taken off
  // each gives (150, 200).
  EXPECT_EQ(rig.icon().positions.back(), (std::pair<double, double>(150, 200)));
  EXPECT_TRUE(rig.icon().visible);
  // Read after the start and not before it, so only the step made by the cancel is counted.
  const auto generation = rig.surface->shared().generation->load();
  rig.surface->cancel_animation();
  EXPECT_EQ(rig.surface->shared().generation->load(), generation + 1);
  EXPECT_FALSE(rig.icon().visible);
}

// Drops on a monitor whose work area is (0, 25) 1920 × 1000.
TEST(DockedDrop, SettlesAtTheNearerEdgeInsideTheWorkArea) {
  struct Row {
    const char* name;
    double x, y;
    // A fraction from 0 to 1 of the work area's height less 19 at each end: 1000 − 38 = 962.
    double y_percent;
    bool is_left;
    double icon_x, icon_y;
  };
  // A pointer at y 500 gives 456/962, and the icon centres on it: 500 − 38 = 462. Above and below
  // the area the fraction stops at 0 and 1, and the icon stays whole inside, from 25 to 949. The
  // centre line, 1920/2 = 960, still counts as left; the right edge puts the icon at 1920 − 76 =
  // 1844.
  const Row rows[] = {
      {"centre line", 960, 500, (500 - 19 - 25) / 962.0, true, 0, 25 + 19 + 456 - 38},
      {"right of it", 961, 500, (500 - 19 - 25) / 962.0, false, 1844, 25 + 19 + 456 - 38},
      {"above", 300, 0, 0, true, 0, 25},
      {"below", 1500, 1079, 1, false, 1844, 25 + 1000 - 76},
  };
  for (const auto& row : rows) {
    Rig rig;
    rig.shell.driver->set_monitors({test::monitor("main", 0, 1920, 1080, 25, 1000)});
    ASSERT_TRUE(rig.surface->finish_drag(row.x, row.y)) << row.name;
    // A plain wait without run_until: the clock stands still here, so a drop has to be placed and
    // reported without any frame time passing.
    ASSERT_TRUE(vessa::test::eventually([&] { return !rig.events().empty(); })) << row.name;
    EXPECT_EQ(rig.events(),
              (std::vector<NativeEvent>{events::DockedIconDragEnd{row.y_percent, row.is_left}}))
        << row.name;
    EXPECT_EQ(rig.icon().positions.back(), (std::pair<double, double>(row.icon_x, row.icon_y)))
        << row.name;
    auto states = rig.render_states();
    ASSERT_GE(states.size(), 2u) << row.name;
    EXPECT_EQ(states[0]["mode"], "drag");
    EXPECT_EQ(states[1]["mode"], "docked");
    // A drop leaves the icon revealed to 0.6, unlike a nest, which ends at 1.
    EXPECT_EQ(states[1]["t"], 0.6);
    EXPECT_EQ(states[1]["side"], row.is_left ? "left" : "right") << row.name;
  }
}

TEST(DockedDrop, AShortWorkAreaTakesTheIconAtItsTopAndNoMonitorRefuses) {
  Rig rig;
  // The area is 50 high and the icon 76, so the lowest place, 10 + 50 − 76 = −16, lies above the
  // top one. The top has to win, or the icon would leave the work area upwards.
  rig.shell.driver->set_monitors({test::monitor("strip", 0, 1920, 60, 10, 50)});
  ASSERT_TRUE(rig.surface->finish_drag(1900, 30));
  ASSERT_TRUE(vessa::test::eventually([&] { return !rig.events().empty(); }));
  EXPECT_EQ(rig.icon().positions.back(), (std::pair<double, double>(1844, 10)));

  rig.shell.driver->set_monitors({});
  auto refused = rig.surface->finish_drag(5000, 5000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "no monitor contains the docked icon");
  EXPECT_EQ(rig.events().size(), 1u) << "no placement reported";
  // The icon is first centred on the pointer and only then is a monitor looked for, so a refused
  // drop leaves it where it was let go.
  EXPECT_EQ(rig.icon().positions.back(), (std::pair<double, double>(5000 - 38, 5000 - 38)));
}

// The factory is called without the rig, which expects a surface to be made and would fail the
// test itself.
TEST(DockedConstruction, AWindowItMadeGoesWhenConfiguringFails) {
  struct Row {
    const char* failing;
    std::string error;
  };
  const Row rows[] = {
      {"not_focusable", "failed to configure docked icon presentation: no"},
      {"ignore_cursor_events", "failed to configure docked icon presentation: no"},
      {"all_workspaces", "failed to show docked icon on every Space: no"},
  };
  for (const auto& row : rows) {
    vessa::test::SimShell shell;
    // Set before the factory runs, since the window is both created and configured inside that one
    // call.
    shell.driver->fail_operation(row.failing, "no");
    auto queue = std::make_shared<NativeEventQueue>();
    auto made = make_factory()(*shell.app, NativeEventDispatcher(queue));
    ASSERT_FALSE(made) << row.failing;
    EXPECT_EQ(made.error(), row.error);
    // No window may stay behind under this label when the caller gets an error and no surface to
    // own it.
    EXPECT_FALSE(shell.app->get_window("docked-icon")) << row.failing;
  }
}

}  // namespace
}  // namespace vessa::native::docked_surface
