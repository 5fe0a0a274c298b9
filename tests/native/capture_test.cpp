// Cursor capture and application focus: a failed warp, detach or hide leaves the cursor attached
// and visible; a racing deactivate and self-recovery show it once; the previous application is
// brought back once.
#include <cmath>
#include <limits>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "native/rig.hpp"

namespace vessa::native::test {
namespace {

namespace et = desktop::event_type;
using Failures = desktop::SimDesktop::Failures;

TEST(CursorCapture, ActivationParksHidesAndDetachesTheCursor) {
  RingRig rig;
  ASSERT_TRUE(rig.ring->activate(500, 400)) << "starts the tap when none runs";
  EXPECT_TRUE(rig.ring->hook_running());
  auto cursor = rig.sim->cursor();
  EXPECT_EQ(std::pair(cursor.x, cursor.y), std::pair(500.0, 400.0));
  EXPECT_FALSE(cursor.associated);
  EXPECT_FALSE(cursor.visible());
  rig.ring->deactivate();
  // The repeated call checks that ending a capture is idempotent: the count of shows stays at 1
  // and the cursor is not moved again.
  rig.ring->deactivate();
  cursor = rig.sim->cursor();
  EXPECT_TRUE(cursor.associated);
  EXPECT_TRUE(cursor.visible());
  EXPECT_EQ(cursor.shows, 1) << "a second deactivate shows nothing";
  EXPECT_EQ(std::pair(cursor.x, cursor.y), std::pair(500.0, 400.0)) << "left where it was parked";
}

// Fails one cursor step per case and checks how activate unwinds. The steps run as warp, detach,
// hide, so a failure at hide finds the cursor already moved and detached and has to attach it
// again, while a failed warp leaves nothing to undo. The moved position itself is not restored.
TEST(CursorCapture, FailuresLeaveTheCursorAttachedAndVisible) {
  struct Case {
    const char* name;
    Failures failures;
    const char* error;
    // Tells whether the warp had already taken effect when the step failed, and so picks the
    // expected x: 500 if it had, 10 if not.
    bool warped;
  };
  const std::vector<Case> cases = {
      {"warp", {.warp = 1001}, "failed to warp macOS cursor: 1001", false},
      {"detach", {.detach = 1002}, "failed to detach macOS cursor: 1002", true},
      {"hide", {.hide = 1003}, "failed to hide macOS cursor: 1003", true},
  };
  for (const auto& c : cases) {
    RingRig rig;
    // Starts away from the target (500, 400), so that x alone shows whether the warp happened.
    rig.sim->move_cursor(10, 10);
    rig.state().trigger_pid = kPremiere;
    rig.sim->set_failures(c.failures);
    auto activated = rig.ring->activate(500, 400);
    ASSERT_FALSE(activated) << c.name;
    EXPECT_EQ(activated.error(), c.error) << c.name;
    auto cursor = rig.sim->cursor();
    EXPECT_TRUE(cursor.associated) << c.name;
    EXPECT_TRUE(cursor.visible()) << c.name;
    EXPECT_EQ(cursor.x, c.warped ? 500.0 : 10.0) << c.name;
    EXPECT_FALSE(rig.state().active) << c.name;
    EXPECT_FALSE(rig.state().cursor_hidden) << c.name;
    // The trigger pid is moved into previous_app_pid by the activation, and a failing cursor step
    // does not move it back. The host can therefore still be brought to the front after the
    // failure.
    EXPECT_EQ(rig.state().trigger_pid, 0) << c.name << ": the trigger stays consumed";
    EXPECT_EQ(rig.state().previous_app_pid, kPremiere) << c.name;
  }
}

// Every row is refused before the cursor is touched. Checking visibility would not prove that,
// since a hide followed by a show also ends visible, so the count of hides must be 0 as well.
TEST(CursorCapture, RefusalsBeforeTheCaptureChangeNothing) {
  struct Case {
    const char* name;
    // Only x varies; y is a finite 5 in each call, so one bad coordinate is enough for a refusal.
    double x;
    bool trusted;
    Failures failures;
    const char* error;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {"NaN", nan, true, {}, "Choice Ring coordinates must be finite"},
      {"infinite",
       std::numeric_limits<double>::infinity(),
       true,
       {},
       "Choice Ring coordinates must be finite"},
      {"untrusted", 5, false, {}, "macOS Accessibility permission is not granted"},
      {"tap refused",
       5,
       true,
       {.refuse_tap = true},
       "CoreGraphics refused to create the Choice Ring event tap"},
  };
  for (const auto& c : cases) {
    RingRig rig;
    rig.sim->set_trusted(c.trusted);
    // Has to be set before activate: no tap runs yet in a fresh rig, so activate tries to start
    // one itself and meets the refusal there.
    rig.sim->set_failures(c.failures);
    auto activated = rig.ring->activate(c.x, 5);
    ASSERT_FALSE(activated) << c.name;
    EXPECT_EQ(activated.error(), c.error) << c.name;
    EXPECT_FALSE(rig.state().active) << c.name;
    EXPECT_TRUE(rig.sim->cursor().visible()) << c.name;
    EXPECT_EQ(rig.sim->cursor().hides, 0) << c.name;
  }
}

// An exception thrown under the cursor lock poisons it for good. Moves are still swallowed but
// report no event, deactivate copes, and the next activation is refused with an error of its own.
TEST(CursorCapture, APoisonedCursorRefusesTheCaptureAndSwallowsMovesSilently) {
  RingRig rig;
  ASSERT_TRUE(rig.ring->activate(500, 400));
  rig.state().first_move_pending = false;
  // The exception still reaches the caller of with; the poisoning is what stays behind for later
  // users of the lock.
  EXPECT_THROW((void)rig.state().cursor.with(
                   [](macos::CursorState&) { throw std::runtime_error("panic under the lock"); }),
               std::runtime_error);
  EXPECT_EQ(rig.sim->inject(et::kMouseMoved, {1, 1, 5, 5, 0, 0}).answer.kind,
            desktop::TapAnswer::Kind::swallow);
  EXPECT_TRUE(rig.recorder.take().empty());
  rig.ring->deactivate();
  // Set by hand to show that a refusal for a poisoned cursor consumes the trigger in the same way
  // as a failed cursor step does.
  rig.state().trigger_pid = kPremiere;
  auto activated = rig.ring->activate(500, 400);
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error(), "macOS cursor state poisoned");
  EXPECT_FALSE(rig.state().active);
  EXPECT_EQ(rig.state().trigger_pid, 0);
  EXPECT_EQ(rig.state().previous_app_pid, kPremiere);
}

// Two threads try to end the same capture. Whichever comes first shows the cursor and the other
// must find nothing left to do. One event means the recovery won, none means deactivate won; both
// results are valid, which is why the test sets only an upper bound.
TEST(CursorCapture, SelfRecoveryRacingDeactivateShowsTheCursorOnceAndReportsAtMostOnce) {
  RingRig rig;
  ASSERT_TRUE(rig.ring->rearm_hook());
  for (int round = 0; round < 200; ++round) {
    ASSERT_TRUE(rig.ring->activate(500, 400));
    // Read after the activation and before the race starts, so the difference counts the shows of
    // this round alone. The rig is kept for all rounds and the total keeps growing.
    const int shows = rig.sim->cursor().shows;
    std::thread recover([&] { rig.state().force_recover(); });
    rig.ring->deactivate();
    // Both sides have to be finished before the cursor is read, or a show still under way would be
    // missed.
    recover.join();
    auto cursor = rig.sim->cursor();
    ASSERT_EQ(cursor.shows, shows + 1) << "round " << round;
    ASSERT_TRUE(cursor.visible() && cursor.associated) << "round " << round;
    auto events = rig.recorder.take();
    ASSERT_LE(events.size(), 1u) << "round " << round;
    for (const auto& e : events) ASSERT_EQ(e, "SelfRecovery");
  }
}

// A self-recovery that ends the capture between two of the activation's cursor steps gives the
// cursor back all the same: attached, shown once, nothing left marked hidden.
TEST(CursorCapture, ARecoveryBetweenTheActivationsStepsGivesTheCursorBack) {
  // Each pass runs the recovery on the activating thread itself, right after the named step, which
  // makes the interleaving exact and needs no timing. After "warp", for instance, the capture is
  // over before the detach and the hide have had their turn.
  for (const char* step : {"warp", "detach", "hide"}) {
    RingRig rig;
    ASSERT_TRUE(rig.ring->rearm_hook());
    bool recovered = false;
    rig.sim->after_cursor_call([&](std::string_view call) {
      // The guard limits the recovery to one per rig, even if the simulator reports the same step
      // again later.
      if (call != step || recovered) return;
      recovered = true;
      rig.state().force_recover();
    });
    // The activation still reports success although its capture has ended by the time it returns;
    // callers learn of the end from the SelfRecovery event and the cleared active flag.
    ASSERT_TRUE(rig.ring->activate(500, 400)) << step;
    // The hook refers to locals of this loop pass, and the deactivate below should run without it.
    rig.sim->after_cursor_call({});
    ASSERT_TRUE(recovered) << step;
    auto cursor = rig.sim->cursor();
    EXPECT_TRUE(cursor.associated) << step;
    EXPECT_TRUE(cursor.visible()) << step;
    EXPECT_FALSE(rig.state().active) << step;
    EXPECT_FALSE(rig.state().cursor_hidden) << step;
    EXPECT_EQ(rig.recorder.take(), std::vector<std::string>{"SelfRecovery"}) << step;
    // Ending it again shows nothing more.
    rig.ring->deactivate();
    EXPECT_EQ(rig.sim->cursor().shows, cursor.shows) << step;
  }
}

TEST(CursorCapture, TheCursorPositionReadsTheHidState) {
  struct Case {
    desktop::CursorReading::Status status;
    double x;
    // Holds either the position as text or the error. The first row moves the cursor to (12.5, 7)
    // and expects "12.5,7".
    std::string answer;
  };
  using S = desktop::CursorReading::Status;
  const std::vector<Case> cases = {
      {S::ok, 12.5, "12.5,7"},
      {S::no_event_source, 1, "failed to create CoreGraphics event source"},
      {S::no_event, 1, "failed to read the macOS cursor position"},
      {S::ok, std::numeric_limits<double>::infinity(), "macOS returned an invalid cursor position"},
  };
  for (const auto& c : cases) {
    RingRig rig;
    rig.sim->move_cursor(c.x, 7);
    // The last row keeps the status ok while x is infinite, so its error comes from checking the
    // value that was read and not from a failed read.
    rig.sim->set_failures({.cursor = c.status});
    auto position = rig.ring->current_cursor_position();
    std::string got =
        position ? fmt::format("{},{}", position->first, position->second) : position.error();
    EXPECT_EQ(got, c.answer);
  }
}

// The press lands on the Premiere window while Finder is frontmost. The pid remembered from the
// press has to win over the frontmost application when the ring later gives the focus back.
TEST(ApplicationFocus, TheTriggeringHostComesBackOnce) {
  RingRig rig;
  ASSERT_TRUE(rig.ring->rearm_hook());
  rig.ring->set_trigger_gate(true);
  rig.sim->bring_to_front(kFinder);
  ASSERT_EQ(rig.sim->inject(et::kOtherMouseDown, {300, 200, 0, 0, 2, 0}).answer.kind,
            desktop::TapAnswer::Kind::swallow);
  ASSERT_TRUE(rig.ring->activate(300, 200));
  rig.ring->deactivate();
  EXPECT_TRUE(rig.ring->reactivate_previous_app());
  EXPECT_EQ(rig.sim->activations(), std::vector<std::int32_t>{kPremiere})
      << "the host under the trigger, not the frontmost Finder";
  // With the slot empty the call succeeds without asking the desktop for anything, so the list of
  // activations stays at one entry.
  EXPECT_TRUE(rig.ring->reactivate_previous_app()) << "the slot is consumed";
  EXPECT_EQ(rig.sim->activations().size(), 1u);
}

// No press came first, so activate remembers whichever application is frontmost, here Finder. The
// slot is emptied whether bringing it back works or not, so a second try cannot aim at a stale
// pid.
TEST(ApplicationFocus, WithoutATriggerTheFrontmostApplicationComesBack) {
  struct Case {
    const char* name;
    // Runs after the application has been remembered and before it is brought back. It is null for
    // the plain case, hence the test before the call.
    std::function<void(RingRig&)> before_reactivate;
    std::string answer;
    std::size_t activations;
  };
  const std::vector<Case> cases = {
      {"running", nullptr, "ok", 1},
      {"quit meanwhile", [](RingRig& r) { r.sim->quit(kFinder); },
       "the previous macOS application is no longer running", 0},
      {"refused", [](RingRig& r) { r.sim->refuse_activation(true); },
       "macOS rejected previous application activation", 0},
  };
  for (const auto& c : cases) {
    RingRig rig;
    rig.sim->bring_to_front(kFinder);
    ASSERT_TRUE(rig.ring->activate(1, 1)) << c.name;
    rig.ring->deactivate();
    EXPECT_EQ(rig.state().previous_app_pid, kFinder) << c.name;
    if (c.before_reactivate) c.before_reactivate(rig);
    auto back = rig.ring->reactivate_previous_app();
    EXPECT_EQ(back ? "ok" : back.error(), c.answer) << c.name;
    EXPECT_EQ(rig.sim->activations().size(), c.activations) << c.name;
    EXPECT_EQ(rig.state().previous_app_pid, 0) << c.name << ": the slot is emptied";
  }
}

TEST(ApplicationFocus, TheFrontmostQuestionRefreshesTheCache) {
  // The cache thread's passes ask the same question on their own (and empty the cache when it
  // fails); here only the page's questions may touch it.
  RingRig rig([](const base::ThreadOptions& options,
                 std::function<void()> body) -> Result<base::JoinHandle<void>> {
    // The body is replaced but the thread is still started, so the ring gets a join handle it can
    // use. Threads with other names keep their own body.
    if (options.name == macos::kForegroundCacheThread) body = [] {};
    return base::spawn_thread(options, std::move(body));
  });
  // An application with an empty bundle identifier is still reported and its pid cached, but it
  // counts as not allowed.
  rig.sim->launch(500, "");
  rig.sim->bring_to_front(500);
  auto front = rig.ring->frontmost_app();
  ASSERT_TRUE(front);
  EXPECT_EQ(*front, (FrontmostApplication{"", 500}));
  EXPECT_EQ(rig.state().frontmost_pid, 500);
  EXPECT_FALSE(rig.state().frontmost_allowed);
  rig.sim->bring_to_front(kPremiere);
  ASSERT_TRUE(rig.ring->frontmost_app());
  EXPECT_TRUE(rig.state().frontmost_allowed);
  rig.sim->set_failures({.frontmost = true});
  auto failed = rig.ring->frontmost_app();
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "macOS did not report a frontmost application");
  EXPECT_TRUE(rig.state().frontmost_allowed) << "a failed question leaves the cache";
}

