// The ring window over the nearest monitor: the monitor chosen for a point, the square and its
// centre for a monitor, and the window given that square.
#include "ring_window/ring_window.hpp"

#include <gtest/gtest.h>

#include "launcher/sim_shell.hpp"
#include "support/monitor.hpp"

namespace vessa::ring_window {
namespace {

namespace fw = framework;

using test::monitor;

TEST(RingPresentation, ASquareOfAtMost800CentredOnTheMonitor) {
  struct Row {
    fw::Monitor monitor;
    RingPresentation expected;
  };
  const Row rows[] = {
      {monitor("laptop", 0, 0, 1440, 900), {320, 50, 800, 800, 720, 450}},
      // 1706.67 × 960 logical.
      {monitor("retina", 0, 0, 2560, 1440, 1.5), {453, 80, 800, 800, 853, 480}},
      {monitor("small left", -640, 0, 640, 480), {-640, 0, 640, 480, -320, 240}},
      // Halves round away from zero: centre (-0.5, 0.5) → (-1, 1), corner from the rounded
      // centre and size: (-3.5, -0.5) → (-4, -1).
      {monitor("odd", -3, -1, 5, 3), {-4, -1, 5, 3, -1, 1}},
      {monitor("wide", 0, 0, 3000, 600), {1100, 0, 800, 600, 1500, 300}},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(presentation_for_monitor(row.monitor), row.expected) << row.monitor.name;
  }
}

TEST(RingMonitor, TheNearestMonitorFirstListedOnATie) {
  test::SimShell shell;
  // Logical: "left" -1000..0, "main" 0..1440, a gap, then "far" (scale 2) 1540..2540; all y 0..900.
  shell.driver->set_monitors({monitor("left", -1000, 0, 1000, 900),
                              monitor("main", 0, 0, 1440, 900),
                              monitor("far", 3080, 0, 2000, 1800, 2)});
  struct Row {
    double x, y;
    const char* expected;
  };
  const Row rows[] = {
      {100, 100, "main"},   {-500, 899, "left"},
      {0, 450, "left"},      // on the shared edge: both at distance 0, the first listed wins
      {1490, 450, "main"},   // in the gap, equally far from "main" and "far": first listed
      {1500, 450, "far"},    // in the gap, nearer "far"
      {-3000, 450, "left"},  // left of the leftmost
      {2000, -50, "far"},    // above
      {1445, 2000, "main"},  // below and in the gap
  };
  for (const auto& row : rows) {
    auto chosen = monitor_nearest_native_point(*shell.app, row.x, row.y);
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(chosen->name, row.expected) << row.x << ", " << row.y;
  }
}

TEST(RingMonitor, WithNoMonitorListedThePrimaryElseNone) {
  test::SimShell shell;
  shell.driver->set_monitors({});
  shell.driver->set_primary_monitor(monitor("primary", 0, 0, 800, 600));
  auto chosen = monitor_nearest_native_point(*shell.app, 5000, 5000);
  ASSERT_TRUE(chosen) << chosen.error();
  EXPECT_EQ(chosen->name, "primary");

  for (bool query_fails : {false, true}) {
    shell.driver->set_primary_monitor(std::nullopt);
    shell.driver->fail_primary_monitor(query_fails ? std::optional<std::string>("no display")
                                                   : std::nullopt);
    auto none = monitor_nearest_native_point(*shell.app, 0, 0);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "no monitor is available") << query_fails;
  }

  shell.driver->fail_operation("available_monitors", "monitor query failed");
  auto failed = monitor_nearest_native_point(*shell.app, 0, 0);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "monitor query failed");
}

TEST(RingWindowPlacement, SizeThenPositionAndNothingElse) {
  test::SimShell shell;
  auto ring = shell.open_page("choice-ring", "index.html", false);
  const RingPresentation p{320, 50, 800, 800, 720, 450};
  ASSERT_TRUE(apply_presentation(ring, p));
  auto record = shell.driver->window("choice-ring");
  EXPECT_EQ(record->options.width, 800);
  EXPECT_EQ(record->options.height, 800);
  EXPECT_EQ(record->x, 320);
  EXPECT_EQ(record->y, 50);
  EXPECT_FALSE(record->visible);
  EXPECT_FALSE(record->focused);

  struct Row {
    const char* failing;
    std::vector<std::string> done;
  };
  const Row rows[] = {
      {"set_size", {}},
      {"set_position", {"set_size choice-ring"}},
  };
  for (const auto& row : rows) {
    auto before = shell.driver->operations().size();
    shell.driver->fail_operation(row.failing, "window is gone");
    auto failed = apply_presentation(ring, p);
    shell.driver->fail_operation(row.failing, std::nullopt);
    ASSERT_FALSE(failed) << row.failing;
    EXPECT_EQ(failed.error(), "window is gone");
    auto ops = shell.driver->operations();
    EXPECT_EQ(std::vector<std::string>(ops.begin() + static_cast<long>(before), ops.end()),
              row.done)
        << row.failing;
  }
}

}  // namespace
}  // namespace vessa::ring_window
