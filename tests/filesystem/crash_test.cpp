#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "filesystem/temporary_file.hpp"
#include "filesystem/victim_content.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

using vessa::test::read_file;
using vessa::test::TempDir;

// A writer killed at any moment leaves the complete old or the complete new version: never a
// mix, a cut or an empty file.
TEST(ReplaceFileCrash, AKilledWriterLeavesAWholeVersion) {
  TempDir dir;
  auto destination = dir / "state.json";
  ASSERT_TRUE(vessa::filesystem::write_file_durably(destination, victim_version(0)));

  std::mt19937 random(std::random_device{}());
  std::uniform_int_distribution<int> delay_us(0, 5000);
  unsigned last = 0;
  constexpr int kKills = 30;
  for (int kill_number = 0; kill_number < kKills; ++kill_number) {
    pid_t child =
        vessa::test::spawn_child({vessa::test::test_program("replace_file_victim").string(),
                                  destination.string(), std::to_string(last + 1)});
    ASSERT_GT(child, 0);
    // Once the writer has replaced the file at least once it is in its loop; the kill then lands
    // at a random point of a later replace. Every read on the way must see a whole version too.
    for (int wait = 0; wait < 20000; ++wait) {
      auto seen = check_version(read_file(destination));
      ASSERT_TRUE(seen) << "a reader saw a file that is no whole version";
      if (*seen > last) break;
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(random)));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the writer stopped by itself, status " << status;

    auto content = read_file(destination);
    auto version = check_version(content);
    ASSERT_TRUE(version) << "after kill " << kill_number << " the file holds " << content.size()
                         << " bytes that are no whole version";
    ASSERT_GT(*version, last);
    last = *version;
  }
}
