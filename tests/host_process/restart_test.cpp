/*
 * Tests the sequence that closes a running host, runs a preparation step while it is closed, and
 * launches it again, along with the simpler reopen and bootstrap variants. Fake system tools
 * record the quit and open requests, and the process listing shows the effect of each step.
 * Sequences that must run into a limit go to a background thread while the test moves a manual
 * clock. The progress callback notes how many listings preceded each stage, which tells the test
 * when a wait has read its deadline and the clock may move.
 */
#include "host_process/restart.hpp"

#include <signal.h>

#include <cerrno>
#include <future>
#include <map>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "base/executor.hpp"
#include "host_process/query.hpp"
#include "host_process/settings.hpp"
#include "support/eventually.hpp"
#include "support/host_world.hpp"
#include "support/temp_dir.hpp"

namespace vessa::host_process::restart {
namespace {

namespace fs = std::filesystem;
using adobe::AdobeHost;
using adobe::installations::AdobeHostInstallation;
using test::HostWorld;
using namespace std::chrono_literals;

// The timing of a test: short polls, the limits given (zero: the shell's), and all limits measured
// on `clock`, which moves only when the test moves it: nothing is given up because the machine is
// slow.
Timing timing_with(const std::shared_ptr<base::ManualClock>& clock,
                   std::chrono::milliseconds quit = {}, std::chrono::milliseconds close = {},
                   std::chrono::milliseconds start = {}) {
  // Limits that are not given keep the defaults, as only values above zero are copied in.
  Timing t;
  t.clock = clock;
  t.state_poll = 5ms;
  t.quit_poll = 5ms;
  if (quit.count() > 0) t.quit_limit = quit;
  if (close.count() > 0) t.close_wait = close;
  if (start.count() > 0) t.start_wait = start;
  return t;
}

std::string shown(const Result<RestartAdobeHostResult>& result) {
  return result ? body(*result) : result.error();
}

// Polls without blocking, so a test can alternate between checking the answer and moving the
// clock.
bool ready(const std::future<std::string>& answer) {
  return answer.wait_for(0s) == std::future_status::ready;
}

// Runs a sequence on a thread of its own, so that the test can move the clock while it waits.
template <typename Sequence>
std::future<std::string> in_background(Sequence sequence) {
  // The sequence is copied into the thread, but whatever it captured by reference is not. The
  // caller must collect the answer before those objects go out of scope.
  return std::async(std::launch::async, [sequence] { return shown(sequence()); });
}

// The message expected when a restart is given up: advice for the user, with the underlying cause
// in brackets. Refused host words and errors from the progress callback come back without this
// wrapping.
std::string manual(const char* host, const std::string& detail) {
  return "MANUAL_ADOBE_RESTART_REQUIRED: Kestro could not restart " + std::string(host) +
         " automatically. Save your work, quit and reopen it manually, then return to Kestro and "
         "verify the connection. (" +
         detail + ")";
}

class Restart : public ::testing::Test {
 protected:
  // Both hosts are installed for each test and neither is running; a test starts the ones it
  // needs.
  Restart() {
    env.set("HOME", (dir / "home").string()).set("USERPROFILE", std::nullopt);
    ppro = HostWorld::install(root, "Adobe Premiere Pro 2025");
    aeft = HostWorld::install(root, "Adobe After Effects 2025");
  }

  // The progress stages seen, and a callback that records them (with the listings made before
  // each) and fails at `failing`.
  ProgressCallback recorder(std::optional<HostRestartStage> failing = std::nullopt) {
    // The callback holds a pointer to the fixture, and may run on the background thread.
    return [this, failing](HostRestartStage stage) -> Status {
      const auto listed = world.calls("ps").size();
      // The test thread reads listings_before while a sequence is still running, so both sides
      // take this lock.
      std::lock_guard lock(mutex);
      stages.emplace_back(stage_name(stage));
      listings_before[stage] = listed;
      // The stage is recorded before the refusal, so a refused stage still appears in the list of
      // stages.
      if (stage == failing) return fail(std::string("progress refused"));
      return ok();
    };
  }
  // Empty until the stage has been reported, which lets a caller poll for it.
  [[nodiscard]] std::optional<std::size_t> listings_before_stage(HostRestartStage stage) {
    std::lock_guard lock(mutex);
    auto found = listings_before.find(stage);
    if (found == listings_before.end()) return std::nullopt;
    return found->second;
  }

