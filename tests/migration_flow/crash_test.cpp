// A writer of the migration setup document killed at any moment leaves the old or the new
// document whole, never a cut or a mix, and a temporary file at most.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <signal.h>
#include <sys/wait.h>

#include "migration_flow/state.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vessa::migration_flow {
namespace {

TEST(MigrationFlowCrash, AKilledWriterLeavesAWholeDocument) {
  test::TempDir dir;
  std::uint64_t last = 1;
  for (int kill_number = 0; kill_number < 20; ++kill_number) {
    pid_t child = test::spawn_child({test::test_program("migration_state_writer_victim").string(),
                                     dir.path().string(), std::to_string(last + 1)});
    ASSERT_GT(child, 0);
    // Killed once it has written past the last revision seen, and each time a little later in
    // its loop (a reader's check is the only wait, so the kill lands at varying points).
    std::string broken;
    bool progressed = test::eventually(
        [&] {
          auto read = read_state(dir.path());
          if (!read) broken = read.error();
          return !broken.empty() || (*read && (*read)->revision > last + kill_number);
        },
        test::kHangGuard, std::chrono::microseconds(200));
    ASSERT_EQ(broken, "") << "a reader saw a broken document";
    ASSERT_TRUE(progressed) << "the writer made no progress";
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status));

    auto read = read_state(dir.path());
    ASSERT_TRUE(read) << read.error();
    ASSERT_TRUE(*read);
    EXPECT_EQ((*read)->storage_namespaces_imported, (*read)->revision * 7919);
    ASSERT_GT((*read)->revision, last);
    last = (*read)->revision;
  }
}

}  // namespace
}  // namespace vessa::migration_flow
