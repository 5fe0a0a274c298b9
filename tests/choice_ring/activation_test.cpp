// Opening a session: the start-up gate, the blocking start-up windows, every refusal before the
// session exists and every rollback after, the show payload, the front-page test, and openings
// racing each other and the releases.

#include <atomic>
#include <cmath>
#include <limits>
#include <thread>

#include "base/json.hpp"
#include "choice_ring/session/lifecycle.hpp"
#include "choice_ring/session_rig.hpp"
#include "framework/channel.hpp"

namespace vessa::choice_ring::test {
namespace {

using Events = std::vector<std::pair<std::string, json>>;

std::string error_of(const Result<json>& opened) {
  return opened ? "opened" : opened.error();
}

// Hides every window the page may see opening; a test then shows the ones it means.
fw::Window hidden_window(Rig& rig, const std::string& label) {
  fw::WindowOptions options;
  options.label = label;
  options.visible = false;
  options.url = fw::PageUrl::app("index.html");
  return *rig.app->create_window(options);
}

TEST(Activation, RefusalsBeforeTheSessionOpensLeaveItAsItWas) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::string error;
    double x = 100;
  };
  const std::vector<Case> cases = {
      {"gate closed", [](Rig&) { activation::RING_ACTIVATION_READY = false; },
       "choice ring is unavailable until startup completes"},
      {"resource splash visible",
       [](Rig& rig) {
         (void)hidden_window(rig, "splash");
         ASSERT_TRUE(hidden_window(rig, "resource-splash").show());
       },
       "choice ring is unavailable while the resource-splash window is visible"},
      {"visibility unreadable",
       [](Rig& rig) {
         (void)hidden_window(rig, "onboarding");
         rig.inject([](fw::sim::Failures& f) { f.visibility_read = "no answer"; });
       },
       "choice ring is unavailable while the onboarding window is visible"},
      {"coordinates", [](Rig&) {}, "choice ring coordinates must be finite",
       std::numeric_limits<double>::quiet_NaN()},
      {"ring window", [](Rig& rig) { rig.ring_error = "cannot build the ring"; },
       "cannot build the ring"},
      {"renderer poisoned", [](Rig& rig) { poison(rig.renderer()); },
       "ring renderer state poisoned"},
      {"renderer not ready", [](Rig& rig) { (*rig.renderer().lock())->ready = false; },
       "choice ring renderer is not ready"},
      {"no monitor list",
       [](Rig& rig) { rig.driver->fail_operation("available_monitors", "monitors unknown"); },
       "monitors unknown"},
      {"docked icon", [](Rig& rig) { rig.docked->suppress_error = "icon stuck"; }, "icon stuck"},
      {"ring state poisoned", [](Rig& rig) { poison(rig.ring()); }, "ring state poisoned"},
  };
  for (const auto& c : cases) {
    RigOptions options;
    options.docked_icon = true;
    Rig rig(options);
    rig.settle();
    c.arrange(rig);
    EXPECT_EQ(error_of(rig.open_with(an_assignment(), c.x)), c.error) << c.name;
    if (std::string(c.name) != "ring state poisoned") {
      EXPECT_EQ(rig.record().snapshot(), RingSnapshot{}) << c.name;
    }
    EXPECT_FALSE(rig.ring_window().visible) << c.name;
    EXPECT_TRUE(rig.received("choice-ring").empty()) << c.name;
    if (std::string(c.name) != "renderer poisoned") {
      EXPECT_FALSE((*rig.assignments().lock())->current()) << c.name;
    }
  }
}

TEST(Activation, AHiddenStartUpWindowDoesNotBlock) {
  Rig rig;
  (void)hidden_window(rig, "splash");
  (void)hidden_window(rig, "quest-unlock");
  EXPECT_EQ(error_of(rig.open_with(std::nullopt)), "opened");
}

TEST(Activation, ASecondOpeningLeavesTheOpenSessionItsWindowAndItsAssignment) {
  for (RingState open : {RingState::Active, RingState::Deactivating}) {
    Rig rig;
    ASSERT_TRUE(rig.open_with(an_assignment("mine")));
    (*rig.ring().lock())->state = open;
    const auto before = rig.record().snapshot();
    rig.settle();
    EXPECT_EQ(error_of(rig.open_with(std::nullopt, 5000)),
              "choice ring is already active or coordinates are invalid");
    EXPECT_EQ(rig.record().snapshot(), before);
    EXPECT_EQ((*rig.assignments().lock())->current(), an_assignment("mine"));
    EXPECT_TRUE(rig.ring_window().visible);
    EXPECT_TRUE(rig.received("choice-ring").empty());
  }
}

