/*
 * Checks the list of host applications ordered by latest focus, and the watcher that fills it from
 * desktop activations. The table test drives a State directly with a hand-set clock. The tracker
 * tests start a Runtime or a Watcher on a SimDesktop, bring applications to the front and read the
 * resulting JSON. The free serialized() reads a list shared by the whole process, while a State
 * built in a test belongs to that test alone. The use count of the desktop pointer shows whether
 * the tracker's thread has let go of it.
 */
#include "focused_host_mru/focused_host_mru.hpp"

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <unistd.h>

#include "native/desktop/sim.hpp"
#include "support/eventually.hpp"

namespace vessa::focused_host_mru {
namespace {

using test::eventually;

// One observation: the clock is set to clock_ms just before the identifier is passed on.
struct Seen {
  std::string identifier;
  std::int64_t clock_ms;
};

// Each case runs on a fresh State, and expected is compared as exact text, so key order and
// spacing count.
struct MruCase {
  const char* name;
  std::vector<Seen> seen;
  const char* expected;
};

constexpr std::int64_t kHour = 3'600'000;

// Recorded times strictly increase even when the clock does not: a reading at or below the newest
// entry becomes that entry's time plus one. After 3605000 a clock of 5000 gives 3605001. With no
// entry yet the lowest time is 1, so -5000 and -1 become 1 and 2.
TEST(FocusedHostList, KeepsTheMostRecentHostFirst) {
  const std::vector<MruCase> cases = {
      {"other apps change nothing",
       {{"com.adobe.PremierePro", 1000},
        {"com.apple.finder", 2000},
        {"com.adobe.AfterEffects", 3000}},
       R"([{"host":"aeft","ts":3000},{"host":"ppro","ts":1000}])"},
      {"one entry per host",
       {{"com.adobe.PremierePro", 1000}, {"com.adobe.PremierePro", 2000}},
       R"([{"host":"ppro","ts":2000}])"},
      {"a host seen again moves to the front",
       {{"com.adobe.PremierePro", 1000},
        {"com.adobe.AfterEffects", 2000},
        {"com.adobe.PremierePro", 3000}},
       R"([{"host":"ppro","ts":3000},{"host":"aeft","ts":2000}])"},
      {"clock set back an hour",
       {{"com.adobe.PremierePro", kHour + 5000}, {"com.adobe.AfterEffects", 5000}},
       R"([{"host":"aeft","ts":3605001},{"host":"ppro","ts":3605000}])"},
      {"the same millisecond twice",
       {{"com.adobe.AfterEffects", 1000}, {"com.adobe.PremierePro", 1000}},
       R"([{"host":"ppro","ts":1001},{"host":"aeft","ts":1000}])"},
      {"clock before the epoch",
       {{"com.adobe.PremierePro", -5000}, {"com.adobe.AfterEffects", -1}},
       R"([{"host":"aeft","ts":2},{"host":"ppro","ts":1}])"},
      {"any case, any suffix",
       {{"COM.ADOBE.PREMIEREPRO.CC2025", 7}},
       R"([{"host":"ppro","ts":7}])"},
      {"process names",
       {{"Adobe Premiere Pro 2025", 7}, {"AfterFX", 8}},
       R"([{"host":"aeft","ts":8},{"host":"ppro","ts":7}])"},
      {"lower-case bundle id", {{"com.adobe.aftereffects", 9}}, R"([{"host":"aeft","ts":9}])"},
      {"not a host", {{"com.adobe.Photoshop", 1}, {"", 2}, {"x.com.adobe.PremierePro", 3}}, "[]"},
      {"no observation", {}, "[]"},
  };
  for (const MruCase& row : cases) {
    std::int64_t clock_ms = 0;
    // The clock lambda holds a reference, so clock_ms is declared before the State and each
    // assignment in the loop below is seen by the next observation.
    State state([&clock_ms] { return base::time::from_unix_millis(clock_ms); });
    for (const Seen& seen : row.seen) {
      clock_ms = seen.clock_ms;
      state.observe_identifier(seen.identifier);
    }
    EXPECT_EQ(state.serialized(), row.expected) << row.name;
  }
}

constexpr std::int32_t kPremiere = 10;
constexpr std::int32_t kAfterEffects = 11;
constexpr std::int32_t kFinder = 12;

// A desktop with the two hosts and Finder running; activations are announced on the test's
// thread.
std::shared_ptr<native::desktop::SimDesktop> desktop_with_hosts() {
  // Launching alone puts no host in front: a watcher started on this desktop finds nothing to
  // record until bring_to_front is called.
  auto desktop = std::make_shared<native::desktop::SimDesktop>();
  desktop->launch(kPremiere, "com.adobe.PremierePro");
  desktop->launch(kAfterEffects, "com.adobe.AfterEffects");
  desktop->launch(kFinder, "com.apple.finder");
  return desktop;
}

TEST(FocusedHostList, IsEmptyBeforeTheTrackerEverStarted) {
  // A fresh process: another test of this program may have started the tracker already.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The threadsafe style runs the program again for this statement, so the shared list is
  // untouched there. The exit code carries the answer, and _exit leaves without running static
  // destructors.
  EXPECT_EXIT(_exit(serialized() == "[]" ? 0 : 1), testing::ExitedWithCode(0), "");
}

TEST(FocusedHostTracker, RecordsTheHostInFrontAtStartAndEveryActivationUntilReleased) {
  auto desktop = desktop_with_hosts();
  desktop->bring_to_front(kPremiere);
  {
    // The inner block ends the Runtime's life, which is what releases the tracker before the
    // checks that follow it.
    auto runtime = Runtime::start(desktop);
    ASSERT_TRUE(runtime) << runtime.error();
    // Recorded before the start returned.
    EXPECT_NE(serialized().find(R"("host":"ppro")"), std::string::npos) << serialized();
    desktop->bring_to_front(kFinder);
    desktop->bring_to_front(kAfterEffects);
    // Only the beginning is compared, because the times here come from the real clock.
    EXPECT_TRUE(serialized().starts_with(R"([{"host":"aeft")")) << serialized();
  }
  // The released tracker's thread removes its observer and lets go of the desktop by itself;
  // the list keeps its entries.
  EXPECT_TRUE(eventually([&] { return desktop.use_count() == 1; }));
  std::string kept = serialized();
  desktop->bring_to_front(kPremiere);
  EXPECT_EQ(serialized(), kept);
  EXPECT_TRUE(kept.starts_with(R"([{"host":"aeft")")) << kept;
}

TEST(FocusedHostTracker, AFrontTheDesktopCannotTellRecordsNothing) {
  auto desktop = desktop_with_hosts();
  // A State of its own keeps the entries left by the Runtime test out of this one.
  auto state = std::make_shared<State>();
  auto watcher = macos::Watcher::start(state, desktop);
  ASSERT_TRUE(watcher) << watcher.error();
  EXPECT_EQ(state->serialized(), "[]");
  native::desktop::SimDesktop::Failures failures;
  // Set after the watcher has started, so the activation is still announced but asking which
  // application is in front fails.
  failures.frontmost = true;
  desktop->set_failures(failures);
  desktop->bring_to_front(kPremiere);
  EXPECT_EQ(state->serialized(), "[]");
}

TEST(FocusedHostTracker, AStartRefusedByTheDesktopIsAnsweredAndLeavesNoThread) {
  auto desktop = desktop_with_hosts();
  // A host is already in front, so the empty list below shows that the refused start recorded
  // nothing.
  desktop->bring_to_front(kPremiere);
  native::desktop::SimDesktop::Failures failures;
  failures.observe = true;
  desktop->set_failures(failures);
  auto state = std::make_shared<State>();
  auto watcher = macos::Watcher::start(state, desktop);
  ASSERT_FALSE(watcher);
  EXPECT_EQ(watcher.error(),
            "macOS focused-host watcher did not start: the notification centre refused the "
            "observer");
  EXPECT_EQ(state->serialized(), "[]");
  EXPECT_EQ(desktop.use_count(), 1);  // the thread has ended and let go of the desktop
}

}  // namespace
}  // namespace vessa::focused_host_mru
