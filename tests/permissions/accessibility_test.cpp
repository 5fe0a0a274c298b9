// The accessibility watcher's polls: grant and revocation reach the page, the ring hook is armed
// while trusted, and failed re-arms are reported at the first and every twentieth attempt.
#include "permissions/accessibility.hpp"

#include <gtest/gtest.h>

#include "app_lifecycle/doubles.hpp"
#include "app_lifecycle/log_reader.hpp"
#include "launcher/sim_shell.hpp"
#include "native/desktop/sim.hpp"
#include "observability/event_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vessa::permissions {
namespace {

namespace fw = framework;
using nlohmann::json;
using Events = std::vector<std::pair<std::string, json>>;

// Runs the watcher against a simulated shell with doubles for the ring and the platform. Each test
// passes the watcher a lambda that reads the trusted flag, so flipping the flag between two polls
// plays a grant or a revocation.
class Watcher : public ::testing::Test {
 protected:
  // The order of the members matters: ring must be built before shell, whose builder lambda hands
  // it over as the managed ChoiceRingController. The log path is set before a test makes its
  // watcher, so that the initial status lands in the file that logged() reads.
  Watcher()
      : ring(std::make_shared<test::RingDouble>()),
        platform(std::make_shared<test::PlatformDouble>()),
        shell([this](fw::Builder& builder) {
          builder.manage<app_lifecycle::ChoiceRingController>(ring);
        }) {
    EXPECT_TRUE(observability::set_log_path(dir.path() / "events.log"));
    shell.open_page("main");
    shell.listen("main", "electron:accessibility-changed");
  }
  // Rereads the log file on each call and keeps the two event families under test, so anything
  // else written to the log cannot upset the exact comparisons.
  Events logged() {
    Events out;
    for (auto& [event, fields] : test::events_with_prefix(dir.path() / "events.log", "")) {
      if (event.starts_with("accessibility.") || event.starts_with("choice_ring.")) {
        out.emplace_back(event, fields);
      }
    }
    return out;
  }

  test::TempDir dir;
  std::shared_ptr<test::RingDouble> ring;
  std::shared_ptr<test::PlatformDouble> platform;
  test::SimShell shell;
  bool trusted = false;
};

TEST_F(Watcher, GrantArmsTheHookInTheSamePollAndRevocationReleasesTheRing) {
  AccessibilityWatcher watcher(*shell.app, platform, [this] { return trusted; });
  watcher.initialize();
  watcher.poll();
  // An untrusted poll must not try to arm the hook.
  EXPECT_EQ(platform->rearm_calls, 0);
  trusted = true;
  watcher.poll();
  EXPECT_TRUE(watcher.hook_armed());
  // The poll that notices the grant also arms the hook, with no further poll needed.
  EXPECT_EQ(platform->rearm_calls, 1);
  watcher.poll();
  EXPECT_EQ(platform->rearm_calls, 1) << "an armed hook is not re-armed";
  trusted = false;
  watcher.poll();
  // Revocation also clears the armed state. That is why the next grant arms a second time and
  // brings the count to 2.
  EXPECT_FALSE(watcher.hook_armed());
  EXPECT_EQ(ring->releases(), std::vector<std::string>{"accessibility-revoked"});
  trusted = true;
  watcher.poll();
  EXPECT_EQ(platform->rearm_calls, 2);
  EXPECT_EQ(shell.driver->events("main"), (Events{{"electron:accessibility-changed", true},
                                                  {"electron:accessibility-changed", false},
                                                  {"electron:accessibility-changed", true}}));
  // The page hears of all three changes, but the log holds the starting status and the two armings
  // only.
  EXPECT_EQ(logged(), (Events{{"accessibility.initial_status", {{"granted", false}}},
                              {"choice_ring.native_hook_armed", json::object()},
                              {"choice_ring.native_hook_armed", json::object()}}));
}

TEST_F(Watcher, TwentyFiveFailedRearmsGiveTwoWarnings) {
  trusted = true;
  platform->rearm_errors = {"event tap refused"};
  // The single queued error then answers each of the 25 attempts instead of the first alone.
  platform->keep_last_error = true;
  AccessibilityWatcher watcher(*shell.app, platform, [this] { return trusted; });
  watcher.initialize();
  ::testing::internal::CaptureStderr();
  // Attempts 1 and 20 are reported and the next report would come at 40, so 25 polls give two
  // lines on stderr and two log entries, while the failure count still reaches 25.
  for (int i = 0; i < 25; ++i) watcher.poll();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[permissions] failed to re-arm choice ring: event tap refused\n"
            "[permissions] failed to re-arm choice ring: event tap refused\n");
  EXPECT_EQ(watcher.failed_attempts(), 25u);
  EXPECT_EQ(logged(), (Events{{"accessibility.initial_status", {{"granted", true}}},
                              {"choice_ring.native_hook_arm_failed",
                               {{"attempt", 1}, {"error", "event tap refused"}}},
                              {"choice_ring.native_hook_arm_failed",
                               {{"attempt", 20}, {"error", "event tap refused"}}}}));
  // Already trusted at start: no change event, only the hook attempts.
  EXPECT_TRUE(shell.driver->events("main").empty());
}

TEST_F(Watcher, AnArmedHookWhoseTapThreadEndedIsArmedAgain) {
  trusted = true;
  AccessibilityWatcher watcher(*shell.app, platform, [this] { return trusted; });
  watcher.initialize();
  watcher.poll();
  watcher.poll();
  EXPECT_EQ(platform->rearm_calls, 1);
  // Until now the second poll left the armed hook alone. An ended hook makes the next poll arm
  // again although trust never changed.
  platform->hook_ended = true;
  watcher.poll();
  EXPECT_EQ(platform->rearm_calls, 2);
}

TEST(ProcessTrust, IsTheInstalledDesktopsAnswer) {
  // The installed desktop is shared by the whole process, so the test clears it first to start
  // from a known state and again at the end to leave nothing for later tests.
  native::desktop::install_process_desktop(nullptr);
  EXPECT_FALSE(is_process_trusted()) << "no desktop installed";
  auto sim = std::make_shared<native::desktop::SimDesktop>();
  native::desktop::install_process_desktop(sim);
  EXPECT_FALSE(is_process_trusted());
  sim->set_trusted(true);
  EXPECT_TRUE(is_process_trusted());
  native::desktop::install_process_desktop(nullptr);
}

TEST_F(Watcher, TheStartedTaskReadsTheDesktopsTrust) {
  auto sim = std::make_shared<native::desktop::SimDesktop>();
  sim->set_trusted(true);
  // The desktop goes in before the watcher starts because this test passes no trust lambda: the
  // started task reads its answer from the installed desktop.
  native::desktop::install_process_desktop(sim);
  start_accessibility_watcher(*shell.app, platform);
  // Nothing here calls poll, so the test waits for both entries to appear before it compares them
  // exactly.
  EXPECT_TRUE(test::eventually([&] { return logged().size() == 2; }));
  EXPECT_EQ(logged(), (Events{{"accessibility.initial_status", {{"granted", true}}},
                              {"choice_ring.native_hook_armed", json::object()}}));
  native::desktop::install_process_desktop(nullptr);
}

}  // namespace
}  // namespace vessa::permissions
