#pragma once

#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/result.hpp"
#include "base/thread.hpp"

namespace vessa::base {

// A value behind a mutex that remembers a critical section ending by exception (a panic while
// holding the lock). Once poisoned, every later `lock` fails with the caller's text, e.g.
// "storage lock poisoned", because the value may be half-changed.
template <typename T>
class Poisonable {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = default;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard() {
      // More exceptions in flight than when the lock was taken: this section is unwinding.
      if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) {
        owner_->poisoned_ = true;
      }
    }

    T& operator*() const { return owner_->value_; }
    T* operator->() const { return &owner_->value_; }
    T& get() const { return owner_->value_; }

   private:
    friend class Poisonable;
    explicit Guard(Poisonable* owner)
        : owner_(owner), lock_(owner->mutex_), exceptions_at_lock_(std::uncaught_exceptions()) {}
    Poisonable* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_at_lock_;
  };

  Poisonable() = default;
  template <typename... Args>
  explicit Poisonable(std::in_place_t, Args&&... args) : value_(std::forward<Args>(args)...) {}
  explicit Poisonable(T value) : value_(std::move(value)) {}
  Poisonable(const Poisonable&) = delete;
  Poisonable& operator=(const Poisonable&) = delete;

  // Takes the lock; fails with `poisoned_text` when an earlier holder ended by exception.
  Result<Guard> lock(std::string_view poisoned_text) {
    Guard guard(this);
    if (poisoned_) return fail(std::string(poisoned_text));
    return guard;
  }

  // Takes the lock even when poisoned, for callers that can repair or release the value (an
  // emergency release). The flag stays set until `clear_poison`.
  Guard lock_ignoring_poison() { return Guard(this); }

  // Runs `fn(value)` under the lock and returns its result; fails with `poisoned_text` when
  // poisoned. An exception from `fn` poisons the lock and propagates.
  template <typename Fn>
  auto with(std::string_view poisoned_text, Fn&& fn) -> Result<std::invoke_result_t<Fn, T&>> {
    auto guard = lock(poisoned_text);
    if (!guard) return fail(guard.error());
    if constexpr (std::is_void_v<std::invoke_result_t<Fn, T&>>) {
      fn(**guard);
      return {};
    } else {
      return fn(**guard);
    }
  }

  bool is_poisoned() const {
    std::lock_guard lock(mutex_);
    return poisoned_;
  }

  void clear_poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = false;
  }

 private:
  mutable std::mutex mutex_;
  bool poisoned_ = false;
  T value_{};
};

// Lets concurrent callers of one operation share a single run of it: the first caller (the
// leader) runs the operation, callers arriving while it runs (joiners) wait for the leader's
// outcome instead of starting their own. Once the run ends the next caller starts a new one.
//
// The leader's outcome is always delivered. When the leader's operation throws, joiners receive
// the panic text as their error and the exception continues in the leader.
template <typename T>
class SingleFlight {
 public:
  SingleFlight() = default;
  SingleFlight(const SingleFlight&) = delete;
  SingleFlight& operator=(const SingleFlight&) = delete;

  // Runs `operation` (returning T) or joins the run in progress. The value is the leader's result
  // (copied to every joiner); a joiner's error is the leader's panic text.
  template <typename Fn>
  Result<T> run(Fn&& operation) {
    std::unique_lock lock(mutex_);
    if (current_) {
      auto flight = current_;
      ++waiting_;
      cv_.wait(lock, [&] { return flight->outcome.has_value(); });
      --waiting_;
      return *flight->outcome;
    }
    auto flight = std::make_shared<Flight>();
    current_ = flight;
    lock.unlock();

    // Delivers the outcome however the operation ends.
    struct Delivery {
      SingleFlight* self;
      std::shared_ptr<Flight> flight;
      std::optional<Result<T>> outcome;
      ~Delivery() {
        if (!outcome) outcome.emplace(fail("unknown panic"));
        std::lock_guard lock(self->mutex_);
        flight->outcome = std::move(outcome);
        if (self->current_ == flight) self->current_.reset();
        self->cv_.notify_all();
      }
    } delivery{this, flight, std::nullopt};
    try {
      if constexpr (std::is_void_v<T>) {
        operation();
        delivery.outcome.emplace();
      } else {
        delivery.outcome.emplace(operation());
      }
    } catch (...) {
      delivery.outcome.emplace(fail(current_panic_text()));
      throw;
    }
    return *delivery.outcome;
  }

  // How many joiners wait for the run in progress.
  std::size_t waiting() const {
    std::lock_guard lock(mutex_);
    return waiting_;
  }

  // Whether a run is in progress.
  bool running() const {
    std::lock_guard lock(mutex_);
    return current_ != nullptr;
  }

 private:
  struct Flight {
    std::optional<Result<T>> outcome;
  };

  mutable std::mutex mutex_;
  std::condition_variable cv_;
  std::shared_ptr<Flight> current_;
  std::size_t waiting_ = 0;
};

}  // namespace vessa::base
