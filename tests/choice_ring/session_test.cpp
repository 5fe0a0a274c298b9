// The session record and every road out of a session: the emergency release, the expiry check
// and its watchdog on the executor's manual clock, the normal close and the return to an
// assignment's origin.

#include <cmath>
#include <limits>
#include <thread>

#include "choice_ring/session_rig.hpp"

namespace vessa::choice_ring::test {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// ---- The record ----

TEST(SessionRecord, OpensOnlyFromIdleAtAFinitePoint) {
  // Away from the clock's zero, so a default-constructed instant cannot pass for the one given to
  // activate.
  const RingInstant t0 = RingInstant() + 1h;
  struct Case {
    const char* name;
    RingState state;
    double x, y;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"idle, finite", RingState::Idle, 10, 20, true},
      {"x NaN", RingState::Idle, kNaN, 20, false},
      {"y infinite", RingState::Idle, 10, -kInf, false},
      {"already active", RingState::Active, 10, 20, false},
      {"deactivating", RingState::Deactivating, 10, 20, false},
  };
  for (const auto& c : cases) {
    ChoiceRingController record;
    record.state = c.state;
    // The record starts with leftovers of an earlier session. Opening must clear the heartbeat and
    // capture flags and count 4 up to 5, while readiness stays and decides the new session's
    // health.
    record.generation = 4;
    record.renderer_ready = true;
    record.heartbeat_seen = true;
    record.native_capture_started = true;
    const ChoiceRingController before = record;
    EXPECT_EQ(record.activate(t0, c.x, c.y), c.opens) << c.name;
    if (!c.opens) {
      EXPECT_EQ(record.snapshot(), before.snapshot()) << c.name;
      // The snapshot carries no instants, so the opening time is compared separately.
      EXPECT_EQ(record.activated_at, before.activated_at) << c.name;
      continue;
    }
    // The fields are state, healthy, renderer_ready, heartbeat_seen, native_capture_started, x, y
    // and generation. Healthy is true here because the renderer was ready.
    EXPECT_EQ(record.snapshot(),
              (RingSnapshot{RingState::Active, true, true, false, false, 10, 20, 5}))
        << c.name;
    EXPECT_EQ(record.activated_at, t0) << c.name;
    // The heartbeat clock starts at the opening although no heartbeat was seen, so a page that
    // stays silent from the start is measured against the heartbeat limits as well.
    EXPECT_EQ(record.last_heartbeat_at, t0) << c.name;
  }
}

TEST(SessionRecord, ReleaseKeepsReadinessPointAndGenerationAndTheNextSessionCountsOn) {
  ChoiceRingController record;
  ASSERT_TRUE(record.activate(RingInstant() + 1s, 1, 2));
  record.native_capture_started = true;
  record.heartbeat_seen = true;
  record.release_reset();
  EXPECT_EQ(record.snapshot(),
            (RingSnapshot{RingState::Idle, false, false, false, false, 1, 2, 1}));
  EXPECT_FALSE(record.activated_at);
  EXPECT_FALSE(record.last_heartbeat_at);
  // A page that reported unhealthy starts the next session unhealthy, and the reverse.
  for (bool ready : {false, true}) {
    // activate refuses anything but an idle record, so the session opened in the first pass has to
    // be released before the second can open.
    record.release_reset();
    record.renderer_ready = ready;
    ASSERT_TRUE(record.activate(RingInstant() + 2s, 3, 4));
    EXPECT_EQ(record.healthy, ready);
  }
  // One activation before the loop and two inside it make 3; the releases do not count.
  EXPECT_EQ(record.generation, 3u);
}

TEST(SessionRecord, SnapshotHasExactlyItsSnakeCaseKeys) {
  RingSnapshot snapshot{RingState::Deactivating, true, false, true, false, 1.5, -2, 7};
  // The JSON library sorts object keys by name, which makes the text comparable. The y value was
  // given as -2 but is held as a double, hence "-2.0".
  EXPECT_EQ(to_json(snapshot).dump(),
            R"({"generation":7,"healthy":true,"heartbeat_seen":true,)"
            R"("native_capture_started":false,"renderer_ready":false,"screen_x":1.5,)"
            R"("screen_y":-2.0,"state":"Deactivating"})");
  EXPECT_EQ(to_string(RingState::Idle), "Idle");
  EXPECT_EQ(to_string(RingState::Active), "Active");
}

// ---- The emergency release ----

