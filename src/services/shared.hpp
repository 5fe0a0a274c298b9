#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>

#include "base/result.hpp"
#include "services/supervisor.hpp"

namespace vessa::services {

inline constexpr std::string_view kSupervisorPoisoned = "service supervisor poisoned";

// The one supervisor of the shell behind its one lock, shared by the commands, the watchdog, the
// tray, the updater and the signal thread. A holder that ends by exception poisons it; later
// lockers get "service supervisor poisoned".
class SharedSupervisor {
 public:
  class Guard {
   public:
    Guard(Guard&&) noexcept = default;
    Guard& operator=(Guard&&) noexcept = delete;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();
    ServiceSupervisor& operator*() const { return owner_->supervisor_; }
    ServiceSupervisor* operator->() const { return &owner_->supervisor_; }

   private:
    friend class SharedSupervisor;
    Guard(SharedSupervisor* owner, std::unique_lock<std::timed_mutex> lock);
    SharedSupervisor* owner_;
    std::unique_lock<std::timed_mutex> lock_;
    int exceptions_at_lock_;
  };

  explicit SharedSupervisor(SupervisorSettings settings) : supervisor_(std::move(settings)) {}

  Result<Guard> lock();
  // Waits at most `limit`; nothing when the lock stays busy. A poisoned lock is taken anyway (the
  // tray's quit stops the services whatever an earlier holder left behind; it asks is_poisoned).
  std::optional<Guard> try_lock_for(std::chrono::milliseconds limit);
  // Read without the lock, so that a holder of the guard (the exit road) can ask too.
  bool is_poisoned() const;

 private:
  mutable std::timed_mutex mutex_;
  std::atomic<bool> poisoned_{false};  // changed only with mutex_ held
  ServiceSupervisor supervisor_;
};

// The exit roads' stop: waits for the lock like any other user, however long a holder keeps it
// (a service start through a long download included), then stop_all. A poisoned lock is left
// alone: nothing is stopped, and the children end with the shell through their standard-input
// pipes. True: stop_all ran and succeeded; false: skipped, the lock is poisoned; an error text is
// stop_all's failure.
Result<bool> stop_all_for_exit(SharedSupervisor& shared);

}  // namespace vessa::services
