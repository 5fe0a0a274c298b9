// What each native event does: the trigger opens a session at its point, the mouse and buttons
// while the ring holds the pointer reach every page as they came, a self-recovery ends whatever
// was open and tells the ring page, a dropped docked icon keeps its place, and a finished travel
// goes to the docked icon's controller.

#include "choice_ring/actions/native_events.hpp"

#include <cmath>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "app_lifecycle/log_reader.hpp"
#include "observability/event_log.hpp"
#include "ring_rig.hpp"
#include "support/temp_dir.hpp"

namespace vessa::choice_ring::activation {
namespace {

using nlohmann::json;
using test::outcome;
using vessa::test::poison;
namespace ev = native::events;

// Test fixture that wires NativeEventDeps with recorders: a hook first writes its arguments to
// `log`, then asks `failing` whether to refuse. A test therefore reads the steps in call order, a
// refused step included, and picks the step to break by name. The hooks capture `this`, so a rig
// has to outlive any copy of its deps.
class Rig : public test::RingRig {
 public:
  Rig() {
    EXPECT_TRUE(observability::set_log_path(dir_.path() / "events.log"));
    deps.app = [this] { return app; };
    // The recorded roads come first because the next statement replaces `activate` alone; the
    // other way round the assignment would overwrite the custom hook.
    deps.roads = test::recorded_roads(log, failing);
    deps.roads.activate = [this](framework::App&, SharedChoiceRing&, native::NativePlatform&,
                                 std::optional<assignment::RingAssignment> held, double x,
                                 double y) -> Result<json> {
      // The held assignment shows up just as a suffix: a trigger at (812.5, -40) with nothing held
      // is noted as "activate 812.5 -40".
      log.note(fmt::format("activate {} {}{}", x, y, held ? " assigned" : ""));
      if (auto s = failing.check("activate"); !s) return fail(s.error());
      return json::object();
    };
    deps.complete_docked_icon_animation = [this](framework::App&,
                                                 const ev::DockedIconAnimationFinished& done) {
      // A travel that ended without an error is noted with "-", so success and failure give
      // different lines.
      log.note(fmt::format("complete {} {}", native::wire_word(done.operation),
                           done.error.value_or("-")));
      return failing.check("complete");
    };
    deps.dispatch = [this](std::string_view name_space, std::string_view method,
                           const json& args) -> Result<json> {
      // Noted before the "store" failure is checked, so a refused write still leaves its line in
      // the log.
      log.note(fmt::format("{} {} {}", name_space, method, args.dump()));
      if (auto s = failing.check("store"); !s) return fail(s.error());
      return json(nullptr);
    };
    deps.emit = emit;
    // Reads the member at call time, which lets a test flip `trusted` between two events on the
    // same rig.
    deps.accessibility_trusted = [this] { return trusted; };
  }

  // Returns the Status itself, so tests can compare the error text; `handle_native_event` prints
  // the error to stderr instead.
  Status deliver(const native::NativeEvent& event) {
    return deliver_native_event(*app, deps, event);
  }
  std::vector<std::pair<std::string, json>> logged() {
    return vessa::test::events_with_prefix(dir_.path() / "events.log", "choice_ring.");
  }

  NativeEventDeps deps;
  bool trusted = true;

