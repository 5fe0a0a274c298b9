/*
 * Tests the query that lists running processes and the answers built on it: whether a host runs,
 * its status as JSON, and waiting for a state. The process tool is replaced through HostWorld,
 * which records calls and can be told to fail, flood its output, die or hang. Time limits are
 * measured on a manual clock that the tests share with the code under test. A test that needs a
 * limit to pass runs the call on another thread and moves the clock once a listing has been
 * recorded.
 */
#include "host_process/query.hpp"

#include <signal.h>

#include <cerrno>
#include <future>
#include <memory>

#include <gtest/gtest.h>

#include "base/executor.hpp"
#include "host_process/settings.hpp"
#include "support/eventually.hpp"
#include "support/host_world.hpp"
#include "support/temp_dir.hpp"

namespace vessa::host_process {
namespace {

using adobe::AdobeHost;
using test::HostWorld;
using namespace std::chrono_literals;

// The limits measured on `clock`, which moves only when the test moves it: no listing is given up
// because the machine is slow.
Timing on_clock(const std::shared_ptr<base::ManualClock>& clock) {
  // Limits and poll intervals keep their defaults; callers change the ones they need afterwards.
  Timing timing;
  timing.clock = clock;
  return timing;
}

// A wait of zero only polls the future, so the clock can still be moved while the call is blocked.
template <typename T>
bool ready(const std::future<T>& answer) {
  return answer.wait_for(0s) == std::future_status::ready;
}

// Runs `call` on a thread of its own and, once the listing has begun (its "ps" call is
// recorded), moves the clock on by `step` until the call has returned: a listing that hangs is
// given up once its limit has passed on the clock.
template <typename Call>
auto while_the_clock_moves(const HostWorld& world, base::ManualClock& clock,
                           std::chrono::milliseconds step, Call call) {
  // Calls recorded earlier stay in the list, so the start of this listing shows only as growth
  // over the count taken here.
  const auto listed = world.calls("ps").size();
  // The async policy is needed: a deferred call would start only at get(), and the loop below
  // would never see it ready.
  auto answer = std::async(std::launch::async, std::move(call));
  EXPECT_TRUE(test::eventually([&] {
    // The clock moves again on each round until the call returns, so a deadline set after the
    // first move is passed as well.
    if (world.calls("ps").size() > listed) clock.advance(step);
    return ready(answer);
  }));
  return answer.get();
}

const std::vector<std::string> kPsArgs = {"-axww", "-o", "comm="};

std::string shown(const Result<QueryResult>& result) {
  return result ? body(*result) : "error " + result.error();
}

// Signal 0 delivers nothing and only tests for existence. A child that has exited but was not
// waited for still exists, so ESRCH shows that it was collected too.
bool reaped(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(ProcessQuery, OnlyTheAllowListIsAccepted) {
  test::TempDir dir;
  HostWorld world(dir / "world");
  ScopedTiming manual(on_clock(std::make_shared<base::ManualClock>()));
  const std::string refused =
      "childProcess.exec command is not in the Adobe process-query allowlist";
  // The match is exact: a trailing space, another case or an appended command is enough for
  // refusal.
  for (const char* line : {"ps -ax -o command= ", "PS -AX -O COMMAND=", "ps -ax -o command=;id",
                           "tasklist /FI \"IMAGENAME eq AfterFX.exe\" /NH "}) {
    EXPECT_EQ(parse_query(line).error(), refused) << line;
  }
  // The Windows forms parse on this platform, so a caller gets an error about the platform when
  // the query is executed, not one about the allowlist.
  for (const char* name : {"Adobe Premiere Pro.exe", "Adobe Premiere Pro (Beta).exe", "AfterFX.exe",
                           "AfterFX (Beta).exe"}) {
    auto parsed = parse_query(std::string("tasklist /FI \"IMAGENAME eq ") + name + "\" /NH");
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(execute(*parsed).error(),
              "the Windows process query is unavailable on this platform");
  }
  // Neither the refused lines nor the Windows queries may have started a process.
  EXPECT_TRUE(world.calls("ps").empty());
  EXPECT_EQ(shown(execute(parse_query("ps -ax -o command=").value())),
            R"({"error":null,"stderr":"","stdout":""})");
  // The accepted line is not what gets run: the tool receives this fixed argument list instead.
  EXPECT_EQ(world.calls("ps"), std::vector<std::vector<std::string>>{kPsArgs});
}

TEST(ProcessQuery, CanonicalLines) {
  const std::string ppro(kPremiereLine), aeft(kAfterEffectsLine);
  // A listing is reduced to at most one fixed line per host, whatever year or beta it shows, so
  // two Premiere processes give one line. The path has to start in /Applications, a year needs
  // four digits and Beta needs its brackets. The application folder and the executable must name
  // the same host, and letter case counts.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"/Applications/Adobe Premiere Pro 2024/Adobe Premiere Pro 2024.app/Contents/MacOS/Adobe "
       "Premiere Pro 2024",
       ppro},
      {"/Applications/Adobe Premiere Pro (Beta)/Adobe Premiere Pro (Beta).app/Contents/MacOS/Adobe "
       "Premiere Pro (Beta)\n" +
           ppro,
       ppro},
      {aeft + "\r\n  " + ppro + "  \n", aeft + "\n" + ppro},
      {"/Users/a/Applications/Adobe Premiere Pro 2025/Adobe Premiere Pro 2025.app/Contents/MacOS/"
       "Adobe Premiere Pro 2025",
       ""},
      {"/Applications/Adobe Premiere Pro 25/Adobe Premiere Pro 25.app/Contents/MacOS/Adobe "
       "Premiere "
       "Pro 25",
       ""},
      {"/Applications/Adobe Premiere Pro Beta/x.app/Contents/MacOS/Adobe Premiere Pro Beta", ""},
      {"/Applications/Adobe Premiere Pro 2025/x.app/Contents/MacOS/Adobe Premiere Pro 2025 (Beta)",
       ppro},
      {"/Applications/Adobe After Effects 2025/x.app/Contents/MacOS/Frameworks/After Effects", ""},
      {"/Applications/Adobe After Effects 2025/x.app/Contents/MacOS/aftereffects", ""},
      {"/Applications/Adobe After Effects/x.app/Contents/MacOS/Adobe Premiere Pro", ""},
      {"/Applications/Adobe Premiere Pro/x.app/Contents/MacOS/After Effects", ""},
      {"/Applications/Adobe Pr.app/Contents/MacOS/Adobe Premiere Pro", ""},
      {"", ""},
  };
  for (const auto& [listing, lines] : rows) EXPECT_EQ(canonical_lines(listing), lines) << listing;
}

TEST(ProcessQuery, TheListingIsBoundedAndItsFailuresReported) {
  test::TempDir dir;
  HostWorld world(dir / "world");
  auto clock = std::make_shared<base::ManualClock>();
  Timing manual_timing = on_clock(clock);
  // One second is short enough to appear in the timeout message; it passes only when the clock is
  // moved.
  manual_timing.query_limit = 1s;
  ScopedTiming manual(manual_timing);
  world.start(HostWorld::process_line("Adobe After Effects 2025"));
  // The fake still prints the running host when it exits with an error, so the rows below can tell
  // that output and error are reported together.
  const std::string aeft_stdout = R"("stdout":")" + std::string(kAfterEffectsLine) + "\"}";
  const std::string limit = std::to_string(kMaxStreamBytes);
  const std::string over = std::to_string(kMaxStreamBytes + 1);
  // For each mode, "answer" is what the query returns and "running" is what the yes-or-no question
  // makes of the same listing. A nonzero exit or a signal is a result with an error field for the
  // first, but a plain failure for the second.
  struct Row {
    std::string mode, answer, running;
  } rows[] = {
      {"", R"({"error":null,"stderr":"",)" + aeft_stdout, "true"},
      {"fail",
       R"({"error":{"code":1,"message":"ps: listing failed\n"},"stderr":"ps: listing failed\n",)" +
           aeft_stdout,
       "error ps: listing failed\n"},
      {"fail-quiet",
       R"({"error":{"code":1,"message":"host process query exited with exit status: 1"},"stderr":"",)" +
           aeft_stdout,
       "error host process query exited with exit status: 1"},
      {"kill",
       R"x({"error":{"code":null,"message":"host process query exited with signal: 9 (SIGKILL)"},"stderr":"",)x" +
           aeft_stdout,
       "error host process query exited with signal: 9 (SIGKILL)"},
      {"stdout-" + limit, R"({"error":null,"stderr":"","stdout":""})", "false"},
      {"stdout-" + over, "error host process query stdout exceeds the 4 MiB limit",
       "error host process query stdout exceeds the 4 MiB limit"},
      {"stderr-" + over, "error host process query stderr exceeds the 4 MiB limit",
       "error host process query stderr exceeds the 4 MiB limit"},
      {"hang", "error host process query timed out after 1 seconds",
       "error host process query timed out after 1 seconds"},
  };
  for (const auto& row : rows) {
    world.set_mode("ps", row.mode);
    // Only a listing that hangs needs the clock to move; any other ends within its limit.
    auto run = [&](auto call) {
      return row.mode == "hang"
                 ? while_the_clock_moves(world, *clock, manual_timing.query_limit, call)
                 : call();
    };
    EXPECT_EQ(shown(run([] { return execute({}); })), row.answer) << row.mode;
    // A failed listing must not be read as an answer, even though its output names the host;
    // otherwise a broken tool could pass for a known state.
    auto running = run([] { return host_is_running(AdobeHost::after_effects); });
    EXPECT_EQ(running ? (*running ? "true" : "false") : "error " + running.error(), row.running)
        << row.mode;
    if (row.mode == "hang") {
      // Giving up on a hanging listing includes ending the child and collecting it.
      EXPECT_TRUE(reaped(world.last_pid("ps").value()));
    }
  }
  {
    // The limit is measured on the clock, not in the time that really passes: an hour's limit
    // is reached as soon as the clock has moved an hour.
    Timing hour_timing = manual_timing;
    hour_timing.query_limit = 1h;
    ScopedTiming hour(hour_timing);
    world.set_mode("ps", "hang");
    EXPECT_EQ(shown(while_the_clock_moves(world, *clock, 1h, [] { return execute({}); })),
              "error host process query timed out after 3600 seconds");
  }
  world.set_mode("ps", "stderr-" + limit);
  // Standard error text alone is no failure: with exit status 0 even a full 4 MiB of it leaves the
  // error empty.
  auto quiet = execute({});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->stderr_text.size(), kMaxStreamBytes);
  EXPECT_EQ(quiet->error, std::nullopt);
  // Covers the calls of the whole test, so no failure mode led to a call with other arguments.
  for (const auto& args : world.calls("ps")) EXPECT_EQ(args, kPsArgs);
}