// An open session with capture running, a buffered show and an assignment.
void open_capturing(Rig& rig, bool with_assignment = true) {
  // A failed ASSERT leaves just this helper, not the test that called it, so the test would carry
  // on with a half-prepared rig.
  ASSERT_TRUE(rig.open_with(with_assignment ? std::optional(an_assignment()) : std::nullopt));
  // rfind with position 0 looks at the start of the text alone: the answer must be a value and not
  // a refusal, whatever the value says.
  ASSERT_EQ(rig.report(true).rfind("value ", 0), 0u);
  ASSERT_TRUE(rig.platform->capturing());
  (*rig.renderer().lock())->buffered_show = json{{"stale", true}};
  // Comes last so that the events, logs and platform calls of the opening are dropped and tests
  // can compare whole lists with what the close alone produced.
  rig.settle();
}

TEST(EmergencyRelease, EndsAnOpenSessionWhateverItsStateAndSaysWhy) {
  for (RingState open : {RingState::Active, RingState::Deactivating}) {
    Rig rig;
    open_capturing(rig);
    (*rig.ring().lock())->state = open;
    commands::emergency_release_ring(*rig.app, reasons::kKillSwitch);

    auto record = rig.record();
    EXPECT_EQ(record.state, RingState::Idle);
    EXPECT_FALSE(record.native_capture_started || record.healthy || record.heartbeat_seen);
    EXPECT_FALSE(record.activated_at || record.last_heartbeat_at);
    // Readiness belongs to the page, not to the session, so it outlives the release; otherwise the
    // next session would start unhealthy.
    EXPECT_TRUE(record.renderer_ready);
    EXPECT_EQ(record.generation, 1u);
    EXPECT_FALSE(rig.platform->capturing());
    EXPECT_TRUE(rig.ring_window().cursor_visible);
    EXPECT_FALSE(rig.ring_window().visible);
    EXPECT_FALSE((*rig.renderer().lock())->buffered_show);
    EXPECT_FALSE((*rig.assignments().lock())->current());
    using Events = std::vector<std::pair<std::string, json>>;
    // Polls the whole event history instead of received(), which would move its mark forward on
    // each look and hide the event from the next one.
    EXPECT_TRUE(vessa::test::eventually([&] {
      return rig.driver->events("main").back() ==
             Events::value_type{"ring:hide", {{"reason", "kill-switch"}}};
    }));
    // The comparison covers order and number: the capture's end is logged before the release
    // itself, and nothing else in between.
    const std::vector<std::pair<std::string, json>> logs = {
        {"choice_ring.native_capture_stopped",
         {{"cursorRestored", true}, {"reason", "kill-switch"}}},
        {"choice_ring.emergency_released", {{"reason", "kill-switch"}}}};
    EXPECT_EQ(rig.logged(), logs) << to_string(open);
  }
}

TEST(EmergencyRelease, OfAnIdleRingReleasesEverythingSilently) {
  Rig rig;
  ASSERT_TRUE(rig.ring_window().cursor_visible);
  // A healthy report without a session must not count as one: the release below still has to stay
  // silent. The settle that follows drops whatever the report itself caused.
  ASSERT_TRUE(rig.driver->invoke("choice-ring", "ring_set_healthy", {{"healthy", true}}).get());
  rig.settle();
  (*rig.renderer().lock())->buffered_show = json{{"stale", true}};
  (*rig.assignments().lock())->replace(an_assignment());
  // The rig hides the ring window at the start, so it is shown here to give the release something
  // to hide.
  ASSERT_TRUE(rig.app->get_window("choice-ring")->show());

  commands::emergency_release_ring(*rig.app, reasons::kTrayToggle);

  // The mouse is handed back even with no session on record. What depends on an open session is
  // the log and the "ring:hide" event, both absent below.
  EXPECT_EQ(rig.platform->calls(), std::vector<std::string>{"deactivate"});
  EXPECT_FALSE(rig.ring_window().visible);
  EXPECT_FALSE((*rig.renderer().lock())->buffered_show);
  EXPECT_FALSE((*rig.assignments().lock())->current());
  EXPECT_TRUE(rig.logged().empty());
  EXPECT_TRUE(rig.received("main").empty());
}

TEST(EmergencyRelease, BeforeAnyRingStateIsRegisteredOnlyHidesTheWindow) {
  RigOptions options;
  // Without these states the rig's accessors, such as ring() and renderer(), have nothing to
  // return, so this test keeps to the window, the platform and the log.
  options.wired_states = false;
  Rig rig(options);
  ASSERT_TRUE(rig.app->get_window("choice-ring")->show());
  rig.settle();
  commands::emergency_release_ring(*rig.app, reasons::kApplicationExit);
  EXPECT_FALSE(rig.ring_window().visible);
  // The platform is registered here, so the mouse is handed back all the same.
  EXPECT_EQ(rig.platform->calls(), std::vector<std::string>{"deactivate"});
  EXPECT_TRUE(rig.logged().empty());
  EXPECT_TRUE(rig.received("main").empty());
}

