#include "base/executor.hpp"

#include <pthread.h>
#include <sched.h>

#include <gtest/gtest.h>

#include "support/eventually.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <vector>

using namespace std::chrono_literals;
using vessa::Result;
using vessa::base::Executor;
using vessa::base::ExecutorOptions;
using vessa::base::kTaskCancelled;
using vessa::base::PoolOptions;
using vessa::base::ThreadPool;
using vessa::test::eventually;

namespace {

// A gate the test opens; jobs wait on it.
class Gate {
 public:
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }
  void wait() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return open_; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;
};

}  // namespace

TEST(Executor, AJobsValueAndAPanickingJobsTextReachTheAwaiter) {
  Executor executor(ExecutorOptions{"test", 2, 8, 10s, {}});
  EXPECT_EQ(executor.spawn([] { return 6 * 7; }).get(), 42);

  auto panicked =
      executor.spawn_blocking([]() -> int { throw std::runtime_error("disk on fire"); });
  auto outcome = panicked.get();
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "disk on fire");

  // A job's own error stays apart from the job failing.
  auto own_error =
      executor.spawn_blocking([]() -> Result<int> { return vessa::fail("no such key"); });
  auto nested = own_error.get();
  ASSERT_TRUE(nested);
  EXPECT_EQ(nested->error(), "no such key");

  // Void jobs and the continuation form.
  std::promise<std::string> seen;
  executor.spawn([] { throw std::logic_error("void job broke"); })
      .on_complete([&](vessa::Status status) { seen.set_value(status ? "ok" : status.error()); });
  EXPECT_EQ(seen.get_future().get(), "void job broke");
}

TEST(Executor, TheBlockingPoolGrowsWhenAllItsWorkersAreBlocked) {
  ThreadPool pool(PoolOptions{"grow", 0, 64, 10s, std::nullopt});
  constexpr int kJobs = 12;
  Gate gate;
  std::atomic<int> running{0};
  std::vector<vessa::base::Task<void>> tasks;
  tasks.reserve(kJobs);
  for (int i = 0; i < kJobs; ++i) {
    tasks.push_back(pool.spawn([&] {
      ++running;
      gate.wait();
    }));
  }
  // Every job is blocked at once, each on its own worker.
  EXPECT_TRUE(eventually([&] { return running.load() == kJobs; }));
  EXPECT_GE(pool.thread_count(), static_cast<std::size_t>(kJobs));
  gate.open();
  for (auto& task : tasks) EXPECT_TRUE(task.get());
}

TEST(Executor, AFixedPoolQueuesInsteadOfGrowing) {
  ThreadPool pool(PoolOptions{"fixed", 2, 2, 10s, std::nullopt});
  Gate gate;
  std::atomic<int> running{0};
  std::vector<vessa::base::Task<void>> tasks;
  tasks.reserve(5);
  for (int i = 0; i < 5; ++i)
    tasks.push_back(pool.spawn([&] {
      ++running;
      gate.wait();
    }));
  EXPECT_TRUE(eventually([&] { return running.load() == 2; }));
  EXPECT_EQ(pool.thread_count(), 2u);
  gate.open();
  for (auto& task : tasks) EXPECT_TRUE(task.get());
  EXPECT_EQ(running.load(), 5);
}

TEST(Executor, IdleWorkersAboveTheMinimumLeave) {
  ThreadPool pool(PoolOptions{"shrink", 0, 8, 20ms, std::nullopt});
  ASSERT_TRUE(pool.spawn([] {}).get());
  EXPECT_TRUE(eventually([&] { return pool.thread_count() == 0; }));
  // And the pool still serves new jobs afterwards.
  EXPECT_EQ(pool.spawn([] { return 1; }).get(), 1);
}