TEST(Activation, FailuresAfterTheSessionOpenedReleaseItAndPutTheIconBack) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> arrange;
    std::string error;
    const char* reason;
    bool re_docks;
  };
  const std::vector<Case> cases = {
      {"assignment lock", [](Rig& rig) { poison(rig.assignments()); },
       "ring assignment state poisoned", "assignment-state-failed", false},
      {"size", [](Rig& rig) { rig.driver->fail_operation("set_size", "size refused"); },
       "size refused", "presentation-failed", true},
      {"show", [](Rig& rig) { rig.driver->fail_operation("show", "show refused"); }, "show refused",
       "presentation-failed", true},
      {"focus", [](Rig& rig) { rig.driver->fail_operation("focus", "focus refused"); },
       "focus refused", "presentation-failed", true},
      {"hand-off lock", [](Rig& rig) { poison(rig.handoff()); },
       "navigation handoff state poisoned", "presentation-failed", true},
      {"readiness lock", [](Rig& rig) { poison(rig.readiness()); }, "ring readiness state poisoned",
       "presentation-failed", true},
      {"ring page reloaded meanwhile",
       [](Rig& rig) {
         rig.docked->during_suppress = [&rig] { (*rig.renderer().lock())->page_started(); };
       },
       "choice ring renderer lost readiness during activation", "presentation-failed", true},
      {"show not sent", [](Rig& rig) { rig.fail_emits("pages unreachable"); }, "pages unreachable",
       "presentation-failed", true},
  };
  for (const auto& c : cases) {
    RigOptions options;
    options.docked_icon = true;
    Rig rig(options);
    rig.settle();
    c.arrange(rig);
    EXPECT_EQ(error_of(rig.open_with(an_assignment())), c.error) << c.name;
    rig.fail_emits(std::nullopt);
    EXPECT_EQ(rig.state(), RingState::Idle) << c.name;
    EXPECT_EQ(rig.record().generation, 1u) << c.name;
    EXPECT_FALSE(rig.ring_window().visible) << c.name;
    EXPECT_FALSE((*rig.renderer().lock())->buffered_show) << c.name;
    if (std::string(c.name) != "assignment lock") {
      EXPECT_FALSE((*rig.assignments().lock())->current()) << c.name;
    }
    std::vector<std::string> docked = {"suppress"};
    if (c.re_docks) docked.emplace_back("re-dock 960 540");
    EXPECT_EQ(rig.docked->calls(), docked) << c.name;
    const std::vector<std::string> logs = {"choice_ring.emergency_released"};
    auto names = rig.logged_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "choice_ring.emergency_released"), 1)
        << c.name;
    if (std::string(c.name) != "show not sent") {
      auto events = rig.received("main");
      ASSERT_FALSE(events.empty()) << c.name;
      EXPECT_EQ(events.back(), (std::pair<std::string, json>{"ring:hide", {{"reason", c.reason}}}))
          << c.name;
    }
  }
}

TEST(Activation, AnIconThatWasNotSuppressedIsNotPutBack) {
  RigOptions options;
  options.docked_icon = true;
  Rig rig(options);
  rig.docked->suppresses = false;
  rig.driver->fail_operation("show", "show refused");
  EXPECT_EQ(error_of(rig.open_with(std::nullopt)), "show refused");
  EXPECT_EQ(rig.docked->calls(), std::vector<std::string>{"suppress"});
}

