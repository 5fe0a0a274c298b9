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
  // Waits at most `limit`; nothing when the lock stays busy. A poisoned lock is taken anyway:
  // the exit paths stop the services whatever an earlier holder left behind.
  std::optional<Guard> try_lock_for(std::chrono::milliseconds limit);
  // Read without the lock, so that a holder of the guard (the exit road) can ask too.
  bool is_poisoned() const;

 private:
  mutable std::timed_mutex mutex_;
  std::atomic<bool> poisoned_{false};  // changed only with mutex_ held
  ServiceSupervisor supervisor_;
};

// The signal path's stop: waits at most `limit` (2 s) for the lock, then stop_all. When the lock
// stays busy (a start holding it through a long download) nothing is stopped here and the
// children end with the shell through their standard-input pipes. Nothing means stopped; an
// error text is stop_all's failure or the busy lock's "service supervisor busy".
Status stop_all_for_exit(SharedSupervisor& shared,
                         std::chrono::milliseconds limit = std::chrono::milliseconds(2000));

}  // namespace vessa::services