TEST(EmergencyRelease, GoesOnPastPoisonedLocksAndAFailedCursorRequest) {
  Rig rig;
  open_capturing(rig);
  // A poisoned lock gives no access to its contents, so the checks below leave out the buffered
  // show and the assignment.
  poison(rig.renderer());
  poison(rig.assignments());
  rig.driver->fail_operation("show_cursor", "cursor refused");
  // Capture has to begin before the release, since the cursor's failure is reported on stderr and
  // not through a return value.
  testing::internal::CaptureStderr();
  commands::emergency_release_ring(*rig.app, reasons::kFocusLost);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[native] failed to restore Choice Ring cursor during focus-lost: cursor "
                     "refused\n"),
            std::string::npos)
      << err;
  EXPECT_EQ(rig.state(), RingState::Idle);
  EXPECT_FALSE(rig.platform->capturing());
  EXPECT_FALSE(rig.ring_window().visible);
  // The failed cursor request changes one field, cursorRestored, but neither the order nor the
  // number of the log events.
  const std::vector<std::pair<std::string, json>> logs = {
      {"choice_ring.native_capture_stopped", {{"cursorRestored", false}, {"reason", "focus-lost"}}},
      {"choice_ring.emergency_released", {{"reason", "focus-lost"}}}};
  EXPECT_EQ(rig.logged(), logs);
}

TEST(EmergencyRelease, TwoAtOnceLeaveOneIdleSessionAndTheMouseFree) {
  // One round may happen to run the two releases one after the other; repeating it with a fresh
  // rig gives them more chances to overlap.
  for (int round = 0; round < 20; ++round) {
    Rig rig;
    open_capturing(rig);
    std::thread other([&] { commands::emergency_release_ring(*rig.app, reasons::kTrayToggle); });
    commands::emergency_release_ring(*rig.app, reasons::kKillSwitch);
    // The second release must be over before the record is read, or a state halfway through its
    // close could be seen.
    other.join();
    EXPECT_EQ(rig.state(), RingState::Idle) << round;
    EXPECT_FALSE(rig.platform->capturing()) << round;
    EXPECT_FALSE(rig.record().native_capture_started) << round;
    // Each saw the session open or closed; at least one of them said so.
    auto logs = rig.logged_names();
    // Both may have found the session open, so a count of 2 is as valid as 1; demanding exactly
    // one would make the test depend on timing.
    EXPECT_GE(std::count(logs.begin(), logs.end(), "choice_ring.emergency_released"), 1) << round;
  }
}

TEST(ReleaseOfNativeInput, LogsOnlyACaptureThatHadStarted) {
  for (bool ring_window : {true, false}) {
    RigOptions options;
    options.ring_window = ring_window;
    Rig rig(options);
    // The last argument tells whether capture had started. With false the platform is still told
    // to let go, but no event is logged.
    EXPECT_TRUE(cursor::release_choice_ring_input(*rig.app, *rig.platform, "watchdog", false));
    EXPECT_TRUE(rig.logged().empty());
    EXPECT_TRUE(cursor::release_choice_ring_input(*rig.app, *rig.platform, "watchdog", true));
    // Without a ring window there is no cursor to restore: that counts as restored.
    const std::vector<std::pair<std::string, json>> logs = {
        {"choice_ring.native_capture_stopped", {{"cursorRestored", true}, {"reason", "watchdog"}}}};
    EXPECT_EQ(rig.logged(), logs) << ring_window;
    // Two calls for two releases: the flag decides about the log, not about the hand-back.
    EXPECT_EQ(rig.platform->calls(), (std::vector<std::string>{"deactivate", "deactivate"}));
  }
}

// ---- Expiry ----

struct Expiry {
  const char* name;
  bool healthy;
  bool heartbeat;  // the session has a last-heartbeat instant
  std::chrono::nanoseconds age;
  // Used only when heartbeat is true; otherwise the record's heartbeat instant is cleared.
  std::chrono::nanoseconds since_heartbeat;
  bool expires;
};

