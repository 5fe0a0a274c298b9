/*
 * Checks how resident memory is read through ps and how a background thread logs it. The parser is
 * tried alone on fixed strings, then the whole reading runs against the real ps and against fake
 * or absent ones, and the last tests start the thread. Scoped objects redirect the ps path and the
 * log file, so they must stay alive while the code under test runs.
 */
#include "observability/metrics.hpp"

#include <algorithm>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "system_tools/system_tools.hpp"

namespace fs = std::filesystem;
namespace obs = vessa::observability;

TEST(Metrics, ReadingOfPsOutput) {
  struct Case {
    std::string out;
    // 1234 KiB becomes 1234 * 1024 = 1263616 bytes. 18014398509481984 is 2^54, so its product
    // would be 2^64, one more than uint64_t holds; it must give no value, not wrap to 0.
    std::optional<uint64_t> bytes;
  } cases[] = {{"  1234 \n", 1234u * 1024}, {"+7", 7u * 1024},
               {"", std::nullopt},          {"  \n", std::nullopt},
               {"-5", std::nullopt},        {"12k", std::nullopt},
               {"1 2", std::nullopt},       {"18014398509481984", std::nullopt},
               {"\xff", std::nullopt}};
  for (const auto& c : cases) EXPECT_EQ(obs::parse_rss_kib(c.out), c.bytes) << c.out;
}

TEST(Metrics, RealResidentSetSizeThroughPs) {
  auto rss = obs::current_rss_bytes();
  ASSERT_TRUE(rss);
  EXPECT_GT(*rss, 1024u * 1024);  // a sanitizer build is well above a mebibyte
  // The kernel's own figure for this process, read right after: the two agree closely.
  std::string status = vessa::test::read_file("/proc/self/status");
  auto at = status.find("VmRSS:");
  ASSERT_NE(at, std::string::npos);
  // "VmRSS:" is six characters long; stoull skips the padding after it and stops at the unit.
  uint64_t kib = std::stoull(status.substr(at + 6));
  EXPECT_GT(*rss, kib * 1024 / 2);
  EXPECT_LT(*rss, kib * 1024 * 2);
}

TEST(Metrics, FailingPsGivesNone) {
  vessa::test::TempDir tmp;
  // In turn: a failing exit status, output that is not a number, and success with no output.
  for (const char* script : {"#!/bin/sh\nexit 1\n", "#!/bin/sh\necho text\n", "#!/bin/sh\n"}) {
    auto fake = tmp.write("ps", script, fs::perms::owner_all);
    vessa::system_tools::Paths paths;
    paths.ps = fake;
    vessa::system_tools::ScopedPaths scoped(paths);
    EXPECT_EQ(obs::current_rss_bytes(), std::nullopt) << script;
  }
  vessa::system_tools::Paths missing;
  missing.ps = tmp / "no-such-ps";
  vessa::system_tools::ScopedPaths scoped(missing);
  EXPECT_EQ(obs::current_rss_bytes(), std::nullopt);
}

TEST(Metrics, FirstSampleIsLoggedAtOnce) {
  vessa::test::TempDir tmp;
  // Declared before the handle and so destroyed after it: the thread is joined while the override
  // and directory still exist.
  vessa::base::env::ScopedOverride env("LOG_FILE_PATH", (tmp / "m.log").string());
  auto metrics = obs::start_process_metrics();
  ASSERT_TRUE(vessa::test::eventually(
      [&] { return fs::exists(tmp / "m.log") && fs::file_size(tmp / "m.log") > 0; }));
  // Parsing the whole file works only while it holds a single record; a second line would make
  // parse throw.
  auto record = nlohmann::json::parse(vessa::test::read_file(tmp / "m.log"));
  EXPECT_EQ(record["event"], "process.metrics");
  EXPECT_EQ(record["level"], "INFO");
  EXPECT_GT(record["fields"]["rssBytes"].get<uint64_t>(), 0u);
  EXPECT_TRUE(record["fields"]["uptimeSeconds"].is_number_unsigned());
}

// The names of this process's threads as the system has them (the first 15 bytes).
std::vector<std::string> metrics_thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    // The name compared is "kestro-process-". A thread that ends between the listing and the open
    // fails getline and is skipped.
    if (std::getline(comm, name) && name == std::string("kestro-process-metrics").substr(0, 15))
      names.push_back(name);
  }
  return names;
}

// Whoever holds the handle closes the sinks after it: the handle's end stops the thread in the
// middle of its wait and joins it, so no record can follow.
TEST(Metrics, TheHandlesEndJoinsTheThreadAndNothingIsLoggedAfter) {
  vessa::test::TempDir tmp;
  vessa::base::env::ScopedOverride env("LOG_FILE_PATH", (tmp / "m.log").string());
  // Starting from zero proves that the one thread counted below belongs to this handle.
  ASSERT_TRUE(metrics_thread_names().empty());
  {
    auto metrics = obs::start_process_metrics();
    EXPECT_TRUE(metrics.running());
    ASSERT_TRUE(vessa::test::eventually(
        [&] { return fs::exists(tmp / "m.log") && fs::file_size(tmp / "m.log") > 0; }));
    EXPECT_EQ(metrics_thread_names().size(), 1u);
  }
  EXPECT_TRUE(metrics_thread_names().empty()) << "the thread outlived its handle";
  const auto logged = vessa::test::read_file(tmp / "m.log");
  EXPECT_EQ(std::count(logged.begin(), logged.end(), '\n'), 1);
}
