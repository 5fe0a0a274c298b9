// The ring commands through the command channel: the ring page's health reports and heartbeats,
// its virtual cursor, the main page's triggers and its opening of the ring.

#include <cmath>
#include <limits>

#include "choice_ring/session_rig.hpp"

namespace vessa::choice_ring::test {
namespace {

using Events = std::vector<std::pair<std::string, json>>;

// `label` is the window that is allowed to call, not the one that did.
std::string restricted(const std::string& label) {
  return refused("command is restricted to the " + label + " window");
}

// Each command is called from a window that owns none of them and from the owner of the others, so
// two swapped restrictions would be caught as well.
TEST(RingCommands, EachAnswersOnlyItsOwnWindow) {
  struct Case {
    const char* command;
    json args;
    const char* window;
  };
  // The arguments are well formed, so that the refusal can only come from the calling window.
  const std::vector<Case> cases = {
      {"ring_set_healthy", {{"healthy", true}}, "choice-ring"},
      {"ring_heartbeat", json::object(), "choice-ring"},
      {"ring_set_virtual_position", {{"relX", 1}, {"relY", 2}}, "choice-ring"},
      {"ring_set_trigger_enabled", {{"trigger", "middle-click"}, {"enabled", true}}, "main"},
      {"ring_activate", {{"screenX", 1}, {"screenY", 2}}, "main"},
  };
  Rig rig;
  rig.settle();
  for (const auto& c : cases) {
    EXPECT_EQ(rig.ask("docked-icon", c.command, c.args), restricted(c.window)) << c.command;
    const char* other = std::string(c.window) == "main" ? "choice-ring" : "main";
    EXPECT_EQ(rig.ask(other, c.command, c.args), restricted(c.window)) << c.command;
  }
  // The refusal must come before the command's body: the ring's record still equals a default one,
  // the platform was not called and no page heard anything.
  EXPECT_EQ(rig.record().snapshot(), RingSnapshot{});
  EXPECT_TRUE(rig.platform->calls().empty());
  EXPECT_TRUE(rig.received("main").empty());
}

// Plants a buffered show by hand, with and without an open session, and expects the healthy report
// to deliver it in both cases.
TEST(HealthReport, DeliversABufferedShowOnceWhateverTheSession) {
  for (bool open : {false, true}) {
    Rig rig;
    if (open) {
      ASSERT_TRUE(rig.open_with(std::nullopt));
    }
    **rig.renderer().lock() = RendererState{false, json{{"screenCenterX", 1}}};
    // Drops what opening the ring already sent and logged, so the show received below can only be
    // the buffered one.
    rig.settle();
    auto answer = rig.call("choice-ring", "ring_set_healthy", {{"healthy", true}});
    ASSERT_TRUE(answer) << answer.error().dump();
    EXPECT_EQ((*answer)["state"], open ? "Active" : "Idle");
    EXPECT_EQ((*answer)["renderer_ready"], true);
    // Delivery does not depend on a session but capture does: outside one, the same report starts
    // nothing.
    EXPECT_EQ((*answer)["native_capture_started"], open);
    EXPECT_TRUE((*rig.renderer().lock())->ready);
    const Events show = {{"ring:show", {{"screenCenterX", 1}}}};
    EXPECT_EQ(rig.received("choice-ring"), show);
    // The show goes out to both pages, not just to the one that reported.
    EXPECT_EQ(rig.received("main"), show);
    auto logs = rig.logged();
    ASSERT_FALSE(logs.empty());
    // The delivery is logged ahead of anything else the report logs. Generation 0 means that no
    // session has been opened yet; the first one is 1.
    EXPECT_EQ(logs.front(), (std::pair<std::string, json>{"choice_ring.buffered_show_delivered",
                                                          {{"generation", open ? 1 : 0}}}));
    // A second report finds nothing buffered.
    (void)rig.report(true);
    EXPECT_TRUE(rig.received("choice-ring").empty());
  }
}

// Reading the platform's calls and the log also empties them, so each expectation covers only what
// happened since the one before.
TEST(HealthReport, TheFirstHealthyReportOfASessionStartsCaptureAndTheNextOnlyConfirms) {
  Rig rig;
  // The last three values of a snapshot are the ring's centre and the session's generation: 960,
  // 540 is the middle of a 1920 by 1080 monitor, and 1 marks the first session.
  ASSERT_EQ(
      rig.open(),
      "value " + to_json({RingState::Active, false, false, false, false, 960, 540, 1}).dump());
  rig.settle();
  auto first = rig.call("choice-ring", "ring_set_healthy", {{"healthy", true}});
  ASSERT_TRUE(first) << first.error().dump();
  EXPECT_EQ(*first, to_json({RingState::Active, true, true, false, true, 960, 540, 1}));
  // Order matters: the platform is activated at the ring's centre before it is told that the page
  // is healthy.
  EXPECT_EQ(rig.platform->calls(), (std::vector<std::string>{"activate 960 540", "healthy true"}));
  EXPECT_TRUE(rig.platform->capturing());
  EXPECT_FALSE(rig.ring_window().cursor_visible);
  const Events logs = {
      {"choice_ring.native_capture_started", {{"screenX", 960.0}, {"screenY", 540.0}}},
      {"choice_ring.renderer_ready", {{"active", true}, {"generation", 1}, {"ready", true}}}};
  EXPECT_EQ(rig.logged(), logs);

  // Only the prefix is checked, which tells an answer from a refusal. With capture already
  // running, the second report reaches the platform as a health call alone, without another
  // activation.
  EXPECT_EQ(rig.report(true).rfind("value ", 0), 0u);
  EXPECT_EQ(rig.platform->calls(), std::vector<std::string>{"healthy true"});
  EXPECT_EQ(rig.logged_names(), std::vector<std::string>{"choice_ring.renderer_ready"});
}

// Ending the session this way is a normal outcome, so the page gets a value and not an error.
TEST(HealthReport, AnUnhealthyReportEndsTheSessionButIsAnsweredWithASnapshot) {
  Rig rig;
  ASSERT_EQ(rig.open().rfind("value ", 0), 0u);
  ASSERT_EQ(rig.report(true).rfind("value ", 0), 0u);
  rig.settle();
  auto answer = rig.call("choice-ring", "ring_set_healthy", {{"healthy", false}});
  ASSERT_TRUE(answer) << answer.error().dump();
  // Closing clears the flags but keeps the last centre and generation, so a snapshot of an idle
  // ring still shows 960, 540 and 1.
  EXPECT_EQ(*answer, to_json({RingState::Idle, false, false, false, false, 960, 540, 1}));
  EXPECT_FALSE(rig.platform->capturing());
  EXPECT_EQ(rig.received("main"), (Events{{"ring:hide", {{"reason", "renderer-unhealthy"}}}}));
  // The ring page's own state is left as it was.
  EXPECT_TRUE((*rig.renderer().lock())->ready);
  // Outside a session an unhealthy report only records itself.
  EXPECT_EQ(rig.report(false),
            "value " + to_json({RingState::Idle, false, false, false, false, 960, 540, 1}).dump());
  // With no session open there is nothing to hide, so no second "ring:hide" goes out.
  EXPECT_TRUE(rig.received("main").empty());
}

// Whatever goes wrong, the end state is the same: idle, nothing captured, the cursor visible. Only
// the answer and the hide reason tell the cases apart.
TEST(HealthReport, EachFailureToStartCaptureEndsTheSessionWithItsReason) {
  struct Case {
    const char* name;
    // Runs after the ring is open and settled, so the fault strikes the report and not the
    // opening.
    std::function<void(Rig&)> inject;
    std::string answer;
    Events hides;  // what the pages hear
  };
  const std::vector<Case> cases = {
      {"cursor not hidden",
       [](Rig& rig) { rig.driver->fail_operation("hide_cursor", "cursor stays"); },
       "failed to hide Choice Ring cursor: cursor stays",
       {{"ring:hide", {{"reason", "cursor-hide-failed"}}}}},
      {"platform refuses",
       [](Rig& rig) { rig.platform->fail_activation("tap refused"); },
       "tap refused",
       {{"ring:hide", {{"reason", "native-activation-failed"}}}}},
      {"released between the steps",
       [](Rig& rig) {
         // Releases the ring while the platform is still activating. On return the report must
         // notice that its session has gone and must not record capture for a closed ring.
         rig.platform->during_activation(
             [&rig] { commands::emergency_release_ring(*rig.app, reasons::kKillSwitch); });
       },
       "choice ring closed before native capture started",
       // The session was already closed when the report gave up: only the first release speaks.
       {{"ring:hide", {{"reason", "kill-switch"}}}}},
      {"capture taken on meanwhile",
       [](Rig& rig) {
         // Sets the flag before the report can. The report then does not claim the capture as its
         // own: it refuses, closes the session and leaves the flag cleared.
         rig.platform->during_activation(
             [&rig] { (*rig.ring().lock())->native_capture_started = true; });
       },
       "choice ring closed before native capture started",
       {{"ring:hide", {{"reason", "activation-cancelled"}}}}},
  };
  for (const auto& c : cases) {
    Rig rig;
    ASSERT_EQ(rig.open().rfind("value ", 0), 0u) << c.name;
    rig.settle();
    c.inject(rig);
    EXPECT_EQ(rig.report(true), refused(c.answer)) << c.name;
    EXPECT_EQ(rig.state(), RingState::Idle) << c.name;
    EXPECT_FALSE(rig.record().native_capture_started) << c.name;
    EXPECT_FALSE(rig.platform->capturing()) << c.name;
    EXPECT_TRUE(rig.ring_window().cursor_visible) << c.name;
    EXPECT_EQ(rig.received("main"), c.hides) << c.name;
    auto logs = rig.logged_names();
    // The start is logged only once capture has really been recorded, so none of these cases may
    // leave the entry.
    EXPECT_EQ(std::count(logs.begin(), logs.end(), "choice_ring.native_capture_started"), 0)
        << c.name;
  }
}

// Sessions 1 and 2 show that the first-beat entry is due again in each new session, not once per
// run.
TEST(Heartbeat, KeepsTheSessionAliveAndLogsTheFirstOfEachSession) {
  Rig rig;
  EXPECT_EQ(rig.ask("choice-ring", "ring_heartbeat"), refused("choice ring is not active"));
  for (std::uint64_t session = 1; session <= 2; ++session) {
    ASSERT_EQ(rig.open().rfind("value ", 0), 0u);
    (*rig.ring().lock())->healthy = false;
    rig.settle();
    // Moves time on from the opening, so the heartbeat time checked below must have come from a
    // beat.
    rig.clock->advance(1s);
    for (int beat = 0; beat < 2; ++beat) {
      // The healthy flag was cleared after opening, so finding it true again is the beat's doing.
      // The second beat gives the same answer as the first.
      EXPECT_EQ(
          rig.ask("choice-ring", "ring_heartbeat"),
          "value " +
              to_json({RingState::Active, true, false, true, false, 960, 540, session}).dump());
    }
    EXPECT_EQ(rig.record().last_heartbeat_at, rig.app->executor().timers().now());
    EXPECT_EQ(rig.platform->calls(), (std::vector<std::string>{"healthy true", "healthy true"}));
    // Two beats reach the platform, yet only one entry is logged, under that session's generation.
    EXPECT_EQ(rig.logged(), (Events{{"choice_ring.first_heartbeat", {{"generation", session}}}}));
    // Opening is refused while a session is active, so this one has to be closed before the next
    // round.
    commands::emergency_release_ring(*rig.app, reasons::kTrayToggle);
  }
  ASSERT_EQ(rig.open().rfind("value ", 0), 0u);
  (*rig.ring().lock())->state = RingState::Deactivating;
  // A session that is being closed counts as not active, just like an idle ring, so a late beat
  // cannot keep it alive.
  EXPECT_EQ(rig.ask("choice-ring", "ring_heartbeat"), refused("choice ring is not active"));
}

// 1e308 is close to the largest double and still passes through, so no range is imposed at this
// level.
TEST(VirtualPosition, PassesAnyFinitePairUnchanged) {
  Rig rig;
  EXPECT_EQ(rig.ask("choice-ring", "ring_set_virtual_position", {{"relX", 1e308}, {"relY", -3}}),
            "value null");
  EXPECT_EQ(rig.platform->calls(), std::vector<std::string>{"virtual 1e+308 -3"});
  // Page text cannot carry an infinity; a body handed one refuses it.
  const double inf = std::numeric_limits<double>::infinity();
  // Only the refusal is required, not its wording; the empty call list proves that the value
  // stopped short of the platform.
  auto answer = rig.ask("choice-ring", "ring_set_virtual_position", {{"relX", inf}, {"relY", 0}});
  EXPECT_NE(answer, "value null");
  EXPECT_TRUE(rig.platform->calls().empty());
}

TEST(TriggerEnabled, SwitchesOneOfTheTwoTriggersByItsExactName) {
  struct Case {
    const char* trigger;
    bool enabled;
    std::string answer;
    std::vector<std::string> calls;
  };
  // Names are matched whole and by case, so "Middle-click" and an empty name are refused, and
  // neither reaches the platform.
  const std::vector<Case> cases = {
      {"middle-click", true, "value null", {"middle-click true"}},
      {"middle-click", false, "value null", {"middle-click false"}},
      {"cmd-right-click", true, "value null", {"cmd-right-click true"}},
      {"Middle-click", true, refused("unknown Choice Ring trigger"), {}},
      {"", true, refused("unknown Choice Ring trigger"), {}},
  };
  // One rig serves all rows: reading the platform's calls empties them, so each row sees only its
  // own.
  Rig rig;
  for (const auto& c : cases) {
    EXPECT_EQ(rig.ask("main", "ring_set_trigger_enabled",
                      {{"trigger", c.trigger}, {"enabled", c.enabled}}),
              c.answer)
        << c.trigger;
    EXPECT_EQ(rig.platform->calls(), c.calls) << c.trigger;
  }
}

TEST(RingActivate, OpensTheRingCentredOnTheMonitorAndTellsThePages) {
  Rig rig;
  rig.settle();
  // The point 100, 200 only selects the monitor; the ring opens at that monitor's centre, 960,
  // 540.
  EXPECT_EQ(
      rig.open(100, 200),
      "value " + to_json({RingState::Active, false, false, false, false, 960, 540, 1}).dump());
  auto window = rig.ring_window();
  EXPECT_TRUE(window.visible);
  EXPECT_TRUE(window.focused);
  // The window's top-left corner lies 400 to the left of and above the centre: 960 - 400 = 560 and
  // 540 - 400 = 140.
  EXPECT_EQ(std::make_pair(window.x, window.y), std::make_pair(560.0, 140.0));
  // Without an assignment the key is still sent, as null.
  const json show = {
      {"assignMode", false},
      {"assignment", nullptr},
      {"mainAppReady", false},
      {"readiness",
       {{"appStatus", "loading"}, {"hubReady", false}, {"zerkaStatuses", json::object()}}},
      {"screenCenterX", 960},
      {"screenCenterY", 540}};
  const Events events = {{"ring:show", show},
                         {"electron:window-shown", {{"source", "choiceRing"}}}};
  EXPECT_EQ(rig.received("choice-ring"), events);
  EXPECT_EQ(rig.received("main"), events);
  // Capture waits for the ring page's healthy report.
  EXPECT_TRUE(rig.platform->calls().empty());
  // The same coordinates were accepted a moment ago, so it is the open session that causes this
  // refusal.
  EXPECT_EQ(rig.open(100, 200),
            refused("choice ring is already active or coordinates are invalid"));
}

}  // namespace
}  // namespace vessa::choice_ring::test