TEST(Activation, TheShowPayloadCarriesTheAssignmentAndTheHandedOffReadiness) {
  struct Case {
    const char* name;
    bool assignment;
    bool main_ready;
  };
  for (const auto& c : std::vector<Case>{{"plain", false, false},
                                         {"assignment", true, false},
                                         {"after the hand-off", false, true}}) {
    Rig rig;
    (*rig.assignments().lock())->replace(an_assignment("from an earlier session"));
    (*rig.handoff().lock())->main_ready = c.main_ready;
    **rig.readiness().lock() = {"ready", false, {{"a", "ready"}, {"b", "failed"}}};
    rig.settle();
    auto given = c.assignment ? std::optional(an_assignment()) : std::nullopt;
    ASSERT_TRUE(rig.open_with(given)) << c.name;
    EXPECT_EQ((*rig.assignments().lock())->current(), given) << c.name;
    const json show = {
        {"assignMode", c.assignment},
        {"assignment", c.assignment ? json(assignment::to_json(an_assignment())) : json(nullptr)},
        {"mainAppReady", c.main_ready},
        {"readiness",
         {{"appStatus", "ready"},
          {"hubReady", c.main_ready},
          {"zerkaStatuses", {{"a", "ready"}, {"b", "failed"}}}}},
        {"screenCenterX", 960},
        {"screenCenterY", 540}};
    auto events = rig.received("choice-ring");
    ASSERT_FALSE(events.empty()) << c.name;
    EXPECT_EQ(events.front(), (std::pair<std::string, json>{"ring:show", show})) << c.name;
    EXPECT_EQ(rig.logged(), (Events{{"choice_ring.activated",
                                     {{"hubReady", c.main_ready},
                                      {"mainAppReady", c.main_ready},
                                      {"zerkaStatusCount", 2}}}}))
        << c.name;
  }
}

// The show is written without its JSON value; what the page runs is still the library's text of
// that value, byte for byte, escapes and all, with the assignment's keys in their written order.
TEST(Activation, TheShowReachesThePageAsTheLibraryWritesItsPayload) {
  const assignment::RingAssignment odd{{"item \"1\"", "action\\1", "Blur\n\t é€😀", ""},
                                       {"back\x01to"}};
  for (bool assigned : {false, true}) {
    Rig rig;
    **rig.readiness().lock() = {
        "ready \"quoted\"",
        true,
        {{"\x1f\x7f", "ready"}, {"é€😀\xC2\x80", "failed"}, {std::string(256, 'z'), "x\\y"}}};
    auto given = assigned ? std::optional(odd) : std::nullopt;
    ASSERT_TRUE(rig.open_with(given));
    const json show = {
        {"assignMode", assigned},
        {"assignment",
         assigned ? base::json::in_written_order(assignment::to_json(odd)) : json(nullptr)},
        {"mainAppReady", false},
        {"readiness", ring_readiness::to_json(**rig.readiness().lock())},
        {"screenCenterX", 960.0},
        {"screenCenterY", 540.0}};
    const std::string expected = fw::page_event_script("ring:show", show);
    const std::string start = expected.substr(0, expected.find(',') + 1);
    std::vector<std::string> shows;
    for (const auto& script : rig.ring_window().evaluated)
      if (script.starts_with(start)) shows.push_back(script);
    EXPECT_EQ(shows, std::vector<std::string>{expected}) << assigned;
    if (assigned)
      EXPECT_NE(expected.find(R"("assignment":{"instantAction":{"zerkaId":"item \"1\"",)"
                              R"("instantActionId":"action\\1","label":)"),
                std::string::npos)
          << expected;
  }
}

TEST(Activation, TheTriggerPointOnlyChoosesTheMonitor) {
  Rig rig;
  fw::Monitor left(1920, 1080, 1);
  left.width = 1920;
  left.height = 1080;
  fw::Monitor right = left;
  right.x = 1920;
  right.width = 2560;
  right.height = 1440;
  rig.driver->set_monitors({left, right});
  auto opened = rig.open_with(std::nullopt, 2000, 1400);
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ((*opened)["screen_x"], 3200);
  EXPECT_EQ((*opened)["screen_y"], 720);
  auto window = rig.ring_window();
  EXPECT_EQ(std::make_pair(window.x, window.y), std::make_pair(2800.0, 320.0));
}

TEST(Activation, WithoutAMainWindowTheRingStillShows) {
  Rig rig;
  ASSERT_TRUE(rig.app->get_window("main")->close());
  ASSERT_TRUE(vessa::test::eventually([&] { return !rig.app->get_window("main"); }));
  rig.settle();
  ASSERT_TRUE(rig.open_with(std::nullopt));
  auto events = rig.received("choice-ring");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "ring:show");
}