TEST(Expiry, LimitsAreNotYetExpiredAndOneNanosecondMoreIs) {
  // A session may last 15 s, with a heartbeat no older than 5 s while healthy or 1.5 s while
  // unhealthy. At 1.5 s + 1 ns the healthy session stays open and the unhealthy one expires.
  // Without a heartbeat instant only the session's age counts, so 14 s is still young.
  const std::vector<Expiry> cases = {
      {"session exactly 15 s", true, true, 15s, 1s, false},
      {"session 15 s + 1 ns", true, true, 15s + 1ns, 1s, true},
      {"healthy heartbeat exactly 5 s", true, true, 6s, 5s, false},
      {"healthy heartbeat 5 s + 1 ns", true, true, 6s, 5s + 1ns, true},
      {"unhealthy heartbeat exactly 1.5 s", false, true, 6s, 1500ms, false},
      {"unhealthy heartbeat 1.5 s + 1 ns", false, true, 6s, 1500ms + 1ns, true},
      {"healthy heartbeat 1.5 s + 1 ns", true, true, 6s, 1500ms + 1ns, false},
      {"no heartbeat instant, young", false, false, 14s, 14s, false},
      {"no heartbeat instant, old", false, false, 15s + 1ns, 15s + 1ns, true},
  };
  for (const auto& c : cases) {
    Rig rig;
    // Taken from the executor's manual clock, which stands still until a test advances it. The
    // ages are therefore exact to the nanosecond when the check runs.
    const RingInstant now = rig.app->executor().timers().now();
    {
      // The inner block ends the guard's life before the check, which needs the same lock.
      auto record = rig.ring().lock();
      // Opened in the past instead of advancing the clock. Health and heartbeat are set afterwards
      // because activate writes both itself.
      ASSERT_TRUE((*record)->activate(now - c.age, 960, 540));
      (*record)->healthy = c.healthy;
      if (c.heartbeat) {
        (*record)->last_heartbeat_at = now - c.since_heartbeat;
      } else {
        (*record)->last_heartbeat_at.reset();
      }
    }
    auto answer = commands::recover_expired_ring(*rig.app);
    ASSERT_TRUE(answer) << c.name << ": " << answer.error();
    EXPECT_EQ((*answer)["expired"], c.expires) << c.name;
    EXPECT_EQ((*answer)["snapshot"]["state"], c.expires ? "Idle" : "Active") << c.name;
    EXPECT_EQ(rig.state(), c.expires ? RingState::Idle : RingState::Active) << c.name;
  }
}

TEST(Expiry, ADeactivatingOrIdleSessionNeverExpires) {
  Rig rig;
  ASSERT_TRUE(rig.open_with(std::nullopt));
  (*rig.ring().lock())->state = RingState::Deactivating;
  // Far beyond every limit, so it is the state alone that keeps the session from expiring.
  rig.clock->advance(1h);
  auto answer = commands::recover_expired_ring(*rig.app);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["expired"], false);
  EXPECT_EQ((*answer)["snapshot"]["state"], "Deactivating");
  EXPECT_EQ(rig.state(), RingState::Deactivating);
  (*rig.ring().lock())->release_reset();
  EXPECT_EQ((*commands::recover_expired_ring(*rig.app))["expired"], false);
}

TEST(Expiry, ClosesAPlainSessionWithDismissAndAnAssignmentSessionWithHideAndReturn) {
  for (bool with_assignment : {false, true}) {
    Rig rig;
    open_capturing(rig, with_assignment);
    rig.clock->advance(15s + 1ns);
    auto answer = commands::recover_expired_ring(*rig.app);
    ASSERT_TRUE(answer) << answer.error();
    // The session was asked for at 100, 200, yet the record holds 960, 540: the point kept is not
    // the one passed in. It survives the close together with readiness and generation.
    EXPECT_EQ(*answer, (json{{"expired", true},
                             {"snapshot",
                              {{"state", "Idle"},
                               {"healthy", false},
                               {"renderer_ready", true},
                               {"heartbeat_seen", false},
                               {"native_capture_started", false},
                               {"screen_x", 960},
                               {"screen_y", 540},
                               {"generation", 1}}}}));
    EXPECT_FALSE(rig.platform->capturing());
    EXPECT_FALSE(rig.ring_window().visible);
    EXPECT_TRUE(rig.ring_window().cursor_visible);
    EXPECT_FALSE((*rig.renderer().lock())->buffered_show);
    EXPECT_FALSE((*rig.assignments().lock())->current());
    auto events = rig.received("main");
    const json reason = {{"reason", "watchdog"}};
    if (with_assignment) {
      // The main page has not taken navigation over: the way back waits for it.
      ASSERT_FALSE(events.empty());
      // Only the first event is fixed here, because showing the main window for the way back may
      // send more. The plain session's list is compared whole.
      EXPECT_EQ(events.front(), (std::pair<std::string, json>{"ring:hide", reason}));
      EXPECT_EQ((*rig.handoff().lock())->parked(), (json{{"zerkaId", "item-7"}}));
      EXPECT_TRUE(rig.driver->window("main")->visible);
    } else {
      EXPECT_EQ(events, (std::vector<std::pair<std::string, json>>{{"ring:dismiss", reason}}));
      EXPECT_FALSE((*rig.handoff().lock())->parked());
    }
    EXPECT_EQ(rig.logged_names().front(), "choice_ring.native_capture_stopped");
  }
}

