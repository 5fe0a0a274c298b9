#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <thread>

#include <signal.h>
#include <sys/wait.h>

#include "base/env.hpp"
#include "filesystem/temporary_file.hpp"
#include "filesystem/victim_content.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

using vessa::test::read_file;
using vessa::test::TempDir;

// A writer killed at any moment leaves the complete old or the complete new version: never a
// mix, a cut or an empty file.
TEST(ReplaceFileCrash, AKilledWriterLeavesAWholeVersion) {
  TempDir dir;
  auto destination = dir / "state.json";
  ASSERT_TRUE(vessa::filesystem::write_file_durably(destination, victim_version(0)));

  // A failing run is repeated with VESSA_CRASH_SEED set to the seed it printed.
  auto fixed = vessa::base::env::get("VESSA_CRASH_SEED");
  unsigned seed = fixed ? static_cast<unsigned>(std::stoul(*fixed)) : std::random_device{}();
  std::printf("crash test seed: %u (set VESSA_CRASH_SEED=%u to repeat)\n", seed, seed);
  RecordProperty("seed", std::to_string(seed));
  SCOPED_TRACE("VESSA_CRASH_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);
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
    bool torn = false;
    bool progressed = vessa::test::eventually(
        [&] {
          auto seen = check_version(read_file(destination));
          if (!seen) torn = true;
          return torn || *seen > last;
        },
        vessa::test::kHangGuard, std::chrono::microseconds(500));
    ASSERT_FALSE(torn) << "a reader saw a file that is no whole version";
    ASSERT_TRUE(progressed) << "the writer made no progress";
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
