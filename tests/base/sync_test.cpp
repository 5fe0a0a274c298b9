/*
 * Exercises a lock that turns poisoned when a section holding it ends by exception, and a
 * run-sharing helper whose callers wait for a run in progress and take its outcome. The Poisonable
 * cases stay on one thread and walk a value through locking, throwing and recovery. The
 * SingleFlight cases with joiners go through run_concurrently, where two atomic flags keep the
 * leader inside its operation until the joiners are counted as waiting.
 */
#include "base/sync.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

using vessa::base::Poisonable;
using vessa::base::SingleFlight;

TEST(Poisonable, ASectionEndingByExceptionPoisonsLaterLockers) {
  Poisonable<std::vector<int>> values;
  {
    auto guard = values.lock("storage lock poisoned");
    ASSERT_TRUE(guard);
    (*guard)->push_back(1);
  }
  EXPECT_FALSE(values.is_poisoned());

  // The push comes before the throw and is not rolled back, which is why the size read at the end
  // is 2.
  EXPECT_THROW(
      {
        auto guard = values.lock("storage lock poisoned");
        (*guard)->push_back(2);
        throw std::runtime_error("half-way");
      },
      std::runtime_error);
  EXPECT_TRUE(values.is_poisoned());

  // The error text is the one this caller passes in, so two callers can word the same poisoned
  // state differently.
  auto again = values.lock("storage lock poisoned");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error(), "storage lock poisoned");
  auto with = values.with("updater state poisoned", [](auto& v) { return v.size(); });
  ASSERT_FALSE(with);
  EXPECT_EQ(with.error(), "updater state poisoned");

  // The value is still reachable for an emergency release.
  EXPECT_EQ(values.lock_ignoring_poison()->size(), 2u);
  values.clear_poison();
  EXPECT_TRUE(values.lock("x"));
}

TEST(Poisonable, AGuardTakenWhileAnotherExceptionUnwindsDoesNotPoison) {
  // A lock taken and released inside a destructor that runs during unwinding ends normally.
  Poisonable<int> value;
  struct TouchOnUnwind {
    Poisonable<int>& value;
    ~TouchOnUnwind() {
      // One exception is in flight both when this guard is taken and when it is released.
      // Poisoning must therefore depend on a new exception starting in between, not on whether one
      // exists.
      auto guard = value.lock("poisoned");
      if (guard) **guard += 1;
    }
  };
  try {
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): its destructor runs during the unwind
    TouchOnUnwind touch{value};
    throw std::runtime_error("elsewhere");
  } catch (const std::runtime_error&) {
  }
  EXPECT_FALSE(value.is_poisoned());
  // The 1 shows that the destructor really got the lock; without it the unpoisoned state would
  // prove nothing.
  EXPECT_EQ(*value.lock_ignoring_poison(), 1);
}

TEST(Poisonable, WithRethrowsAndPoisons) {
  Poisonable<int> value(5);
  EXPECT_THROW((void)value.with("p", [](int&) -> int { throw std::logic_error("bad"); }),
               std::logic_error);
  EXPECT_TRUE(value.is_poisoned());
}

namespace {

// Starts `count` callers of `flight.run(operation)` once the leader is inside the operation.
template <typename T, typename Fn>
std::vector<vessa::Result<T>> run_concurrently(SingleFlight<T>& flight, std::atomic<bool>& entered,
                                               std::atomic<bool>& release, int joiners, Fn leader) {
  // Sized before the threads start, so each joiner writes its own element and the vector never
  // reallocates under them.
  std::vector<vessa::Result<T>> results(joiners);
  // An exception leaving a std::thread body ends the program, so the leader's throw is swallowed
  // here.
  std::thread lead([&] {
    try {
      (void)flight.run(leader);
    } catch (...) {
    }
  });
  // A joiner that arrived before the leader would lead a run itself. EXPECT, not ASSERT, so that a
  // failed wait still reaches the release and the joins below.
  EXPECT_TRUE(vessa::test::eventually([&] { return entered.load(); }));
  std::vector<std::thread> threads;
  threads.reserve(static_cast<std::size_t>(joiners));
  for (int i = 0; i < joiners; ++i) {
    // The joiner's own operation gives T{}, an empty string or 0, so a joiner that ran it instead
    // of sharing would show in the results.
    threads.emplace_back([&, i] { results[i] = flight.run([]() -> T { return T{}; }); });
  }
  // Every joiner must be waiting before the leader ends.
  EXPECT_TRUE(vessa::test::eventually(
      [&] { return flight.waiting() >= static_cast<std::size_t>(joiners); }));
  release = true;
  lead.join();
  for (auto& t : threads) t.join();
  return results;
}

}  // namespace

TEST(SingleFlight, JoinersReceiveTheLeadersOutcome) {
  SingleFlight<std::string> flight;
  std::atomic<bool> entered{false}, release{false};
  std::atomic<int> runs{0};
  auto results = run_concurrently<std::string>(flight, entered, release, 4, [&] {
    ++runs;
    entered = true;
    while (!release) std::this_thread::yield();
    return std::string("bootstrapped");
  });
  for (auto& result : results) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, "bootstrapped");
  }
  // Five callers, one execution: only the leader's operation counts runs.
  EXPECT_EQ(runs.load(), 1);
  EXPECT_FALSE(flight.running());
  // The run is over: the next caller leads a new one.
  EXPECT_EQ(*flight.run([] { return std::string("again"); }), "again");
}

TEST(SingleFlight, ALeaderEndingByExceptionStillReleasesItsJoiners) {
  SingleFlight<int> flight;
  std::atomic<bool> entered{false}, release{false};
  auto results = run_concurrently<int>(flight, entered, release, 3, [&]() -> int {
    entered = true;
    while (!release) std::this_thread::yield();
    throw std::runtime_error("install transaction crashed");
  });
  for (auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "install transaction crashed");
  }
  EXPECT_FALSE(flight.running());
  // The caller that leads gets the exception itself, while joiners get its text as an error.
  EXPECT_THROW((void)flight.run([]() -> int { throw std::runtime_error("leader sees it"); }),
               std::runtime_error);
}