TEST(Activation, ANewRingPageMustReportBeforeTheRingOpens) {
  RigOptions options;
  options.ring_window = false;
  options.renderer_ready = false;
  Rig rig(options);
  EXPECT_EQ(error_of(rig.open_with(std::nullopt)), "choice ring renderer is not ready");
  ASSERT_TRUE(rig.app->get_window("choice-ring"));
  EXPECT_EQ(rig.report(true).rfind("value ", 0), 0u);
  EXPECT_EQ(error_of(rig.open_with(std::nullopt)), "opened");
}

TEST(ActivationGate, OpensAndClosesTheNativeGateAndClosingReleasesTheRing) {
  Rig rig;
  activation::RING_ACTIVATION_READY = false;
  activation::set_ring_activation_ready(*rig.app, true);
  ASSERT_TRUE(rig.open_with(std::nullopt));
  rig.settle();
  activation::set_ring_activation_ready(*rig.app, false);
  EXPECT_EQ(rig.state(), RingState::Idle);
  EXPECT_EQ(rig.platform->calls(), (std::vector<std::string>{"gate false", "deactivate"}));
  EXPECT_EQ(rig.received("main"), (Events{{"ring:hide", {{"reason", "startup-gate-closed"}}}}));
  EXPECT_EQ(rig.logged(),
            (Events{{"choice_ring.emergency_released", {{"reason", "startup-gate-closed"}}},
                    {"choice_ring.activation_gate_changed", {{"ready", false}}}}));
  EXPECT_EQ(error_of(rig.open_with(std::nullopt)),
            "choice ring is unavailable until startup completes");
  LifecycleChoiceRing seam;
  EXPECT_FALSE(seam.ring_activation_ready());
  seam.set_ring_activation_ready(*rig.app, true);
  EXPECT_TRUE(seam.ring_activation_ready());
}

// ---- The front page ----

TEST(FrontPage, SameOriginAndPathUpToTrailingSlashes) {
  struct Case {
    const char* page;
    const char* front;
    bool same;
  };
  const std::vector<Case> cases = {
      {"https://app.kestro.example/io.kestro/", "https://app.kestro.example/io.kestro/", true},
      {"https://app.kestro.example/io.kestro", "https://app.kestro.example/io.kestro/", true},
      {"https://app.kestro.example/io.kestro///", "https://app.kestro.example/io.kestro", true},
      {"https://app.kestro.example/io.kestro/?tab=1#x", "https://app.kestro.example/io.kestro",
       true},
      {"https://app.kestro.example:443/", "https://app.kestro.example", true},
      {"https://app.kestro.example/other/", "https://app.kestro.example/io.kestro/", false},
      {"https://app.kestro.example/io.kestro/x", "https://app.kestro.example/io.kestro/", false},
      {"http://app.kestro.example/io.kestro/", "https://app.kestro.example/io.kestro/", false},
      {"https://app.kestro.example:8443/io.kestro/", "https://app.kestro.example/io.kestro/",
       false},
      // Opaque origins equal nothing, not even themselves.
      {"vessa://localhost/index.html", "vessa://localhost/index.html", false},
      {"file:///srv/front/", "file:///srv/front/", false},
      {"data:text/html,hi", "data:text/html,hi", false},
      {"https://app.kestro.example/", "", false},
      {"not a url", "https://app.kestro.example/", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(activation::is_front_page(c.page, c.front), c.same) << c.page << " vs " << c.front;
  }
}

TEST(RingOrMainWindow, TheFrontPageOpensTheRingAnyOtherPageShowsTheMainWindow) {
  struct Case {
    const char* name;
    const char* main_page;
    bool blocker;
    std::string answer;
    bool opens;
  };
  const std::vector<Case> cases = {
      {"front page", "https://app.kestro.example/io.kestro", false, "ok", true},
      {"another path", "https://app.kestro.example/elsewhere/", false, "ok", false},
      {"offline page", "vessa://localhost/offline.html", false, "ok", false},
      {"front page behind a start-up window", "https://app.kestro.example/io.kestro/", true,
       "choice ring is unavailable while the splash window is visible", false},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.driver->set_url("main", c.main_page);
    ASSERT_TRUE(rig.app->get_window("main")->hide());
    if (c.blocker) {
      ASSERT_TRUE(hidden_window(rig, "splash").show());
    }
    rig.platform->set_cursor({1500.5, 20.25});
    rig.settle();
    testing::internal::CaptureStderr();
    LifecycleChoiceRing seam;
    auto done = seam.activate_ring_or_show_main_window(*rig.app, "dock");
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(done ? "ok" : done.error(), c.answer) << c.name;
    EXPECT_EQ(rig.state(), c.opens ? RingState::Active : RingState::Idle) << c.name;
    EXPECT_EQ(rig.driver->window("main")->visible, !c.opens) << c.name;
    const bool asked = std::string(c.name).find("front page") == 0;
    EXPECT_EQ(
        err.find("[ring] activation requested by dock at (1500.5, 20.2)\n") != std::string::npos,
        asked)
        << c.name << ": " << err;
    auto names = rig.logged_names();
    EXPECT_EQ(std::count(names.begin(), names.end(), "choice_ring.activation_requested"),
              asked ? 1 : 0)
        << c.name;
    EXPECT_EQ(std::count(names.begin(), names.end(), "choice_ring.activation_failed"),
              c.blocker ? 1 : 0)
        << c.name;
  }
}

TEST(RingFromCursor, ACursorThatCannotBeReadIsTheAnswer) {
  Rig rig;
  rig.platform->set_cursor({0, 0}, "macOS returned an invalid cursor position");
  LifecycleChoiceRing seam;
  auto done = seam.activate_ring_from_cursor(*rig.app, "global-shortcut");
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), "macOS returned an invalid cursor position");
  EXPECT_TRUE(rig.logged().empty());
}