// No page asks here, so the cache can only have been filled by the periodic pass. Unlike a page's
// failed question, a failed pass clears both fields.
TEST(ForegroundCache, ThePeriodicPassStoresTheFrontmostHost) {
  RingRig rig;
  rig.sim->bring_to_front(kPremiere);
  EXPECT_TRUE(vessa::test::eventually([&] { return rig.state().frontmost_allowed.load(); }));
  rig.sim->set_failures({.frontmost = true});
  EXPECT_TRUE(vessa::test::eventually(
      [&] { return rig.state().frontmost_pid == 0 && !rig.state().frontmost_allowed; }));
}

// The cache thread's pass has its answer (no frontmost application) when the user brings another
// application to the front and a page asks; the pass's older answer must not overwrite the page's
// newer one. Where the fault lives the page's answer is stored during the pass and the pass then
// stores its own over it; mended, the page's question waits for the pass.
TEST(ForegroundCache, AnAnswerAskedBeforeAPagesQuestionNeverOverwritesIt) {
  // The hook below runs for the page's question too. This per-thread flag lets it skip that call,
  // which would otherwise be counted as a pass.
  static thread_local bool on_page = false;
  std::atomic<bool> page_answered{false};
  std::atomic<int> passes{0};
  // The value -1 stands for "not sampled yet". It cannot be mistaken for a result, which is 500
  // for the page's answer or 0 for an emptied cache.
  std::atomic<std::int32_t> cached_after_both{-1};
  std::thread page;
  // Declared after the variables the hook uses, so it is destroyed before them and the cache
  // thread cannot call into dead locals.
  RingRig rig;
  rig.sim->launch(500, "");
  rig.sim->after_frontmost_call([&] {
    if (on_page) return;
    if (++passes == 1) {
      page = std::thread([&] {
        on_page = true;
        rig.sim->bring_to_front(500);
        auto front = rig.ring->frontmost_app();
        EXPECT_TRUE(front && front->pid == 500);
        page_answered = true;
      });
      // Gives the page its chance to answer inside the pass; mended, the wait runs out. Either
      // way the outcome below is the same on a fast or a slow machine.
      (void)vessa::test::eventually([&] { return page_answered.load(); }, std::chrono::seconds(1));
    } else if (page_answered && cached_after_both == -1) {
      // A later pass, before it stores: what the first pass and the page left.
      cached_after_both = rig.state().frontmost_pid.load();
    }
  });
  ASSERT_TRUE(vessa::test::eventually([&] { return cached_after_both != -1; }));
  rig.sim->after_frontmost_call(nullptr);
  // The sample comes from a later pass than the one that started the page, so the thread object is
  // already assigned here.
  page.join();
  EXPECT_EQ(cached_after_both, 500) << "the pass's older answer overwrote the page's";
}