// While the expired session's mouse is handed back, another road closes it and a new session
// opens: the watchdog's last reset leaves the new one open.
TEST(Expiry, ASessionOpenedDuringTheHandBackIsNotTheWatchdogsToEnd) {
  Rig rig;
  open_capturing(rig, false);
  rig.clock->advance(15s + 1ns);
  // The hook runs inside the platform's deactivate_ring and takes the ring lock. The check must
  // therefore not hold that lock across the hand-back, or this would block.
  rig.platform->during_deactivation([&rig] {
    auto record = rig.ring().lock();
    ASSERT_TRUE(record);
    (*record)->release_reset();
    ASSERT_TRUE((*record)->activate(rig.app->executor().timers().now(), 300, 200));
  });
  auto answer = commands::recover_expired_ring(*rig.app);
  ASSERT_TRUE(answer) << answer.error();
  // The verdict belongs to session 1, which had expired before the hand-back. The snapshot is read
  // after it and so describes session 2, which the generation tells apart from the first.
  EXPECT_EQ((*answer)["expired"], true);
  auto record = rig.record();
  EXPECT_EQ(record.state, RingState::Active);
  EXPECT_EQ(record.generation, 2u);
  EXPECT_EQ((*answer)["snapshot"]["generation"], 2);
  EXPECT_EQ((*answer)["snapshot"]["state"], "Active");
}

// Each way a step of the close can fail, alone; the close still runs to its end.
struct CloseFault {
  const char* name;
  // Applied to a session that is already open, since several of these faults would keep one from
  // opening properly.
  std::function<void(Rig&)> inject;
  std::string error;
  bool reset = true;  // the ring state lock allowed the reset
};

// The list follows the order in which a close ranks its errors, and the combined cases below pick
// entries by position. Moving or inserting an entry means adjusting those indices.
std::vector<CloseFault> close_faults() {
  return {
      {"cursor request", [](Rig& rig) { rig.driver->fail_operation("show_cursor", "no cursor"); },
       "no cursor"},
      {"hide",
       [](Rig& rig) {
         // Limited to the ring window's label, so hiding any other window would still work.
         rig.inject([](fw::sim::Failures& failures) {
           failures.hide = "hide refused";
           failures.hide_labels = {"choice-ring"};
         });
       },
       "hide refused"},
      {"renderer lock", [](Rig& rig) { poison(rig.renderer()); }, "ring renderer state poisoned"},
      {"assignment lock", [](Rig& rig) { poison(rig.assignments()); },
       "ring assignment state poisoned"},
      {"emit", [](Rig& rig) { rig.fail_emits("emit refused"); }, "emit refused"},
  };
}

void expect_closed(Rig& rig, const std::string& name) {
  EXPECT_FALSE(rig.platform->capturing()) << name;
  EXPECT_NE(rig.state(), RingState::Deactivating) << name;
}

TEST(Expiry, EveryStepRunsAndTheFirstErrorInTheFixedOrderIsTheAnswer) {
  for (const auto& fault : close_faults()) {
    Rig rig;
    open_capturing(rig);
    rig.clock->advance(16s);
    fault.inject(rig);
    auto answer = commands::recover_expired_ring(*rig.app);
    // Emits work again before the checks go on. For the faults that never broke them this changes
    // nothing.
    rig.fail_emits(std::nullopt);
    ASSERT_FALSE(answer) << fault.name;
    EXPECT_EQ(answer.error(), fault.error) << fault.name;
    expect_closed(rig, fault.name);
    EXPECT_EQ(rig.state(), RingState::Idle) << fault.name;
  }
  // Several at once: the order of the steps decides, not the order they failed in.
  const std::vector<std::pair<std::vector<int>, std::string>> combined = {
      {{4, 3, 2, 1, 0}, "no cursor"},
      {{4, 3, 2, 1}, "hide refused"},
      {{4, 3, 2}, "ring renderer state poisoned"},
      {{4, 3}, "ring assignment state poisoned"},
  };
  // For {4, 3, 2} the emit, the assignment lock and the renderer lock fail while cursor and hide
  // succeed. The renderer comes first in the fixed order, so its error is the answer although it
  // was injected last.
  for (const auto& [indices, error] : combined) {
    Rig rig;
    open_capturing(rig);
    rig.clock->advance(16s);
    for (int i : indices) close_faults()[static_cast<std::size_t>(i)].inject(rig);
    auto answer = commands::recover_expired_ring(*rig.app);
    rig.fail_emits(std::nullopt);
    ASSERT_FALSE(answer) << error;
    EXPECT_EQ(answer.error(), error);
    expect_closed(rig, error);
  }
}

