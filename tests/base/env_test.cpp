/*
 * Tests the process-wide environment map: its seeding at start, scoped overrides, the snapshot
 * handed to a child, and writes from several threads. The map outlives each test, so names set
 * here are removed again or restored by a ScopedOverride.
 */
#include "base/env.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>

#include "support/child.hpp"

namespace env = vessa::base::env;

TEST(Env, SeededFromTheProcessEnvironment) {
  // PATH is set for every test run; the map must have picked it up at start.
  EXPECT_TRUE(env::get("PATH").has_value());
}

TEST(Env, ScopedOverrideRestoresSetAndUnsetNames) {
  env::set("VESSA_TEST_KEPT", "before");
  env::remove("VESSA_TEST_ABSENT");
  {
    env::ScopedOverride scope;
    // The kept name is overridden twice in one scope. Restoring must bring back "before", the
    // value from outside the scope, and not the intermediate "during".
    scope.set("VESSA_TEST_KEPT", "during")
        .set("VESSA_TEST_ABSENT", "now")
        .set("VESSA_TEST_KEPT", std::nullopt);
    EXPECT_FALSE(env::get("VESSA_TEST_KEPT"));
    EXPECT_EQ(env::get("VESSA_TEST_ABSENT"), "now");
  }
  EXPECT_EQ(env::get("VESSA_TEST_KEPT"), "before");
  EXPECT_FALSE(env::get("VESSA_TEST_ABSENT"));
  env::remove("VESSA_TEST_KEPT");
}

TEST(Env, ChildSeesExactlyTheSnapshot) {
  env::ScopedOverride scope("VESSA_TEST_CHILD", "value with spaces");
  auto entries = env::snapshot_entries();
  auto outcome = vessa::test::run_child({"/usr/bin/env"}, entries);
  ASSERT_EQ(outcome.exit_code, 0);
  std::vector<std::string> seen;
  std::string line;
  for (char c : outcome.out) {
    if (c == '\n') {
      seen.push_back(line);
      line.clear();
    } else {
      line += c;
    }
  }
  // Both sides are sorted, so only the set of entries matters, not their order.
  std::sort(seen.begin(), seen.end());
  auto expected = entries;
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(seen, expected);
}

// Each thread writes only its own name, so its last value, 499, is certain, while the snapshots
// read the whole map during the other threads' writes.
TEST(Env, ConcurrentWritersKeepTheMapConsistent) {
  std::vector<std::thread> threads;
  threads.reserve(8);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) {
        auto name = "VESSA_TEST_T" + std::to_string(t);
        env::set(name, std::to_string(i));
        (void)env::snapshot();
      }
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) {
    auto name = "VESSA_TEST_T" + std::to_string(t);
    EXPECT_EQ(env::get(name), "499");
    env::remove(name);
  }
}
