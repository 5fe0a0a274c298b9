// The shutdown-signal watcher in a child process over a supervisor with both fake services.
#include <signal.h>

#include <gtest/gtest.h>

#include "services/signal_shells.hpp"
#include "support/temp_dir.hpp"

namespace vessa::desktop_runtime {
namespace {

TEST(ShutdownSignal, StopsBothServicesOnceAndEndsWithStatusZero) {
  struct Row {
    const char* mode;
    int signal;
    const char* out;  // printed after "ready"
    bool stopped;     // stopped through the supervisor, else orphaned and ended on their own
  } rows[] = {
      {"once", SIGTERM, "", true},
      {"once", SIGINT, "", true},
      // Signals that land while the first one's stop runs: it neither ends the process by
      // their default action nor start another stop.
      {"second-signal", SIGTERM, "second\n", true},
      {"second-signal", SIGINT, "second\n", true},
      // A service start holds the supervisor: the watcher waits for it however long it takes.
      {"slow-start", SIGTERM, "", true},
      // A poisoned supervisor is not touched; the services end with the shell through their
      // standard-input pipes.
      {"poisoned", SIGTERM, "", false},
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
    for (const auto& end : outcome.services) {
      if (row.stopped) {
        // The stop ended and reaped both before the shell exited: none was orphaned.
        EXPECT_FALSE(end.orphan_status) << end.orphan_status->to_string();
      } else {
        ASSERT_TRUE(end.orphan_status);
        EXPECT_EQ(end.orphan_status->to_string(), "exit status: 0");
      }
    }
  }
}

}  // namespace
}  // namespace vessa::desktop_runtime