TEST(Expiry, APoisonedAssignmentLockStillEndsTheCaptureAndTheSession) {
  Rig rig;
  open_capturing(rig, true);
  poison(rig.assignments());
  rig.clock->advance(16s);
  auto answer = commands::recover_expired_ring(*rig.app);
  ASSERT_FALSE(answer);
  // The error is reported even though the close ran through, so a failed answer does not mean that
  // the session is still open.
  EXPECT_EQ(answer.error(), "ring assignment state poisoned");
  EXPECT_FALSE(rig.platform->capturing());
  EXPECT_EQ(rig.state(), RingState::Idle);
  EXPECT_FALSE(rig.ring_window().visible);
  // Taken as a session without an assignment: dismissed, and no way back to an item.
  EXPECT_EQ(
      rig.received("main"),
      (std::vector<std::pair<std::string, json>>{{"ring:dismiss", {{"reason", "watchdog"}}}}));
  EXPECT_FALSE((*rig.handoff().lock())->parked());
}

TEST(Expiry, APoisonedRingStateLockReleasesAndSaysSo) {
  Rig rig;
  open_capturing(rig);
  poison(rig.ring());
  testing::internal::CaptureStderr();
  auto answer = commands::recover_expired_ring(*rig.app);
  (void)testing::internal::GetCapturedStderr();
  ASSERT_FALSE(answer);
  // The record's state is not checked afterwards: its lock stays poisoned, so rig.state() could
  // not read it.
  EXPECT_EQ(answer.error(), "ring state poisoned");
  EXPECT_FALSE(rig.platform->capturing());
  EXPECT_FALSE(rig.ring_window().visible);
  EXPECT_FALSE((*rig.assignments().lock())->current());
  // The record cannot be read, so the session counts as closed: no "ring:hide".
  EXPECT_TRUE(rig.received("main").empty());
}

TEST(Watchdog, TheFirstCheckComes250msAfterTheStart) {
  Rig rig;
  ASSERT_TRUE(rig.open_with(std::nullopt));
  rig.settle();
  // The session is past every limit before the watchdog starts, so the first check is all that is
  // left to wait for.
  rig.clock->advance(16s);
  commands::start_ring_watchdog(*rig.app);
  commands::start_ring_watchdog(*rig.app);  // a second start adds no second task
  rig.clock->advance(249ms);
  // A job due now runs after every timer due before it; no check is due yet.
  auto marker = rig.app->executor().spawn_after(0ms, [] { return 0; });
  ASSERT_TRUE(marker.get());
  EXPECT_EQ(rig.state(), RingState::Active);
  // Completes the 250 ms: 249 + 1.
  rig.clock->advance(1ms);
  std::vector<std::string> names;
  // Each look at the log returns just the new names, so they are collected; a name seen in one
  // poll would be missing from the next. The state and the page's events are read right after this
  // wait, which relies on the recovery being logged after both have changed.
  EXPECT_TRUE(vessa::test::eventually([&] {
    auto more = rig.logged_names();
    names.insert(names.end(), more.begin(), more.end());
    return std::find(names.begin(), names.end(), "choice_ring.watchdog_recovered") != names.end();
  }));
  EXPECT_EQ(rig.state(), RingState::Idle);
  EXPECT_EQ(
      rig.received("main"),
      (std::vector<std::pair<std::string, json>>{{"ring:dismiss", {{"reason", "watchdog"}}}}));
}