 private:
  vessa::test::TempDir dir_;
};

TEST(NativeEvents, PointerInputReachesThePagesAsItCameWhateverTheSession) {
  // The smallest positive double would turn into 0 under rounding or a trip through float, so it
  // proves that the coordinate is passed on unchanged.
  const double tiny = std::numeric_limits<double>::denorm_min();
  struct Row {
    native::NativeEvent event;
    std::string sent;
  };
  // The row with `tiny` builds its expected text with the JSON serializer instead of a literal, so
  // the comparison does not depend on how so small a number is spelled.
  const std::vector<Row> rows = {
      {ev::MouseMove{-12.5, 1e15}, R"(emit ring:mouse-move {"screenX":-12.5,"screenY":1e+15})"},
      {ev::MouseMove{tiny, 0},
       fmt::format("emit ring:mouse-move {}", json{{"screenX", tiny}, {"screenY", 0.0}}.dump())},
      {ev::Confirm{}, "emit ring:confirm null"},
      {ev::Back{}, "emit ring:back null"},
      {ev::Dismiss{}, "emit ring:dismiss null"},
  };
  Rig rig;  // Idle, no assignment: nothing is checked
  for (const auto& row : rows) {
    SCOPED_TRACE(native::describe(row.event));
    EXPECT_EQ(outcome(rig.deliver(row.event)), "ok");
    EXPECT_EQ(rig.log.take(), std::vector<std::string>{row.sent});
    // Cuts the event name out of the expected line. In "emit ring:confirm null" the name starts at
    // 5 and the next space is at 17, so 12 characters remain: "ring:confirm". The second delivery
    // then has to return the emit's error.
    rig.fail_emit(row.sent.substr(5, row.sent.find(' ', 5) - 5));
    EXPECT_EQ(outcome(rig.deliver(row.event)), "the page went away");
    (void)rig.log.take();
    // Lifts the emit failure, since the next row's first delivery has to succeed.
    rig.fail_emit("");
  }
  // Each event was delivered twice, once with a failing emit, and the ring record still equals a
  // default one: passing input on changes no session state.
  EXPECT_EQ((*rig.ring->lock())->snapshot(), RingSnapshot{});
}

TEST(NativeEvents, ATriggerOpensASessionAtItsPointAndLogsARefusal) {
  Rig rig;
  // Missing accessibility permission does not stop the activation; the answer is still "ok" and
  // the permission is merely recorded in the event log.
  rig.trusted = false;
  EXPECT_EQ(outcome(rig.deliver(ev::Activate{812.5, -40})), "ok");
  EXPECT_EQ(rig.log.take(), std::vector<std::string>{"activate 812.5 -40"});
  rig.failing.set("activate", "choice ring is unavailable until startup completes");
  rig.trusted = true;
  EXPECT_EQ(outcome(rig.deliver(ev::Activate{1, 2})),
            "choice ring is unavailable until startup completes");
  // The request is logged before the outcome is known, so the refused trigger leaves two events,
  // requested and failed, while the accepted one leaves one.
  EXPECT_EQ(rig.logged(), (std::vector<std::pair<std::string, json>>{
                              {"choice_ring.activation_requested",
                               {{"accessibilityGranted", false},
                                {"source", "native-trigger"},
                                {"screenX", 812.5},
                                {"screenY", -40.0}}},
                              {"choice_ring.activation_requested",
                               {{"accessibilityGranted", true},
                                {"source", "native-trigger"},
                                {"screenX", 1.0},
                                {"screenY", 2.0}}},
                              {"choice_ring.activation_failed",
                               {{"error", "choice ring is unavailable until startup completes"},
                                {"source", "native-trigger"}}}}));

  // The same refusal through the handler that returns no status: stderr is where the failure
  // becomes visible.
  testing::internal::CaptureStderr();
  handle_native_event(*rig.app, rig.deps, ev::Activate{1, 2});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[native] failed to deliver event: choice ring is unavailable until startup "
            "completes\n");
}

TEST(NativeEvents, ASelfRecoveryEndsWhateverWasOpen) {
  struct Row {
    const char* name;
    bool assignment;
    // Decides how the release is reported: "logged" when a capture had started, "silent" when not.
    bool capture_started;
    // Runs after the session, the window and the assignment are set up, because a poisoned lock or
    // an injected failure would disturb that setup.
    std::function<void(Rig&)> arrange;
    std::string result;
    std::vector<std::string> steps;
  };
  // Without an assignment the page is told to dismiss; with one it gets `hide` below, and the item
  // then returns to its origin if the release and the emit both succeeded.
  const std::string dismiss = R"(emit ring:dismiss {"reason":"native-self-recovery"})";
  const std::string hide = R"(emit ring:hide {"reason":"native-self-recovery"})";
  const std::vector<Row> rows = {
      {"idle, nothing held",
       false,
       false,
       [](Rig&) {},
       "ok",
       {"release native-self-recovery silent", dismiss}},
      {"capture started",
       false,
       true,
       [](Rig&) {},
       "ok",
       {"release native-self-recovery logged", dismiss}},
      {"an assignment session",
       true,
       true,
       [](Rig&) {},
       "ok",
       {"release native-self-recovery logged", hide, "return item-back"}},
      {"a poisoned ring lock counts as started",
       false,
       false,
       [](Rig& r) { poison(*r.ring); },
       "ok",
       {"release native-self-recovery logged", dismiss}},
      {"a poisoned assignment lock counts as none",
       true,
       false,
       [](Rig& r) { poison(*r.assignments); },
       "ok",
       {"release native-self-recovery silent", dismiss}},
      {"a poisoned renderer lock is skipped",
       false,
       false,
       [](Rig& r) { poison(*r.renderer); },
       "ok",
       {"release native-self-recovery silent", dismiss}},
      {"the release fails: no return",
       true,
       false,
       [](Rig& r) { r.failing.set("release", "cursor request failed"); },
       "cursor request failed",
       {"release native-self-recovery silent", hide}},
      {"the emit fails: no return",
       true,
       false,
       [](Rig& r) { r.fail_emit("ring:hide"); },
       "the page went away",
       {"release native-self-recovery silent", hide}},
      {"the release's failure comes first",
       false,
       false,
       [](Rig& r) {
         // With both steps failing, the expected steps still list the emit after the release, and
         // the result is the release's error: the first failure is kept but does not cut the
         // sequence short.
         r.failing.set("release", "cursor request failed");
         r.fail_emit("ring:dismiss");
       },
       "cursor request failed",
       {"release native-self-recovery silent", dismiss}},
      {"the return fails",
       true,
       false,
       [](Rig& r) { r.failing.set("return", "main Vessa window is not available"); },
       "main Vessa window is not available",
       {"release native-self-recovery silent", hide, "return item-back"}},
      {"a failed hide is ignored",
       false,
       false,
       [](Rig& r) {
         // The failure is limited to the ring window's hide. The result stays "ok", so a hide
         // error is not reported to the caller.
         framework::sim::Failures failures;
         failures.hide = "the window server said no";
         failures.hide_labels = {"choice-ring"};
         r.driver->inject(failures);
       },
       "ok",
       {"release native-self-recovery silent", dismiss}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // A fresh rig for each row, since poisoned locks and injected failures would otherwise carry
    // over into the next one.
    Rig rig;
    {
      // The block lets go of the ring lock before the event is delivered, because the recovery
      // reads and resets the same record.
      auto record = rig.ring->lock();
      (*record)->renderer_ready = true;
      (*record)->activate({}, 640, 360);
      (*record)->native_capture_started = row.capture_started;
      (*record)->heartbeat_seen = true;
    }
    (*rig.renderer->lock())->buffered_show = json{{"x", 1}};
    // The window has to be visible beforehand, or the check at the end that it is hidden would
    // prove nothing.
    ASSERT_TRUE(rig.app->get_window("choice-ring")->show());
    if (row.assignment) rig.assign();
    row.arrange(rig);

    EXPECT_EQ(outcome(rig.deliver(ev::SelfRecovery{})), row.result);
    EXPECT_EQ(rig.log.take(), row.steps);
    // Every step of the reset runs whether or not the release or the emit failed.
    if (auto record = rig.ring->lock()) {
      // The reset closes the session but does not wipe the record: the point 640, 360 given to
      // `activate` is still there afterwards.
      EXPECT_EQ((*record)->snapshot(),
                (RingSnapshot{RingState::Idle, false, true, false, false, 640, 360, 1}));
      EXPECT_FALSE((*record)->activated_at);
      EXPECT_FALSE((*record)->last_heartbeat_at);
    }
    // The row that poisoned this lock has no record to look at, so the check is skipped there; the
    // ring and assignment checks work the same way.
    if (auto renderer = rig.renderer->lock()) {
      EXPECT_FALSE((*renderer)->buffered_show);
    }
    if (auto slot = rig.assignments->lock()) {
      EXPECT_FALSE((*slot)->current());
    }
    // The exception is matched by the row's name, so renaming that row means changing this text
    // too.
    if (std::string(row.name) != "a failed hide is ignored") {
      EXPECT_FALSE(rig.shown("choice-ring"));
    }
  }
}

// The session is closed before the mouse is handed back: a health report that came during the
// hand-back would find it closed and could not confirm a capture for it.
TEST(NativeEvents, ASelfRecoveryClosesTheSessionBeforeItHandsTheMouseBack) {
  Rig rig;
  {
    auto record = rig.ring->lock();
    ASSERT_TRUE(record);
    ASSERT_TRUE((*record)->activate(rig.app->executor().timers().now(), 10, 20));
    (*record)->native_capture_started = true;
  }
  // Stays empty if the hook never ran or could not take the ring lock, which the test tells apart
  // from a wrong state.
  std::optional<RingSnapshot> at_hand_back;
  // Replaces the recorder with a probe that looks at the ring record at the moment of the
  // hand-back. It takes the ring lock itself, so the delivery must not hold that lock while
  // calling it.
  rig.deps.roads.release_input = [&](framework::App&, native::NativePlatform&, std::string_view,
                                     bool started) -> Status {
    // The argument still says started although the record, read next, already says otherwise: the
    // flag has to be saved before the session is closed.
    EXPECT_TRUE(started);
    if (auto record = rig.ring->lock()) at_hand_back = (*record)->snapshot();
    return {};
  };
  EXPECT_EQ(outcome(rig.deliver(ev::SelfRecovery{})), "ok");
  ASSERT_TRUE(at_hand_back);
  EXPECT_EQ(at_hand_back->state, RingState::Idle);
  EXPECT_FALSE(at_hand_back->native_capture_started);
}

TEST(NativeEvents, ASelfRecoveryWithoutARingWindowStillEndsTheCapture) {
  Rig rig;
  // With the window gone there is nothing to hide, yet the release and the page event still happen
  // and the result is "ok".
  ASSERT_TRUE(rig.app->get_window("choice-ring")->close());
  EXPECT_EQ(outcome(rig.deliver(ev::SelfRecovery{})), "ok");
  EXPECT_EQ(rig.log.take(),
            (std::vector<std::string>{"release native-self-recovery silent",
                                      R"(emit ring:dismiss {"reason":"native-self-recovery"})"}));
}

TEST(NativeEvents, ADroppedIconKeepsItsPlaceOnlyWithinTheScreen) {
  // NaN compares false with everything, so a test for "below 0 or above 1" would let it pass; the
  // range has to be checked in a form that refuses it.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Row {
    double y_percent;
    bool is_left;
    std::vector<std::string> steps;  // empty: refused
  };
  // Both ends, 0 and 1, are accepted and values just outside are refused. The side is stored as
  // "left" or "right", while the page gets the boolean as it came.
  const std::vector<Row> rows = {
      {0,
       true,
       {R"(storage setStorage ["default","dockedIconPlacement",{"side":"left","yPercent":0.0}])",
        R"(emit docked-icon:drag-end {"isLeft":true,"yPercent":0.0})"}},
      {1,
       false,
       {R"(storage setStorage ["default","dockedIconPlacement",{"side":"right","yPercent":1.0}])",
        R"(emit docked-icon:drag-end {"isLeft":false,"yPercent":1.0})"}},
      {0.375,
       false,
       {R"(storage setStorage ["default","dockedIconPlacement",{"side":"right","yPercent":0.375}])",
        R"(emit docked-icon:drag-end {"isLeft":false,"yPercent":0.375})"}},
      {-0.0001, true, {}},
      {1.0000001, false, {}},
      {inf, true, {}},
      {-inf, true, {}},
      {nan, false, {}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.y_percent);
    Rig rig;
    EXPECT_EQ(outcome(rig.deliver(ev::DockedIconDragEnd{row.y_percent, row.is_left})),
              row.steps.empty() ? "native Docked Icon returned an invalid drag position" : "ok");
    // For a refused position the list is empty: nothing is stored and no page event is sent.
    EXPECT_EQ(rig.log.take(), row.steps);
  }

  Rig rig;
  // The placement is stored before the page is told, so a failed store leaves one line in the log
  // and its error is the result.
  rig.failing.set("store", "storage is unavailable");
  EXPECT_EQ(outcome(rig.deliver(ev::DockedIconDragEnd{0.5, true})), "storage is unavailable");
  EXPECT_EQ(rig.log.take().size(), 1U) << "no page event after a failed store";
}

TEST(NativeEvents, AFinishedTravelGoesToTheDockedIconController) {
  Rig rig;
  // A failed travel is still a delivered event: its error is handed to the controller and the
  // result is "ok". The result turns into an error when the controller itself refuses, as in the
  // next delivery.
  EXPECT_EQ(outcome(rig.deliver(ev::DockedIconAnimationFinished{
                "travel failed", native::DockedIconOperation::Nest})),
            "ok");
  rig.failing.set("complete", "stale native docked icon restore completion");
  EXPECT_EQ(outcome(rig.deliver(ev::DockedIconAnimationFinished{
                std::nullopt, native::DockedIconOperation::Restore})),
            "stale native docked icon restore completion");
  EXPECT_EQ(rig.log.take(),
            (std::vector<std::string>{"complete nest travel failed", "complete restore -"}));
}

TEST(NativeEvents, TheSinkIsMadeFullyWiredAndSaysWhenTheApplicationHasGone) {
  Rig rig;
  // Each entry clears one hook, and the sink must refuse to be made without it, so a gap shows at
  // wiring time and not when the first event arrives.
  for (const auto& unwire : std::vector<std::function<void(NativeEventDeps&)>>{
           [](NativeEventDeps& d) { d.roads.activate = nullptr; },
           [](NativeEventDeps& d) { d.roads.release_input = nullptr; },
           [](NativeEventDeps& d) { d.roads.return_to_origin = nullptr; },
           [](NativeEventDeps& d) { d.dispatch = nullptr; },
           [](NativeEventDeps& d) { d.complete_docked_icon_animation = nullptr; }}) {
    // A copy of the full set, so each round lacks exactly one hook.
    auto partial = std::make_shared<NativeEventDeps>(rig.deps);
    unwire(*partial);
    EXPECT_THROW((void)native_event_sink(partial), std::logic_error);
  }

  auto deps = std::make_shared<NativeEventDeps>(rig.deps);
  // An empty application stands for one that has gone. The sink reports this on stderr as a
  // cancelled task, and the log stays empty because nothing was emitted.
  deps->app = [] { return nullptr; };
  auto sink = native_event_sink(deps);
  testing::internal::CaptureStderr();
  sink(ev::Confirm{});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[native] failed to deliver event: task was cancelled\n");
  EXPECT_TRUE(rig.log.take().empty());
}

}  // namespace
}  // namespace vessa::choice_ring::activation
