// The docked icon over the sim backend and the simulated desktop: the main page's and the icon
// page's commands through the command channel, the completion of native travels (as the native
// event handling calls it), the visibility watcher's table, the suppression for the Choice Ring,
// the re-dock from the ring's centre and the click on the icon.

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "choice_ring/docked_icon/rig.hpp"
#include "native/docked_surface/commands.hpp"
#include "support/monitor.hpp"

namespace vessa::choice_ring::docked_icon::test {
namespace {

using namespace std::chrono_literals;

const json kBoundsArg = {{"x", 1806.0}, {"y", 502.0}, {"width", 76.0}, {"height", 76.0}};
// The store's item for the active icon. An empty result means that it was not written at all,
// which the tests tell apart from a stored false.
const char* kIconActive = "default::isDockedIconActive";

// Counts exact matches in the driver's history. The history only grows, so the tests take a count
// beforehand and compare the difference.
int count_ops(Rig& rig, const std::string& op) {
  auto ops = rig.driver->operations();
  return static_cast<int>(std::count(ops.begin(), ops.end(), op));
}

// The error travels as JSON, so its text stands in quotes after the word: error "cannot nest from
// Docked".
std::string error_of(const std::string& text) {
  return "error " + json(text).dump();
}

// ---------------------------------------------------------------------------------------------
// The main page's four commands and the icon page's drag end.

TEST(DockedIconCommands, TheMainPagesCommandsDriveTheControllerAlone) {
  // The four commands are called in the order of a full cycle. Begin nest answers with the
  // generation that finish nest has to bring back, and begin restore does the same for finish
  // restore.
  Rig rig;
  EXPECT_EQ(rig.call("main", "docked_icon_begin_nest", {{"bounds", kBoundsArg}}), "value 1");
  EXPECT_TRUE(rig.icon().visible);
  EXPECT_EQ(std::make_pair(rig.icon().x, rig.icon().y), std::make_pair(1806.0, 502.0));
  // Nothing has used 0 since the nest took 1, so this finish counts as stale and the nest stays
  // open for the next call.
  EXPECT_EQ(rig.call("main", "docked_icon_finish_nest", {{"generation", 0}}),
            error_of("stale docked icon animation completion"));
  EXPECT_EQ(
      rig.call("main", "docked_icon_finish_nest", {{"generation", 1}}),
      "value " + json({{"state", "Docked"},
                       {"bounds", {{"x", 1806.0}, {"y", 502.0}, {"width", 76.0}, {"height", 76.0}}},
                       {"generation", 1}})
                     .dump());
  // The array form of the bounds names the same rectangle; a nest is refused while Docked.
  EXPECT_EQ(rig.call("main", "docked_icon_begin_nest", {{"bounds", {1, 2, 76, 76}}}),
            error_of("cannot nest from Docked"));
  // Begin restore hides the icon's window itself. The finish that follows moves only the
  // controller and returns its snapshot, with the bounds of the nest still in it.
  EXPECT_EQ(rig.call("main", "docked_icon_begin_restore"), "value 2");
  EXPECT_FALSE(rig.icon().visible);
  EXPECT_EQ(
      rig.call("main", "docked_icon_finish_restore", {{"generation", 2}}),
      "value " + json({{"state", "MainWindow"},
                       {"bounds", {{"x", 1806.0}, {"y", 502.0}, {"width", 76.0}, {"height", 76.0}}},
                       {"generation", 2}})
                     .dump());
  // No store, no desktop flag, no event.
  EXPECT_EQ(rig.store.item(kIconActive), std::nullopt);
  // Recording the active icon and telling the page belong to the completion of a native travel,
  // which these commands do not go through.
  EXPECT_EQ(rig.flags(), app_lifecycle::DesktopFlags{});
  EXPECT_TRUE(rig.completion_events().empty());
}

TEST(DockedIconCommands, EachWindowGateNamesItsWindowAndChangesNothing) {
  Rig rig;
  // Docked is the state in which a restore or a click would succeed, so for those rows the gate
  // alone stands between the call and a change.
  rig.dock();
  const json before = rig.snapshot();
  struct Row {
    const char* command;
    json args;
    const char* window;
    const char* label;
  };
  // The two groups are tried from each other's window as well: the icon page cannot finish a nest,
  // and the main page cannot end a drag or click the icon.
  const std::vector<Row> rows = {
      {"docked_icon_begin_nest", {{"bounds", kBoundsArg}}, "onboarding", "main"},
      {"docked_icon_finish_nest", {{"generation", 1}}, "docked-icon", "main"},
      {"docked_icon_begin_restore", json::object(), "onboarding", "main"},
      {"docked_icon_finish_restore", {{"generation", 1}}, "onboarding", "main"},
      {"docked_icon_surface_drag_end", {{"screenX", 10}, {"screenY", 10}}, "main", "docked-icon"},
      {"docked_icon_surface_click", json::object(), "main", "docked-icon"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(rig.call(row.window, row.command, row.args),
              error_of(std::string("command is restricted to the ") + row.label + " window"))
        << row.command;
    EXPECT_EQ(rig.snapshot(), before) << row.command;
  }
  // An unreadable argument is the channel's answer, before the gate.
  auto unreadable = rig.call("onboarding", "docked_icon_begin_nest", {{"bounds", "left"}});
  // The window is the wrong one here too, yet the answer names the type that could not be read, so
  // the arguments are parsed before the window is judged.
  EXPECT_NE(unreadable.find("struct IconBounds"), std::string::npos) << unreadable;
  EXPECT_EQ(rig.store.item(kIconActive), std::nullopt);
  EXPECT_TRUE(rig.ring->ring_or_main().empty());
}

// When the window cannot be shown or hidden, the command cancels the cycle it has just begun, so
// the page can try again from the same state. The generation that cycle took stays used.
TEST(DockedIconCommands, AFailedPlatformStepCancelsItsOwnCycle) {
  Rig rig;
  rig.driver->fail_operation("show_inactive", "no display");
  EXPECT_EQ(rig.call("main", "docked_icon_begin_nest", {{"bounds", kBoundsArg}}),
            error_of("failed to show docked icon: no display"));
  EXPECT_EQ(rig.now().state(), IconState::MainWindow);
  // The nest took 1 and was cancelled; the cancel returns to MainWindow without lowering the
  // number.
  EXPECT_EQ(rig.now().generation(), 1u);
  rig.driver->fail_operation("show_inactive", std::nullopt);

  rig.dock();
  rig.driver->fail_operation("hide", "gone");
  EXPECT_EQ(rig.call("main", "docked_icon_begin_restore"),
            error_of("failed to hide docked icon: gone"));
  EXPECT_EQ(rig.now().state(), IconState::Docked);
  // The failed nest took 1, dock() took 2 and the failed restore took 3.
  EXPECT_EQ(rig.now().generation(), 3u);
}

TEST(DockedIconCommands, ALateFinishOfAnEarlierCycleLeavesTheNewOneAlone) {
  Rig rig;
  EXPECT_EQ(rig.call("main", "docked_icon_begin_nest", {{"bounds", kBoundsArg}}), "value 1");
  {
    // Another caller ends that cycle and begins its own meanwhile.
    auto c = *rig.controller->lock();
    // The guard is confined to this block because the commands below take the same lock.
    ASSERT_TRUE(c->cancel_nest(1));
    ASSERT_EQ(*c->begin_nest({0, 502, 76, 76}), 2u);
  }
  EXPECT_EQ(rig.call("main", "docked_icon_finish_nest", {{"generation", 1}}),
            error_of("stale docked icon animation completion"));
  EXPECT_EQ(rig.now().state(), IconState::Nesting);
  EXPECT_EQ(rig.now().generation(), 2u);
  // The success carries a whole snapshot, so only the beginning of the text is checked here; the
  // state follows on the next line.
  EXPECT_EQ(rig.call("main", "docked_icon_finish_nest", {{"generation", 2}}).rfind("value", 0), 0u);
  EXPECT_EQ(rig.now().state(), IconState::Docked);
}

TEST(DockedIconCommands, TheDragEndPlacesTheIconAtTheNearerEdge) {
  Rig rig;
  // The simulated monitor is 1920 wide. A drop at 1500 is nearer to the right edge, so the icon
  // ends at 1920 - 76 = 1844 and not under the pointer.
  EXPECT_EQ(rig.call("docked-icon", "docked_icon_surface_drag_end",
                     {{"screenX", 1500}, {"screenY", 300}}),
            "value null");
  EXPECT_EQ(rig.icon().x, 1920 - 76);
  // 5000 lies beyond that monitor, so there is no edge to choose and the command answers with an
  // error.
  EXPECT_EQ(rig.call("docked-icon", "docked_icon_surface_drag_end",
                     {{"screenX", 5000}, {"screenY", 300}}),
            error_of("no monitor contains the docked icon"));
}

// Numbers past the desktop's coordinate range never reach the window system: a begin-nest or a
// drag with one is refused, changing neither the controller nor the icon's window. NaN and the
// infinities cannot travel as JSON numbers: the channel refuses what arrives in their place.
TEST(DockedIconCommands, NumbersOutsideTheDesktopsRangeAreRefusedBeforeTheWindowMoves) {
  // The docked surface's commands are registered as well, since this test sends drag_move beside
  // drag_end.
  Rig rig(false,
          [](Rig& r) { ASSERT_TRUE(native::docked_surface::register_commands(*r.dispatcher)); });
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const std::string bounds_out =
      error_of("docked icon bounds lie outside the desktop's coordinate range");
  const std::string pointer_out =
      error_of("docked icon pointer coordinates lie outside the desktop's coordinate range");
  struct Row {
    double value;
    bool in_json;  // a JSON number; else the channel's refusal
  };
  // The values run from far outside to just outside: 2147483648 and -2147483649 are one step past
  // the 32-bit integers, and 1073741824.5 is half a unit past the last coordinate accepted at the
  // end of this test.
  const Row rows[] = {{1e308, true},         {-1e308, true},       {2147483648.0, true},
                      {-2147483649.0, true}, {1073741824.5, true}, {nan, false},
                      {inf, false},          {-inf, false}};
  // The JSON library writes NaN and the infinities as null. The channel's refusal must mention
  // that null and must not be the range message, which would mean that the value had got through
  // to the command.
  auto channel_refused = [](const std::string& answer) {
    return answer.rfind("error", 0) == 0 && answer.find("coordinate range") == std::string::npos &&
           answer.find("null") != std::string::npos;
  };
  for (const auto& row : rows) {
    const std::string named = fmt::format("{}", row.value);
    for (const char* field : {"x", "y", "width", "height"}) {
      json bounds = kBoundsArg;
      // One field is replaced at a time and the other three stay valid, so the refusal belongs to
      // that field.
      bounds[field] = row.value;
      auto answer = rig.call("main", "docked_icon_begin_nest", {{"bounds", bounds}});
      const bool size = std::string(field) == "width" || std::string(field) == "height";
      // For example, -1e308 as the width gets the message about positive bounds, while as x it
      // gets the one about the range.
      if (row.in_json && row.value < 0 && size)
        // A negative size is judged before the range.
        EXPECT_EQ(answer, error_of("docked icon bounds must be finite and positive")) << named;
      else if (row.in_json)
        EXPECT_EQ(answer, bounds_out) << field << " " << named;
      else
        EXPECT_TRUE(channel_refused(answer)) << field << " " << named << ": " << answer;
    }
    for (const char* command : {"docked_icon_surface_drag_move", "docked_icon_surface_drag_end"}) {
      // The other coordinate is an ordinary 300, so both coordinates have to be checked and not
      // just the first.
      for (const json& at : {json{{"screenX", row.value}, {"screenY", 300}},
                             json{{"screenX", 300}, {"screenY", row.value}}}) {
        auto answer = rig.call("docked-icon", command, at);
        if (row.in_json)
          EXPECT_EQ(answer, pointer_out) << command << " " << named;
        else
          EXPECT_TRUE(channel_refused(answer)) << command << " " << named << ": " << answer;
      }
    }
  }
  EXPECT_EQ(rig.now().state(), IconState::MainWindow);
  // 32 begin-nest calls were refused above and none of them took a generation, so the bounds are
  // judged before the controller moves.
  EXPECT_EQ(rig.now().generation(), 0u);
  EXPECT_TRUE(rig.icon().positions.empty()) << "the icon's window was placed";
  // The range's own edge is a place the icon can go.
  EXPECT_EQ(rig.call("docked-icon", "docked_icon_surface_drag_move",
                     {{"screenX", -1073741824.0}, {"screenY", 1073741824.0}}),
            "value null");
}

// ---------------------------------------------------------------------------------------------
// The completion of a native travel.

TEST(DockedIconCompletion, EachEndOfATravelAsTheStateAllows) {
  // A row gives the state at the time the native event arrives, the event with its optional error,
  // the failures to arrange, and then what has to remain in the controller, the flag, the store,
  // the events and the windows.
  struct Row {
    const char* name;
    IconState before;
    native::events::DockedIconAnimationFinished event;
    std::optional<std::string> show_failure;  // of the icon's window
    std::optional<std::string> store_failure;
    std::string answer;
    IconState after;
    std::uint64_t generation;  // before the completion: 1 while nesting, 2 while restoring
    bool icon_active;
    std::optional<json> stored;
    std::vector<json> events;
    bool icon_visible;
    bool main_shown;
  };
  using native::DockedIconOperation;
  const json nest_ok = {{"operation", "nest"}, {"error", nullptr}};
  const json restore_ok = {{"operation", "restore"}, {"error", nullptr}};
  // Read together, the rows show the order of a completion. The controller moves first, then the
  // store is written, and the flag and the event follow. With a failed store the state has moved
  // on, but the flag is as before and no event goes out. After a restore the main window is shown
  // only once the store has been written.
  const std::vector<Row> rows = {
      {"nest ends",
       IconState::Nesting,
       {std::nullopt, DockedIconOperation::Nest},
       {},
       {},
       "done",
       IconState::Docked,
       1,
       true,
       json(true),
       {nest_ok},
       true,
       false},
      {"nest after the nest was cancelled",
       IconState::MainWindow,
       {std::nullopt, DockedIconOperation::Nest},
       {},
       {},
       "stale native docked icon nest completion",
       IconState::MainWindow,
       1,
       false,
       std::nullopt,
       {},
       true,
       false},
      {"restore while docked",
       IconState::Docked,
       {std::nullopt, DockedIconOperation::Restore},
       {},
       {},
       "stale native docked icon restore completion",
       IconState::Docked,
       1,
       false,
       std::nullopt,
       {},
       true,
       false},
      {"failed nest, the placement works",
       IconState::Nesting,
       {"frame lost", DockedIconOperation::Nest},
       {},
       {},
       "done",
       IconState::Docked,
       2,
       true,
       json(true),
       {{{"operation", "nest"}, {"error", "frame lost"}}},
       true,
       false},
      {"failed nest, the placement fails",
       IconState::Nesting,
       {"frame lost", DockedIconOperation::Nest},
       "no display",
       {},
       "native nest animation failed (frame lost); fallback failed: failed to show docked icon: "
       "no display",
       IconState::MainWindow,
       1,
       false,
       std::nullopt,
       {},
       true,
       true},
      {"restore ends",
       IconState::Restoring,
       {std::nullopt, DockedIconOperation::Restore},
       {},
       {},
       "done",
       IconState::MainWindow,
       2,
       false,
       json(false),
       {restore_ok},
       true,
       true},
      {"failed restore hides the icon",
       IconState::Restoring,
       {"frame lost", DockedIconOperation::Restore},
       {},
       {},
       "done",
       IconState::MainWindow,
       2,
       false,
       json(false),
       {{{"operation", "restore"}, {"error", "frame lost"}}},
       false,
       true},
      {"a failed store after a nest",
       IconState::Nesting,
       {std::nullopt, DockedIconOperation::Nest},
       {},
       "disk full",
       "disk full",
       IconState::Docked,
       1,
       false,
       std::nullopt,
       {},
       true,
       false},
      {"a failed store after a restore",
       IconState::Restoring,
       {std::nullopt, DockedIconOperation::Restore},
       {},
       "disk full",
       "disk full",
       IconState::MainWindow,
       2,
       true,
       std::nullopt,
       {},
       true,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets its own rig, since the rows leave behind failures, flags and store items.
    Rig rig;
    // The icon stands on screen where the nest went; a restoring one is marked active.
    ASSERT_TRUE(rig.platform->start_docked_icon(kNestBounds));
    {
      // The guard must be gone before the completion runs, as that locks the controller itself.
      auto c = *rig.controller->lock();
      auto g = c->begin_nest(kNestBounds);
      // The cancelled nest leaves generation 1 in MainWindow, so the late event really belongs to
      // a cycle that has ended.
      if (row.before == IconState::MainWindow) {
        ASSERT_TRUE(c->cancel_nest(*g));
      }
      if (row.before == IconState::Docked || row.before == IconState::Restoring) {
        ASSERT_TRUE(c->finish_nest(*g));
      }
      if (row.before == IconState::Restoring) {
        ASSERT_TRUE(c->begin_restore());
      }
    }
    // The flag is raised only for a restore, where the test has to see it fall. In the other rows
    // it starts down, so a raised flag is the completion's doing.
    if (row.before == IconState::Restoring) rig.set_flags(false, true);
    // The failures are armed after the icon was put on screen above, which needs a working
    // show_inactive itself.
    rig.driver->fail_operation("show_inactive", row.show_failure);
    rig.store.failure = row.store_failure;
    // Taken after the arrangement, so only the shows made by the completion count.
    const int main_shows = count_ops(rig, "show main");

    Status done = complete_docked_icon_animation(rig.parts(), row.event);
    EXPECT_EQ(done ? "done" : done.error(), row.answer);
    EXPECT_EQ(rig.now().state(), row.after);
    // This is the number after the completion. A clean end keeps it. A failed nest whose placement
    // works ends at 2, one more than the nest it replaces, whereas a failed placement leaves 1.
    EXPECT_EQ(rig.now().generation(), row.generation);
    EXPECT_EQ(rig.flags().docked_icon_active, row.icon_active);
    EXPECT_EQ(rig.store.item(kIconActive), row.stored);
    EXPECT_EQ(rig.completion_events(), row.events);
    // A failed restore hides the icon here because the travel did not end properly. After a clean
    // one, or a stale event, the completion leaves the window as it stands.
    EXPECT_EQ(rig.icon().visible, row.icon_visible);
    EXPECT_EQ(count_ops(rig, "show main") > main_shows, row.main_shown);
  }
}

// The two locks are treated differently. Without the desktop lock the completion still succeeds,
// with the controller moved and the store written. Without the controller's lock there is nothing
// to complete and the error is returned.
TEST(DockedIconCompletion, APoisonedDesktopLockLeavesOnlyTheFlag) {
  Rig rig;
  ASSERT_TRUE(rig.controller->lock().value()->begin_nest(kNestBounds));
  poison(*rig.desktop);
  EXPECT_TRUE(complete_docked_icon_animation(rig.parts(),
                                             {std::nullopt, native::DockedIconOperation::Nest}));
  EXPECT_EQ(rig.now().state(), IconState::Docked);
  EXPECT_EQ(rig.store.item(kIconActive), json(true));
  // This poisoning comes second, because the checks above still read the controller.
  poison(*rig.controller);
  auto poisoned = complete_docked_icon_animation(rig.parts(),
                                                 {std::nullopt, native::DockedIconOperation::Nest});
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "docked icon state poisoned");
}

// ---------------------------------------------------------------------------------------------
// Re-docking from the ring's centre, through the platform's travel to its native end.

ActiveMonitor fixed_monitor(std::atomic<int>& asked) {
  // The function keeps a reference to the counter, which therefore has to outlive it. The count
  // shows whether the monitor was asked for at all.
  return [&asked](fw::App&) -> Result<fw::Monitor> {
    ++asked;
    return vessa::test::monitor("sim", 0, 0, 1920, 1080);
  };
}

// Goes the whole way with nothing completed by hand: the ring's centre starts the travel, the
// platform runs it, and its native end brings the controller to Docked.
TEST(DockedIconRedock, TheIconTravelsFromTheRingsCentreIntoItsPlace) {
  Rig rig;
  // The height is a share of the space left for the icon: 0.5 × (1080 - 76) = 502. The right side
  // gives x = 1920 - 76 = 1844. Both return in the target below.
  rig.store.put("default::dockedIconPlacement", {{"side", "right"}, {"yPercent", 0.5}});
  // Docked mode is on and the icon is not active yet, so the flag seen at the end was raised by
  // the completion.
  rig.set_flags(true, false);
  std::atomic<int> asked{0};
  ASSERT_TRUE(dock_ring_center_if_enabled(rig.parts(), fixed_monitor(asked), 500, 400));
  EXPECT_EQ(asked.load(), 1);
  // The travel starts as the icon's square centred on the ring's centre, that is from the 48 ×
  // 48 rectangle at (476, 376).
  auto icon = rig.icon();
  ASSERT_FALSE(icon.positions.empty());
  // Half of the icon's 76 is 38, and so (500, 400) gives 500 - 38 = 462 and 400 - 38 = 362.
  EXPECT_EQ(icon.positions.front(), std::make_pair(462.0, 362.0));
  EXPECT_EQ(rig.now().state(), IconState::Nesting);
  const IconBounds target{1920 - 76, 502, 76, 76};
  // The controller holds the destination from the start, while the window is still on its way
  // there.
  EXPECT_EQ(rig.now().bounds(), target);

  // The travel needs the rig to be run on. The native end is awaited and not assumed after a fixed
  // time.
  ASSERT_TRUE(rig.run_until([&] { return !rig.completions().empty(); }));
  EXPECT_EQ(rig.completions(), std::vector<std::string>{"done"});
  EXPECT_EQ(rig.now().state(), IconState::Docked);
  EXPECT_EQ(std::make_pair(rig.icon().x, rig.icon().y), std::make_pair(target.x, target.y));
  EXPECT_TRUE(rig.flags().docked_icon_active);
  EXPECT_EQ(rig.store.item(kIconActive), json(true));
  EXPECT_EQ(rig.completion_events(),
            (std::vector<json>{{{"operation", "nest"}, {"error", nullptr}}}));
}

// The checks come in this order: docked mode, the state, the monitor, the platform. Only a failure
// of the platform comes after a cycle was begun, and that cycle is cancelled again.
TEST(DockedIconRedock, RefusalsAndFailuresLeaveTheControllerAsItWas) {
  std::atomic<int> asked{0};
  {
    Rig rig;  // docked mode off
    rig.dock();
    const json before = rig.snapshot();
    // With docked mode off this is a success that does nothing, so the monitor is not even asked
    // for.
    EXPECT_TRUE(dock_ring_center_if_enabled(rig.parts(), fixed_monitor(asked), 500, 400));
    EXPECT_EQ(asked.load(), 0);
    EXPECT_EQ(rig.snapshot(), before);
    // Only the mode is switched on now, which brings the same call as far as the controller's
    // refusal.
    rig.set_flags(true, false);
    auto refused = dock_ring_center_if_enabled(rig.parts(), fixed_monitor(asked), 500, 400);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "cannot nest from Docked");
    EXPECT_EQ(rig.snapshot(), before);
  }
  {
    Rig rig;
    rig.set_flags(true, false);
    auto no_monitor = dock_ring_center_if_enabled(
        rig.parts(),
        [](fw::App&) -> Result<fw::Monitor> { return fail("no monitor is available"); }, 500, 400);
    ASSERT_FALSE(no_monitor);
    EXPECT_EQ(no_monitor.error(), "no monitor is available");
    // The monitor is found before the nest begins, so without one no generation is taken.
    EXPECT_EQ(rig.now().generation(), 0u);
    rig.driver->fail_operation("show_inactive", "no display");
    auto failed = dock_ring_center_if_enabled(rig.parts(), fixed_monitor(asked), 500, 400);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error(), "failed to show docked icon: no display");
    EXPECT_EQ(rig.now().state(), IconState::MainWindow);
    // Here the nest had begun and was cancelled: the state is back at MainWindow, but the number 1
    // stays used.
    EXPECT_EQ(rig.now().generation(), 1u);
    // This comes last, since the mode itself can no longer be read from a poisoned desktop state.
    poison(*rig.desktop);
    auto poisoned = dock_ring_center_if_enabled(rig.parts(), fixed_monitor(asked), 500, 400);
    ASSERT_FALSE(poisoned);
    EXPECT_EQ(poisoned.error(), "desktop state poisoned");
  }
}

// ---------------------------------------------------------------------------------------------
// Suppression for the ring.

TEST(DockedIconSuppression, OnlyADockedIconGivesWay) {
  Rig rig;
  // The result has two layers. Success with false means that there was no docked icon to move
  // aside, which is not an error.
  auto idle = suppress_docked_icon_for_overlay(rig.parts());
  ASSERT_TRUE(idle);
  EXPECT_FALSE(*idle);
  EXPECT_EQ(rig.snapshot(),
            (json{{"state", "MainWindow"}, {"bounds", nullptr}, {"generation", 0}}));

  rig.dock();
  // dock() moves only the controller. The window has to be shown separately, or hiding it would
  // prove nothing.
  ASSERT_TRUE(rig.platform->start_docked_icon(kNestBounds));
  rig.set_flags(true, true);
  const int main_shows = count_ops(rig, "show main");
  auto suppressed = suppress_docked_icon_for_overlay(rig.parts());
  ASSERT_TRUE(suppressed) << suppressed.error();
  EXPECT_TRUE(*suppressed);
  EXPECT_EQ(rig.now().state(), IconState::MainWindow);
  // The nest was 1 and the suppression takes 2: it is a restore begun and finished in one call.
  EXPECT_EQ(rig.now().generation(), 2u);
  EXPECT_FALSE(rig.icon().visible);
  EXPECT_EQ(rig.store.item(kIconActive), json(false));
  EXPECT_FALSE(rig.flags().docked_icon_active);
  // An ordinary restore brings the main window back. This one must not, as the icon gives way to
  // the ring, and for the same reason the page gets no completion event.
  EXPECT_EQ(count_ops(rig, "show main"), main_shows);
  EXPECT_TRUE(rig.completion_events().empty());
}

// Suppression hides the window before it writes the store, and writes the store before it lowers
// the flag. Each failure below stops it at one of these steps.
TEST(DockedIconSuppression, AFailedHideKeepsTheIconDocked) {
  Rig rig;
  rig.dock();
  rig.set_flags(true, true);
  rig.driver->fail_operation("hide", "gone");
  auto failed = suppress_docked_icon_for_overlay(rig.parts());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "failed to hide docked icon: gone");
  EXPECT_EQ(rig.now().state(), IconState::Docked);
  // The restore took 2 and was cancelled when the hide failed, so the icon is Docked again with
  // the higher number.
  EXPECT_EQ(rig.now().generation(), 2u);
  EXPECT_TRUE(rig.flags().docked_icon_active);
  EXPECT_EQ(rig.store.item(kIconActive), std::nullopt);
  // A failed store after the hide changes no flag.
  rig.driver->fail_operation("hide", std::nullopt);
  // The hide works again, so this call gets one step further than the last and fails at the store.
  rig.store.failure = "disk full";
  auto unstored = suppress_docked_icon_for_overlay(rig.parts());
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error(), "disk full");
  EXPECT_TRUE(rig.flags().docked_icon_active);
  // Poisoned last, because the steps before it need the controller's lock.
  poison(*rig.controller);
  auto poisoned = suppress_docked_icon_for_overlay(rig.parts());
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "docked icon state poisoned");
}