TEST(ProcessQuery, RuntimeStatusAndWaits) {
  test::TempDir dir;
  HostWorld world(dir / "world");
  adobe::ScopedApplicationsRoot root(dir / "Applications");
  auto clock = std::make_shared<base::ManualClock>();
  ScopedTiming manual(on_clock(clock));
  // The host word is matched by case, and a wrong one is refused before anything is listed.
  EXPECT_EQ(runtime_status("PPRO").error(), "Adobe host must be ppro or aeft");
  EXPECT_EQ(body(runtime_status("ppro").value()), R"({"installed":false,"running":false})");
  // With no installation found, the status is answered without listing processes.
  EXPECT_TRUE(world.calls("ps").empty());

  HostWorld::install(dir / "Applications", "Adobe Premiere Pro 2025");
  EXPECT_EQ(body(runtime_status("ppro").value()),
            R"({"installed":true,"running":false,"version":"25.0","year":2025})");
  world.start(HostWorld::process_line("Adobe Premiere Pro 2025"));
  EXPECT_EQ(body(runtime_status("ppro").value()),
            R"({"installed":true,"running":true,"version":"25.0","year":2025})");
  world.set_mode("ps", "fail");
  EXPECT_EQ(runtime_status("ppro").error(), "ps: listing failed\n");
  // An error ends the wait at once. The clock stands still here, so a wait that retried would
  // never reach its limit of one hour.
  EXPECT_EQ(wait_for_running_state(AdobeHost::premiere_pro, false, std::chrono::hours(1)).error(),
            "ps: listing failed\n");
  world.set_mode("ps", "");

  const auto before = world.calls("ps").size();
  EXPECT_EQ(wait_for_running_state(AdobeHost::premiere_pro, true, std::chrono::hours(1)), true);
  // A state that already holds takes exactly one listing and no polling.
  EXPECT_EQ(world.calls("ps").size(), before + 1);
  Timing polling = on_clock(clock);
  // The short poll keeps the repeated listings quick; the limit of 50 ms is still counted on the
  // manual clock.
  polling.state_poll = 1ms;
  ScopedTiming fast(polling);
  // The host stays: the wait lists again and again, and answers false once its limit has passed
  // on the clock. It reads its deadline before its first listing, so the clock moves after that.
  const auto listed = world.calls("ps").size();
  auto waiting = std::async(std::launch::async, [] {
    return wait_for_running_state(AdobeHost::premiere_pro, false, 50ms);
  });
  // Three more listings prove that the wait polls and that its deadline has been read, so the move
  // of the clock below must count against it.
  EXPECT_TRUE(test::eventually([&] { return world.calls("ps").size() >= listed + 3; }));
  EXPECT_FALSE(ready(waiting)) << "the wait ended before its limit had passed";
  clock->advance(50ms);
  // Running out of time is an ordinary answer of false, not an error.
  EXPECT_EQ(waiting.get(), false);
}

TEST(CommandResults, Bodies) {
  // A missing exit code is written as null and not left out, so the shape of the body stays the
  // same when a process dies by a signal.
  EXPECT_EQ(body(QueryResult{QueryError{std::nullopt, "m"}, "e", "o"}),
            R"({"error":{"code":null,"message":"m"},"stderr":"e","stdout":"o"})");
  EXPECT_EQ(body(RestartAdobeHostResult{"25.0", false, 2025}),
            R"({"version":"25.0","wasRunning":false,"year":2025})");
}

}  // namespace
}  // namespace vessa::host_process