TEST(Executor, APeriodicTaskNeverOverlapsAndIsSpacedFromTheEndOfEachPass) {
  Executor executor(ExecutorOptions{"periodic", 4, 8, 10s, {}});
  using Clock = std::chrono::steady_clock;
  std::mutex mutex;
  std::vector<std::pair<Clock::time_point, Clock::time_point>> passes;
  std::atomic<int> inside{0}, most_inside{0};
  constexpr auto kPeriod = 5ms;
  auto task = executor.every(kPeriod, [&] {
    int now_inside = ++inside;
    int seen = most_inside.load();
    while (now_inside > seen && !most_inside.compare_exchange_weak(seen, now_inside)) {
    }
    auto start = Clock::now();
    // Each pass takes longer than the period: a timer counted from the start would overlap.
    std::this_thread::sleep_for(15ms);
    --inside;
    std::lock_guard lock(mutex);
    passes.emplace_back(start, Clock::now());
  });
  EXPECT_TRUE(eventually([&] { return task.passes() >= 8; }));
  task.cancel();
  EXPECT_TRUE(task.wait());
  EXPECT_EQ(most_inside.load(), 1);
  std::lock_guard lock(mutex);
  for (std::size_t i = 1; i < passes.size(); ++i) {
    EXPECT_GE(passes[i].first - passes[i - 1].second, kPeriod) << "pass " << i;
  }
}

TEST(Executor, ACancelledPeriodicTaskRunsNoFurtherPass) {
  Executor executor(ExecutorOptions{"cancel", 2, 8, 10s, {}});
  std::atomic<int> runs{0};
  auto task = executor.every(1ms, [&] { ++runs; });
  EXPECT_TRUE(eventually([&] { return runs.load() >= 3; }));
  task.cancel();
  EXPECT_TRUE(task.wait());
  EXPECT_TRUE(task.finished());
  int after = runs.load();
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(runs.load(), after);

  // Cancelled before its first pass: it never runs.
  std::atomic<int> never{0};
  auto later = executor.every(
      1ms, [&] { ++never; }, 1h);
  later.cancel();
  EXPECT_TRUE(later.wait());
  EXPECT_EQ(never.load(), 0);
}

TEST(Executor, APanickingPassStopsTheTaskWithItsText) {
  Executor executor(ExecutorOptions{"panic", 2, 8, 10s, {}});
  std::atomic<int> runs{0};
  auto task = executor.every(1ms, [&] {
    if (++runs == 3) throw std::runtime_error("tick failed");
  });
  auto status = task.wait();
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "tick failed");
  EXPECT_EQ(runs.load(), 3);
}

TEST(Executor, CancelledAndDroppedJobsReportCancellation) {
  auto executor = std::make_unique<Executor>(ExecutorOptions{"drop", 1, 8, 10s, {}});
  std::atomic<bool> ran{false};
  auto delayed = executor->spawn_after(1h, [&] { ran = true; });
  EXPECT_TRUE(delayed.cancel());
  EXPECT_EQ(delayed.get().error(), kTaskCancelled);

  auto soon = executor->spawn_after(1ms, [] { return 3; });
  EXPECT_EQ(soon.get(), 3);

  // Jobs still queued when the executor shuts down are dropped as cancelled.
  Gate gate;
  std::atomic<bool> blocking{false};
  auto blocker = executor->spawn([&] {
    blocking = true;
    gate.wait();
  });
  ASSERT_TRUE(eventually([&] { return blocking.load(); }));
  auto queued = executor->spawn([] { return 1; });
  auto pending = executor->spawn_after(1h, [] { return 2; });
  std::thread closer([&] { executor->shutdown(); });
  EXPECT_EQ(pending.get().error(), kTaskCancelled);
  EXPECT_EQ(queued.get().error(), kTaskCancelled);
  gate.open();
  closer.join();
  EXPECT_TRUE(blocker.get());
  EXPECT_FALSE(ran.load());
  // After shutdown new jobs are refused the same way.
  EXPECT_EQ(executor->spawn([] { return 1; }).get().error(), kTaskCancelled);
}