// ---------------------------------------------------------------------------------------------
// The visibility watcher.

struct Front {
  std::int32_t pid;
  std::string identifier;
};

// Each row is one pass over a docked icon, given the build, the application in front and whether
// the icon was already shown. The window and the flag have to end up agreeing.
TEST(DockedIconVisibility, TheIconShowsOnlyBesideThisAppOrAnAdobeHost) {
  struct Row {
    const char* name;
    bool packaged;
    Front front;
    bool shown_before;  // the icon on screen and the flag set
    bool shown_after;
  };
  // The row for this app needs the id of the running test process, which is not known until now.
  const auto own = static_cast<std::int32_t>(::getpid());
  // An unpackaged build shows the icon beside anything. A packaged one shows it beside itself or
  // beside an identifier that starts with the ten-byte prefix, dot included and in lower case. The
  // bare prefix passes, while the nine bytes without the dot and the capital letter fail.
  const std::vector<Row> rows = {
      {"unpackaged, Finder", false, {kFinder, "com.apple.finder"}, false, true},
      {"unpackaged, no identifier", false, {301, ""}, false, true},
      {"packaged, this app", true, {own, "io.kestro.vessa"}, false, true},
      {"packaged, After Effects", true, {kAfterEffects, "com.adobe.AfterEffects"}, false, true},
      {"packaged, After Effects already shown",
       true,
       {kAfterEffects, "com.adobe.AfterEffects"},
       true,
       true},
      {"packaged, Finder", true, {kFinder, "com.apple.finder"}, true, false},
      {"packaged, com.adobe (9 bytes)", true, {302, "com.adobe"}, true, false},
      {"packaged, com.adobe. (10 bytes)", true, {303, "com.adobe."}, false, true},
      {"packaged, capital A", true, {304, "com.Adobe.AfterEffects"}, true, false},
      {"packaged, no identifier", true, {305, ""}, true, false},
      {"packaged, Finder, already hidden", true, {kFinder, "com.apple.finder"}, false, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig(row.packaged);
    rig.sim->launch(row.front.pid, row.front.identifier);
    rig.sim->bring_to_front(row.front.pid);
    const std::uint64_t generation = rig.dock();
    if (row.shown_before) {
      ASSERT_TRUE(rig.platform->start_docked_icon(kNestBounds));
    }
    rig.set_flags(true, row.shown_before);
    // Counted after the arrangement, because start_docked_icon above is a show of its own.
    const int shows = count_ops(rig, "show_inactive docked-icon");
    const int hides = count_ops(rig, "hide docked-icon");

    // The pass returns no error and writes its failures to stderr, so an empty capture is the
    // proof that it met none.
    testing::internal::CaptureStderr();
    docked_icon_visibility_pass(rig.parts());
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(rig.icon().visible, row.shown_after);
    EXPECT_EQ(rig.flags().docked_icon_active, row.shown_after);
    // Nothing is asked of the window when it already stands as it may.
    const bool changed = row.shown_before != row.shown_after;
    // A hidden icon that may show gives one show and no hide, a shown one that may not gives one
    // hide and no show, and otherwise both counts are 0.
    EXPECT_EQ(count_ops(rig, "show_inactive docked-icon") - shows,
              changed && row.shown_after ? 1 : 0);
    EXPECT_EQ(count_ops(rig, "hide docked-icon") - hides, changed && !row.shown_after ? 1 : 0);
    if (row.shown_after && changed) {
      // The watcher takes the place from the bounds the controller kept from the nest, so the icon
      // returns to where it was docked.
      EXPECT_EQ(std::make_pair(rig.icon().x, rig.icon().y),
                std::make_pair(kNestBounds.x, kNestBounds.y));
    }
    // The watcher never touches the controller or the store.
    EXPECT_EQ(rig.now().state(), IconState::Docked);
    // Hiding here is temporary: the icon still counts as docked, and a later pass can show it
    // again without a new cycle.
    EXPECT_EQ(rig.now().generation(), generation);
    EXPECT_EQ(rig.store.item(kIconActive), std::nullopt);
  }
}

// In these states the window belongs to a travel or to nobody. The arrangement would make a docked
// icon hide, so any operation at all shows that the state was not checked.
TEST(DockedIconVisibility, OutsideDockedTheWatcherLeavesTheScreenAlone) {
  for (IconState state : {IconState::MainWindow, IconState::Nesting, IconState::Restoring}) {
    SCOPED_TRACE(std::string(state_name(state)));
    Rig rig(true);
    rig.sim->bring_to_front(kFinder);
    {
      auto c = *rig.controller->lock();
      auto g = c->begin_nest(kNestBounds);
      // MainWindow is reached through a cancelled nest, so the controller has bounds to offer and
      // still must not be acted upon.
      if (state == IconState::MainWindow) {
        ASSERT_TRUE(c->cancel_nest(*g));
      }
      if (state == IconState::Restoring) {
        ASSERT_TRUE(c->finish_nest(*g));
        ASSERT_TRUE(c->begin_restore());
      }
    }
    ASSERT_TRUE(rig.platform->start_docked_icon(kNestBounds));
    rig.set_flags(true, true);  // disagrees with what Finder in front allows
    // The count covers operations of every kind and is taken after the arrangement, so equality
    // below means the pass asked nothing of the windows.
    const auto ops = rig.driver->operations().size();
    docked_icon_visibility_pass(rig.parts());
    EXPECT_TRUE(rig.icon().visible);
    EXPECT_TRUE(rig.flags().docked_icon_active);
    EXPECT_EQ(rig.driver->operations().size(), ops);
  }
}

// The rows share one rig and run in order: the second clears the failure of the first, and the
// poisoned controller, which cannot be mended, comes last.
TEST(DockedIconVisibility, FailuresAreReportedAndThePassEnds) {
  Rig rig(true);
  rig.sim->bring_to_front(kAfterEffects);
  rig.dock();
  // The icon is hidden and the application in front allows it, so a pass without a failure would
  // show it and raise the flag.
  rig.set_flags(true, false);
  struct Row {
    const char* name;
    std::function<void()> arrange;
    std::string line;
  };
  const std::vector<Row> rows = {
      {"no frontmost application",
       [&] {
         native::desktop::SimDesktop::Failures failures;
         failures.frontmost = true;
         rig.sim->set_failures(failures);
       },
       "[native] failed to query frontmost app: macOS did not report a frontmost application\n"},
      {"the icon cannot show",
       [&] {
         rig.sim->set_failures({});
         // The window fails to show, so the flag must stay down: it follows what happened on
         // screen and not what was wanted.
         rig.driver->fail_operation("show_inactive", "no display");
       },
       "[native] failed to update docked icon visibility: failed to show docked icon: no "
       "display\n"},
      {"the controller is poisoned", [&] { poison(*rig.controller); },
       "[native] docked icon state poisoned in visibility watcher\n"},
  };
  for (const auto& row : rows) {
    row.arrange();
    testing::internal::CaptureStderr();
    docked_icon_visibility_pass(rig.parts());
    // The whole captured text is compared, so a pass writes exactly one line and does not go on to
    // a second failure.
    EXPECT_EQ(testing::internal::GetCapturedStderr(), row.line) << row.name;
    EXPECT_FALSE(rig.flags().docked_icon_active) << row.name;
    EXPECT_FALSE(rig.icon().visible) << row.name;
  }
}

// The watcher runs on the rig's clock, so time moves only when the test advances it. The first
// pass comes after a full interval and not at the start: none at 299 ms, one at 300.
TEST(DockedIconVisibility, TheWatcherPassesEvery300Milliseconds) {
  Rig rig(true);
  rig.sim->bring_to_front(kAfterEffects);
  rig.dock();
  auto watcher = start_docked_icon_visibility_watcher(*rig.app, rig.controller,
                                                      rig.unowned_platform(), rig.desktop);
  rig.clock->advance(299ms);
  EXPECT_EQ(watcher.passes(), 0u);
  rig.clock->advance(1ms);
  // Advancing the clock makes the pass due but does not promise that it has finished, so the test
  // waits for the count before it looks at the window.
  ASSERT_TRUE(vessa::test::eventually([&] { return watcher.passes() == 1; }));
  EXPECT_TRUE(rig.icon().visible);
  EXPECT_TRUE(rig.flags().docked_icon_active);
  // Finder comes to the front: the next pass, 300 ms after the first ended, hides the icon.
  rig.sim->bring_to_front(kFinder);
  rig.clock->advance(299ms);
  EXPECT_EQ(watcher.passes(), 1u);
  rig.clock->advance(1ms);
  ASSERT_TRUE(vessa::test::eventually([&] { return watcher.passes() == 2; }));
  EXPECT_FALSE(rig.icon().visible);
  EXPECT_FALSE(rig.flags().docked_icon_active);
  EXPECT_EQ(rig.now().state(), IconState::Docked);
}

// ---------------------------------------------------------------------------------------------
// The click on the icon.

TEST(DockedIconClick, ADockedIconComesBackAndHandsOverToTheRing) {
  // A click is a restore without a travel. In one call the window is hidden, the controller goes
  // to MainWindow, the store and the flag follow, and the ring is asked for last.
  Rig rig;
  const std::uint64_t generation = rig.dock();
  ASSERT_TRUE(rig.platform->start_docked_icon(kNestBounds));
  rig.set_flags(true, true);
  EXPECT_EQ(rig.call("docked-icon", "docked_icon_surface_click"), "value null");
  EXPECT_EQ(rig.now().state(), IconState::MainWindow);
  // Begin and finish of the restore share one new generation, so a single click raises the number
  // by one.
  EXPECT_EQ(rig.now().generation(), generation + 1);
  EXPECT_FALSE(rig.icon().visible);
  EXPECT_EQ(rig.store.item(kIconActive), json(false));
  // Only the active icon is cleared. Docked mode, set at the start of the test, remains on.
  EXPECT_EQ(rig.flags(), (app_lifecycle::DesktopFlags{false, true, false}));
  EXPECT_EQ(rig.ring->ring_or_main(), std::vector<std::string>{"nested-icon"});

  // The ring's own refusal is the click's answer.
  rig.dock();
  // By the time the ring refuses, the restore is complete and is not undone, so the error comes
  // together with the state MainWindow.
  rig.ring->ring_or_main_error = "main Vessa window is not available";
  EXPECT_EQ(rig.call("docked-icon", "docked_icon_surface_click"),
            error_of("main Vessa window is not available"));
  EXPECT_EQ(rig.now().state(), IconState::MainWindow);
}

// Without the native platform registered (before setup makes it) the click is answered, as the
// commands beside it answer a state that is not managed, and nothing changes.
TEST(DockedIconClick, WithoutTheNativePlatformItIsAnsweredAndNothingChanges) {
  // The last argument leaves the platform out of the managed states. The other states are there,
  // so the answer can only be about the missing one.
  Rig rig(false, {}, /*manage_platform=*/false);
  rig.dock();
  const json before = rig.snapshot();
  EXPECT_EQ(rig.call("docked-icon", "docked_icon_surface_click"),
            error_of("state not managed for field `backend` on command "
                     "`docked_icon_surface_click`. You must call `.manage()` before using this "
                     "command"));
  // The missing state is found before the command's body runs, so the docked icon does not even
  // begin a restore.
  EXPECT_EQ(rig.snapshot(), before);
  EXPECT_TRUE(rig.ring->ring_or_main().empty());
  EXPECT_EQ(rig.store.item(kIconActive), std::nullopt);
}

// The click goes through the controller's begin restore, so its refusal has that wording, and the
// ring and the store are not reached.
TEST(DockedIconClick, RefusedOutsideDocked) {
  for (IconState state : {IconState::MainWindow, IconState::Nesting, IconState::Restoring}) {
    Rig rig;
    {
      auto c = *rig.controller->lock();
      if (state != IconState::MainWindow) {
        auto g = c->begin_nest(kNestBounds);
        if (state == IconState::Restoring) {
          ASSERT_TRUE(c->finish_nest(*g));
          ASSERT_TRUE(c->begin_restore());
        }
      }
    }
    const json before = rig.snapshot();
    EXPECT_EQ(rig.call("docked-icon", "docked_icon_surface_click"),
              error_of("cannot restore from " + std::string(state_name(state))));
    // A refused begin takes no generation. For Nesting and Restoring this also means that the
    // running cycle can still be finished with its own number.
    EXPECT_EQ(rig.snapshot(), before);
    EXPECT_TRUE(rig.ring->ring_or_main().empty());
    EXPECT_EQ(rig.store.item(kIconActive), std::nullopt);
  }
}

// One rig goes through the failures in the order of the click's own steps: the hide, the store,
// and finally the controller's lock, which has to come last because nothing works after it.
TEST(DockedIconClick, EachFailureStopsTheClickWhereItStands) {
  Rig rig;
  rig.dock();
  rig.set_flags(true, true);
  rig.driver->fail_operation("hide", "gone");
  EXPECT_EQ(rig.call("docked-icon", "docked_icon_surface_click"),
            error_of("failed to hide docked icon: gone"));
  EXPECT_EQ(rig.now().state(), IconState::Docked);
  // The nest took 1, and the restore that failed took 2 before it was cancelled back to Docked, so
  // the next click finds an icon it can restore.
  EXPECT_EQ(rig.now().generation(), 2u);
  rig.driver->fail_operation("hide", std::nullopt);

  // A failed store after the hide: the controller is back at the main window, no flag moved.
  rig.store.failure = "disk full";
  EXPECT_EQ(rig.call("docked-icon", "docked_icon_surface_click"), error_of("disk full"));
  EXPECT_EQ(rig.now().state(), IconState::MainWindow);
  EXPECT_TRUE(rig.flags().docked_icon_active);
  // The ring comes after the store and the flag, so a click that stops at the store does not open
  // it.
  EXPECT_TRUE(rig.ring->ring_or_main().empty());

  poison(*rig.controller);
  EXPECT_EQ(rig.call("docked-icon", "docked_icon_surface_click"),
            error_of("docked icon state poisoned"));
}

}  // namespace
}  // namespace vessa::choice_ring::docked_icon::test
