// The shutdown-signal watcher in a child process over a supervisor with both fake services.
#include <signal.h>

#include <gtest/gtest.h>

#include "support/shutdown_child.hpp"
#include "support/temp_dir.hpp"

namespace vessa::desktop_runtime {
namespace {

TEST(ShutdownSignal, StopsBothServicesOnceAndEndsWithStatusZero) {
  struct Row {
    const char* mode;
    int signal;
    const char* out;  // printed after "ready"
  } rows[] = {
      {"once", SIGTERM, ""},
      {"once", SIGINT, ""},
      // Signals that land while the first one's stop runs: it neither ends the process by
      // their default action nor start another stop.
      {"second-signal", SIGTERM, "second\n"},
      {"second-signal", SIGINT, "second\n"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.mode << " " << row.signal);
    test::TempDir dir;
    auto outcome = test::run_shutdown_child(test::test_program("vessa_shutdown_signal_shell"),
                                            {dir.path().string(), row.mode}, row.signal);
    EXPECT_EQ(outcome.shell.to_string(), "exit status: 0");
    EXPECT_EQ(outcome.out, row.out);
    EXPECT_EQ(outcome.err, "");
    ASSERT_EQ(outcome.services.size(), 2u);
    // The stop ended and reaped both before the shell exited: none was orphaned.
    for (const auto& end : outcome.services) {
      EXPECT_FALSE(end.orphan_status) << end.orphan_status->to_string();
    }
  }
}

}  // namespace
}  // namespace vessa::desktop_runtime