// The last owner of an executor may let go of it from one of the executor's own jobs (a
// dispatcher's job that outlives the shell's reference): the executor shuts down from its own
// worker without waiting for that worker, and the worker ends once the job returns.
TEST(Executor, TheLastOwnerMayLetGoFromOneOfItsOwnJobs) {
  enum class Where { async_job, blocking_job, job_destruction };
  for (Where where : {Where::async_job, Where::blocking_job, Where::job_destruction}) {
    SCOPED_TRACE(static_cast<int>(where));
    auto executor = std::make_shared<Executor>(ExecutorOptions{"last", 2, 8, 10s, {}});
    std::weak_ptr<Executor> weak = executor;
    auto holder = std::make_shared<std::shared_ptr<Executor>>(executor);
    auto gate = std::make_shared<Gate>();
    std::atomic<bool> released{false};
    if (where == Where::job_destruction) {
      // The job's own captures hold the last reference; it goes when the finished job is reset.
      auto task = executor->spawn([owner = *holder, gate] { gate->wait(); });
      holder->reset();
      (void)task;
    } else {
      auto job = [holder, gate, &released] {
        gate->wait();
        holder->reset();
        released = true;
      };
      if (where == Where::async_job) {
        (void)executor->spawn(job);
      } else {
        (void)executor->spawn_blocking(job);
      }
      holder.reset();
    }
    executor.reset();
    gate->open();
    // The job goes on after the executor is gone: it ends its own work.
    const bool ends_its_work = where != Where::job_destruction;
    EXPECT_TRUE(eventually([&] { return weak.expired() && (!ends_its_work || released.load()); }));
  }
}

using vessa::base::ManualClock;

// With an injected clock, delays are the clock's: nothing fires before it reaches a job's time,
// and each job fires once it has, in time order.
TEST(ManualClockTimers, DelayedJobsFireWhenTheClockReachesThem) {
  auto clock = std::make_shared<ManualClock>();
  ExecutorOptions options;
  options.name = "manual";
  options.async_threads = 2;
  options.clock = clock;
  Executor executor(options);
  auto late = executor.spawn_after(10s, [] { return 2; });
  auto early = executor.spawn_after(5s, [] { return 1; });

  clock->advance(4s);
  EXPECT_FALSE(early.wait_for(20ms));
  clock->advance(1s);
  EXPECT_EQ(early.get().value(), 1);
  EXPECT_FALSE(late.ready());
  clock->advance(5s);
  EXPECT_EQ(late.get().value(), 2);
}

// The manual clock, with a way to hold back the first reading taken on a given thread: on a busy
// machine the thread that ends a pass may lose the processor before it reads the time, and
// whatever moves the clock meanwhile must not shift the next pass.
class HeldReadClock final : public vessa::base::TimerClock {
 public:
  explicit HeldReadClock(std::shared_ptr<ManualClock> inner) : inner_(std::move(inner)) {}

  [[nodiscard]] Clock::time_point now() const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      if (held_ == std::this_thread::get_id()) {
        held_ = {};
        hook = std::move(hook_);
      }
    }
    if (hook) hook();
    return inner_->now();
  }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Clock::time_point due) override {
    inner_->wait_until(lock, cv, due);
  }
  void watch(void* owner, const std::function<void()>& wake) override {
    inner_->watch(owner, wake);
  }
  void unwatch(void* owner) override { inner_->unwatch(owner); }

  // The next reading on the calling thread runs `hook` first.
  void before_next_read_here(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    held_ = std::this_thread::get_id();
    hook_ = std::move(hook);
  }

 private:
  std::shared_ptr<ManualClock> inner_;
  mutable std::mutex mutex_;
  mutable std::thread::id held_;
  mutable std::function<void()> hook_;
};

