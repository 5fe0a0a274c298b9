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

ThreadPool::ThreadPool(PoolOptions options) : options_(std::move(options)) {
  if (options_.max_threads < options_.min_threads) options_.max_threads = options_.min_threads;
  if (options_.max_threads == 0) options_.max_threads = 1;
  std::lock_guard lock(mutex_);
  for (std::size_t i = 0; i < options_.min_threads; ++i) start_worker_locked();
}

ThreadPool::~ThreadPool() {
  shutdown();
}

void ThreadPool::submit(detail::Job job) {
  {
    std::unique_lock lock(mutex_);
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
  std::unique_lock lock(mutex_);
  while (true) {
    ++idle_;
    bool timed_out = false;
    if (threads_ > options_.min_threads) {
      timed_out = !work_cv_.wait_for(lock, options_.idle_timeout,
                                     [&] { return stopping_ || !queue_.empty(); });
    } else {
      work_cv_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
    }
    --idle_;
    if (queue_.empty() && (stopping_ || (timed_out && threads_ > options_.min_threads))) break;
    if (queue_.empty()) continue;
    detail::Job job = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    if (job.run) job.run();
    job = {};
    lock.lock();
  }
  --threads_;
  done_cv_.notify_all();
}

void ThreadPool::shutdown() {
  std::deque<detail::Job> dropped;
  {
    std::unique_lock lock(mutex_);
    stopping_ = true;
    dropped.swap(queue_);
    work_cv_.notify_all();
  }
  for (auto& job : dropped) {
    if (job.drop) job.drop();
  }
  std::unique_lock lock(mutex_);
  done_cv_.wait(lock, [&] { return threads_ == 0; });
}

std::size_t ThreadPool::thread_count() const {
  std::lock_guard lock(mutex_);
  return threads_;
}

std::size_t ThreadPool::idle_count() const {
  std::lock_guard lock(mutex_);
  return idle_;
}

// ---- TimerQueue ----

TimerQueue::TimerQueue(std::string thread_name) {
  auto handle =
      spawn_thread(ThreadOptions{std::move(thread_name), std::nullopt}, [this] { loop(); });
  if (handle) thread_.emplace(std::move(*handle));
}

TimerQueue::~TimerQueue() {
  shutdown();
}

TimerQueue::Id TimerQueue::schedule(Clock::time_point when, ThreadPool& target, detail::Job job) {
  std::unique_lock lock(mutex_);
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
    std::lock_guard lock(mutex_);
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
    std::lock_guard lock(mutex_);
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
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (pending_.empty()) {
      cv_.wait(lock);
      continue;
    }
    auto first = pending_.begin();
    // A copy: the entry may be cancelled while this thread waits.
    const Clock::time_point due = first->first.first;
    if (Clock::now() < due) {
      cv_.wait_until(lock, due);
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
  std::mutex mutex;
  std::condition_variable cv;
  Executor::Clock::duration period{};
  std::function<void()> pass;
  ThreadPool* pool = nullptr;
  TimerQueue* timers = nullptr;
  TimerQueue::Id timer = 0;
  bool cancelled = false;
  bool running = false;
  bool finished = false;
  std::uint64_t passes = 0;
  std::optional<std::string> panic;
};

namespace {

void finish_locked(PeriodicTask::State& state) {
  state.finished = true;
  state.timer = 0;
  state.cv.notify_all();
}

void schedule_pass(const std::shared_ptr<PeriodicTask::State>& state,
                   Executor::Clock::duration delay);

detail::Job pass_job(const std::shared_ptr<PeriodicTask::State>& state) {
  detail::Job job;
  job.run = [state] {
    {
      std::lock_guard lock(state->mutex);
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
    {
      std::lock_guard lock(state->mutex);
      state->running = false;
      ++state->passes;
      if (panic) state->panic = std::move(panic);
      if (state->panic || state->cancelled) {
        finish_locked(*state);
        return;
      }
    }
    // The next pass is timed from the end of this one.
    schedule_pass(state, state->period);
  };
  // The timer queue or the pool shut down before the pass ran.
  job.drop = [state] {
    std::lock_guard lock(state->mutex);
    state->cancelled = true;
    finish_locked(*state);
  };
  return job;
}

// Called without the state's lock: the timer queue drops the job inline once it has shut down,
// and the drop takes the lock.
void schedule_pass(const std::shared_ptr<PeriodicTask::State>& state,
                   Executor::Clock::duration delay) {
  TimerQueue::Id id =
      state->timers->schedule(Executor::Clock::now() + delay, *state->pool, pass_job(state));
  bool cancel_now = false;
  {
    std::lock_guard lock(state->mutex);
    if (state->finished || id == 0) return;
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
    std::lock_guard lock(state_->mutex);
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
  std::unique_lock lock(state_->mutex);
  state_->cv.wait(lock, [&] { return state_->finished; });
  if (state_->panic) return fail(*state_->panic);
  return ok();
}

bool PeriodicTask::finished() const {
  if (!state_) return true;
  std::lock_guard lock(state_->mutex);
  return state_->finished;
}

std::uint64_t PeriodicTask::passes() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mutex);
  return state_->passes;
}

// ---- Executor ----

namespace {

std::size_t processors() {
  unsigned count = std::thread::hardware_concurrency();
  return count == 0 ? 2 : count;
}

}  // namespace

Executor::Executor(ExecutorOptions options)
    : timers_(options.name + "-timers"),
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
  schedule_pass(state, first_delay);
  return PeriodicTask(state);
}

void Executor::shutdown() {
  timers_.shutdown();
  async_.shutdown();
  blocking_.shutdown();
}

}  // namespace vessa::base
