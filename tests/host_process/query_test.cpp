#include "host_process/query.hpp"

#include <signal.h>

#include <cerrno>

#include <gtest/gtest.h>

#include "host_process/settings.hpp"
#include "support/host_world.hpp"
#include "support/temp_dir.hpp"

namespace vessa::host_process {
namespace {

using adobe::AdobeHost;
using test::HostWorld;

const std::vector<std::string> kPsArgs = {"-axww", "-o", "comm="};

std::string shown(const Result<QueryResult>& result) {
  return result ? body(*result) : "error " + result.error();
}

bool reaped(pid_t pid) {
  return ::kill(pid, 0) != 0 && errno == ESRCH;
}

TEST(ProcessQuery, OnlyTheAllowListIsAccepted) {
  test::TempDir dir;
  HostWorld world(dir / "world");
  const std::string refused =
      "childProcess.exec command is not in the Adobe process-query allowlist";
  for (const char* line : {"ps -ax -o command= ", "PS -AX -O COMMAND=", "ps -ax -o command=;id",
                           "tasklist /FI \"IMAGENAME eq AfterFX.exe\" /NH "}) {
    EXPECT_EQ(parse_query(line).error(), refused) << line;
  }
  for (const char* name : {"Adobe Premiere Pro.exe", "Adobe Premiere Pro (Beta).exe", "AfterFX.exe",
                           "AfterFX (Beta).exe"}) {
    auto parsed = parse_query(std::string("tasklist /FI \"IMAGENAME eq ") + name + "\" /NH");
    ASSERT_TRUE(parsed) << name;
    EXPECT_EQ(execute(*parsed).error(),
              "the Windows process query is unavailable on this platform");
  }
  EXPECT_TRUE(world.calls("ps").empty());
  EXPECT_EQ(shown(execute(parse_query("ps -ax -o command=").value())),
            R"({"error":null,"stderr":"","stdout":""})");
  EXPECT_EQ(world.calls("ps"), std::vector<std::vector<std::string>>{kPsArgs});
}

TEST(ProcessQuery, CanonicalLines) {
  const std::string ppro(kPremiereLine), aeft(kAfterEffectsLine);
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
  Timing fast_timing;
  fast_timing.query_limit = std::chrono::seconds(1);
  ScopedTiming fast(fast_timing);
  world.start(HostWorld::process_line("Adobe After Effects 2025"));
  const std::string aeft_stdout = R"("stdout":")" + std::string(kAfterEffectsLine) + "\"}";
  const std::string limit = std::to_string(kMaxStreamBytes);
  const std::string over = std::to_string(kMaxStreamBytes + 1);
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
    EXPECT_EQ(shown(execute({})), row.answer) << row.mode;
    auto running = host_is_running(AdobeHost::after_effects);
    EXPECT_EQ(running ? (*running ? "true" : "false") : "error " + running.error(), row.running)
        << row.mode;
    if (row.mode == "hang") {
      EXPECT_TRUE(reaped(world.last_pid("ps").value()));
    }
  }
  world.set_mode("ps", "stderr-" + limit);
  auto quiet = execute({});
  ASSERT_TRUE(quiet);
  EXPECT_EQ(quiet->stderr_text.size(), kMaxStreamBytes);
  EXPECT_EQ(quiet->error, std::nullopt);
  for (const auto& args : world.calls("ps")) EXPECT_EQ(args, kPsArgs);
}

TEST(ProcessQuery, RuntimeStatusAndWaits) {
  test::TempDir dir;
  HostWorld world(dir / "world");
  adobe::ScopedApplicationsRoot root(dir / "Applications");
  EXPECT_EQ(runtime_status("PPRO").error(), "Adobe host must be ppro or aeft");
  EXPECT_EQ(body(runtime_status("ppro").value()), R"({"installed":false,"running":false})");
  EXPECT_TRUE(world.calls("ps").empty());

  HostWorld::install(dir / "Applications", "Adobe Premiere Pro 2025");
  EXPECT_EQ(body(runtime_status("ppro").value()),
            R"({"installed":true,"running":false,"version":"25.0","year":2025})");
  world.start(HostWorld::process_line("Adobe Premiere Pro 2025"));
  EXPECT_EQ(body(runtime_status("ppro").value()),
            R"({"installed":true,"running":true,"version":"25.0","year":2025})");
  world.set_mode("ps", "fail");
  EXPECT_EQ(runtime_status("ppro").error(), "ps: listing failed\n");
  EXPECT_EQ(wait_for_running_state(AdobeHost::premiere_pro, false, std::chrono::hours(1)).error(),
            "ps: listing failed\n");
  world.set_mode("ps", "");

  const auto before = world.calls("ps").size();
  EXPECT_EQ(wait_for_running_state(AdobeHost::premiere_pro, true, std::chrono::hours(1)), true);
  EXPECT_EQ(world.calls("ps").size(), before + 1);
  Timing fast_timing;
  fast_timing.state_poll = std::chrono::milliseconds(1);
  ScopedTiming fast(fast_timing);
  EXPECT_EQ(wait_for_running_state(AdobeHost::premiere_pro, false, std::chrono::milliseconds(50)),
            false);
}

TEST(CommandResults, Bodies) {
  EXPECT_EQ(body(QueryResult{QueryError{std::nullopt, "m"}, "e", "o"}),
            R"({"error":{"code":null,"message":"m"},"stderr":"e","stdout":"o"})");
  EXPECT_EQ(body(RestartAdobeHostResult{"25.0", false, 2025}),
            R"({"version":"25.0","wasRunning":false,"year":2025})");
}

}  // namespace
}  // namespace vessa::host_process