// The next pass is timed from the END of the previous one: a pass that takes 3 s of the clock
// moves the next one 3 s later than a start-to-start schedule would. Once a pass is counted, its
// end is fixed: the clock moving before the pass's thread gets to read it changes nothing.
TEST(ManualClockTimers, PeriodicPassesAreSpacedFromTheEndOfThePreviousPass) {
  auto manual = std::make_shared<ManualClock>();
  auto clock = std::make_shared<HeldReadClock>(manual);
  ExecutorOptions options;
  options.name = "manual";
  // One worker: its jobs run in the order they are handed to it.
  options.async_threads = 1;
  options.clock = clock;
  Executor executor(options);
  std::atomic<int> starts{0};
  Gate moved;
  vessa::base::PeriodicTask task;
  task = executor.every(
      10s,
      [&] {
        ++starts;
        manual->advance(3s);
        // The pass's thread reads the clock after the pass; when the pass already counts by
        // then, the test's advance below comes first.
        clock->before_next_read_here([&] {
          if (task.passes() == 1) moved.wait();
        });
      },
      1s);
  manual->advance(1s);
  ASSERT_TRUE(eventually([&] { return task.passes() == 1; }));
  manual->advance(9s);  // 12 s after the first start, 9 s after its end
  moved.open();
  // A job handed to the worker after the first pass's job runs once that job has returned, so the
  // second pass's timer is armed by then. A timer due now fires after every timer due earlier and
  // its job runs after theirs: had the second pass been due, it would have started first.
  ASSERT_TRUE(executor.spawn([] {}).get());
  EXPECT_EQ(executor.spawn_after(0s, [&] { return starts.load(); }).get().value(), 1);
  manual->advance(1s);
  EXPECT_TRUE(eventually([&] { return task.passes() == 2; }));
  task.cancel();
  // The cancel removes the pending timer (or the pass's thread does, when it is still arming it):
  // the task ends without the clock moving.
  ASSERT_TRUE(eventually([&] { return task.finished(); }));
  EXPECT_TRUE(task.wait());
}

namespace {

// Keeps the calling thread, and every thread it starts meanwhile, on the one processor it is on;
// gives the calling thread its own processors back when it goes.
class OneProcessor {
 public:
  OneProcessor() {
    const int here = sched_getcpu();
    if (here < 0 || pthread_getaffinity_np(pthread_self(), sizeof saved_, &saved_) != 0) return;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(here, &one);
    pinned_ = pthread_setaffinity_np(pthread_self(), sizeof one, &one) == 0;
  }
  ~OneProcessor() {
    if (pinned_) (void)pthread_setaffinity_np(pthread_self(), sizeof saved_, &saved_);
  }
  OneProcessor(const OneProcessor&) = delete;
  OneProcessor& operator=(const OneProcessor&) = delete;

  [[nodiscard]] bool pinned() const { return pinned_; }

 private:
  cpu_set_t saved_{};
  bool pinned_ = false;
};

}  // namespace

// The thread that arms a pass's timer may lose the processor before it records the timer's id;
// meanwhile the timer fires, the pass runs and ends, and the next pass's timer is armed and
// recorded. The late thread must not record the id of the timer that has already fired over the
// pending one's, or a cancel removes nothing and leaves the pending timer behind: the task would
// end only once the clock reached that timer.
//
// The test brings that order about on purpose: the thread that starts the task runs in the idle
// scheduling class on the one processor that the executor's threads share, so the kernel lets it
// go on only once those threads have nothing left to do. The first pass is due at once; the
// second one only when the clock moves, which it never does here. The kernel's preference for the
// other threads is strong but not a strict rule, so the test takes a few rounds.
TEST(ManualClockTimers, ACancelRemovesTheTimerArmedWhileTheLastOneWasStillBeingRecorded) {
  constexpr int kRounds = 5;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    ExecutorOptions options;
    options.name = "arming";
    options.async_threads = 1;
    options.clock = std::make_shared<ManualClock>();
    std::optional<Executor> executor;
    vessa::base::PeriodicTask task;
    std::atomic<int> runs{0};
    int idle = -1;
    {
      OneProcessor one;
      ASSERT_TRUE(one.pinned());
      executor.emplace(options);
      std::thread starter([&] {
        sched_param param{};
        idle = pthread_setschedparam(pthread_self(), SCHED_IDLE, &param);
        task = executor->every(10s, [&] { ++runs; });
      });
      starter.join();
    }
    ASSERT_EQ(idle, 0) << "the idle scheduling class is refused";
    ASSERT_TRUE(eventually([&] { return task.passes() == 1; }));
    task.cancel();
    // The second pass's timer is removed by the cancel, or by the first pass's thread when the
    // cancel comes while that thread is still arming it: either way without the clock moving.
    ASSERT_TRUE(eventually([&] { return task.finished(); })) << "the cancel left a timer behind";
    EXPECT_TRUE(task.wait());
    EXPECT_EQ(runs.load(), 1);
  }
}