  // Moves the clock on by `limit`, once, when `listings` have been made: the wait that `limit`
  // bounds reads its deadline before its first listing. One move shorter than a listing's own
  // limit, so the listing under way is not given up with it.
  void pass_after_listings(std::size_t listings, std::chrono::milliseconds limit) {
    EXPECT_TRUE(test::eventually([&] { return world.calls("ps").size() >= listings; }));
    clock->advance(limit);
  }
  // The same for the wait that follows `stage`.
  void pass_wait_after(HostRestartStage stage, std::chrono::milliseconds limit) {
    std::optional<std::size_t> before;
    EXPECT_TRUE(
        test::eventually([&] { return (before = listings_before_stage(stage)).has_value(); }));
    // One listing beyond those counted at the stage means that the wait has begun. If two listings
    // were made before the stage, the clock moves once the third is recorded; moving it earlier
    // could come before the deadline is read, and the wait would then never end.
    pass_after_listings(before.value_or(0) + 1, limit);
  }
  // The exact script expected. It tests for a running application first, since telling a closed
  // one to quit could start it, and it names the bundle by full path rather than by name.
  std::string script(const std::string& name) const {
    const auto bundle = (root / name / (name + ".app")).string();
    return "if application \"" + bundle + "\" is running then tell application \"" + bundle +
           "\" to quit";
  }

