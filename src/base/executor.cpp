#include "base/executor.hpp"

#include <cstdio>
#include <thread>

#include <fmt/format.h>

namespace vessa::base {

namespace detail {

void report_panic(const std::string& text) {
  std::string line = fmt::format("thread '{}' panicked: {}\n", current_thread_name(), text);
  std::fwrite(line.data(), 1, line.size(), stderr);
  run_panic_hook(text);
}

}  // namespace detail

// ---- ThreadPool ----

namespace {

// The pool whose worker this thread is, and whether that pool was shut down from a job of this
// very thread (the job dropped the last owner of its executor). Such a worker must not wait for
// itself, and must not touch the pool once the job returns: the pool is gone by then.
thread_local const ThreadPool* tls_worker_of = nullptr;
thread_local bool tls_pool_gone = false;

}  // namespace

ThreadPool::ThreadPool(PoolOptions options) : options_(std::move(options)) {
  if (options_.max_threads < options_.min_threads) options_.max_threads = options_.min_threads;
  if (options_.max_threads == 0) options_.max_threads = 1;
  MutexLock lock(mutex_);
  for (std::size_t i = 0; i < options_.min_threads; ++i) start_worker_locked();
}

ThreadPool::~ThreadPool() {
  shutdown();
}

void ThreadPool::submit(detail::Job job) {
  {
    MutexLock lock(mutex_);
    if (!stopping_) {
      queue_.push_back(std::move(job));
      // Every waiting job needs an idle worker; when all are busy (blocked), grow.
      if (queue_.size() > idle_ && threads_ < options_.max_threads) start_worker_locked();
      work_cv_.notify_one();
      return;
    }
  }
  if (job.drop) job.drop();
}

void ThreadPool::start_worker_locked() {
  ThreadOptions thread_options{fmt::format("{}-{}", options_.name, ++started_),
                               options_.stack_size};
  auto handle = spawn_thread(thread_options, [this] { worker_loop(); });
  if (!handle) {
    // Out of threads: the queued job waits for a busy worker to come free.
    if (threads_ == 0) {
      std::string line =
          fmt::format("[executor] cannot start a {} worker: {}\n", options_.name, handle.error());
      std::fwrite(line.data(), 1, line.size(), stderr);
    }
    return;
  }
  handle->detach();
  ++threads_;
}

void ThreadPool::worker_loop() {
  tls_worker_of = this;
  MutexLock lock(mutex_);
  while (true) {
    ++idle_;
    bool timed_out = false;
    if (threads_ > options_.min_threads) {
      auto deadline = std::chrono::steady_clock::now() + options_.idle_timeout;
      while (!stopping_ && queue_.empty()) {
        if (work_cv_.wait_until(lock.native(), deadline) == std::cv_status::timeout) {
          timed_out = !stopping_ && queue_.empty();
          break;
        }
      }
    } else {
      while (!stopping_ && queue_.empty()) work_cv_.wait(lock.native());
    }
    --idle_;
    if (queue_.empty() && (stopping_ || (timed_out && threads_ > options_.min_threads))) break;
    if (queue_.empty()) continue;
    detail::Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (job.run) job.run();
    job = {};
    // Unlocked here, so leaving touches nothing of the pool that is gone.
    if (tls_pool_gone) return;
    lock.lock();
  }
  --threads_;
  done_cv_.notify_all();
}

void ThreadPool::shutdown() {
  std::deque<detail::Job> dropped;
  {
    MutexLock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    work_cv_.notify_all();
  }
  for (auto& job : dropped) {
    if (job.drop) job.drop();
  }
  MutexLock lock(mutex_);
  if (tls_worker_of == this && !tls_pool_gone) {
    // Shut down from one of our own jobs: wait for the others, then leave this worker counted
    // out; it ends as soon as its job returns.
    while (threads_ != 1) done_cv_.wait(lock.native());
    threads_ = 0;
    tls_pool_gone = true;
    return;
  }
  while (threads_ != 0) done_cv_.wait(lock.native());
}

std::size_t ThreadPool::thread_count() const {
  MutexLock lock(mutex_);
  return threads_;
}

// ---- TimerQueue ----

// ---- clocks ----

namespace {

class SteadyTimerClock final : public TimerClock {
 public:
  [[nodiscard]] Clock::time_point now() const override { return Clock::now(); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                  Clock::time_point due) override {
    cv.wait_until(lock, due);
  }
};

}  // namespace

std::shared_ptr<TimerClock> steady_timer_clock() {
  static const auto clock = std::make_shared<SteadyTimerClock>();
  return clock;
}

TimerClock::Clock::time_point ManualClock::now() const {
  MutexLock lock(mutex_);
  return now_;
}

void ManualClock::wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv,
                             Clock::time_point /*due*/) {
  // Time moves only in advance(), which wakes the waiter; the deadline cannot pass meanwhile.
  cv.wait(lock);
}