TEST(RingOpenForAssignment, OpensAtTheCursorWithTheAssignmentOrChangesNothing) {
  const json valid = assignment::to_json(an_assignment());
  json blank = valid;
  blank["instantAction"]["zerkaId"] = " \t";
  struct Case {
    const char* name;
    const char* window;
    json assignment;
    std::optional<std::string> cursor_error;
    std::string answer;  // empty: the opened session
  };
  const std::vector<Case> cases = {
      {"opened", "main", valid, {}, ""},
      {"another window",
       "choice-ring",
       valid,
       {},
       refused("command is restricted to the main window")},
      {"a blank id",
       "main",
       blank,
       {},
       vessa::test::refused("ring assignment instant action zerka id must not be empty")},
      {"no cursor", "main", valid, "macOS returned an invalid cursor position",
       vessa::test::refused("macOS returned an invalid cursor position")},
  };
  for (const auto& c : cases) {
    Rig rig;
    rig.platform->set_cursor({300, 200}, c.cursor_error);
    auto answer = rig.ask(c.window, "ring_open_for_assignment", {{"assignment", c.assignment}});
    auto record = rig.ring().lock().value();
    if (!c.answer.empty()) {
      EXPECT_EQ(answer, c.answer) << c.name;
      EXPECT_EQ(record->state, RingState::Idle) << c.name;
      EXPECT_FALSE((*rig.assignments().lock())->current()) << c.name;
      continue;
    }
    EXPECT_EQ(answer, "value " + to_json(record->snapshot()).dump()) << c.name;
    EXPECT_EQ(record->state, RingState::Active) << c.name;
    EXPECT_EQ((*rig.assignments().lock())->current(), an_assignment()) << c.name;
  }
}

