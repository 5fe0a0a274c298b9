#pragma once

// A lock whose waiters wait without a thread: `lock` hands the guard to a continuation once the
// lock is free, started where the waiter asked (a pool), in the order the waiters came. Dropping
// the guard, or a continuation the pool drops unrun, frees it for the next waiter.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <utility>

namespace vessa::system_commands {

template <typename T>
class AsyncLock {
 public:
  using Runner = std::function<void(std::function<void()>)>;

  class Guard {
   public:
    Guard(Guard&& other) noexcept : owner_(std::exchange(other.owner_, nullptr)) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      if (owner_) owner_->release();
    }
    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }

   private:
    friend class AsyncLock;
    explicit Guard(AsyncLock* owner) : owner_(owner) {}
    AsyncLock* owner_;
  };

  // Calls `then` with the guard, started by `run`, once every earlier waiter is done.
  void lock(Runner run, std::function<void(Guard)> then) {
    {
      std::lock_guard guard(mutex_);
      if (held_) {
        waiters_.emplace_back(std::move(run), std::move(then));
        return;
      }
      held_ = true;
    }
    start(std::move(run), std::move(then));
  }

 private:
  void start(Runner run, std::function<void(Guard)> then) {
    // Shared so that a task the runner drops still frees the lock as it goes.
    auto guard = std::make_shared<Guard>(Guard(this));
    run([guard, then = std::move(then)]() mutable { then(std::move(*guard)); });
  }
  void release() {
    std::pair<Runner, std::function<void(Guard)>> next;
    {
      std::lock_guard guard(mutex_);
      if (waiters_.empty()) {
        held_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    start(std::move(next.first), std::move(next.second));
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<std::pair<Runner, std::function<void(Guard)>>> waiters_;
  T value_{};
};

}  // namespace vessa::system_commands