void ManualClock::watch(void* owner, const std::function<void()>& wake) {
  MutexLock lock(mutex_);
  watchers_[owner] = wake;
}

void ManualClock::unwatch(void* owner) {
  MutexLock lock(mutex_);
  watchers_.erase(owner);
}

void ManualClock::advance(Clock::duration by) {
  std::vector<std::function<void()>> wakes;
  {
    MutexLock lock(mutex_);
    now_ += by;
    for (auto& [owner, wake] : watchers_) wakes.push_back(wake);
  }
  for (auto& wake : wakes) wake();
}

// ---- TimerQueue ----

TimerQueue::TimerQueue(std::string thread_name, std::shared_ptr<TimerClock> clock)
    : clock_(clock ? std::move(clock) : steady_timer_clock()) {
  clock_->watch(this, [this] {
    MutexLock lock(mutex_);
    cv_.notify_all();
  });
  auto handle = spawn_thread(ThreadOptions{std::move(thread_name), std::nullopt}, [this] {
    timer_thread_.bind_to_current();
    loop();
  });
  if (handle) thread_.emplace(std::move(*handle));
}

TimerQueue::~TimerQueue() {
  shutdown();
  clock_->unwatch(this);
}

TimerQueue::Id TimerQueue::schedule_after(Clock::duration delay, ThreadPool& target,
                                          detail::Job job) {
  return schedule(clock_->now() + delay, target, std::move(job));
}

TimerQueue::Id TimerQueue::schedule(Clock::time_point when, ThreadPool& target, detail::Job job) {
  MutexLock lock(mutex_);
  if (stopping_ || !thread_) {
    lock.unlock();
    if (job.drop) job.drop();
    return 0;
  }
  Id id = next_id_++;
  pending_.emplace(std::make_pair(when, id), Entry{when, &target, std::move(job)});
  when_of_.emplace(id, when);
  cv_.notify_all();
  return id;
}

bool TimerQueue::cancel(Id id) {
  detail::Job job;
  {
    MutexLock lock(mutex_);
    auto found = when_of_.find(id);
    if (found == when_of_.end()) return false;
    auto entry = pending_.find(std::make_pair(found->second, id));
    job = std::move(entry->second.job);
    pending_.erase(entry);
    when_of_.erase(found);
  }
  if (job.drop) job.drop();
  return true;
}

void TimerQueue::shutdown() {
  std::map<std::pair<Clock::time_point, Id>, Entry> dropped;
  {
    MutexLock lock(mutex_);
    if (stopping_) return;
    stopping_ = true;
    dropped.swap(pending_);
    when_of_.clear();
    cv_.notify_all();
  }
  for (auto& [key, entry] : dropped) {
    if (entry.job.drop) entry.job.drop();
  }
  if (thread_) (void)thread_->join();
}

void TimerQueue::loop() {
  MutexLock lock(mutex_);
  while (!stopping_) {
    if (pending_.empty()) {
      cv_.wait(lock.native());
      continue;
    }
    auto first = pending_.begin();
    // A copy: the entry may be cancelled while this thread waits.
    const Clock::time_point due = first->first.first;
    if (clock_->now() < due) {
      clock_->wait_until(lock.native(), cv_, due);
      continue;
    }
    Entry entry = std::move(first->second);
    when_of_.erase(first->first.second);
    pending_.erase(first);
    lock.unlock();
    entry.target->submit(std::move(entry.job));
    lock.lock();
  }
}

// ---- PeriodicTask ----

struct PeriodicTask::State {
  Mutex mutex;
  std::condition_variable cv;
  // Set before the first pass is scheduled, read-only after.
  Executor::Clock::duration period{};
  std::function<void()> pass;
  ThreadPool* pool = nullptr;
  TimerQueue* timers = nullptr;
  // The id of the pending timer, 0 while none is known (a pass is due, running or between).
  TimerQueue::Id timer GUARDED_BY(mutex) = 0;
  // How many of the task's timers have fired. The thread that arms a timer records its id only
  // while this count shows the timer has not fired yet: otherwise its pass may already have run and
  // armed the next timer, whose id must not be overwritten with the spent one.
  std::uint64_t fired GUARDED_BY(mutex) = 0;
  bool cancelled GUARDED_BY(mutex) = false;
  bool running GUARDED_BY(mutex) = false;
  bool finished GUARDED_BY(mutex) = false;
  std::uint64_t passes GUARDED_BY(mutex) = 0;
  std::optional<std::string> panic GUARDED_BY(mutex);
};

