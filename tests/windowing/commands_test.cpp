// The window commands, called as pages call them: through the build's access table and the
// command table, on the sim backend.
#include "windowing/commands/commands.hpp"

#include <gtest/gtest.h>

#include "app_authority/front_authority.hpp"
#include "windowing/shell.hpp"

namespace vessa::windowing::commands {
namespace {

using nlohmann::json;

// The error side of an Answer is JSON, so the text is wrapped as a JSON string. Comparing the
// result with a call's answer therefore fails on a success as well as on a different text.
Answer refused(const std::string& text) {
  return Answer(tl::unexpected(json(text)));
}

// WindowShell is a base class, so its shell, gates and commands are all in place before the
// constructor body here opens main. The two listen calls matter because received() reports what a
// listening page was sent: without them the checks for an empty list would prove nothing.
class WindowCommands : public ::testing::Test, public test::WindowShell {
 protected:
  WindowCommands() {
    shell.open("main", test::kFront);
    shell.listen("main", "electron:pinnedStateChanged");
    shell.listen("main", "electron:window-shown");
  }
  // Reads the flag straight from the shared state, so a test can look at it without going through
  // a command that might itself be refused. Use it only while the state is not poisoned:
  // EXPECT_TRUE records a failed lock but does not stop the dereference after it.
  bool pinned() {
    auto flags = desktop->lock();
    EXPECT_TRUE(flags);
    return (*flags)->pinned;
  }
};

// The commands fall into groups by who may call them. Reading the pin, toggling it and navigating
// belong to main alone, while setting the pin, visibility and focus also admit onboarding, so
// those are tried from choice-ring. The arguments are well formed, which leaves the caller's label
// as the reason for each refusal.
TEST_F(WindowCommands, GatesComeFirst) {
  shell.open("onboarding", test::kFront);
  shell.open("choice-ring", test::kFront);
  const std::string main_only = "command is restricted to the main window";
  const std::string lifecycle = "window lifecycle command is restricted to main or onboarding";
  struct Row {
    const char* caller;
    const char* command;
    json args;
    std::string error;
  } rows[] = {
      {"onboarding", "window_is_pinned", json::object(), main_only},
      {"onboarding", "window_toggle_pin", json::object(), main_only},
      {"onboarding", "window_navigate", {{"url", test::kFront}}, main_only},
      {"choice-ring", "window_is_pinned", json::object(), main_only},
      {"choice-ring", "window_set_pin", {{"pinned", true}}, lifecycle},
      {"choice-ring", "window_toggle_visibility", {{"status", "show"}}, lifecycle},
      {"choice-ring", "window_focus", json::object(), lifecycle},
      {"main", "onboarding_redirect_to_front", json::object(),
       "command is restricted to the onboarding window"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(call(row.caller, row.command, row.args), refused(row.error))
        << row.command << " from " << row.caller;
  }
  // A gate that ran after the command's work would give the same error text, so the flag, the
  // window property and the recorded operations are checked too.
  EXPECT_FALSE(pinned());
  EXPECT_FALSE(driver().window("choice-ring")->always_on_top);
  EXPECT_EQ(count("focus main"), 0);
}

// Setting the pin to the value it already has answers true but touches no window and sends no
// event. The five calls thus give three events: true from the first set, none from the repeat or
// the query, then false and true from the two toggles.
TEST_F(WindowCommands, PinIsStoredOnceAndAnnounced) {
  EXPECT_EQ(call("main", "window_set_pin", {{"pinned", true}}), Answer(json(true)));
  EXPECT_EQ(call("main", "window_set_pin", {{"pinned", true}}), Answer(json(true)));
  // Counted before the toggles, so that only the two equal sets can have contributed.
  EXPECT_EQ(count("always_on_top main"), 1);
  EXPECT_EQ(call("main", "window_is_pinned"), Answer(json(true)));
  EXPECT_EQ(call("main", "window_toggle_pin"), Answer(json(false)));
  EXPECT_EQ(call("main", "window_toggle_pin"), Answer(json(true)));
  EXPECT_EQ(received("main", "electron:pinnedStateChanged"),
            (std::vector<json>{true, false, true}));
  EXPECT_TRUE(driver().window("main")->always_on_top);
}

// The stored flag and its event describe the main window only. Onboarding's call changes the
// on-top property of its own window, so main still reads as unpinned and its page hears nothing.
TEST_F(WindowCommands, OnboardingPinsOnlyItself) {
  shell.open("onboarding", test::kFront);
  EXPECT_EQ(call("onboarding", "window_set_pin", {{"pinned", true}}), Answer(json(true)));
  EXPECT_TRUE(driver().window("onboarding")->always_on_top);
  EXPECT_FALSE(driver().window("main")->always_on_top);
  EXPECT_EQ(call("main", "window_is_pinned"), Answer(json(false)));
  EXPECT_TRUE(received("main", "electron:pinnedStateChanged").empty());
}

// The failures show the order of the work: the window property changes first, then the flag is
// stored, then the event goes out. A failure leaves the earlier steps done and the later ones
// undone. Each part relies on the pinned window that the first one leaves behind.
TEST_F(WindowCommands, PinFailures) {
  // A failed emission keeps the window pinned and the flag stored.
  inject([&](framework::sim::Failures& f) { f.evaluation = "page gone"; });
  EXPECT_EQ(call("main", "window_set_pin", {{"pinned", true}}), refused("page gone"));
  // An empty set of failures lifts the evaluation failure, so the toggle below meets only its own.
  driver().inject(framework::sim::Failures());
  EXPECT_TRUE(pinned());
  EXPECT_TRUE(driver().window("main")->always_on_top);

  // A refused window property changes no flag.
  driver().fail_operation("not_always_on_top", "refused");
  // The window is pinned at this point, so the toggle asks for the opposite property, which is the
  // operation made to fail.
  EXPECT_EQ(call("main", "window_toggle_pin"), refused("refused"));
  EXPECT_TRUE(pinned());
  // Lifted before the state is poisoned, so that the next refusals can come only from the lock.
  driver().fail_operation("not_always_on_top", std::nullopt);

  test::poison_state(*desktop);
  for (const char* command : {"window_is_pinned", "window_toggle_pin"})
    EXPECT_EQ(call("main", command), refused("desktop state poisoned")) << command;
  // Asking for false would be a real change, as the window is still on top. The check after it
  // shows that the poisoned state stops the command before the window is altered.
  EXPECT_EQ(call("main", "window_set_pin", {{"pinned", false}}), refused("desktop state poisoned"));
  EXPECT_TRUE(driver().window("main")->always_on_top);
}

// The words are matched exactly, so "Show" and an empty word are both refused. Showing focuses the
// window as well, and the shown event is sent for main but not for onboarding.
TEST_F(WindowCommands, VisibilityWords) {
  shell.open("onboarding", test::kFront);
  struct Row {
    const char* caller;
    const char* status;
    Answer answer;
    // Events added by this row alone, not the running total.
    int shown_events;
    bool visible_before;
  } rows[] = {
      {"main", "hide", Answer(json(false)), 0, true},
      {"main", "show", Answer(json(true)), 1, false},
      {"main", "toggle", Answer(json(true)), 1, false},
      {"main", "toggle", Answer(json(false)), 0, true},
      {"main", "Show", refused("visibility status must be hide, show, or toggle"), 0, false},
      {"onboarding", "show", Answer(json(true)), 0, false},
      {"onboarding", "toggle", Answer(json(false)), 0, true},
      {"onboarding", "", refused("visibility status must be hide, show, or toggle"), 0, true},
  };
  for (const auto& row : rows) {
    auto target = app().get_window(row.caller == std::string("main") ? "main" : "onboarding");
    // Sets the starting visibility on the window directly, because toggle depends on it and the
    // rows share one shell.
    ASSERT_TRUE(row.visible_before ? target->show() : target->hide());
    // Taken after the setup, since the received events pile up from row to row. The second row
    // goes from 0 to 1 and the third from 1 to 2, yet each expects one new event.
    const auto events = received("main", "electron:window-shown").size();
    EXPECT_EQ(call(row.caller, "window_toggle_visibility", {{"status", row.status}}), row.answer)
        << row.caller << " " << row.status << " " << row.visible_before;
    const auto after = received("main", "electron:window-shown");
    EXPECT_EQ(after.size(), events + row.shown_events) << row.caller << " " << row.status;
    if (row.shown_events) {
      EXPECT_EQ(after.back(), json({{"source", "renderer"}}));
    }
    // An error answer holds no value, so it has to be tested before it is dereferenced.
    if (row.answer && *row.answer == json(true)) {
      EXPECT_TRUE(driver().window(target->label())->focused) << row.caller << " " << row.status;
    }
  }
}

// Each refused address stops at a different point: one cannot be parsed as an absolute URL, two
// name bundled pages under different schemes, and one has the right path on a foreign origin.
TEST_F(WindowCommands, NavigateRefusals) {
  struct Row {
    std::string url;
    std::optional<std::string> error;  // none: a prefix check below
    const char* prefix;
  } rows[] = {
      {"/relative", std::nullopt, "invalid navigation URL: "},
      {"vessa://localhost/index.html", "remote front navigation cannot target a bundled page", ""},
      {"https://vessa.localhost/offline.html",
       "remote front navigation cannot target a bundled page", ""},
      {"https://other.example/io.kestro/",
       "app command is restricted to the active Kestro front origin", ""},
  };
  for (const auto& row : rows) {
    auto answer = call("main", "window_navigate", {{"url", row.url}});
    ASSERT_FALSE(answer) << row.url;
    if (row.error) {
      EXPECT_EQ(answer.error(), json(*row.error)) << row.url;
    } else {
      // Searching backwards from position 0 can match only at the start, so a result of 0 means
      // that the message begins with the prefix.
      EXPECT_EQ(answer.error().get<std::string>().rfind(row.prefix, 0), 0u) << answer.error();
    }
  }
  // Read before the accepted navigation, this shows that no refused address reached the window.
  EXPECT_TRUE(driver().window("main")->navigations.empty());
  const std::string page = std::string(test::kFront) + "library?tab=1";
  EXPECT_EQ(call("main", "window_navigate", {{"url", page}}), Answer(json(nullptr)));
  EXPECT_EQ(driver().window("main")->navigations, std::vector<std::string>{page});
  inject([&](framework::sim::Failures& f) { f.navigation = "navigation refused"; });
  EXPECT_EQ(call("main", "window_navigate", {{"url", page}}), refused("navigation refused"));
}

// Focus goes to the calling window and leaves the other one unfocused. It does not show a window
// either, which the combined count of show operations confirms.
TEST_F(WindowCommands, FocusTargetsMainOrTheCaller) {
  shell.open("onboarding", test::kFront);
  EXPECT_EQ(call("main", "window_focus"), Answer(json(nullptr)));
  EXPECT_TRUE(driver().window("main")->focused);
  EXPECT_EQ(call("onboarding", "window_focus"), Answer(json(nullptr)));
  EXPECT_TRUE(driver().window("onboarding")->focused);
  EXPECT_FALSE(driver().window("main")->focused);
  EXPECT_EQ(count("show main") + count("show onboarding"), 0);
  driver().fail_operation("focus", "focus refused");
  EXPECT_EQ(call("main", "window_focus"), refused("focus refused"));
}

// With main closed there is no main page to send the command, so the function is called directly
// on flags of its own, which start unpinned. The window is looked up only when the value has to
// change.
TEST_F(WindowCommands, PinWithoutAMainWindow) {
  ASSERT_TRUE(app().get_window("main")->close());
  app_lifecycle::DesktopState flags;
  EXPECT_EQ(set_pin_state(app(), flags, true).error(), "main Vessa window is not available");
  auto same = set_pin_state(app(), flags, false);  // already there: no window needed
  ASSERT_TRUE(same) << same.error();
  EXPECT_FALSE(*same);
}

// 1000 × 800 logical pixels at physical `x`.
framework::Monitor monitor(const std::string& name, std::int32_t x, double scale = 1) {
  // Size is scaled but `x` is not: at scale 2 the monitor measures 2000 × 1600 physical pixels,
  // and the caller must space the positions to match.
  const auto width = static_cast<std::uint32_t>(1000 * scale);
  const auto height = static_cast<std::uint32_t>(800 * scale);
  framework::Monitor m(width, height, scale);
  m.name = name;
  m.x = x;
  m.width = width;
  m.height = height;
  return m;
}

// The order is the monitor under the cursor, the primary one, the first one listed, and then an
// error. An unreadable cursor counts as a miss, not as a failure, whereas an error from the
// listing itself is passed on.
TEST_F(WindowCommands, ActiveMonitorFallsBackInOrder) {
  const auto left = monitor("left", 0);
  const auto right = monitor("right", 1000);
  // Side by side at twice the density: physically 0 and 2000 wide, logically 1000 each.
  const auto dense_left = monitor("dense left", 0, 2);
  // A cursor at 1500 lies within dense left's physical 0 to 2000, though logical rectangles would
  // place it on dense right at 1000 to 2000. Both scaled rows name the other monitor as primary,
  // so falling back cannot give the expected answer.
  const auto dense_right = monitor("dense right", 2000, 2);
  struct Row {
    const char* name;
    std::optional<framework::PhysicalPoint> cursor;  // none: the cursor cannot be read
    std::optional<framework::Monitor> primary;
    // Order counts here: the row without a primary lists right before left and expects right, so
    // the answer is the first entry and not the leftmost monitor.
    std::vector<framework::Monitor> listed;
    std::optional<std::string> list_error;
    std::string answer;  // the monitor's name, or the error text
  } rows[] = {
      {"under the cursor",
       framework::PhysicalPoint{1200, 10},
       left,
       {left, right},
       std::nullopt,
       "right"},
      {"cursor outside",
       framework::PhysicalPoint{9000, 10},
       left,
       {left, right},
       std::nullopt,
       "left"},
      {"cursor unreadable", std::nullopt, right, {left, right}, std::nullopt, "right"},
      {"no primary",
       framework::PhysicalPoint{9000, 10},
       std::nullopt,
       {right, left},
       std::nullopt,
       "right"},
      {"none at all", std::nullopt, std::nullopt, {}, std::nullopt, "no monitor is available"},
      // The physical cursor is on the monitor whose physical rectangle holds it, whatever the
      // logical rectangles at the same numbers.
      {"scaled, left half of the desktop",
       framework::PhysicalPoint{1500, 10},
       dense_right,
       {dense_left, dense_right},
       std::nullopt,
       "dense left"},
      {"scaled, right half of the desktop",
       framework::PhysicalPoint{2500, 10},
       dense_left,
       {dense_left, dense_right},
       std::nullopt,
       "dense right"},
      {"list fails", std::nullopt, std::nullopt, {left}, "no monitors", "no monitors"},
  };
  for (const auto& row : rows) {
    driver().set_monitors(row.listed);
    driver().set_primary_monitor(row.primary);
    // Written for every row, with nullopt lifting the failure that an earlier row may have set.
    // The listing failure below works the same way.
    driver().fail_operation("cursor_position",
                            row.cursor ? std::nullopt : std::optional<std::string>("no cursor"));
    if (row.cursor) driver().set_cursor(*row.cursor);
    driver().fail_operation("available_monitors", row.list_error);
    auto found = active_monitor(app());
    EXPECT_EQ(found ? found->name : found.error(), row.answer) << row.name;
  }
}

TEST_F(WindowCommands, OnboardingRedirectOpensTheRingWindowThenTheOnboardingPage) {
  shell.open("onboarding", test::kFront);
  EXPECT_EQ(call("onboarding", "onboarding_redirect_to_front"), Answer(json(nullptr)));
  ASSERT_TRUE(driver().window("choice-ring"));
  EXPECT_EQ(driver().window("choice-ring")->url,
            "https://app.kestro.example/io.kestro/local-zerka/choice-ring");
  // The expected address is worked out from the same front that the environment override holds.
  // Comparing the whole list also proves that the window navigated exactly once.
  auto expected = app_authority::configured_onboarding_url(test::kFront);
  ASSERT_TRUE(expected) << expected.error();
  EXPECT_EQ(driver().window("onboarding")->navigations, std::vector<std::string>{expected->href()});
  // With the ring window closed, the command has to open it anew. That resets the renderer through
  // SessionDouble, whose error text becomes the command's answer.
  session->renderer_poisoned = true;
  ASSERT_TRUE(app().get_window("choice-ring")->close());
  EXPECT_EQ(call("onboarding", "onboarding_redirect_to_front"),
            refused("ring renderer state poisoned"));
}

}  // namespace
}  // namespace vessa::windowing::commands
