#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

TEST(FrameworkRestart, RestartStartsTheExecutableAgainWithItsArguments) {
  vessa::test::TempDir dir;
  auto log = dir / "runs.log";
  auto first = vessa::test::run_child(
      {vessa::test::test_program("framework_restart_program").string(), log.string()});
  EXPECT_EQ(first.exit_code, 0) << first.err;
  std::string text;
  for (int i = 0; i < 200; ++i) {  // the second run is the first run's child: wait for its line
    text = std::filesystem::exists(log) ? vessa::test::read_file(log) : "";
    if (text.find("run 1") != std::string::npos) break;
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(text, "run 0 ready exit args=1\nrun 1 ready exit args=1\n");
}

TEST(FrameworkRestart, SetupErrorEndsTheProcessWithStatus101BeforeReady) {
  vessa::test::TempDir dir;
  auto log = dir / "runs.log";
  auto run =
      vessa::test::run_child({vessa::test::test_program("framework_restart_program").string(),
                              log.string(), "fail-setup"});
  EXPECT_EQ(run.exit_code, 101);
  EXPECT_EQ(run.err, "Failed to setup app: no runtime directory\n");
  EXPECT_FALSE(std::filesystem::exists(log));  // no Exit event was delivered
}

}  // namespace