TEST(Watchdog, KeepsCheckingAndReportsAFailedCheck) {
  Rig rig;
  commands::start_ring_watchdog(*rig.app);
  // A second session shows that the watchdog sets itself up again after a recovery instead of
  // stopping there.
  for (std::uint64_t session = 1; session <= 2; ++session) {
    ASSERT_TRUE(rig.open_with(std::nullopt));
    const auto opened = rig.record().generation;
    EXPECT_TRUE(vessa::test::eventually([&] {
      // Every poll moves the clock one interval on. By the session limit alone 60 steps make
      // exactly 15 s, not yet expired, so the 61st ends it at the latest.
      rig.clock->advance(250ms);
      return rig.record().generation == opened && rig.state() == RingState::Idle;
    }));
  }
  // While the ring state lock stays poisoned every check releases again and says so.
  poison(rig.ring());
  testing::internal::CaptureStderr();
  rig.clock->advance(250ms);
  std::string err;
  EXPECT_TRUE(vessa::test::eventually([&] {
    // Reading the captured text also ends the capture, so each poll adds the piece to err and
    // starts a new one. A message split over two polls is still found.
    err += testing::internal::GetCapturedStderr();
    testing::internal::CaptureStderr();
    rig.clock->advance(250ms);
    return err.find("[native] Choice Ring watchdog failed: ring state poisoned\n") !=
           std::string::npos;
  }));
  (void)testing::internal::GetCapturedStderr();
}

TEST(Watchdog, TheCommandChecksAtOnceFromTheRingWindowOnly) {
  Rig rig;
  ASSERT_TRUE(rig.open_with(std::nullopt));
  EXPECT_EQ(rig.ask("main", "ring_watchdog"),
            refused("command is restricted to the choice-ring window"));
  rig.clock->advance(16s);
  // Asked again with the session now expired: a refusal that came after the check would have
  // closed it, and the Active state below rules that out.
  EXPECT_EQ(rig.ask("docked-icon", "ring_watchdog"),
            refused("command is restricted to the choice-ring window"));
  EXPECT_EQ(rig.state(), RingState::Active);
  auto answer = rig.call("choice-ring", "ring_watchdog");
  ASSERT_TRUE(answer) << answer.error().dump();
  EXPECT_EQ((*answer)["expired"], true);
  EXPECT_EQ(rig.state(), RingState::Idle);
}

// ---- The normal close ----

TEST(Deactivation, ClosesInAnyStateAndKeepsReadinessPointAndGeneration) {
  // The closed case never opened a session, so the expected record holds its initial values: point
  // 0, 0, generation 0 and a renderer that is not ready.
  for (bool open : {false, true}) {
    Rig rig;
    if (open) open_capturing(rig);
    // Shown by hand so that the close has a visible window to hide in both cases.
    ASSERT_TRUE(rig.app->get_window("choice-ring")->show());
    rig.settle();
    auto answer = rig.call("choice-ring", "ring_deactivate");
    ASSERT_TRUE(answer) << answer.error().dump();
    EXPECT_EQ(*answer, (json{{"state", "Idle"},
                             {"healthy", false},
                             {"renderer_ready", open},
                             {"heartbeat_seen", false},
                             {"native_capture_started", false},
                             {"screen_x", open ? 960 : 0},
                             {"screen_y", open ? 540 : 0},
                             {"generation", open ? 1 : 0}}));
    EXPECT_EQ(rig.platform->calls(), std::vector<std::string>{"deactivate"});
    EXPECT_FALSE(rig.ring_window().visible);
    EXPECT_FALSE((*rig.assignments().lock())->current());
    // The payload is null here, while a watchdog or emergency close names its reason. The event is
    // sent even when no session was open.
    EXPECT_EQ(rig.received("main"),
              (std::vector<std::pair<std::string, json>>{{"ring:hide", nullptr}}));
    // Neither a dismiss nor a way back to the assignment's item.
    EXPECT_FALSE((*rig.handoff().lock())->parked());
    auto logs = rig.logged_names();
    // Only the open case had a capture to stop, and that is its single log event.
    EXPECT_EQ(logs.size(), open ? 1u : 0u);
  }
}

TEST(Deactivation, EveryStepRunsAndTheFirstErrorInTheFixedOrderIsTheAnswer) {
  auto faults = close_faults();
  // Kept out of the shared list because the expiry check treats an unreadable record differently:
  // it cannot tell whether a session was open. Here the close runs as usual, with reset false
  // since the state cannot be read afterwards.
  faults.push_back(
      {"ring state lock", [](Rig& rig) { poison(rig.ring()); }, "ring state poisoned", false});
  for (const auto& fault : faults) {
    Rig rig;
    open_capturing(rig);
    fault.inject(rig);
    // Called directly and not through the page's command, because with the emit fault in place the
    // answer would not reach the page either.
    auto answer = commands::deactivate_ring_runtime(*rig.app, rig.ring(), *rig.platform);
    rig.fail_emits(std::nullopt);
    ASSERT_FALSE(answer) << fault.name;
    EXPECT_EQ(answer.error(), fault.error) << fault.name;
    EXPECT_FALSE(rig.platform->capturing()) << fault.name;
    // The injected failure leaves the window visible in this one case. The name is a plain
    // character pointer, so one side is made a string to compare the text and not the addresses.
    if (fault.name != std::string("hide")) {
      EXPECT_FALSE(rig.ring_window().visible) << fault.name;
    }
    if (fault.reset) {
      EXPECT_EQ(rig.state(), RingState::Idle) << fault.name;
    }
  }
}

