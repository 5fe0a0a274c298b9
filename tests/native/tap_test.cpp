// The event tap on the simulated desktop: which mouse events become ring events, which are kept
// from the application beneath, and how a disabled or refused tap and a stalled start end.
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <future>

#include <gtest/gtest.h>

#include "native/rig.hpp"
#include "support/eventually.hpp"

namespace vessa::native::test {
namespace {

namespace et = desktop::event_type;
using desktop::MouseEvent;
using desktop::TapAnswer;
using Kind = TapAnswer::Kind;
using vessa::test::eventually;

// One injected mouse event and the answer the tap must give for it. run_rows plays the steps of a
// row in order on one rig, so what a kept press leaves behind is seen by the steps after it.
struct Step {
  std::uint32_t type;
  MouseEvent event;
  Kind answer;
  // Done before the event is injected.
  std::function<void(RingRig&)> before = nullptr;
};

// One scenario, played on a rig of its own. `events` is compared whole and in order with what the
// recorder got, so an extra event fails the row as surely as a missing one. A window count left
// out is zero, which asserts that the window received nothing.
struct Row {
  const char* name;
  std::function<void(RingRig&)> setup;
  std::vector<Step> steps;
  std::vector<std::string> events;
  // How many of the row's events each window received.
  std::size_t premiere_got = 0;
  std::size_t finder_got = 0;
};

constexpr double kPx = 300;   // over Premiere Pro
constexpr double kFx = 1200;  // over Finder
// Inside both of the rig's windows, which are 800 high. With kPx it also falls inside the two
// windows that rows of idle_rows lay over the host: the Dock strip covers y 150 to 250, the
// shell's window x 200 to 500 and y 100 to 400.
constexpr double kY = 200;

// The deltas are zero. The rows use button 0 for left, 1 for right and 2 for middle, the number
// agreeing with the event type it is sent with.
MouseEvent at(double x, std::int64_t button = 0, std::uint64_t flags = 0) {
  return MouseEvent{x, kY, 0, 0, button, flags};
}
// The pointer position stays at (300, 200) whatever the deltas are. A ring opened at (500, 400)
// that reports (510, 400) after moved(10, 0) has therefore added up deltas and not read the
// position.
MouseEvent moved(double dx, double dy) {
  return MouseEvent{kPx, kY, dx, dy, 0, 0};
}

void open_gate(RingRig& r) {
  r.ring->set_trigger_gate(true);
}
// An open ring at (500, 400) whose first move already happened.
void capture(RingRig& r) {
  // In a helper, a failed ASSERT leaves only the helper: the failure is recorded, but the row's
  // steps still run, now without a capture.
  ASSERT_TRUE(r.ring->activate(500, 400));
  // A big first move is dropped as the jump of the warp. With the flag cleared, the move of (400,
  // 300) in active_rows is handled as an ordinary one and gets clamped instead.
  r.state().first_move_pending = false;
}
// Leaves first_move_pending as activate set it, for the two rows about the first move. They show
// 40 dropped and 10 applied; the exact limit between them is not pinned here.
void capture_fresh(RingRig& r) {
  ASSERT_TRUE(r.ring->activate(500, 400));
}

// The gate open, `front` in front and in the foreground cache, and no window list.
std::function<void(RingRig&)> without_window_list(std::int32_t front) {
  // The closure runs later, inside run_rows, so `front` is captured by value.
  return [front](RingRig& r) {
    open_gate(r);
    r.sim->bring_to_front(front);
    // Asked after the switch, so that the answer cached is the new front application; the triggers
    // then have only that to go by. In the row with Premiere Pro in front, a click over Finder at
    // x 1200 triggers, and the ring still opens where the click was.
    ASSERT_TRUE(r.ring->frontmost_app());
    r.sim->set_failures({.window_list = true});
  };
}

const std::uint64_t kCmd = desktop::kFlagCommand;
const std::uint64_t kCtrl = desktop::kFlagControl;

// Rows with no capture open. A press that triggers is kept and latches its button, so its release
// is kept too, even when the modifier is already up, as in the control+right row. A press that
// passes leaves no latch, and its release reaches the window.
std::vector<Row> idle_rows() {
  return {
      {"command+right over the host triggers; press and release are kept",
       open_gate,
       {{et::kRightMouseDown, at(kPx, 1, kCmd), Kind::swallow},
        {et::kRightMouseUp, at(kPx, 1, kCmd), Kind::swallow}},
       {"Activate(300, 200)"}},
      {"control+right behaves as command+right",
       open_gate,
       {{et::kRightMouseDown, at(kPx, 1, kCtrl), Kind::swallow},
        {et::kRightMouseUp, at(kPx, 1), Kind::swallow}},
       {"Activate(300, 200)"}},
      {"option+right passes",
       open_gate,
       {{et::kRightMouseDown, at(kPx, 1, desktop::kFlagOption), Kind::pass},
        {et::kRightMouseUp, at(kPx, 1), Kind::pass}},
       {},
       2},
      {"shift+right passes",
       open_gate,
       {{et::kRightMouseDown, at(kPx, 1, desktop::kFlagShift), Kind::pass}},
       {},
       1},
      {"command+right over Finder passes",
       open_gate,
       {{et::kRightMouseDown, at(kFx, 1, kCmd), Kind::pass},
        {et::kRightMouseUp, at(kFx, 1, kCmd), Kind::pass}},
       {},
       0,
       2},
      {"middle over the host triggers",
       open_gate,
       {{et::kOtherMouseDown, at(kPx, 2), Kind::swallow},
        {et::kOtherMouseUp, at(kPx, 2), Kind::swallow}},
       {"Activate(300, 200)"}},
      {"middle with the middle trigger off passes",
       [](RingRig& r) {
         open_gate(r);
         (void)r.ring;
         // Written straight into the ring's state. With the gate open and the pointer over the
         // host, this switch is the one thing that differs from the middle-click row that
         // triggers.
         r.state().middle_click_enabled = false;
       },
       {{et::kOtherMouseDown, at(kPx, 2), Kind::pass}, {et::kOtherMouseUp, at(kPx, 2), Kind::pass}},
       {},
       2},
      {"command+right with that trigger off passes",
       [](RingRig& r) {
         open_gate(r);
         r.state().cmd_right_click_enabled = false;
       },
       {{et::kRightMouseDown, at(kPx, 1, kCmd), Kind::pass}},
       {},
       1},
      {"buttons 3 and 4 never trigger",
       open_gate,
       {{et::kOtherMouseDown, at(kPx, 3), Kind::pass},
        {et::kOtherMouseUp, at(kPx, 3), Kind::pass},
        {et::kOtherMouseDown, at(kPx, 4), Kind::pass}},
       {},
       3},
      {"gate closed: a middle click passes",
       nullptr,
       {{et::kOtherMouseDown, at(kPx, 2), Kind::pass}, {et::kOtherMouseUp, at(kPx, 2), Kind::pass}},
       {},
       2},
      {"closing the gate clears the latch: the release passes",
       open_gate,
       {{et::kOtherMouseDown, at(kPx, 2), Kind::swallow},
        {et::kOtherMouseUp, at(kPx, 2), Kind::pass,
         [](RingRig& r) { r.ring->set_trigger_gate(false); }}},
       {"Activate(300, 200)"},
       1},
      {"moves and left clicks pass while idle",
       open_gate,
       {{et::kMouseMoved, moved(5, 5), Kind::pass},
        {et::kLeftMouseDown, at(kPx), Kind::pass},
        {et::kLeftMouseUp, at(kPx), Kind::pass}},
       {},
       3},
      {"a Dock window over the host is skipped",
       [](RingRig& r) {
         open_gate(r);
         r.sim->launch(400, "com.apple.dock");
         // Spans x 0 to 1500 and y 150 to 250, so it covers the click at (300, 200). The trigger
         // must look past it to the Premiere Pro window beneath.
         r.sim->add_window("dock", 400, {0, 150, 1500, 100}, "Dock");
       },
       {{et::kOtherMouseDown, at(kPx, 2), Kind::swallow}},
       {"Activate(300, 200)"}},
      {"the shell's own window over the host blocks the trigger",
       [](RingRig& r) {
         open_gate(r);
         // Covers (300, 200) as well, but here the search must stop. The click passes and still
         // both counts are zero, because Premiere Pro, lying beneath, does not receive it.
         r.sim->add_window("ring", kShell, {200, 100, 300, 300});
       },
       {{et::kOtherMouseDown, at(kPx, 2), Kind::pass}},
       {}},
      {"no window list: the cached frontmost host triggers",
       without_window_list(kPremiere),
       {{et::kOtherMouseDown, at(kFx, 2), Kind::swallow}},
       {"Activate(1200, 200)"}},
      {"no window list and Finder in front: nothing triggers",
       without_window_list(kFinder),
       {{et::kOtherMouseDown, at(kPx, 2), Kind::pass}},
       {},
       1},
  };
}

// Rows with a ring open at (500, 400). Presses become Confirm, Back or Dismiss and moves become
// absolute ring positions. For the clamp, (400, 300) has length 500 and is scaled by 320 / 500 =
// 0.64 to (256, 192), which gives (756, 592).
std::vector<Row> active_rows() {
  return {
      {"left press confirms; its release is kept",
       capture,
       {{et::kLeftMouseDown, at(kPx), Kind::swallow}, {et::kLeftMouseUp, at(kPx), Kind::swallow}},
       {"Confirm"}},
      {"a left release without a kept press passes",
       capture,
       {{et::kLeftMouseUp, at(kPx), Kind::pass}},
       {},
       1},
      {"right press goes back",
       capture,
       {{et::kRightMouseDown, at(kPx, 1), Kind::swallow},
        {et::kRightMouseUp, at(kPx, 1), Kind::swallow}},
       {"Back"}},
      {"middle press dismisses; other buttons pass",
       capture,
       {{et::kOtherMouseDown, at(kPx, 2), Kind::swallow},
        {et::kOtherMouseUp, at(kPx, 2), Kind::swallow},
        {et::kOtherMouseDown, at(kPx, 5), Kind::pass},
        {et::kOtherMouseUp, at(kPx, 5), Kind::pass}},
       {"Dismiss"},
       2},
      {"scrolling is kept", capture, {{et::kScrollWheel, at(kPx), Kind::swallow}}, {}},
      {"a first move of 40 is the warp's jump and is dropped",
       capture_fresh,
       {{et::kMouseMoved, moved(40, 0), Kind::swallow}},
       {}},
      {"a first move of 10 is applied",
       capture_fresh,
       {{et::kMouseMoved, moved(10, 0), Kind::swallow}},
       {"MouseMove(510, 400)"}},
      {"a move of (400, 300) is clamped to length 320",
       capture,
       {{et::kMouseMoved, moved(400, 300), Kind::swallow}},
       {"MouseMove(756, 592)"}},
      {"left-dragged moves while the left press is kept; right-dragged passes",
       capture,
       {{et::kLeftMouseDown, at(kPx), Kind::swallow},
        {et::kLeftMouseDragged, moved(3, 4), Kind::swallow},
        {et::kRightMouseDragged, moved(3, 4), Kind::pass}},
       {"Confirm", "MouseMove(503, 404)"},
       1},
      {"an unhealthy renderer: the capture recovers and events pass",
       [](RingRig& r) {
         capture(r);
         // The first press finds the renderer unhealthy, ends the capture and passes. The second
         // meets an idle ring, so it passes too and no second SelfRecovery is sent.
         r.ring->set_healthy(false);
       },
       {{et::kLeftMouseDown, at(kPx), Kind::pass}, {et::kLeftMouseDown, at(kPx), Kind::pass}},
       {"SelfRecovery"},
       2},
      {"15.5 s after activation: one self-recovery",
       [](RingRig& r) {
         capture(r);
         // 500 ms past the 15 s limit counted from activation. No healthy report was made in this
         // row, so the heartbeat limit plays no part.
         r.now += 15'500;
       },
       {{et::kMouseMoved, moved(1, 1), Kind::pass}, {et::kMouseMoved, moved(1, 1), Kind::pass}},
       {"SelfRecovery"},
       2},
      {"a heartbeat older than 5 s: one self-recovery",
       [](RingRig& r) {
         capture(r);
         // The healthy report is the heartbeat, stamped with the present `now`. The step of 5,001
         // ms then passes the 5 s limit by one while staying well below the 15 s one, so only the
         // heartbeat can cause the recovery.
         r.ring->set_healthy(true);
         r.now += 5'001;
       },
       {{et::kMouseMoved, moved(1, 1), Kind::pass}},
       {"SelfRecovery"},
       1},
  };
}

// A trigger's press opens the ring and the capture begins before the button comes up: that
// release is the trigger's own, kept like its press, and it leaves nothing behind to keep the
// user's next ordinary click of that button from the host.
std::vector<Row> trigger_released_in_capture_rows() {
  // Ends the capture before the second click, so that the click is judged by the idle rules again.
  auto ordinary = [](RingRig& r) {
    r.ring->deactivate();
    // The gate is still open and the pointer is over the host, so a middle press would trigger
    // once more and be kept. The right-button row does not depend on this: its second press has no
    // modifier.
    r.state().middle_click_enabled = false;
  };
  // `capture` runs between the trigger's press and its release. The release must yield neither
  // Dismiss nor Back, hence the single Activate, and the two events the host receives are the
  // press and release of the ordinary click.
  return {
      {"middle trigger released in the capture, then an ordinary middle click",
       open_gate,
       {{et::kOtherMouseDown, at(kPx, 2), Kind::swallow},
        {et::kOtherMouseUp, at(kPx, 2), Kind::swallow, capture},
        {et::kOtherMouseDown, at(kPx, 2), Kind::pass, ordinary},
        {et::kOtherMouseUp, at(kPx, 2), Kind::pass}},
       {"Activate(300, 200)"},
       2},
      {"command+right trigger released in the capture, then an ordinary right click",
       open_gate,
       {{et::kRightMouseDown, at(kPx, 1, kCmd), Kind::swallow},
        {et::kRightMouseUp, at(kPx, 1, kCmd), Kind::swallow, capture},
        {et::kRightMouseDown, at(kPx, 1), Kind::pass, ordinary},
        {et::kRightMouseUp, at(kPx, 1), Kind::pass}},
       {"Activate(300, 200)"},
       2},
  };
}

void run_rows(const std::vector<Row>& rows) {
  for (const auto& row : rows) {
    // A new rig for each row, so that no latch, gate, failure setting or received event carries
    // over.
    RingRig rig;
    // Starts the tap thread before the setup, since activate in `capture` is refused when no tap
    // is running. A failure here ends the whole table, not just the row.
    ASSERT_TRUE(rig.ring->rearm_hook()) << row.name;
    // A row without a setup holds an empty function, and calling that would throw. The gate-closed
    // row relies on this check.
    if (row.setup) row.setup(rig);
    for (std::size_t i = 0; i < row.steps.size(); ++i) {
      const auto& step = row.steps[i];
      if (step.before) step.before(rig);
      auto got = rig.sim->inject(step.type, step.event);
      EXPECT_EQ(got.answer.kind, step.answer) << row.name << ", step " << i;
      if (step.answer == Kind::swallow) {
        // The answer alone is not enough: a kept event must not have been delivered to any window
        // either. Where passed events went is checked by the counts after the loop.
        EXPECT_FALSE(got.window) << row.name << ", step " << i;
      }
    }
    // take() waits until the queue is idle, so events still on their way to the delivery thread
    // are not missed.
    EXPECT_EQ(rig.recorder.take(), row.events) << row.name;
    EXPECT_EQ(rig.sim->received("premiere").size(), row.premiere_got) << row.name;
    EXPECT_EQ(rig.sim->received("finder").size(), row.finder_got) << row.name;
  }
}

TEST(EventTap, IdleTriggersOverAllowedHosts) {
  run_rows(idle_rows());
}

TEST(EventTap, ATriggerReleasedInTheCaptureIsKeptAndTheNextClickArrives) {
  run_rows(trigger_released_in_capture_rows());
}

TEST(EventTap, ActiveCaptureTurnsTheMouseIntoRingEvents) {
  run_rows(active_rows());
}

TEST(EventTap, ATapTheSystemDisabledIsRecreatedAndRecoversAnOpenCapture) {
  RingRig rig;
  ASSERT_TRUE(rig.ring->rearm_hook());
  capture(rig);
  rig.sim->disable_tap_by_timeout();
  // The tap is re-created on another thread, so the test polls. Both numbers are needed: two
  // created shows the replacement was made, one live shows the disabled one was released.
  ASSERT_TRUE(
      eventually([&] { return rig.sim->taps_created() == 2 && rig.sim->live_taps() == 1; }));
  EXPECT_EQ(rig.recorder.take(), std::vector<std::string>{"SelfRecovery"});
  EXPECT_TRUE(rig.sim->cursor().visible());
  // Opened only now, because the capture above did not need it. A middle click that is kept proves
  // that the replacement handles events and does not merely exist.
  rig.ring->set_trigger_gate(true);
  EXPECT_EQ(rig.sim->inject(et::kOtherMouseDown, at(kPx, 2)).answer.kind, Kind::swallow)
      << "the new tap works";
  EXPECT_TRUE(rig.ring->hook_running());
}

TEST(EventTap, ARefusedRecreationEndsTheThreadAndCountsAsNoTap) {
  RingRig rig;
  ASSERT_TRUE(rig.ring->rearm_hook());
  // Set before the tap is disabled, as the re-creation may start as soon as that happens.
  rig.sim->set_failures({.refuse_tap = true});
  rig.sim->disable_tap_by_timeout();
  ASSERT_TRUE(eventually([&] { return !rig.ring->hook_running(); }));
  EXPECT_EQ(rig.sim->running_loops(), 0);
  rig.sim->set_failures({});
  ASSERT_TRUE(rig.ring->rearm_hook()) << "re-arming brings it back";
  EXPECT_TRUE(rig.ring->hook_running());
}

// A capture runs on the event loop: with the tap thread ended it is refused at once, without
// waiting for a new tap to start (here one that would never start), and nothing is captured; the
// Accessibility watcher's re-arm brings the tap back.
TEST(EventTap, AnEndedTapThreadRefusesACaptureWithoutWaitingForANewTap) {
  RingRig rig;
  ASSERT_TRUE(rig.ring->rearm_hook());
  rig.sim->set_failures({.refuse_tap = true});
  rig.sim->disable_tap_by_timeout();
  ASSERT_TRUE(eventually([&] { return !rig.ring->hook_running(); }));
  rig.sim->set_failures({});
  // From here a new tap would hang in its creation, so an activation that tried to start one could
  // not answer by itself.
  rig.sim->stall_tap_creation(true);
  auto activated = std::async(std::launch::async, [&] { return rig.ring->activate(5, 5); });
  // Only noted here and asserted further down. The future of std::async waits in its destructor,
  // so leaving the test now with the activation still blocked would hang instead of failing.
  const bool answered = eventually(
      [&] { return activated.wait_for(std::chrono::seconds(0)) == std::future_status::ready; });
  // An activation that waits for the new tap is let go before the verdict.
  rig.clock->advance(std::chrono::seconds(2));
  rig.sim->stall_tap_creation(false);
  auto result = activated.get();
  ASSERT_TRUE(answered) << "the activation waited for a new tap";
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            "macOS event tap did not start: channel is empty and sending half is closed");
  EXPECT_FALSE(rig.state().active);
  EXPECT_TRUE(rig.sim->cursor().visible());
  ASSERT_TRUE(rig.ring->rearm_hook());
  EXPECT_TRUE(rig.ring->hook_running());
}

TEST(RearmHook, FailuresLeaveNoTapThread) {
  struct Case {
    const char* name;
    std::function<void(desktop::SimDesktop&)> setup;
    const char* error;
  };
  // Each failure has its own message. A refused tap is reported as such, while a missing run-loop
  // source shows up only as a start channel that closed without an answer.
  const std::vector<Case> cases = {
      {"no trust", [](auto& sim) { sim.set_trusted(false); },
       "macOS Accessibility permission is not granted"},
      {"refused", [](auto& sim) { sim.set_failures({.refuse_tap = true}); },
       "CoreGraphics refused to create the Choice Ring event tap"},
      {"no run-loop source", [](auto& sim) { sim.set_failures({.refuse_run_loop_source = true}); },
       "macOS event tap did not start: channel is empty and sending half is closed"},
  };
  for (const auto& c : cases) {
    RingRig rig;
    c.setup(*rig.sim);
    auto armed = rig.ring->rearm_hook();
    ASSERT_FALSE(armed) << c.name;
    EXPECT_EQ(armed.error(), c.error) << c.name;
    EXPECT_FALSE(rig.ring->hook_running()) << c.name;
    EXPECT_EQ(rig.sim->live_taps(), 0) << c.name;
    EXPECT_EQ(rig.sim->running_loops(), 0) << c.name;
  }
}

TEST(RearmHook, ASpawnFailureIsAnsweredAndNoTapRuns) {
  RingRig rig([](const base::ThreadOptions& options,
                 std::function<void()> body) -> Result<base::JoinHandle<void>> {
    // Fails only the tap thread. Other threads still start, so the rig can create its ring and the
    // failure is met in rearm_hook.
    if (options.name == macos::kEventTapThread) return fail("Resource temporarily unavailable");
    return base::spawn_thread(options, std::move(body));
  });
  auto armed = rig.ring->rearm_hook();
  ASSERT_FALSE(armed);
  EXPECT_EQ(armed.error(),
            "failed to spawn macOS event-tap thread: Resource temporarily unavailable");
  EXPECT_FALSE(rig.ring->hook_running());
}

// The limits are read through whole seconds first; a seconds counter read apart from the
// milliseconds may lag them by one, and the limits still end the capture on the millisecond.
TEST(EventTap, TheTimeLimitsHoldToTheMillisecondWhateverTheSecondsSay) {
  // A whole number of seconds, so the division below is exact. At 15,001 ms after it the seconds
  // read 1,000,015, or 1,000,014 when they lag: the seconds then show 14 elapsed although the
  // limit has passed.
  constexpr std::uint64_t kActivated = 1'000'000'000;
  struct Case {
    const char* name;
    std::uint64_t now_ms;
    std::uint64_t heartbeat_ms;  // 0: no healthy report yet
    bool seconds_lag;
    bool recovers;
  };
  // The heartbeat rows place the report at 4 s, so that 9 s after activation lies on the 5 s
  // heartbeat limit and far from the 15 s one. In the last row the clock reads less than both
  // stamps, and an unsigned difference that wrapped round would look like a huge age.
  const std::vector<Case> cases = {
      {"15 s after activation", kActivated + 15'000, 0, false, false},
      {"15.001 s after activation", kActivated + 15'001, 0, false, true},
      {"15.001 s after activation, seconds one behind", kActivated + 15'001, 0, true, true},
      {"14 s after activation, seconds one behind", kActivated + 14'000, 0, true, false},
      {"5 s after the heartbeat", kActivated + 9'000, kActivated + 4'000, true, false},
      {"5.001 s after the heartbeat, seconds one behind", kActivated + 9'001, kActivated + 4'000,
       true, true},
      {"a clock before the epoch", 0, kActivated, false, false},
  };
  for (const auto& c : cases) {
    auto queue = std::make_shared<NativeEventQueue>();
    const std::uint64_t seconds = c.now_ms / 1000 - (c.seconds_lag ? 1 : 0);
    // The state is built by hand and handle_event is called directly, with no ring or tap thread,
    // so the two clock readings can be set apart. The clock's closures refer to `c` and `seconds`,
    // which must outlive the state.
    macos::MacRingState state(macos::default_allowed_apps(), NativeEventDispatcher(queue),
                              std::make_shared<desktop::SimDesktop>(),
                              macos::UnixClock([&] { return c.now_ms; }, [&] { return seconds; }));
    state.activated_at_ms = kActivated;
    state.last_heartbeat_ms = c.heartbeat_ms != 0 ? c.heartbeat_ms : kActivated;
    // While this is false the 5 s limit does not apply: the row at 14 s has a stamp 14 s old and
    // must still keep its capture.
    state.heartbeat_seen = c.heartbeat_ms != 0;
    state.healthy = true;
    state.active = true;
    const std::atomic<bool> stop{false};
    auto answer = macos::hook::handle_event(state, stop, et::kMouseMoved, moved(1, 1));
    EXPECT_EQ(answer.kind, c.recovers ? Kind::pass : Kind::swallow) << c.name;
    EXPECT_EQ(state.active.load(), !c.recovers) << c.name;
    auto event = queue->pop();
    ASSERT_TRUE(event) << c.name;
    // The ring was never activated at a point, so its position starts at (0, 0) and the move of
    // (1, 1) is reported as just that.
    EXPECT_EQ(describe(*event), c.recovers ? "SelfRecovery" : "MouseMove(1, 1)") << c.name;
  }
}

TEST(RearmHook, AStalledStartTimesOutAndTheLateThreadEnds) {
  RingRig rig;
  rig.sim->stall_tap_creation(true);
  auto armed = std::async(std::launch::async, [&] { return rig.ring->rearm_hook(); });
  // Makes sure the tap thread has reached its creation and is held there. The clock is moved only
  // then, so what runs out is the wait for a thread that did start.
  ASSERT_TRUE(eventually([&] { return rig.sim->stalled_creations() == 1; }));
  rig.clock->advance(std::chrono::seconds(2));
  // Lifted before the result is fetched, so that the late thread can finish. The counts below are
  // read without polling, so that thread must be gone by the time rearm_hook has returned.
  rig.sim->stall_tap_creation(false);
  auto result = armed.get();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "macOS event tap did not start: timed out waiting on channel");
  EXPECT_FALSE(rig.ring->hook_running());
  EXPECT_EQ(rig.sim->live_taps(), 0) << "the late thread released its tap and ended";
  EXPECT_EQ(rig.sim->running_loops(), 0);
}

// Two re-arms at once (the Accessibility watcher's and an activation's): both tap threads are
// started before either is kept, and the one kept second ends the other instead of waiting on a
// thread nobody stopped.
TEST(RearmHook, TwoOverlappingCallsLeaveOneTapThread) {
  RingRig rig;
  rig.sim->stall_tap_creation(true);
  auto first = std::async(std::launch::async, [&] { return rig.ring->rearm_hook(); });
  auto second = std::async(std::launch::async, [&] { return rig.ring->rearm_hook(); });
  // Both threads are held in creation, so neither call can have finished before the other began.
  ASSERT_TRUE(eventually([&] { return rig.sim->stalled_creations() == 2; }));
  rig.sim->stall_tap_creation(false);
  using namespace std::chrono_literals;
  if (first.wait_for(vessa::test::kHangGuard) != std::future_status::ready ||
      second.wait_for(vessa::test::kHangGuard) != std::future_status::ready) {
    // The re-arm waits for ever with the hook's lock held: nothing can end it from here.
    std::fputs("FAILED: an overlapping re-arm never returned\n", stderr);
    // Skips destructors on purpose: those of the two futures would wait for the calls that never
    // return.
    std::_Exit(1);
  }
  EXPECT_TRUE(first.get());
  EXPECT_TRUE(second.get());
  EXPECT_EQ(rig.sim->taps_created(), 2);
  // Polled, unlike the counts after stop_hook, which must already be zero when that call returns.
  EXPECT_TRUE(eventually([&] { return rig.sim->live_taps() == 1; }));
  EXPECT_TRUE(eventually([&] { return rig.sim->running_loops() == 1; }));
  EXPECT_TRUE(rig.ring->hook_running());
  rig.ring->stop_hook();
  EXPECT_EQ(rig.sim->running_loops(), 0);
  EXPECT_EQ(rig.sim->live_taps(), 0);
}

TEST(RearmHook, TwoCallsInARowLeaveOneTapThread) {
  RingRig rig;
  ASSERT_TRUE(rig.ring->rearm_hook());
  ASSERT_TRUE(rig.ring->rearm_hook());
  // The second call starts a tap of its own instead of keeping the running one, and the first is
  // released before the call returns.
  EXPECT_EQ(rig.sim->taps_created(), 2);
  EXPECT_EQ(rig.sim->live_taps(), 1);
  // The run loop is reported just before it runs.
  EXPECT_TRUE(eventually([&] { return rig.sim->running_loops() == 1; }));
  rig.ring->stop_hook();
  EXPECT_EQ(rig.sim->running_loops(), 0);
  EXPECT_FALSE(rig.ring->hook_running());
}

}  // namespace
}  // namespace vessa::native::test
