// The ring page's action words: each word, with and without an assignment session and with the
// main page ready or not, closes the ring (or is refused before it does) and then shows the main
// window, sends the navigation, parks it, gives the previous application the front or re-docks
// the icon, as its row says.

#include "choice_ring/actions/renderer_action.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ring_rig.hpp"

namespace vessa::choice_ring::actions {
namespace {

namespace fw = framework;
using nlohmann::json;
using test::outcome;
using vessa::test::poison;

// The ring opened at a point that re-docking must see unchanged.
class Rig : public test::RingRig {
 public:
  // The recorder writes into `log` and consults `failing`, both inherited, so they exist before
  // `roads_` is built. Activating at 300.5, 200.25 gives the expected step "redock 300.5 200.25";
  // the fractions would show up any rounding on the way.
  Rig() : roads_(test::recorded_roads(log, failing)) {
    (*ring->lock())->activate({}, 300.5, 200.25);
  }

  // Calls the action directly, not through the command channel, so the check on the calling window
  // plays no part here. The parts are bundled anew for each call from the rig's own state, which
  // lets one rig carry several actions in a row.
  Status act(const std::string& action, std::optional<json> payload = std::nullopt) {
    RendererActionParts parts{*app, *ring, *platform, *assignments, *handoff, roads_, emit};
    return carry_out_renderer_action(parts, action, payload);
  }
  // Dereferences the lock unchecked, so a row must not combine this with a poisoned hand-off.
  // `parked()` does check, because it also runs after the rows that poison it.
  void set_main_ready(bool ready) { (*handoff->lock())->main_ready = ready; }
  std::optional<json> parked() {
    if (auto slot = handoff->lock()) return (*slot)->parked();
    return std::nullopt;  // poisoned by the row
  }
  bool main_shown() { return shown("main"); }