namespace {

void finish_locked(PeriodicTask::State& state) REQUIRES(state.mutex) {
  state.finished = true;
  state.timer = 0;
  state.cv.notify_all();
}

void schedule_pass(const std::shared_ptr<PeriodicTask::State>& state,
                   Executor::Clock::time_point when);

detail::Job pass_job(const std::shared_ptr<PeriodicTask::State>& state) {
  detail::Job job;
  job.run = [state] {
    {
      MutexLock lock(state->mutex);
      ++state->fired;
      state->timer = 0;
      if (state->cancelled) {
        finish_locked(*state);
        return;
      }
      state->running = true;
    }
    std::optional<std::string> panic;
    try {
      state->pass();
    } catch (...) {
      panic = current_panic_text();
      detail::report_panic(*panic);
    }
    // The end of the pass is read before the pass is counted: whoever sees the count and then
    // moves the clock (a test, or simply time passing while this thread waits for the processor)
    // must find the next pass already timed from here, not from whenever this thread gets to it.
    const Executor::Clock::time_point ended = state->timers->now();
    {
      MutexLock lock(state->mutex);
      state->running = false;
      ++state->passes;
      if (panic) state->panic = std::move(panic);
      if (state->panic || state->cancelled) {
        finish_locked(*state);
        return;
      }
    }
    schedule_pass(state, ended + state->period);
  };
  // The timer queue or the pool shut down before the pass ran.
  job.drop = [state] {
    MutexLock lock(state->mutex);
    state->cancelled = true;
    finish_locked(*state);
  };
  return job;
}

// Called without the state's lock: the timer queue drops the job inline once it has shut down,
// and the drop takes the lock.
void schedule_pass(const std::shared_ptr<PeriodicTask::State>& state,
                   Executor::Clock::time_point when) {
  std::uint64_t fired_before = 0;
  {
    MutexLock lock(state->mutex);
    fired_before = state->fired;
  }
  TimerQueue::Id id = state->timers->schedule(when, *state->pool, pass_job(state));
  bool cancel_now = false;
  {
    MutexLock lock(state->mutex);
    if (state->finished || id == 0) return;
    // The timer fired before this thread got here: its pass has started (it clears the id and
    // sees a cancel itself) and may have armed the next timer already, whose id stands.
    if (state->fired != fired_before) return;
    // A cancel that came in while scheduling found no timer to remove; remove it here.
    cancel_now = state->cancelled;
    state->timer = cancel_now ? 0 : id;
  }
  if (cancel_now) state->timers->cancel(id);
}

}  // namespace

void PeriodicTask::cancel() {
  if (!state_) return;
  TimerQueue::Id timer = 0;
  {
    MutexLock lock(state_->mutex);
    if (state_->cancelled || state_->finished) return;
    state_->cancelled = true;
    timer = state_->timer;
    state_->timer = 0;
  }
  // A pending pass is removed (its drop finishes the task); a running pass sees the flag when it
  // ends; a pass handed to the pool but not yet started sees it when it starts.
  if (timer != 0) state_->timers->cancel(timer);
}

Status PeriodicTask::wait() {
  if (!state_) return ok();
  MutexLock lock(state_->mutex);
  while (!state_->finished) state_->cv.wait(lock.native());
  if (state_->panic) return fail(*state_->panic);
  return ok();
}

bool PeriodicTask::finished() const {
  if (!state_) return true;
  MutexLock lock(state_->mutex);
  return state_->finished;
}

std::uint64_t PeriodicTask::passes() const {
  if (!state_) return 0;
  MutexLock lock(state_->mutex);
  return state_->passes;
}

// ---- Executor ----

namespace {

std::size_t processors() {
  unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 2 : count;
}

}  // namespace

Executor::Executor(const ExecutorOptions& options)
    : timers_(options.name + "-timers", options.clock),
      async_(PoolOptions{options.name + "-async",
                         options.async_threads == 0 ? processors() : options.async_threads,
                         options.async_threads == 0 ? processors() : options.async_threads,
                         std::chrono::seconds(10), std::nullopt}),
      blocking_(PoolOptions{options.name + "-blocking", 0, options.blocking_max_threads,
                            options.blocking_idle_timeout, std::nullopt}) {}

Executor::~Executor() {
  shutdown();
}

PeriodicTask Executor::every(Clock::duration period, std::function<void()> pass,
                             Clock::duration first_delay, bool blocking) {
  auto state = std::make_shared<PeriodicTask::State>();
  state->period = period;
  state->pass = std::move(pass);
  state->pool = blocking ? &blocking_ : &async_;
  state->timers = &timers_;
  schedule_pass(state, timers_.now() + first_delay);
  return PeriodicTask(state);
}

void Executor::shutdown() {
  timers_.shutdown();
  async_.shutdown();
  blocking_.shutdown();
}

}  // namespace vessa::base
