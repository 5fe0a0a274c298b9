#pragma once

// The executors every layer runs its work on:
//
// - `ThreadPool` runs jobs on named worker threads. The async pool is a fixed set of workers for
//   short jobs; the blocking pool starts with none and adds a worker whenever a job arrives and
//   every worker is busy, because its jobs (files, processes, network, service IPC) may block for
//   hours. Workers above the minimum leave after an idle spell.
// - `TimerQueue` fires delayed jobs from one timer thread, handing each to a pool.
// - `Executor` bundles an async pool, a blocking pool and a timer queue, and adds delayed and
//   periodic tasks. A periodic task's passes are spaced from the END of the previous pass and a
//   pass never starts while the previous one runs.
//
// A job returns its value through a `Task<T>`. A job whose body throws has panicked: `get()`
// yields the panic text (the exception's `what()`) as the error, and callers wrap it in their own
// template ("storage worker failed: {}"). A job that never ran because it was cancelled, or
// because its pool shut down first, yields "task was cancelled".

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "base/thread.hpp"
#include "base/thread_annotations.hpp"

namespace vessa::base {

inline constexpr const char* kTaskCancelled = "task was cancelled";

namespace detail {

template <typename T>
struct TaskState {
  std::mutex mutex;
  std::condition_variable cv;
  bool started = false;
  bool taken = false;
  std::optional<Result<T>> outcome;
  std::function<void(Result<T>)> continuation;

  // Sets the outcome once; later calls are ignored.
  void complete(Result<T> value) {
    std::function<void(Result<T>)> then;
    {
      std::lock_guard lock(mutex);
      if (outcome || taken) return;
      if (continuation) {
        then = std::move(continuation);
        taken = true;
      } else {
        outcome.emplace(std::move(value));
      }
      cv.notify_all();
    }
    // `value` was moved from only when there was no continuation, so `then` is empty then.
    // NOLINTNEXTLINE(bugprone-use-after-move)
    if (then) then(std::move(value));
  }

  // Marks the job as running; false when it was cancelled (or completed) before it started.
  bool begin() {
    std::lock_guard lock(mutex);
    if (outcome || taken) return false;
    started = true;
    return true;
  }
};

// One unit of queued work: `run` does it, `drop` tells its awaiter it will never run.
struct Job {
  std::function<void()> run;
  std::function<void()> drop;
};

// Prints the panic of a job, as the default panic report of a thread does.
void report_panic(const std::string& text);

template <typename Fn>
using JobResult = std::invoke_result_t<std::decay_t<Fn>&>;

}  // namespace detail

// The awaiting side of a job.
template <typename T>
class Task {
 public:
  Task() = default;
  explicit Task(std::shared_ptr<detail::TaskState<T>> state) : state_(std::move(state)) {}

  [[nodiscard]] bool valid() const { return state_ != nullptr; }

  [[nodiscard]] bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->outcome.has_value() || state_->taken;
  }

  // Waits for the job and takes its outcome: the value, the panic text, or "task was cancelled".
  // The outcome can be taken once.
  Result<T> get() {
    std::unique_lock lock(state_->mutex);
    state_->cv.wait(lock, [&] { return state_->outcome.has_value() || state_->taken; });
    if (state_->taken) return fail("task outcome was already taken");
    state_->taken = true;
    Result<T> value = std::move(*state_->outcome);
    state_->outcome.reset();
    return value;
  }

  // Waits at most `timeout`; true when the outcome is there.
  template <typename Rep, typename Period>
  bool wait_for(std::chrono::duration<Rep, Period> timeout) const {
    std::unique_lock lock(state_->mutex);
    return state_->cv.wait_for(lock, timeout,
                               [&] { return state_->outcome.has_value() || state_->taken; });
  }

  // A job that has not started yet never will, and its outcome becomes "task was cancelled" at
  // once. A running job is not interrupted. True when the cancellation took effect.
  bool cancel() {
    {
      std::lock_guard lock(state_->mutex);
      if (state_->started || state_->outcome || state_->taken) return false;
    }
    state_->complete(fail(kTaskCancelled));
    return true;
  }