// The list is split at commas, trimmed, and rid of empty entries, so the first row yields two
// identifiers from three pieces. The defaults apply when nothing remains, when the variable is
// unset, or when it holds the byte 0xFF, which is never valid UTF-8.
TEST(AllowedApps, TheEnvironmentListIsTrimmedAndFallsBackToTheDefaults) {
  struct Case {
    std::optional<std::string> value;
    std::vector<std::string> apps;
  };
  const auto defaults = macos::default_allowed_apps();
  const std::vector<Case> cases = {
      {" com.adobe.PremierePro , ,  com.adobe.Audition ",
       {"com.adobe.PremierePro", "com.adobe.Audition"}},
      {",", defaults},
      {"   ", defaults},
      {std::string("com.adobe.\xff"), defaults},
      {std::nullopt, defaults},
  };
  for (const auto& c : cases) {
    if (c.value) {
      base::env::set("KESTRO_RING_ALLOWED_APPS", *c.value);
    } else {
      base::env::remove("KESTRO_RING_ALLOWED_APPS");
    }
    EXPECT_EQ(macos::allowed_apps_from_environment(), c.apps) << c.value.value_or("(unset)");
  }
  // The environment belongs to the whole process, so the variable must not outlive this test,
  // whatever the order of the rows.
  base::env::remove("KESTRO_RING_ALLOWED_APPS");
  // An identifier with a version suffix is accepted, while a shortened one is not, although it is
  // a prefix of the accepted one.
  EXPECT_TRUE(macos::is_allowed(defaults, "com.adobe.PremierePro.2025"));
  EXPECT_FALSE(macos::is_allowed(defaults, "com.adobe.Premiere"));
}

}  // namespace
}  // namespace vessa::native::test