// After the kill switch the main page may not open the ring again (a misbehaving page would take
// the pointer straight back) until the user's own next trigger or 10 s; the user's triggers are
// never refused, and no other release pauses the page.
TEST(PageOpeningPause, TheKillSwitchPausesThePageUntilTheUsersTriggerOrTenSeconds) {
  const std::string paused = refused(
      "choice ring cannot be opened by the page after the kill switch until the user opens it");
  const json with_assignment = {{"assignment", assignment::to_json(an_assignment())}};
  LifecycleChoiceRing seam;
  struct Case {
    const char* name;
    std::string_view reason;
    std::function<void(Rig&)> then;
    bool page_opens;
  };
  auto users = [&seam](const char* source) {
    return [&seam, source](Rig& rig) {
      // The shortcut opens at the cursor; the Dock and the docked icon open from the front page.
      auto opened = std::string(source) == "global-shortcut"
                        ? seam.activate_ring_from_cursor(*rig.app, source)
                        : seam.activate_ring_or_show_main_window(*rig.app, source);
      EXPECT_TRUE(opened) << source << ": " << opened.error();
      EXPECT_EQ(rig.state(), RingState::Active) << source;
      commands::emergency_release_ring(*rig.app, reasons::kFocusLost);
    };
  };
  const std::vector<Case> cases = {
      {"kill switch, at once", reasons::kKillSwitch, [](Rig&) {}, false},
      {"kill switch, 9.9 s later", reasons::kKillSwitch,
       [](Rig& rig) { rig.clock->advance(9900ms); }, false},
      {"kill switch, 10 s later", reasons::kKillSwitch, [](Rig& rig) { rig.clock->advance(10s); },
       true},
      {"kill switch, then the user's shortcut", reasons::kKillSwitch, users("global-shortcut"),
       true},
      {"kill switch, then the Dock", reasons::kKillSwitch, users("dock"), true},
      {"kill switch, then the docked icon", reasons::kKillSwitch, users("nested-icon"), true},
      {"another release", reasons::kFocusLost, [](Rig&) {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.platform->set_cursor({300, 200});
    ASSERT_EQ(rig.open(), "value " + to_json(rig.record().snapshot()).dump());
    commands::emergency_release_ring(*rig.app, c.reason);
    ASSERT_EQ(rig.state(), RingState::Idle);
    c.then(rig);
    for (const auto& [command, args] :
         {std::pair<std::string, json>{"ring_activate", {{"screenX", 100}, {"screenY", 200}}},
          std::pair<std::string, json>{"ring_open_for_assignment", with_assignment}}) {
      auto answer = rig.ask("main", command, args);
      if (c.page_opens) {
        EXPECT_EQ(answer, "value " + to_json(rig.record().snapshot()).dump()) << command;
        EXPECT_EQ(rig.state(), RingState::Active) << command;
        commands::emergency_release_ring(*rig.app, reasons::kFocusLost);
      } else {
        EXPECT_EQ(answer, paused) << command;
        EXPECT_EQ(rig.state(), RingState::Idle) << command;
      }
    }
  }
}

// ---- Races ----

TEST(ActivationRace, ManyOpeningsAtOnceOpenOneSession) {
  constexpr int kOpeners = 8;
  for (int round = 0; round < 5; ++round) {
    Rig rig;
    std::atomic<int> opened{0};
    std::atomic<int> refused_busy{0};
    std::vector<std::thread> openers;
    openers.reserve(kOpeners);
    for (int i = 0; i < kOpeners; ++i) {
      openers.emplace_back([&] {
        auto result = rig.open_with(std::nullopt);
        if (result) {
          ++opened;
        } else if (result.error() == "choice ring is already active or coordinates are invalid") {
          ++refused_busy;
        }
      });
    }
    for (auto& t : openers) t.join();
    EXPECT_EQ(opened.load(), 1) << round;
    EXPECT_EQ(refused_busy.load(), kOpeners - 1) << round;
    EXPECT_EQ(rig.record().generation, 1u) << round;
  }
}

TEST(ActivationRace, EveryRoadAtOnceNeverLeavesAnIdleRingCapturing) {
  for (int round = 0; round < 30; ++round) {
    Rig rig;
    rig.settle();
    std::vector<std::thread> roads;
    roads.emplace_back([&] { (void)rig.open_with(an_assignment()); });
    roads.emplace_back([&] { (void)rig.report(true); });
    roads.emplace_back([&] { (void)rig.report(true); });
    roads.emplace_back([&] { commands::emergency_release_ring(*rig.app, reasons::kKillSwitch); });
    roads.emplace_back(
        [&] { (void)commands::deactivate_ring_runtime(*rig.app, rig.ring(), *rig.platform); });
    roads.emplace_back([&] {
      rig.clock->advance(16s);
      (void)commands::recover_expired_ring(*rig.app);
    });
    roads.emplace_back([&] { (void)rig.ask("choice-ring", "ring_heartbeat"); });
    for (auto& t : roads) t.join();
    auto record = rig.record();
    if (record.state == RingState::Idle) {
      EXPECT_FALSE(rig.platform->capturing()) << round;
      EXPECT_FALSE(record.native_capture_started) << round;
    }
    EXPECT_NE(record.state, RingState::Deactivating) << round;
    // Whatever is left open, one release ends it and frees the mouse.
    commands::emergency_release_ring(*rig.app, reasons::kApplicationExit);
    EXPECT_EQ(rig.state(), RingState::Idle) << round;
    EXPECT_FALSE(rig.platform->capturing()) << round;
  }
}

}  // namespace
}  // namespace vessa::choice_ring::test