  // Hands the outcome to `then` instead of `get`: on the thread that completes the job, or at once
  // when it is already complete.
  void on_complete(std::function<void(Result<T>)> then) {
    std::unique_lock lock(state_->mutex);
    if (state_->taken) return;
    if (state_->outcome) {
      state_->taken = true;
      Result<T> value = std::move(*state_->outcome);
      state_->outcome.reset();
      lock.unlock();
      then(std::move(value));
      return;
    }
    state_->continuation = std::move(then);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> state_;
};

struct PoolOptions {
  // Worker threads are named "<name>-<n>".
  std::string name = "vessa-worker";
  std::size_t min_threads = 0;
  std::size_t max_threads = 512;
  // Workers above `min_threads` leave after this long without work.
  std::chrono::milliseconds idle_timeout = std::chrono::seconds(10);
  std::optional<std::size_t> stack_size;
};

class ThreadPool {
 public:
  explicit ThreadPool(PoolOptions options);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // Runs `fn` on a worker; the task carries its result or its panic text.
  template <typename Fn>
  auto spawn(Fn&& fn) -> Task<detail::JobResult<Fn>> {
    using T = detail::JobResult<Fn>;
    auto state = std::make_shared<detail::TaskState<T>>();
    submit(make_job<T>(state, std::forward<Fn>(fn)));
    return Task<T>(std::move(state));
  }

  // Queues a prepared job (for timers and other executors built on this pool).
  void submit(detail::Job job);

  // Refuses new jobs (they are dropped as cancelled), drops the queued ones, and waits for the
  // running ones to end. Called by the destructor.
  void shutdown();

  std::size_t thread_count() const;
  const std::string& name() const { return options_.name; }

  template <typename T, typename Fn>
  static detail::Job make_job(std::shared_ptr<detail::TaskState<T>> state, Fn&& fn) {
    auto body = std::make_shared<std::decay_t<Fn>>(std::forward<Fn>(fn));
    detail::Job job;
    job.run = [state, body] {
      if (!state->begin()) return;
      try {
        if constexpr (std::is_void_v<T>) {
          (*body)();
          state->complete({});
        } else {
          state->complete((*body)());
        }
      } catch (...) {
        std::string text = current_panic_text();
        detail::report_panic(text);
        state->complete(fail(std::move(text)));
      }
    };
    job.drop = [state] { state->complete(fail(kTaskCancelled)); };
    return job;
  }

 private:
  void start_worker_locked() REQUIRES(mutex_);
  void worker_loop();

  PoolOptions options_;
  mutable Mutex mutex_;
  std::condition_variable work_cv_;
  std::condition_variable done_cv_;
  std::deque<detail::Job> queue_ GUARDED_BY(mutex_);
  std::size_t threads_ GUARDED_BY(mutex_) = 0;
  std::size_t idle_ GUARDED_BY(mutex_) = 0;
  std::uint64_t started_ GUARDED_BY(mutex_) = 0;
  bool stopping_ GUARDED_BY(mutex_) = false;
};

// The time source of a TimerQueue: the steady clock, or in tests a ManualClock that moves only
// when the test says so, so delays and periods are tested without sleeping.
class TimerClock {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TimerClock() = default;
  [[nodiscard]] virtual Clock::time_point now() const = 0;
  // Waits on `cv` (`lock` holds its mutex) until `due` at the latest or until notified.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                          Clock::time_point due) = 0;
  // `wake` is called whenever the time jumps; the steady clock never calls it.
  virtual void watch(void* /*owner*/, const std::function<void()>& /*wake*/) {}
  virtual void unwatch(void* /*owner*/) {}
};

// The steady clock, shared by every queue that is given no other.
std::shared_ptr<TimerClock> steady_timer_clock();

// A clock for tests: it starts at an arbitrary point and moves only by `advance`, which wakes the
// queues that use it so they fire what has become due.
class ManualClock final : public TimerClock {
 public:
  [[nodiscard]] Clock::time_point now() const override;
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Clock::time_point due) override;
  void watch(void* owner, const std::function<void()>& wake) override;
  void unwatch(void* owner) override;
  void advance(Clock::duration by);

 private:
  mutable Mutex mutex_;
  Clock::time_point now_ GUARDED_BY(mutex_) = Clock::time_point() + std::chrono::hours(1);
  std::map<void*, std::function<void()>> watchers_ GUARDED_BY(mutex_);
};

// Delayed jobs fired from one thread; each job goes to `target` when its time comes, so a slow job
// never delays the other timers.
class TimerQueue {
 public:
  using Clock = std::chrono::steady_clock;
  using Id = std::uint64_t;

  explicit TimerQueue(std::string thread_name = "vessa-timers",
                      std::shared_ptr<TimerClock> clock = nullptr);
  ~TimerQueue();
  TimerQueue(const TimerQueue&) = delete;
  TimerQueue& operator=(const TimerQueue&) = delete;

