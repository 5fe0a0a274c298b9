#include <signal.h>

#include <gtest/gtest.h>

#include "services/signal_shells.hpp"
#include "support/temp_dir.hpp"

namespace {

vessa::test::ShutdownOutcome run_shell(const std::string& mode) {
  vessa::test::TempDir dir;
  return vessa::test::run_shutdown_child(vessa::test::test_program("vessa_signal_shell"),
                                         {dir.path().string(), mode}, SIGTERM);
}

TEST(SignalShutdown, StopsEveryServiceAndEnds) {
  auto outcome = run_shell("free");
  EXPECT_EQ(outcome.shell.code(), 0);
  EXPECT_EQ(outcome.err, "");
  ASSERT_EQ(outcome.services.size(), 2u);
  // stop_all ended and reaped them before the shell exited: none was orphaned.
  for (const auto& end : outcome.services) {
    EXPECT_FALSE(end.orphan_status) << end.orphan_status->to_string();
  }
}

TEST(SignalShutdown, PoisonedSupervisorIsLeftAlone) {
  auto outcome = run_shell("poisoned");
  EXPECT_EQ(outcome.shell.code(), 0);
  EXPECT_EQ(outcome.err, "");
  ASSERT_EQ(outcome.services.size(), 2u);
  // They end on their own once the shell's end of their standard input closes.
  for (const auto& end : outcome.services) {
    ASSERT_TRUE(end.orphan_status);
    EXPECT_EQ(end.orphan_status->code(), 0) << end.orphan_status->to_string();
  }
}

}  // namespace
