// The main and Choice Ring windows on the sim backend: how they are built, found again, and what
// their page loads and window events do to the rest of the shell.
#include "windowing/builders/builders.hpp"

#include <gtest/gtest.h>

#include "preload/bridge/bridge.hpp"
#include "support/eventually.hpp"
#include "windowing/shell.hpp"

namespace vessa::windowing::builders {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using Phase = RingWindowSession::Phase;

// The window built, or a failed expectation.
framework::Window window_or_fail(const Result<framework::Window>& window) {
  // EXPECT is used because ASSERT cannot return from a function with a result. After a failure the
  // caller goes on with a default-constructed window, so later checks may fail as well; the first
  // message holds the cause.
  EXPECT_TRUE(window) << window.error();
  return window ? *window : framework::Window();
}

// What both front windows are built with: hidden, 800 wide, their title, user agent and bridge.
void expect_front_window(const framework::sim::WindowRecord& record, const std::string& title,
                         const std::string& user_agent, std::string_view mode, double height) {
  const auto& o = record.options;
  EXPECT_EQ(o.title, title);
  EXPECT_EQ(o.user_agent, user_agent);
  // The script is compared with what the bridge itself produces for the mode, so a change to the
  // bridge needs no change here, but a window built with the other mode's bridge fails.
  EXPECT_EQ(o.initialization_script, preload::bridge::preload_bridge_for_mode(mode));
  EXPECT_EQ(std::make_pair(o.width, o.height), std::make_pair(800.0, height));
  EXPECT_FALSE(record.visible);
  EXPECT_TRUE(o.transparent);
  EXPECT_FALSE(o.decorations);
}

// Everything the tests use without declaring it, such as the driver, session, nest, cache,
// hand-off, ring and clock, is inherited from WindowShell. Each test gets a fresh one. main() goes
// through ensure_main_window, so a second call in the same test finds the existing window and only
// applies the show flag.
class MainWindow : public ::testing::Test, public test::WindowShell {
 protected:
  framework::Window main(bool show = false) {
    return window_or_fail(ensure_main_window(app(), show));
  }
};

TEST_F(MainWindow, IsBuiltHiddenWithItsSettingsAndRoundedCorners) {
  main();
  auto record = driver().window("main");
  ASSERT_TRUE(record);
  const auto& o = record->options;
  expect_front_window(*record, "Kestro", "Kestro/2.4.0 - MacOS - full", "full", 600);
  EXPECT_EQ(record->url, test::kFront);
  // The outer parentheses keep the comma inside the braces from splitting the macro's arguments.
  EXPECT_EQ(o.min_size, (std::pair<double, double>{320, 320}));
  EXPECT_FALSE(record->visible);
  EXPECT_TRUE(o.transparent);
  EXPECT_FALSE(o.decorations);
  EXPECT_EQ(o.background_rgba, std::optional<std::uint32_t>(0x09090B00));
  EXPECT_FALSE(o.background_throttling);
  EXPECT_TRUE(o.resizable && o.minimizable && o.maximizable && o.focused && !o.always_on_top);
  framework::sim::WindowRecord::Native rounded{true, 16.0, true};
  // The corners are styled by a hook queued for the loop, which may run after the build has
  // returned, so the state is polled and not read once.
  EXPECT_TRUE(test::eventually([&] { return driver().window("main")->native == rounded; }));
}

TEST_F(MainWindow, IsPlacedInTheMiddleOfThePrimaryMonitorsWorkArea) {
  // Sizes and origins are divided by the scale first, then the 800 x 600 window is centred. The
  // first row gives 64 + 528 = 592 and 32 + 224 = 256. At scale 2, the 2560 x 1440 area from (200,
  // 100) becomes 1280 x 720 from (100, 50), which gives (340, 110). The last row gives (2160,
  // 212).
  struct Row {
    const char* name;
    double work_x, work_y, work_width, work_height, scale;  // physical pixels
    std::pair<double, double> position;                     // logical
  } rows[] = {
      // A panel above and one on the left: the work area starts away from the origin.
      {"offset work area",
       64,
       32,
       1856,
       1048,
       1,
       {64 + (1856 - 800) / 2.0, 32 + (1048 - 600) / 2.0}},
      // Physical pixels at scale 2: the work area is 1280 x 720 logical from (100, 50).
      {"scale 2", 200, 100, 2560, 1440, 2, {100 + (1280 - 800) / 2.0, 50 + (720 - 600) / 2.0}},
      // A second monitor to the right of the first is the primary one.
      {"primary on the right", 1920, 0, 1280, 1024, 1, {1920 + 240, 212}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The window of the previous row must go first; otherwise the call below would find it and
    // never work out a new position.
    if (auto existing = app().get_window("main")) ASSERT_TRUE(existing->close());
    framework::Monitor primary(row.work_width, row.work_height, row.scale);
    primary.work_x = row.work_x;
    primary.work_y = row.work_y;
    driver().set_primary_monitor(primary);
    main();
    auto record = driver().window("main");
    ASSERT_TRUE(record);
    EXPECT_EQ(record->options.position, row.position);
    // The position asked for in the options and the one the window really has must agree.
    EXPECT_EQ(std::make_pair(record->x, record->y), row.position);
    EXPECT_FALSE(record->options.centered) << "placed by the shell, not left to the window manager";
  }
}

TEST_F(MainWindow, WithoutAPrimaryMonitorTheWindowManagerCentresIt) {
  driver().set_primary_monitor(std::nullopt);
  main();
  EXPECT_FALSE(driver().window("main")->options.position);
  EXPECT_TRUE(driver().window("main")->options.centered);
}

TEST_F(MainWindow, FrontUrlChoosesThePageAndABadOneBuildsNothing) {
  {
    // The override lasts for this block only: without the variable, the compiled staging address
    // is used.
    base::env::ScopedOverride unset("FRONT_URL", std::nullopt);
    main();
    EXPECT_EQ(driver().window("main")->url,
              build_config::compiled_settings().canonical_staging_front_url);
  }
  ASSERT_TRUE(driver().window("main"));
  // With the first window closed, the next call has to build one. The create count staying at 1
  // then shows that the bad address is refused before the backend is asked for a window.
  ASSERT_TRUE(app().get_window("main")->close());
  base::env::ScopedOverride bad("FRONT_URL", "not a url");
  auto refused = ensure_main_window(app(), true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("invalid FRONT_URL: ", 0), 0u) << refused.error();
  EXPECT_EQ(count("create main"), 1);
}

TEST_F(MainWindow, ShowFlagOnAnExistingWindowShowsFocusesOrHides) {
  main();
  // On an existing window the flag is an order, not a default: true shows and focuses, false hides
  // even a window that is in use.
  main(true);
  EXPECT_TRUE(driver().window("main")->visible);
  EXPECT_TRUE(driver().window("main")->focused);
  main(false);
  EXPECT_FALSE(driver().window("main")->visible);
  EXPECT_EQ(count("create main"), 1);
}

TEST_F(MainWindow, OfflinePageIsShownUnfocusedAndKeptOnBlur) {
  auto built = ensure_main_window_at(app(), framework::PageUrl::app("offline.html"), true);
  ASSERT_TRUE(built) << built.error();
  EXPECT_TRUE(window_is_local_offline(*built));
  EXPECT_TRUE(driver().window("main")->visible);
  // Showing the offline page must not take the focus, unlike showing the front page.
  EXPECT_EQ(count("focus main"), 0);
  shell.listen("main", "electron:onViewDesactivate");
  // The page still hears about the blur, but the usual hiding or nesting is skipped, so the
  // offline notice stays on screen.
  driver().focus("main", false);
  EXPECT_EQ(received("main", "electron:onViewDesactivate"), std::vector<json>{nullptr});
  EXPECT_TRUE(driver().window("main")->visible);
  EXPECT_EQ(nest->nests.load(), 0);
}

TEST_F(MainWindow, OfflineTestNeedsTheBuiltInOfflinePage) {
  main();
  struct Row {
    std::string url;
    bool offline;
  } rows[] = {{"vessa://localhost/offline.html", true},
              {"https://vessa.localhost/pages/offline.html", true},
              {"vessa://localhost/offline.onboarding.html", false},
              {"https://app.kestro.example/offline.html", false},
              {"vessa://localhost:8080/offline.html", false}};
  for (const auto& row : rows) {
    driver().set_url("main", row.url);
    EXPECT_EQ(window_is_local_offline(*app().get_window("main")), row.offline) << row.url;
  }
  // The address set next would match, so the false result can only come from the failed read: an
  // unreadable address counts as not offline.
  inject([&](framework::sim::Failures& f) { f.url_read = "no url"; });
  driver().set_url("main", "vessa://localhost/offline.html");
  EXPECT_FALSE(window_is_local_offline(*app().get_window("main")));
}

// The blur rule over the quit state, the ring session, the pin and docked mode.
TEST_F(MainWindow, BlurRule) {
  // Hiding needs the application running, the ring idle and the window unpinned; docked mode then
  // nests the window instead of hiding it. The pinned row is docked too, which shows that the pin
  // wins. A ring that is active, deactivating or poisoned keeps the window as it is. The last row
  // prints nothing although the desktop state is poisoned, because the ring is looked at first and
  // ends the matter.
  struct Row {
    const char* name;
    const char* line;           // written to standard error
    std::optional<Phase> ring;  // none: its lock poisoned
    tray::QuitState quit;
    bool pinned;
    bool docked;
    bool desktop_poisoned;
    bool hidden;
    bool nested;
  } rows[] = {
      {"plain", "", Phase::idle, tray::QuitState::running, false, false, false, true, false},
      {"docked", "", Phase::idle, tray::QuitState::running, false, true, false, false, true},
      {"pinned", "", Phase::idle, tray::QuitState::running, true, true, false, false, false},
      {"ring active", "", Phase::active, tray::QuitState::running, false, false, false, false,
       false},
      {"ring deactivating", "", Phase::deactivating, tray::QuitState::running, false, true, false,
       false, false},
      {"ring poisoned", "", std::nullopt, tray::QuitState::running, false, false, false, false,
       false},
      {"quitting", "", Phase::idle, tray::QuitState::quitting, false, false, false, false, false},
      {"desktop poisoned", "[window] desktop state poisoned on blur\n", Phase::idle,
       tray::QuitState::running, false, false, true, false, false},
      {"desktop poisoned, ring open", "", Phase::active, tray::QuitState::running, false, false,
       true, false, false},
  };
  for (const auto& row : rows) {
    // Each row needs its own shell, since poisoning and an advanced quit state would carry over
    // into the next row.
    test::WindowShell world;
    auto built = ensure_main_window(world.app(), true);
    ASSERT_TRUE(built) << built.error();
    if (row.quit != tray::QuitState::running) {
      ASSERT_TRUE(world.tray->advance(tray::QuitState::running, row.quit));
    }
    if (row.ring) {
      world.session->set(*row.ring, 3);
    } else {
      world.session->set_poisoned(true);
    }
    {
      // The block releases the lock before the focus change below, whose handler reads the same
      // state.
      auto flags = world.desktop->lock();
      ASSERT_TRUE(flags);
      (*flags)->pinned = row.pinned;
      (*flags)->docked = row.docked;
    }
    if (row.desktop_poisoned) test::poison_state(*world.desktop);
    ::testing::internal::CaptureStderr();
    // The results are read straight after this call, so the test relies on the blur handler having
    // run by the time it returns.
    world.driver().focus("main", false);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(!world.driver().window("main")->visible, row.hidden) << row.name;
    EXPECT_EQ(world.nest->nests.load(), row.nested ? 1 : 0) << row.name;
    EXPECT_EQ(err, row.line) << row.name;
  }
}

TEST_F(MainWindow, BlurFailuresAreWrittenAndNothingElse) {
  main(true);
  // The failure is limited to the main window's label, so hiding any other window would still
  // work.
  inject([&](framework::sim::Failures& f) {
    f.hide = "hide refused";
    f.hide_labels = {"main"};
  });
  ::testing::internal::CaptureStderr();
  driver().focus("main", false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[window] failed to hide main window on blur: hide refused\n");
  {
    // Docked mode sends the second blur down the nesting path. The hide failure is still in place,
    // so the exact match on one line also shows that a failed nest does not fall back to hiding.
    auto flags = desktop->lock();
    ASSERT_TRUE(flags);
    (*flags)->docked = true;
  }
  nest->error = "nest refused";
  ::testing::internal::CaptureStderr();
  driver().focus("main", false);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[native] failed to nest main window on blur: nest refused\n");
}

TEST_F(MainWindow, FocusChangesReachEveryPage) {
  main(true);
  shell.open("onboarding", test::kFront);
  shell.listen("onboarding", "electron:onViewActivate");
  shell.listen("onboarding", "electron:onViewDesactivate");
  // An open ring session stops the blur rule from hiding the window, so only the events are under
  // test here.
  session->set(Phase::active, 1);  // the window stays
  driver().focus("main", true);
  driver().focus("main", false);
  EXPECT_EQ(received("onboarding", "electron:onViewActivate"), std::vector<json>{nullptr});
  EXPECT_EQ(received("onboarding", "electron:onViewDesactivate"), std::vector<json>{nullptr});
  // Events reach a page by evaluating a script in it, so a failed evaluation stands for a page
  // that cannot be told. The focus change itself goes on and only the line is written.
  inject([&](framework::sim::Failures& f) { f.evaluation = "page gone"; });
  ::testing::internal::CaptureStderr();
  driver().focus("main", true);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[window] failed to emit focus event: page gone\n");
}

TEST_F(MainWindow, EveryPageLoadBeginsALeaseAndClearsMainReady) {
  ::testing::internal::CaptureStderr();
  main();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[renderer] main page load started\n[renderer] main page load finished\n");
  EXPECT_EQ(cache->lease_snapshot().epoch, 1u);
  // A reload replaces the main page's listens: another page hears the event.
  shell.open("onboarding", test::kFront);
  shell.listen("onboarding", "electron:window-shown");
  for (std::uint64_t load = 2; load <= 3; ++load) {
    {
      // The flag is raised before each load, so finding it lowered afterwards is the load's doing.
      // The guard must be gone before set_url, because the load handler takes the same lock.
      auto slot = handoff->lock();
      ASSERT_TRUE(slot);
      (*slot)->main_ready = true;
    }
    driver().set_url("main", std::string(test::kFront) + "reload");
    // The first build was load 1, so the epoch matches the loop counter: 2, then 3.
    EXPECT_EQ(cache->lease_snapshot().epoch, load);
    auto slot = handoff->lock();
    ASSERT_TRUE(slot);
    EXPECT_FALSE((*slot)->main_ready);
  }
  // Two events for two reloads; the load that came with the build was over before this page was
  // opened. The inner braces form an object with the single key "source".
  EXPECT_EQ(received("onboarding", "electron:window-shown"),
            (std::vector<json>{{{"source", "vessa"}}, {{"source", "vessa"}}}));
  // A poisoned hand-off keeps its flag; the lease still begins.
  test::poison_state(*handoff);
  // The poisoned hand-off makes the flag unreachable, yet the epoch still moves from 3 to 4: a
  // broken hand-off must not keep a page without its lease.
  driver().set_url("main", test::kFront);
  EXPECT_EQ(cache->lease_snapshot().epoch, 4u);
}

TEST_F(MainWindow, FailedWindowShownEventIsWritten) {
  main();
  shell.open("onboarding", test::kFront);
  shell.listen("onboarding", "electron:window-shown");
  // The failure is injected only after both pages are up and listening, so it hits the event and
  // not the setup. The full match on standard error also fixes the order: the event is sent after
  // the load has finished.
  inject([&](framework::sim::Failures& f) { f.evaluation = "page gone"; });
  ::testing::internal::CaptureStderr();
  driver().set_url("main", test::kFront);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[renderer] main page load started\n[renderer] main page load finished\n"
            "[Launch] failed to emit window-shown event: page gone\n");
}

TEST_F(MainWindow, CreationFailureIsReported) {
  inject([&](framework::sim::Failures& f) { f.window_creation = "no display"; });
  auto refused = ensure_main_window(app(), false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to create main window: no display");
}

TEST_F(MainWindow, CornerStylingFailuresAreWrittenAndCreationGoesOn) {
  struct Row {
    // A pointer to member lets each row name the switch it turns on. The last row has none,
    // because there the hook cannot even be queued and the failure comes from fail_operation.
    bool framework::sim::Failures::*missing;  // null: the hook cannot be queued
    std::optional<std::string> schedule;
    std::string line;
  } rows[] = {
      {&framework::sim::Failures::native_window_missing, std::nullopt,
       "[window] failed to round the macOS main window: Vessa returned a null NSWindow\n"},
      {&framework::sim::Failures::native_content_view_missing, std::nullopt,
       "[window] failed to round the macOS main window: the macOS main window has no content "
       "view\n"},
      {&framework::sim::Failures::native_layer_missing, std::nullopt,
       "[window] failed to round the macOS main window: the macOS main-window content view has "
       "no layer\n"},
      {nullptr, "no native access",
       "[window] failed to apply main-window corner styling: failed to schedule macOS "
       "main-window styling: no native access\n"},
  };
  for (const auto& row : rows) {
    test::WindowShell world;
    world.inject([&](framework::sim::Failures& f) {
      if (row.missing) f.*row.missing = true;
    });
    // For the first three rows the schedule is nullopt, which sets no failure, so the hook runs
    // and meets the missing native object itself.
    world.driver().fail_operation("native_window", row.schedule);
    ::testing::internal::CaptureStderr();
    auto built = ensure_main_window(world.app(), true);
    world.driver().on_loop([] {});  // the queued styling has run
    std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(built) << built.error();
    // The page load writes its own lines to the same stream, so the expected line is searched for
    // and not compared with the whole output.
    EXPECT_NE(err.find(row.line), std::string::npos) << err;
    EXPECT_TRUE(world.driver().window("main")->visible);
    EXPECT_EQ(world.driver().window("main")->native.corner_radius, 0.0);
  }
}

TEST_F(MainWindow, CloseRequestsQuitOnceAndNeverCloseTheWindow) {
  main(true);
  shell.open("onboarding", test::kFront);
  driver().user_close("main");
  // The second request may come after the quit has ended the loop; then it is never seen.
  driver().user_close("main");
  // Waits for the loop to end, at most for the hang guard, so a close that fails to start the quit
  // fails the test instead of blocking it.
  EXPECT_EQ(shell.exit_status(test::kHangGuard), std::optional<int>(0));
  EXPECT_GE(count("close held back main"), 1);
  EXPECT_LE(count("close held back main"), 2);
  EXPECT_EQ(count("closed by user main"), 0);
  EXPECT_FALSE(driver().window("main")->visible);
  EXPECT_FALSE(driver().window("onboarding")->visible);
  // A single hide and a single release show that the second request does not start the quit over
  // again, whether or not it was seen.
  EXPECT_EQ(count("hide main"), 1);
  EXPECT_EQ(ring->releases(), std::vector<std::string>{"application-exit"});
}

TEST_F(MainWindow, DestroyedWindowRevokesTheLease) {
  main();
  // Gives the lease something to lose: one pending entry, which must vanish once the window is
  // destroyed. The destruction is handled later on, hence the polling below.
  auto ready = cache->document_ready({"0f8fad5b-d9cb-469f-a165-70867728950e"});
  ASSERT_TRUE(ready) << ready.error();
  ASSERT_EQ(cache->lease_snapshot().pending.size(), 1u);
  ASSERT_TRUE(app().get_window("main")->close());
  EXPECT_TRUE(test::eventually([&] { return cache->lease_snapshot().pending.empty(); }));
  EXPECT_EQ(cache->lease_snapshot().epoch, 1u);  // revoked, not begun again
}

class RingWindow : public ::testing::Test, public test::WindowShell {
 protected:
  framework::Window ring_window() {
    return window_or_fail(ensure_choice_ring_window(app(), test::kFront));
  }
};

TEST_F(RingWindow, IsBuiltHiddenWithItsSettingsOnEveryWorkspace) {
  ring_window();
  auto record = driver().window("choice-ring");
  ASSERT_TRUE(record);
  const auto& o = record->options;
  expect_front_window(*record, "Kestro Choice Ring", "Kestro/2.4.0 - MacOS - choice-ring", "ring",
                      800);
  EXPECT_TRUE(o.transparent && !o.decorations && o.always_on_top);
  EXPECT_FALSE(o.resizable || o.minimizable || o.maximizable || record->visible);
  EXPECT_TRUE(record->focusable);
  EXPECT_TRUE(record->all_workspaces);
  EXPECT_EQ(session->resets(), 2);  // at creation, and at its first page load
  EXPECT_EQ(session->forgets(), 1);
}

// The page path is appended after the slashes are cut, so three slashes, one or none give the same
// join, and a directory such as /io.kestro stays in the address. Each row has its own shell
// because an existing window would be returned with its old address.
TEST_F(RingWindow, PageAddressLosesEveryTrailingSlash) {
  struct Row {
    std::string front;
    std::string url;
  } rows[] = {
      {"https://app.kestro.example///", "https://app.kestro.example/local-zerka/choice-ring"},
      {"https://app.kestro.example/io.kestro/",
       "https://app.kestro.example/io.kestro/local-zerka/choice-ring"},
      {"https://app.kestro.example/io.kestro",
       "https://app.kestro.example/io.kestro/local-zerka/choice-ring"},
  };
  for (const auto& row : rows) {
    test::WindowShell world;
    auto built = ensure_choice_ring_window(world.app(), row.front);
    ASSERT_TRUE(built) << built.error();
    EXPECT_EQ(world.driver().window("choice-ring")->url, row.url) << row.front;
  }
}

// The counters reveal the order of the steps: reset the renderer, forget the session, read the
// address, create the window. The bad address leaves both at 1. The failed creation raises the
// forgets to 2. The poisoned renderer stops at the first step, so the forgets stay at 2.
TEST_F(RingWindow, RefusalsComeInTheirOrder) {
  auto bad = ensure_choice_ring_window(app(), "no front");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().rfind("invalid Choice Ring URL: ", 0), 0u) << bad.error();
  EXPECT_EQ(session->resets(), 1);  // the renderer was reset before the address was read
  EXPECT_EQ(session->forgets(), 1);

  inject([&](framework::sim::Failures& f) { f.window_creation = "no display"; });
  auto refused = ensure_choice_ring_window(app(), test::kFront);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to create Choice Ring window: no display");
  // Clears the creation failure, so that the next refusal can only come from the poisoned
  // renderer.
  driver().inject(framework::sim::Failures());

  session->renderer_poisoned = true;
  auto poisoned = ensure_choice_ring_window(app(), test::kFront);
  ASSERT_FALSE(poisoned);
  EXPECT_EQ(poisoned.error(), "ring renderer state poisoned");
  EXPECT_EQ(session->forgets(), 2);  // the session was not reached the last time
  EXPECT_FALSE(driver().window("choice-ring"));
}

TEST_F(RingWindow, SecondCallReturnsTheWindowUntouched) {
  ring_window();
  const int resets = session->resets();
  // The other address is ignored: the window keeps its page, and an open session is neither reset
  // nor forgotten.
  auto again = ensure_choice_ring_window(app(), "https://other.example/");
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->label(), "choice-ring");
  EXPECT_EQ(session->resets(), resets);
  EXPECT_EQ(session->forgets(), 1);
  EXPECT_EQ(count("create choice-ring"), 1);
  EXPECT_EQ(count("all_workspaces choice-ring"), 1);
}

TEST_F(RingWindow, WorkspaceFailureLeavesTheWindowWithoutItsHandler) {
  // The window already exists when this step fails, so the call reports an error but leaves the
  // window behind.
  driver().fail_operation("all_workspaces", "no spaces");
  auto refused = ensure_choice_ring_window(app(), test::kFront);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to show Choice Ring on every Space: no spaces");
  driver().fail_operation("all_workspaces", std::nullopt);
  // This call succeeds by finding that window, and the path for an existing window attaches no
  // handler. The unchanged release list below shows it.
  auto again = ensure_choice_ring_window(app(), test::kFront);
  ASSERT_TRUE(again) << again.error();
  const auto releases = ring->releases();
  driver().request_close("choice-ring");  // nothing holds it back now
  EXPECT_EQ(ring->releases(), releases);
}

TEST_F(RingWindow, CloseIsHeldBackAndReleasesTheRing) {
  ring_window();
  driver().user_close("choice-ring");
  EXPECT_TRUE(driver().window("choice-ring")->open);
  EXPECT_EQ(ring->releases().back(), "window-close-requested");
  // Closing from code is not held back as a user's close is. The window is really destroyed, and
  // the ring is released once more under another reason.
  ASSERT_TRUE(app().get_window("choice-ring")->close());
  EXPECT_TRUE(test::eventually([&] { return ring->releases().back() == "window-destroyed"; }));
}

TEST_F(RingWindow, NavigationReleasesAndResetsTheRenderer) {
  ring_window();
  const int resets = session->resets();
  driver().set_url("choice-ring", "https://app.kestro.example/elsewhere");
  // The first entry comes from the page load during creation, the second from the navigation
  // above; the one extra reset belongs to the latter.
  EXPECT_EQ(ring->releases(),
            (std::vector<std::string>{"renderer-navigation", "renderer-navigation"}));
  EXPECT_EQ(session->resets(), resets + 1);
}

// What the check 2 s after a focus loss finds decides the release.
TEST_F(RingWindow, FocusLossReleasesOnlyTheSameUnfocusedSession) {
  // The generation seen at the focus loss is 7, and only an active session with that same number
  // is still the one that lost the focus. A focus that cannot be read counts as lost, so the ring
  // is released even though the window is focused. With a poisoned session the focus alone
  // decides.
  struct Row {
    const char* name;
    std::optional<std::pair<Phase, std::uint64_t>> later;  // none: poisoned at the check
    std::optional<std::string> focus_read;
    bool focused;
    bool released;
  } rows[] = {
      {"same session, unfocused", std::pair{Phase::active, 7}, std::nullopt, false, true},
      {"same session, focus back", std::pair{Phase::active, 7}, std::nullopt, true, false},
      {"same session, focus unreadable", std::pair{Phase::active, 7}, "no focus", true, true},
      {"reopened", std::pair{Phase::active, 8}, std::nullopt, false, false},
      {"closed", std::pair{Phase::idle, 7}, std::nullopt, false, false},
      {"closing", std::pair{Phase::deactivating, 7}, std::nullopt, false, false},
      {"poisoned, unfocused", std::nullopt, std::nullopt, false, true},
      {"poisoned, focused", std::nullopt, std::nullopt, true, false},
  };
  for (const auto& row : rows) {
    test::WindowShell world;
    ASSERT_TRUE(ensure_choice_ring_window(world.app(), test::kFront));
    const auto before = world.ring->releases().size();
    world.session->set(Phase::active, 7);
    world.driver().focus("choice-ring", false);
    // Stops one millisecond short of the check, so the changes below fall between the focus loss
    // and the check, and a release that comes too soon is caught.
    world.clock->advance(1999ms);
    world.drain_async();
    if (row.later) {
      world.session->set(row.later->first, row.later->second);
    } else {
      world.session->set_poisoned(true);
    }
    if (row.focused) world.driver().focus("choice-ring", true);
    if (row.focus_read)
      world.inject([&](framework::sim::Failures& f) { f.focus_read = *row.focus_read; });
    EXPECT_EQ(world.ring->releases().size(), before) << row.name << ": released early";
    world.clock->advance(1ms);
    // Advancing the clock only makes the check due; draining lets it run before the releases are
    // read.
    world.drain_async();
    auto releases = world.ring->releases();
    EXPECT_EQ(releases.size(), before + (row.released ? 1 : 0)) << row.name;
    if (row.released && !releases.empty()) {
      EXPECT_EQ(releases.back(), "focus-lost") << row.name;
    }
  }
}

TEST_F(RingWindow, FocusLossWithAPoisonedSessionTakesGenerationZero) {
  ring_window();
  // The session cannot be read at the moment of the loss, so generation 0 is remembered in its
  // place. Once the session is readable again and active with generation 0, the numbers match and
  // the check releases the ring.
  session->set_poisoned(true);
  driver().focus("choice-ring", false);
  session->set_poisoned(false);
  session->set(Phase::active, 0);
  clock->advance(2s);
  drain_async();
  EXPECT_EQ(ring->releases().back(), "focus-lost");
}

TEST_F(MainWindow, LifecycleBuildersOpenTheOfflinePage) {
  WindowBuilders builders;
  // Here the show flag comes before the page, and the page is a bare file name, unlike the free
  // function used above. The name is turned into the address of the built-in page.
  auto built = builders.ensure_main_window_at(app(), false, "offline.html");
  ASSERT_TRUE(built) << built.error();
  EXPECT_EQ(driver().window("main")->url, "vessa://localhost/offline.html");
  EXPECT_FALSE(driver().window("main")->visible);
}

}  // namespace
}  // namespace vessa::windowing::builders