  // Submits `job` to `target` at `when`. After shutdown the job is dropped at once.
  Id schedule(Clock::time_point when, ThreadPool& target, detail::Job job);
  // The same, `delay` from now by the queue's clock.
  Id schedule_after(Clock::duration delay, ThreadPool& target, detail::Job job);
  [[nodiscard]] Clock::time_point now() const { return clock_->now(); }
  // Removes a pending timer and drops its job; false when it already fired or is unknown.
  bool cancel(Id id);
  // Drops every pending timer and stops the timer thread.
  void shutdown();

 private:
  struct Entry {
    Clock::time_point when;
    ThreadPool* target;
    detail::Job job;
  };
  void loop() REQUIRES(timer_thread_);

  std::shared_ptr<TimerClock> clock_;
  Mutex mutex_;
  std::condition_variable cv_;
  std::map<std::pair<Clock::time_point, Id>, Entry> pending_ GUARDED_BY(mutex_);
  std::map<Id, Clock::time_point> when_of_ GUARDED_BY(mutex_);
  Id next_id_ GUARDED_BY(mutex_) = 1;
  bool stopping_ GUARDED_BY(mutex_) = false;
  ThreadRole timer_thread_{"timer thread"};
  // Set once by the constructor, before any other thread can see the queue.
  std::optional<JoinHandle<void>> thread_;
};

// A running periodic task. Dropping the handle cancels it (without waiting).
class PeriodicTask {
 public:
  struct State;

  PeriodicTask() = default;
  explicit PeriodicTask(std::shared_ptr<State> state) : state_(std::move(state)) {}
  PeriodicTask(PeriodicTask&&) noexcept = default;
  PeriodicTask& operator=(PeriodicTask&& other) noexcept {
    if (this != &other) {
      cancel();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~PeriodicTask() { cancel(); }

  // No pass starts after this returns; a pass already running finishes. A pending pass's timer
  // is removed, so a task with no pass running ends without waiting for the clock.
  void cancel();
  // Waits until the task has ended: cancelled and no pass running, or stopped by a panicking
  // pass, whose text is the error. Never call it from inside a pass.
  Status wait();
  // Whether the task has ended.
  [[nodiscard]] bool finished() const;
  // How many passes have completed.
  [[nodiscard]] std::uint64_t passes() const;

 private:
  std::shared_ptr<State> state_;
};

struct ExecutorOptions {
  std::string name = "vessa";
  // Workers of the async pool; the number of processors when 0.
  std::size_t async_threads = 0;
  std::size_t blocking_max_threads = 512;
  std::chrono::milliseconds blocking_idle_timeout = std::chrono::seconds(10);
  // The timers' clock; the steady clock when null.
  std::shared_ptr<TimerClock> clock;
};

class Executor {
 public:
  using Clock = TimerQueue::Clock;

  explicit Executor(const ExecutorOptions& options = {});
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  ThreadPool& blocking_pool() { return blocking_; }
  TimerQueue& timers() { return timers_; }

  // A short job on the async pool.
  template <typename Fn>
  auto spawn(Fn&& fn) {
    return async_.spawn(std::forward<Fn>(fn));
  }

  // A job that may block (files, processes, network) on the blocking pool.
  template <typename Fn>
  auto spawn_blocking(Fn&& fn) {
    return blocking_.spawn(std::forward<Fn>(fn));
  }

  // Runs `fn` on the async pool once `delay` has passed. Cancelling the task before then
  // removes it.
  template <typename Fn>
  auto spawn_after(Clock::duration delay, Fn&& fn) -> Task<detail::JobResult<Fn>> {
    using T = detail::JobResult<Fn>;
    auto state = std::make_shared<detail::TaskState<T>>();
    timers_.schedule_after(delay, async_, ThreadPool::make_job<T>(state, std::forward<Fn>(fn)));
    return Task<T>(std::move(state));
  }

  // Runs `pass` first after `first_delay`, then again `period` after each pass has ENDED, on the
  // async pool (or the blocking pool when `blocking`). Passes never overlap. A pass that throws
  // stops the task; its handle's `wait` reports the panic text.
  PeriodicTask every(Clock::duration period, std::function<void()> pass,
                     Clock::duration first_delay = Clock::duration::zero(), bool blocking = false);

  // Stops the timers, then the pools (waiting for running jobs). Called by the destructor.
  void shutdown();

 private:
  TimerQueue timers_;
  ThreadPool async_;
  ThreadPool blocking_;
};

}  // namespace vessa::base
