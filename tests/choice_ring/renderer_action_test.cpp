// The ring page's action words: each word, with and without an assignment session and with the
// main page ready or not, closes the ring (or is refused before it does) and then shows the main
// window, sends the navigation, parks it, gives the previous application the front or re-docks
// the icon, as its row says.

#include "choice_ring/actions/renderer_action.hpp"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ring_rig.hpp"

namespace vessa::choice_ring::actions {
namespace {

namespace fw = framework;
using nlohmann::json;
using test::outcome;
using test::poison;

// The ring opened at a point that re-docking must see unchanged.
class Rig : public test::RingRig {
 public:
  Rig() : roads_(test::recorded_roads(log, failing)) {
    (*ring->lock())->activate({}, 300.5, 200.25);
  }

  Status act(const std::string& action, std::optional<json> payload = std::nullopt) {
    RendererActionParts parts{*app, *ring, *platform, *assignments, *handoff, roads_, emit};
    return carry_out_renderer_action(parts, action, payload);
  }
  void set_main_ready(bool ready) { (*handoff->lock())->main_ready = ready; }
  std::optional<json> parked() { return (*handoff->lock())->parked(); }
  bool main_shown() { return shown("main"); }

 private:
  SessionRoads roads_;
};

const std::string kNotWhileAssigning = "renderer action is not allowed while assigning to the ring";
const std::string kNoAssignment = "choice ring has no active assignment";
const std::string kUrlEvent = "emit navigation:onNavigateToUrl ";
const std::string kZerkaEvent = "emit navigation:onNavigateToZerka ";

TEST(RingRendererAction, EachWordBySessionAndMainReadiness) {
  struct Row {
    const char* name;
    std::string action;
    std::optional<json> payload;
    bool assignment;
    bool main_ready;
    std::string result;
    std::vector<std::string> steps;  // the close, the roads, the platform, the icon, the events
    bool main_shown;
    std::optional<json> parked;
  };
  const json item = {{"zerkaId", "z1"}, {"instantActionId", "ia"}};
  const json item_nav = {{"instantActionId", "ia"}, {"zerkaId", "z1"}};
  const std::vector<Row> rows = {
      {"open-main", "open-main", std::nullopt, false, true, "ok", {"deactivate"}, true, {}},
      {"open-main while assigning",
       "open-main",
       std::nullopt,
       true,
       true,
       kNotWhileAssigning,
       {},
       false,
       {}},
      {"dismissed",
       "dismissed",
       std::nullopt,
       false,
       true,
       "ok",
       {"deactivate", "reactivate", "redock 300.5 200.25"},
       false,
       {}},
      {"dismissed while assigning",
       "dismissed",
       std::nullopt,
       true,
       false,
       "ok",
       {"deactivate", "return item-back"},
       false,
       {}},
      {"assignment-done",
       "assignment-done",
       std::nullopt,
       true,
       true,
       "ok",
       {"deactivate", "return item-back"},
       false,
       {}},
      {"assignment-cancelled",
       "assignment-cancelled",
       json(nullptr),
       true,
       true,
       "ok",
       {"deactivate", "return item-back"},
       false,
       {}},
      {"assignment-done without one",
       "assignment-done",
       std::nullopt,
       false,
       true,
       kNoAssignment,
       {},
       false,
       {}},
      {"assignment-cancelled without one",
       "assignment-cancelled",
       std::nullopt,
       false,
       true,
       kNoAssignment,
       {},
       false,
       {}},
      {"open-settings",
       "open-settings",
       std::nullopt,
       false,
       true,
       "ok",
       {"deactivate", kUrlEvent + R"("/local-zerka/settings?panel=ring")"},
       true,
       {}},
      {"open-settings before main is ready",
       "open-settings",
       std::nullopt,
       false,
       false,
       "ok",
       {"deactivate", kUrlEvent + R"("/local-zerka/settings?panel=ring")"},
       true,
       {}},
      {"empty-cell",
       "empty-cell",
       json{{"cellPath", "ring/0 a b&c"}},
       false,
       false,
       "ok",
       {"deactivate", kUrlEvent + R"("/local-zerka/settings?panel=ring&cellPath=ring/0 a b&c")"},
       true,
       {}},
      {"empty-cell with an empty path",
       "empty-cell",
       json{{"cellPath", ""}},
       false,
       true,
       "ok",
       {"deactivate", kUrlEvent + R"("/local-zerka/settings?panel=ring&cellPath=")"},
       true,
       {}},
      {"empty-cell with a number",
       "empty-cell",
       json{{"cellPath", 3}},
       false,
       true,
       "empty-cell action requires cellPath",
       {"deactivate"},
       false,
       {}},
      {"empty-cell without payload",
       "empty-cell",
       std::nullopt,
       false,
       true,
       "empty-cell action requires cellPath",
       {"deactivate"},
       false,
       {}},
      {"empty-cell with an array",
       "empty-cell",
       json::array({"cellPath"}),
       false,
       true,
       "empty-cell action requires cellPath",
       {"deactivate"},
       false,
       {}},
      {"empty-cell while assigning",
       "empty-cell",
       json{{"cellPath", "x"}},
       true,
       true,
       kNotWhileAssigning,
       {},
       false,
       {}},
      {"action-selected, main ready",
       "action-selected",
       item,
       false,
       true,
       "ok",
       {"deactivate", kZerkaEvent + item_nav.dump()},
       false,
       {}},
      {"action-selected, main not ready",
       "action-selected",
       item,
       false,
       false,
       "ok",
       {"deactivate", "emit ring:awaiting-main null"},
       false,
       item_nav},
      {"action-selected by commandId",
       "action-selected",
       json{{"zerkaId", "z1"}, {"commandId", "c9"}},
       false,
       true,
       "ok",
       {"deactivate", kZerkaEvent + R"({"instantActionId":"c9","zerkaId":"z1"})"},
       false,
       {}},
      {"action-selected, instantActionId null beats commandId",
       "action-selected",
       json{{"zerkaId", "z1"}, {"instantActionId", nullptr}, {"commandId", "c9"}},
       false,
       true,
       "ok",
       {"deactivate", kZerkaEvent + R"({"instantActionId":null,"zerkaId":"z1"})"},
       false,
       {}},
      {"action-selected, instantActionId a number",
       "action-selected",
       json{{"zerkaId", "z1"}, {"instantActionId", 5}},
       false,
       false,
       "ok",
       {"deactivate", "emit ring:awaiting-main null"},
       false,
       json{{"instantActionId", nullptr}, {"zerkaId", "z1"}}},
      {"action-selected, commandId not a text",
       "action-selected",
       json{{"zerkaId", "z1"}, {"commandId", 4}},
       false,
       true,
       "ok",
       {"deactivate", kZerkaEvent + R"({"instantActionId":null,"zerkaId":"z1"})"},
       false,
       {}},
      {"action-selected, empty zerkaId",
       "action-selected",
       json{{"zerkaId", ""}},
       false,
       true,
       "ring action requires zerkaId",
       {"deactivate"},
       false,
       {}},
      {"action-selected, zerkaId a number",
       "action-selected",
       json{{"zerkaId", 7}},
       false,
       false,
       "ring action requires zerkaId",
       {"deactivate"},
       false,
       {}},
      {"action-selected, no payload",
       "action-selected",
       std::nullopt,
       false,
       true,
       "ring action payload is required",
       {"deactivate"},
       false,
       {}},
      {"action-selected, null payload",
       "action-selected",
       json(nullptr),
       false,
       true,
       "ring action payload is required",
       {"deactivate"},
       false,
       {}},
      {"action-selected while assigning",
       "action-selected",
       item,
       true,
       true,
       kNotWhileAssigning,
       {},
       false,
       {}},
      {"an unknown word",
       "spin",
       std::nullopt,
       false,
       true,
       "unknown Choice Ring renderer action",
       {"deactivate"},
       false,
       {}},
      {"an unknown word while assigning",
       "spin",
       std::nullopt,
       true,
       true,
       kNotWhileAssigning,
       {},
       false,
       {}},
      {"a word in capitals",
       "Dismissed",
       std::nullopt,
       false,
       true,
       "unknown Choice Ring renderer action",
       {"deactivate"},
       false,
       {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    if (row.assignment) rig.assign();
    rig.set_main_ready(row.main_ready);
    EXPECT_EQ(outcome(rig.act(row.action, row.payload)), row.result);
    EXPECT_EQ(rig.log.take(), row.steps);
    EXPECT_EQ(rig.main_shown(), row.main_shown);
    EXPECT_EQ(rig.parked(), row.parked);
    // A word refused by the session rule leaves the assignment session as it was.
    if (row.steps.empty()) {
      EXPECT_EQ((*rig.assignments->lock())->current().has_value(), row.assignment);
    }
  }
}

TEST(RingRendererAction, AFailingStepEndsTheActionThere) {
  struct Row {
    const char* name;
    std::string action;
    std::optional<json> payload;
    bool assignment;
    std::function<void(Rig&)> arrange;
    std::string result;
    std::vector<std::string> steps;
    bool main_shown;
  };
  const json item = {{"zerkaId", "z1"}};
  const std::vector<Row> rows = {
      {"assignment lock poisoned",
       "open-main",
       std::nullopt,
       false,
       [](Rig& r) { poison(*r.assignments); },
       "ring assignment state poisoned",
       {},
       false},
      {"ring lock poisoned",
       "dismissed",
       std::nullopt,
       false,
       [](Rig& r) { poison(*r.ring); },
       "ring state poisoned",
       {},
       false},
      {"the close fails",
       "open-main",
       std::nullopt,
       false,
       [](Rig& r) { r.failing.set("deactivate", "the ring would not close"); },
       "the ring would not close",
       {"deactivate"},
       false},
      {"the close fails while assigning",
       "assignment-done",
       std::nullopt,
       true,
       [](Rig& r) { r.failing.set("deactivate", "the ring would not close"); },
       "the ring would not close",
       {"deactivate"},
       false},
      {"the return fails",
       "assignment-done",
       std::nullopt,
       true,
       [](Rig& r) { r.failing.set("return", "main Vessa window is not available"); },
       "main Vessa window is not available",
       {"deactivate", "return item-back"},
       false},
      {"the previous application is gone",
       "dismissed",
       std::nullopt,
       false,
       [](Rig& r) {
         r.failing.set("reactivate", "the previous macOS application is no longer running");
       },
       "the previous macOS application is no longer running",
       {"deactivate", "reactivate"},
       false},
      {"the re-dock fails",
       "dismissed",
       std::nullopt,
       false,
       [](Rig& r) { r.failing.set("redock", "cannot nest from Restoring"); },
       "cannot nest from Restoring",
       {"deactivate", "reactivate", "redock 300.5 200.25"},
       false},
      {"no main window",
       "open-settings",
       std::nullopt,
       false,
       [](Rig& r) { ASSERT_TRUE(r.app->get_window("main")->close()); },
       "main Vessa window is not available",
       {"deactivate"},
       false},
      {"the settings event fails",
       "open-settings",
       std::nullopt,
       false,
       [](Rig& r) { r.fail_emit("navigation:onNavigateToUrl"); },
       "the page went away",
       {"deactivate", kUrlEvent + R"("/local-zerka/settings?panel=ring")"},
       true},
      {"the hand-off lock poisoned",
       "action-selected",
       item,
       false,
       [](Rig& r) { poison(*r.handoff); },
       "navigation handoff state poisoned",
       {"deactivate"},
       false},
      {"the item event fails",
       "action-selected",
       item,
       false,
       [](Rig& r) {
         r.set_main_ready(true);
         r.fail_emit("navigation:onNavigateToZerka");
       },
       "the page went away",
       {"deactivate", kZerkaEvent + R"({"instantActionId":null,"zerkaId":"z1"})"},
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Rig rig;
    if (row.assignment) rig.assign();
    row.arrange(rig);
    EXPECT_EQ(outcome(rig.act(row.action, row.payload)), row.result);
    EXPECT_EQ(rig.log.take(), row.steps);
    if (rig.app->get_window("main")) {
      EXPECT_EQ(rig.main_shown(), row.main_shown);
    }
  }
}

TEST(RingRendererAction, OnlyTheNewestPickWaitsForTheMainPage) {
  Rig rig;
  ASSERT_TRUE(rig.act("action-selected", json{{"zerkaId", "first"}, {"instantActionId", "a"}}));
  rig.fail_emit("ring:awaiting-main");
  EXPECT_EQ(outcome(rig.act("action-selected", json{{"zerkaId", "second"}})), "the page went away");
  EXPECT_EQ(rig.log.take(),
            (std::vector<std::string>{"deactivate", "emit ring:awaiting-main null", "deactivate",
                                      "emit ring:awaiting-main null"}));
  // The pick is parked before the page hears that it waits, so a failed notice loses nothing.
  EXPECT_EQ(rig.parked(), (json{{"instantActionId", nullptr}, {"zerkaId", "second"}}));
}

}  // namespace
}  // namespace vessa::choice_ring::actions
