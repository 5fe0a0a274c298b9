#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace {

using namespace std::chrono_literals;

// Runs the restart program and waits for its relaunched run to write its line.
std::string restarted_log(const std::vector<std::string>& extra) {
  vessa::test::TempDir dir;
  auto log = dir / "runs.log";
  std::vector<std::string> argv = {vessa::test::test_program("framework_restart_program").string(),
                                   log.string()};
  argv.insert(argv.end(), extra.begin(), extra.end());
  auto first = vessa::test::run_child(argv);
  EXPECT_EQ(first.exit_code, 0) << first.err;
  // The second run is the first run's child: wait for its line.
  std::string text;
  (void)vessa::test::eventually(
      [&] {
        text = std::filesystem::exists(log) ? vessa::test::read_file(log) : "";
        return text.find("run 1") != std::string::npos;
      },
      vessa::test::kHangGuard, 50ms);
  return text;
}

TEST(FrameworkRestart, RestartStartsTheExecutableAgainWithItsArguments) {
  EXPECT_EQ(restarted_log({}), "run 0 ready exit args=1\nrun 1 ready exit args=1\n");
}

// A restart whose exit request was held back is still requested: the exit that follows relaunches.
TEST(FrameworkRestart, AHeldBackRestartRelaunchesOnTheLaterExit) {
  EXPECT_EQ(restarted_log({"hold"}), "run 0 ready held exit args=2\nrun 1 ready exit args=2\n");
}

// Relaunch arguments set on the builder replace the process's own in the new process.
TEST(FrameworkRestart, TheRelaunchTakesTheBuildersRelaunchArguments) {
  EXPECT_EQ(restarted_log({"drop"}), "run 0 ready exit args=2\nrun 1 ready exit args=1\n");
}

// What the loop-end hook gives up is free for the relaunched process while the old one is still
// there (as it is while it waits for its jobs): the relaunch comes after the hook.
TEST(FrameworkRestart, TheRelaunchedProcessFindsFreeWhatTheLoopEndHookGaveUp) {
  EXPECT_EQ(restarted_log({"locked"}),
            "run 0 ready exit args=2 lock=taken\nrun 1 ready exit args=2 lock=taken\n");
}

// The new process starts clean: no descriptor of the old one, no blocked signal, SIGPIPE at its
// default, whatever the old process had changed.
TEST(FrameworkRestart, TheRelaunchedProcessInheritsNoDescriptorsOrSignalState) {
  auto log = restarted_log({"dirty"});
  auto second = log.find("run 1 ");
  ASSERT_NE(second, std::string::npos) << log;
  EXPECT_EQ(log.substr(second), "run 1 ready exit args=2 fd=closed usr1=free sigpipe=default\n");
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