  // Members are built in this order and depend on it: root needs dir, the applications override
  // needs root, the world needs dir, and the timing needs the clock.
  test::TempDir dir;
  fs::path root = dir / "Applications";
  adobe::ScopedApplicationsRoot applications{root};
  base::env::ScopedOverride env;
  HostWorld world{dir / "world"};
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  ScopedTiming timing{timing_with(clock)};
  fs::path ppro, aeft;
  // Guards the two records below while a sequence runs on another thread.
  std::mutex mutex;
  std::vector<std::string> stages;
  std::map<HostRestartStage, std::size_t> listings_before;
};

TEST_F(Restart, ARunningHostIsClosedPreparedAndLaunched) {
  world.start(HostWorld::process_line("Adobe After Effects 2025"));
  // An unrelated process, which has to survive the restart.
  world.start("/usr/libexec/other");
  std::vector<std::string> seen_while_closed;
  // The step gets the host's short word, and the snapshot it takes proves that it runs after the
  // close and before the launch.
  auto prepare = [&](std::string_view word) -> Status {
    EXPECT_EQ(word, "aeft");
    seen_while_closed = world.processes();
    return ok();
  };
  EXPECT_EQ(shown(restart_for_setup_after("aeft", prepare, recorder())),
            R"({"version":"25.0","wasRunning":true,"year":2025})");
  EXPECT_EQ(stages, (std::vector<std::string>{"closing", "waitingForSave", "starting"}));
  EXPECT_EQ(seen_while_closed, std::vector<std::string>{"/usr/libexec/other"});
  EXPECT_EQ(world.calls("osascript"),
            (std::vector<std::vector<std::string>>{{"-e", script("Adobe After Effects 2025")}}));
  EXPECT_EQ(
      world.calls("open"),
      (std::vector<std::vector<std::string>>{
          {"-a", (root / "Adobe After Effects 2025" / "Adobe After Effects 2025.app").string()}}));
  // The sequence returns only after the new process has been seen, so the host is running at this
  // point.
  EXPECT_EQ(host_is_running(AdobeHost::after_effects), true);
}

TEST_F(Restart, AClosedHostSeesOnlyStarting) {
  auto prepare = [](std::string_view) { return ok(); };
  EXPECT_EQ(shown(restart_for_setup_after("ppro", prepare, recorder())),
            R"({"version":"25.0","wasRunning":false,"year":2025})");
  EXPECT_EQ(stages, std::vector<std::string>{"starting"});
  // A host that is not running gets no quit request, and the two closing stages are not reported.
  EXPECT_TRUE(world.calls("osascript").empty());
  EXPECT_EQ(world.calls("open").size(), 1u);
}

TEST_F(Restart, FailuresOfTheSequence) {
  const std::string ppro_line = HostWorld::process_line("Adobe Premiere Pro 2025");
  const std::string aeft_line = HostWorld::process_line("Adobe After Effects 2025");
  // The limit a row lets pass: the clock moves only for it, so no other one can.
  enum class Passes { none, quit, close, start };
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table laid out for reading
  struct Row {
    std::string name;
    std::string host;
    bool running;
    std::string osascript, open;
    std::optional<HostRestartStage> failing_stage;
    bool prepare_fails;
    std::string answer;
    std::vector<std::string> stages;
    bool launched;
    Passes passes = Passes::none;
  } rows[] = {
      {"bad host word",
       "PPRO",
       false,
       "",
       "",
       {},
       false,
       "Adobe host must be ppro or aeft",
       {},
       false},
      {"quit ignored",
       "ppro",
       true,
       "ignore",
       "",
       {},
       false,
       manual("Adobe Premiere Pro", "Adobe did not finish closing after the normal quit request"),
       {"closing", "waitingForSave"},
       false,
       Passes::close},
      {"quit refused",
       "aeft",
       true,
       "fail",
       "",
       {},
       false,
       manual("Adobe After Effects", "could not request Adobe After Effects 2025 to quit normally"),
       {"closing"},
       false},
      {"quit request hangs",
       "aeft",
       true,
       "hang",
       "",
       {},
       false,
       manual("Adobe After Effects", "Adobe did not acknowledge the normal quit request"),
       {"closing"},
       false,
       Passes::quit},
      {"progress refuses closing",
       "ppro",
       true,
       "",
       "",
       HostRestartStage::closing,
       false,
       "progress refused",
       {"closing"},
       false},
      {"preparation fails",
       "ppro",
       false,
       "",
       "",
       {},
       true,
       manual("Adobe Premiere Pro", "preparation failed"),
       {"starting"},
       false},
      {"open fails",
       "aeft",
       false,
       "",
       "fail",
       {},
       false,
       manual("Adobe After Effects", "LSOpenURLsWithRole() failed"),
       {"starting"},
       true},
      {"never starts",
       "aeft",
       false,
       "",
       "no-start",
       {},
       false,
       manual("Adobe After Effects", "Adobe did not become ready after it was launched"),
       {"starting"},
       true,
       Passes::start},
  };
  // Limits no real wait would reach: only the clock passes them. A listing's own limit is longer
  // still, so the one move past a wait's limit never gives up the listing under way.
  constexpr auto kLimit = std::chrono::milliseconds(1h);
  // Quit, close and start share one limit of an hour. A single move of the clock passes any of
  // them but stays far below the 24 hours allowed for a listing.
  Timing slow = timing_with(clock, kLimit, kLimit, kLimit);
  slow.query_limit = 24h;
  ScopedTiming scoped(slow);
  for (const auto& row : rows) {
    // Safe to clear without the lock, since the previous row's answer has been collected and its
    // thread is done.
    stages.clear();
    listings_before.clear();
    // Clears what the previous row left before the process is started and the modes are set; the
    // count of open calls below is per row.
    world.reset();
    if (row.running) world.start(row.host == "ppro" ? ppro_line : aeft_line);
    world.set_mode("osascript", row.osascript);
    world.set_mode("open", row.open);
    auto prepare = [&](std::string_view) -> Status {
      if (row.prepare_fails) return fail(std::string("preparation failed"));
      return ok();
    };
    // The lambda refers to the row and the preparation step of this iteration, which is fine
    // because the answer is collected before the iteration ends.
    auto answer = in_background(
        [&] { return restart_for_setup_after(row.host, prepare, recorder(row.failing_stage)); });
    switch (row.passes) {
      case Passes::none:
        // These rows must end by themselves: the clock stands still, so a sequence that waited for
        // a limit would hang here.
        break;
      case Passes::quit:
        // The quit request hangs: the clock moves on until it is given up.
        EXPECT_TRUE(test::eventually([&] {
          if (!world.calls("osascript").empty()) clock->advance(kLimit);
          return ready(answer);
        })) << row.name;
        break;
      case Passes::close:
        // The quit request was accepted but ignored, so the sequence is polling for the host to
        // close when the clock moves.
        pass_wait_after(HostRestartStage::waiting_for_save, kLimit);
        break;
      case Passes::start:
        // The open tool succeeds without starting a process, which leaves the last wait polling
        // until its limit passes.
        pass_wait_after(HostRestartStage::starting, kLimit);
        break;
    }
    // Collecting the answer comes first: it ends the background thread's work, so the stages can
    // then be read without the lock.
    EXPECT_EQ(answer.get(), row.answer) << row.name;
    EXPECT_EQ(stages, row.stages) << row.name;
    EXPECT_EQ(world.calls("open").size(), row.launched ? 1u : 0u) << row.name;
    if (row.osascript == "hang") {
      const auto pid = world.last_pid("osascript").value();
      // Signal 0 fails with ESRCH only when the process is both ended and collected.
      EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << "osascript left running or unreaped";
    }
  }
}

TEST_F(Restart, OnlyASafeBundleIsNamedToOsascript) {
  auto inside = [&](const std::string& name) {
    return (root / name / "Contents/MacOS/After Effects").string();
  };
  // A quote, backslash or line break in the name would break out of the quoted script text. The
  // other paths lie outside the applications folder, reach out of it through "..", lack an ".app"
  // folder or are relative. "ApplicationsX" shares the root's leading characters, so a plain
  // string prefix test would let it through.
  const std::vector<std::string> unsafe = {
      inside("Quote\".app"),
      inside("Back\\slash.app"),
      inside("Line\nbreak.app"),
      (dir / "Elsewhere/Adobe After Effects 2025.app/Contents/MacOS/After Effects").string(),
      (dir / "ApplicationsX/Adobe After Effects 2025.app/Contents/MacOS/After Effects").string(),
      (root / "../Adobe After Effects 2025.app/Contents/MacOS/After Effects").string(),
      (root / "Adobe After Effects 2025/Contents/MacOS/After Effects").string(),
      "relative/x.app/Contents/MacOS/After Effects",
  };
  for (const auto& path : unsafe) {
    EXPECT_EQ(request_graceful_close(AdobeHost::after_effects, {path, "25.0", 2025}).error(),
              "Adobe installation has no safe application bundle")
        << path;
  }
  // Refusal comes before the tool is started, for each of the paths above.
  EXPECT_TRUE(world.calls("osascript").empty());

  // Copies the paths in force so that only the script tool is missing.
  system_tools::Paths missing = system_tools::paths();
  missing.osascript = dir / "no-osascript";
  system_tools::ScopedPaths scoped(missing);
  auto started = request_graceful_close(AdobeHost::after_effects, {aeft.string(), "25.0", 2025});
  // Just the start of the message is compared, since the rest is the reason for the failed start.
  EXPECT_TRUE(!started && started.error().starts_with("failed to request Adobe quit: "));
}

TEST_F(Restart, ReopenAndTheManagerBootstrapLaunch) {
  // Only the start limit is shortened, to 100 ms on the clock; the others keep their defaults.
  ScopedTiming fast(timing_with(clock, {}, {}, 100ms));
  world.start(HostWorld::process_line("Adobe After Effects 2025"));
  // Reopening never closes a host itself. One that is still running is left alone, and the user is
  // asked to close it.
  EXPECT_EQ(shown(reopen_closed_host(AdobeHost::after_effects)),
            "Adobe After Effects is still open. Save your work, close it normally, then click "
            "Reopen.");
  EXPECT_TRUE(world.calls("open").empty());
  world.reset();
  // Set after the reset, so the launch is accepted but no process appears.
  world.set_mode("open", "no-start");
  auto never_started = in_background([] { return reopen_closed_host(AdobeHost::after_effects); });
  // One listing finds it closed; the wait after the launch lists it next.
  pass_after_listings(2, 100ms);
  // The message counts whole seconds, so the limit of 100 ms is shown as 0.
  EXPECT_EQ(never_started.get(), "Adobe After Effects did not start within 0 seconds");
  world.set_mode("open", "fail");
  // Reopening passes the tool's error on as it is, without the advice that a restart puts around
  // it.
  EXPECT_EQ(shown(reopen_closed_host(AdobeHost::premiere_pro)), "LSOpenURLsWithRole() failed");
  world.set_mode("open", "");
  // This success leaves Premiere running in the fake world, which the bootstrap launch further
  // down relies on.
  EXPECT_EQ(shown(reopen_closed_host(AdobeHost::premiere_pro)),
            R"({"version":"25.0","wasRunning":false,"year":2025})");
  // Removing the folder is enough to make the host count as not installed; its name is still used
  // in the message.
  fs::remove_all(root / "Adobe After Effects 2025");
  EXPECT_EQ(shown(reopen_closed_host(AdobeHost::after_effects)),
            "Adobe After Effects is not installed");

  // Premiere is running: closed, the step runs, it is launched, and the answer comes at once.
  bool stepped = false;
  auto step = [&]() -> Status {
    stepped = true;
    return ok();
  };
  // "wasRunning" is true because of the reopen above, so this covers the path that closes the host
  // first.
  EXPECT_EQ(shown(launch_premiere_for_manager_bootstrap_after(step, recorder())),
            R"({"version":"25.0","wasRunning":true,"year":2025})");
  EXPECT_TRUE(stepped);
  world.reset();
  // After the reset the host is closed, so the sequence goes straight to this step, whose error is
  // wrapped in the manual restart message.
  auto refusing = []() -> Status { return fail(std::string("trigger files unwritable")); };
  EXPECT_EQ(shown(launch_premiere_for_manager_bootstrap_after(refusing, recorder())),
            manual("Adobe Premiere Pro", "trigger files unwritable"));
  // A failed step must stop the sequence before the launch.
  EXPECT_TRUE(world.calls("open").empty());
}

}  // namespace
}  // namespace vessa::host_process::restart