 private:
  // Built once per rig and passed to each action, so steps from successive actions gather in the
  // same log.
  SessionRoads roads_;
};

// The two refusals decided by the assignment session: the first for words that need it closed, the
// second for words that need it open. Rows ending in either expect no steps, since the ring must
// stay open.
const std::string kNotWhileAssigning = "renderer action is not allowed while assigning to the ring";
const std::string kNoAssignment = "choice ring has no active assignment";
// The trailing space matters: a log entry is "emit", the event name and the payload's JSON, parted
// by single spaces, and rows append that JSON to these prefixes.
const std::string kUrlEvent = "emit navigation:onNavigateToUrl ";
const std::string kZerkaEvent = "emit navigation:onNavigateToZerka ";
const std::string kAwaiting = "emit ring:awaiting-main null";
// The inner quotes belong to the expected text because the payload is a JSON string. It is built
// from `kUrlEvent`, so it has to stay below it: constants in one file are initialised in the order
// they are written.
const std::string kSettings = kUrlEvent + R"("/local-zerka/settings?panel=ring")";

// What the page sends: the word, its payload, and whether an assignment session is open.
struct Pick {
  // Used only for the trace, so a failed expectation inside `check` can be tied to its row.
  const char* name;
  std::string action;
  // No payload and a JSON null payload are different inputs here. The table sends both with
  // "action-selected" and expects the same refusal for each.
  std::optional<json> payload = std::nullopt;
  bool assignment = false;
};

// What it comes to: the answer, the steps in order (the close, the session's roads, the platform,
// the docked icon, the page events), the main window shown, the navigation left parked.
struct Outcome {
  std::string result;
  // Left empty, this says that the word was refused before the close, and `check` then also
  // verifies that the assignment session is untouched.
  std::vector<std::string> steps = {};
  bool main_shown = false;
  std::optional<json> parked = std::nullopt;
};

// Runs one row on a fresh rig, so rows cannot affect each other. The assignment is opened before
// `arrange`, because `arrange` may poison the very lock that opening it needs.
void check(const Pick& pick, const Outcome& want, const std::function<void(Rig&)>& arrange) {
  SCOPED_TRACE(pick.name);
  Rig rig;
  if (pick.assignment) rig.assign();
  arrange(rig);
  EXPECT_EQ(outcome(rig.act(pick.action, pick.payload)), want.result);
  EXPECT_EQ(rig.log.take(), want.steps);
  // The row that closes the main window leaves nothing to ask about visibility, so the check is
  // skipped there.
  if (rig.app->get_window("main")) {
    EXPECT_EQ(rig.main_shown(), want.main_shown);
  }
  // A hand-off poisoned by the row reads as nothing parked, which matches the default in
  // `Outcome`.
  EXPECT_EQ(rig.parked(), want.parked);
  // A word refused before the close leaves the assignment session as it was.
  if (want.steps.empty()) {
    // The row that poisons this lock also expects no steps; its session can no longer be read, so
    // it is passed over.
    if (auto slot = rig.assignments->lock()) {
      EXPECT_EQ((*slot)->current().has_value(), pick.assignment);
    }
  }
}

TEST(RingRendererAction, EachWordBySessionAndMainReadiness) {
  struct Row {
    Pick pick;
    bool main_ready;
    Outcome want;
  };
  // What the page sends, beside what the main page should get. The JSON library keeps object keys
  // sorted, so `dump()` puts instantActionId first in either, however the literal is written.
  const json item = {{"zerkaId", "z1"}, {"instantActionId", "ia"}};
  const json item_nav = {{"instantActionId", "ia"}, {"zerkaId", "z1"}};
  // A null argument becomes an explicit JSON null, not a missing key. The branch is needed because
  // a JSON string cannot be built from a null character pointer.
  const auto navigation = [](const char* instant_action) {
    json id = instant_action ? json(instant_action) : json(nullptr);
    return json{{"instantActionId", id}, {"zerkaId", "z1"}};
  };
  // Together with an error text, this list means that the word was let through, the ring closed,
  // and only then was the payload or the word itself rejected.
  const std::vector<std::string> closed = {"deactivate"};
  // The ending of an assignment session. "dismissed" takes it too when a session is open, in place
  // of reactivating the previous application and re-docking the icon.
  const std::vector<std::string> returned = {"deactivate", "return item-back"};
  // For "action-selected" the mere presence of instantActionId decides: null beside commandId "c9"
  // navigates with null, while without the key "c9" is used. An id that is not a text becomes
  // null, but a bad zerkaId is an error. Main readiness chooses between sending and parking a
  // valid pick; "open-settings" sends its event either way.
  const std::vector<Row> rows = {
      {{"open-main", "open-main"}, true, {"ok", closed, true}},
      {{"open-main while assigning", "open-main", {}, true}, true, {kNotWhileAssigning}},
      {{"dismissed", "dismissed"},
       true,
       {"ok", {"deactivate", "reactivate", "redock 300.5 200.25"}}},
      {{"dismissed while assigning", "dismissed", {}, true}, false, {"ok", returned}},
      {{"assignment-done", "assignment-done", {}, true}, true, {"ok", returned}},
      {{"assignment-cancelled", "assignment-cancelled", json(nullptr), true},
       true,
       {"ok", returned}},
      {{"assignment-done without one", "assignment-done"}, true, {kNoAssignment}},
      {{"assignment-cancelled without one", "assignment-cancelled"}, true, {kNoAssignment}},
      {{"open-settings", "open-settings"}, true, {"ok", {"deactivate", kSettings}, true}},
      {{"open-settings before main is ready", "open-settings"},
       false,
       {"ok", {"deactivate", kSettings}, true}},
      {{"empty-cell", "empty-cell", json{{"cellPath", "ring/0 a b&c"}}},
       false,
       {"ok",
        {"deactivate", kUrlEvent + R"("/local-zerka/settings?panel=ring&cellPath=ring/0 a b&c")"},
        true}},
      {{"empty-cell with an empty path", "empty-cell", json{{"cellPath", ""}}},
       true,
       {"ok", {"deactivate", kUrlEvent + R"("/local-zerka/settings?panel=ring&cellPath=")"}, true}},
      {{"empty-cell with a number", "empty-cell", json{{"cellPath", 3}}},
       true,
       {"empty-cell action requires cellPath", closed}},
      {{"empty-cell without payload", "empty-cell"},
       true,
       {"empty-cell action requires cellPath", closed}},
      {{"empty-cell with an array", "empty-cell", json::array({"cellPath"})},
       true,
       {"empty-cell action requires cellPath", closed}},
      {{"empty-cell while assigning", "empty-cell", json{{"cellPath", "x"}}, true},
       true,
       {kNotWhileAssigning}},
      {{"action-selected, main ready", "action-selected", item},
       true,
       {"ok", {"deactivate", kZerkaEvent + item_nav.dump()}}},
      {{"action-selected, main not ready", "action-selected", item},
       false,
       {"ok", {"deactivate", kAwaiting}, false, item_nav}},
      {{"action-selected by commandId", "action-selected",
        json{{"zerkaId", "z1"}, {"commandId", "c9"}}},
       true,
       {"ok", {"deactivate", kZerkaEvent + navigation("c9").dump()}}},
      {{"action-selected, instantActionId null beats commandId", "action-selected",
        json{{"zerkaId", "z1"}, {"instantActionId", nullptr}, {"commandId", "c9"}}},
       true,
       {"ok", {"deactivate", kZerkaEvent + navigation(nullptr).dump()}}},
      {{"action-selected, instantActionId a number", "action-selected",
        json{{"zerkaId", "z1"}, {"instantActionId", 5}}},
       false,
       {"ok", {"deactivate", kAwaiting}, false, navigation(nullptr)}},
      {{"action-selected, commandId not a text", "action-selected",
        json{{"zerkaId", "z1"}, {"commandId", 4}}},
       true,
       {"ok", {"deactivate", kZerkaEvent + navigation(nullptr).dump()}}},
      {{"action-selected, empty zerkaId", "action-selected", json{{"zerkaId", ""}}},
       true,
       {"ring action requires zerkaId", closed}},
      {{"action-selected, zerkaId a number", "action-selected", json{{"zerkaId", 7}}},
       false,
       {"ring action requires zerkaId", closed}},
      {{"action-selected, no payload", "action-selected"},
       true,
       {"ring action payload is required", closed}},
      {{"action-selected, null payload", "action-selected", json(nullptr)},
       true,
       {"ring action payload is required", closed}},
      {{"action-selected while assigning", "action-selected", item, true},
       true,
       {kNotWhileAssigning}},
      {{"an unknown word", "spin"}, true, {"unknown Choice Ring renderer action", closed}},
      {{"an unknown word while assigning", "spin", {}, true}, true, {kNotWhileAssigning}},
      {{"a word in capitals", "Dismissed"}, true, {"unknown Choice Ring renderer action", closed}},
  };
  // Readiness is set on the new rig before the action runs, since the action reads it to choose
  // between sending and parking.
  for (const auto& row : rows)
    check(row.pick, row.want, [&row](Rig& rig) { rig.set_main_ready(row.main_ready); });
}

// The failing step is itself logged, so the expected list ends with it and shows that nothing ran
// afterwards. When "reactivate" fails, for example, no "redock" follows.
TEST(RingRendererAction, AFailingStepEndsTheActionThere) {
  struct Row {
    Pick pick;
    std::function<void(Rig&)> arrange;
    Outcome want;
  };
  const json item = {{"zerkaId", "z1"}};
  // The returned function runs later, inside `check`. It copies the two pointers, which stay valid
  // because they point at string literals.
  const auto failing = [](const char* step, const char* error) {
    return [step, error](Rig& rig) { rig.failing.set(step, error); };
  };
  // A poisoned assignment or ring lock is noticed before the close, hence no steps. A poisoned
  // hand-off is met only afterwards, so the ring is already closed. Earlier effects are not
  // undone: when the settings event fails, the main window stays shown.
  const std::vector<Row> rows = {
      {{"assignment lock poisoned", "open-main"},
       [](Rig& r) { poison(*r.assignments); },
       {"ring assignment state poisoned"}},
      {{"ring lock poisoned", "dismissed"},
       [](Rig& r) { poison(*r.ring); },
       {"ring state poisoned"}},
      {{"the close fails", "open-main"},
       failing("deactivate", "the ring would not close"),
       {"the ring would not close", {"deactivate"}}},
      {{"the close fails while assigning", "assignment-done", {}, true},
       failing("deactivate", "the ring would not close"),
       {"the ring would not close", {"deactivate"}}},
      {{"the return fails", "assignment-done", {}, true},
       failing("return", "main Vessa window is not available"),
       {"main Vessa window is not available", {"deactivate", "return item-back"}}},
      {{"the previous application is gone", "dismissed"},
       failing("reactivate", "the previous macOS application is no longer running"),
       {"the previous macOS application is no longer running", {"deactivate", "reactivate"}}},
      {{"the re-dock fails", "dismissed"},
       failing("redock", "cannot nest from Restoring"),
       {"cannot nest from Restoring", {"deactivate", "reactivate", "redock 300.5 200.25"}}},
      {{"no main window", "open-settings"},
       [](Rig& r) { ASSERT_TRUE(r.app->get_window("main")->close()); },
       {"main Vessa window is not available", {"deactivate"}}},
      {{"the settings event fails", "open-settings"},
       [](Rig& r) { r.fail_emit("navigation:onNavigateToUrl"); },
       {"the page went away", {"deactivate", kSettings}, true}},
      {{"the hand-off lock poisoned", "action-selected", item},
       [](Rig& r) { poison(*r.handoff); },
       {"navigation handoff state poisoned", {"deactivate"}}},
      {{"the item event fails", "action-selected", item},
       [](Rig& r) {
         // A new rig's main page is not ready; without this the pick would be parked and the event
         // that should fail would never be sent.
         r.set_main_ready(true);
         r.fail_emit("navigation:onNavigateToZerka");
       },
       {"the page went away",
        {"deactivate", kZerkaEvent + R"({"instantActionId":null,"zerkaId":"z1"})"}}},
  };
  for (const auto& row : rows) check(row.pick, row.want, row.arrange);
}

// Two picks go through one rig while the main page is not ready. The second replaces the first
// instead of queueing behind it.
TEST(RingRendererAction, OnlyTheNewestPickWaitsForTheMainPage) {
  Rig rig;
  ASSERT_TRUE(rig.act("action-selected", json{{"zerkaId", "first"}, {"instantActionId", "a"}}));
  // Set only after the first pick, whose notice has to succeed.
  rig.fail_emit("ring:awaiting-main");
  EXPECT_EQ(outcome(rig.act("action-selected", json{{"zerkaId", "second"}})), "the page went away");
  // The log was not taken between the picks, so it holds both. The failed notice is recorded as
  // well, and the second pick closes again although the ring was not reopened.
  EXPECT_EQ(rig.log.take(),
            (std::vector<std::string>{"deactivate", "emit ring:awaiting-main null", "deactivate",
                                      "emit ring:awaiting-main null"}));
  // The pick is parked before the page hears that it waits, so a failed notice loses nothing.
  EXPECT_EQ(rig.parked(), (json{{"instantActionId", nullptr}, {"zerkaId", "second"}}));
}

}  // namespace
}  // namespace vessa::choice_ring::actions