TEST(Deactivation, APoisonedRecordCountsAsARunningCapture) {
  Rig rig;
  // No session was opened, yet a stopped capture is logged: when the record cannot be read, the
  // close assumes that capture was running.
  poison(rig.ring());
  auto answer = commands::deactivate_ring_runtime(*rig.app, rig.ring(), *rig.platform);
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), "ring state poisoned");
  const std::vector<std::pair<std::string, json>> logs = {
      {"choice_ring.native_capture_stopped",
       {{"cursorRestored", true}, {"reason", "renderer-deactivated"}}}};
  EXPECT_EQ(rig.logged(), logs);
}

TEST(Deactivation, FromAnyOtherWindowChangesNothing) {
  Rig rig;
  ASSERT_TRUE(rig.open_with(std::nullopt));
  // Drops the opening's platform calls, so the empty list at the end shows that no refused command
  // reached the platform.
  rig.settle();
  for (const char* label : {"main", "docked-icon"}) {
    EXPECT_EQ(rig.ask(label, "ring_deactivate"),
              refused("command is restricted to the choice-ring window"));
  }
  EXPECT_EQ(rig.state(), RingState::Active);
  EXPECT_TRUE(rig.platform->calls().empty());
}

// ---- The way back to an assignment's item ----

TEST(ReturnToOrigin, WaitsForTheMainPageAndTheLatestPickWins) {
  Rig rig;
  ASSERT_TRUE(commands::return_to_assignment_origin(*rig.app, an_assignment("first")));
  ASSERT_TRUE(commands::return_to_assignment_origin(*rig.app, an_assignment("second")));
  EXPECT_TRUE(rig.driver->window("main")->visible);
  // The main page is not ready, so each pick is parked and the second takes the place of the
  // first; the loop below checks that nothing was sent.
  EXPECT_EQ((*rig.handoff().lock())->parked(), (json{{"zerkaId", "second"}}));
  auto events = rig.received("main");
  for (const auto& [event, payload] : events) EXPECT_NE(event, "navigation:onNavigateToZerka");

  (*rig.handoff().lock())->main_ready = true;
  ASSERT_TRUE(commands::return_to_assignment_origin(*rig.app, an_assignment("third")));
  events = rig.received("main");
  ASSERT_FALSE(events.empty());
  // Showing the main window may send events of its own first, so only the last one is compared.
  EXPECT_EQ(events.back(),
            (std::pair<std::string, json>{"navigation:onNavigateToZerka", {{"zerkaId", "third"}}}));
  // Once the page is ready the third pick goes straight to it. Sending neither parks the new pick
  // nor clears the older one.
  EXPECT_EQ((*rig.handoff().lock())->parked(), (json{{"zerkaId", "second"}}));
}

TEST(ReturnToOrigin, RefusalsSendNothingAndLeaveTheParkedPickAlone) {
  {
    Rig rig;
    (*rig.handoff().lock())->park({{"zerkaId", "kept"}});
    ASSERT_TRUE(rig.app->get_window("main")->close());
    // Closing is not finished when close() returns, so the test waits until the window is gone
    // before it asks for the way back.
    ASSERT_TRUE(vessa::test::eventually([&] { return !rig.app->get_window("main"); }));
    auto shown = commands::return_to_assignment_origin(*rig.app, an_assignment("lost"));
    ASSERT_FALSE(shown);
    EXPECT_EQ(shown.error(), "main Vessa window is not available");
    // The refusal comes before anything is parked, so the lost pick does not overwrite the one
    // that was waiting.
    EXPECT_EQ((*rig.handoff().lock())->parked(), (json{{"zerkaId", "kept"}}));
  }
  Rig rig;
  poison(rig.handoff());
  auto poisoned = commands::return_to_assignment_origin(*rig.app, an_assignment());
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "navigation handoff state poisoned");
  // The main window exists this time, so events about showing it are allowed; the navigation
  // itself must not be among them.
  for (const auto& [event, payload] : rig.received("main"))
    EXPECT_NE(event, "navigation:onNavigateToZerka");
}

}  // namespace
}  // namespace vessa::choice_ring::test
