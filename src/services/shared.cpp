/*
 * Hands out one supervisor through a movable guard that holds the mutex, and remembers when a
 * holder left by exception so that lock() refuses from then on.
 */
#include "services/shared.hpp"

#include <exception>

namespace vessa::services {

SharedSupervisor::Guard::Guard(SharedSupervisor* owner, std::unique_lock<std::timed_mutex> lock)
    : owner_(owner), lock_(std::move(lock)), exceptions_at_lock_(std::uncaught_exceptions()) {}

SharedSupervisor::Guard::~Guard() {
  // The body runs before lock_ is destroyed, so the flag changes under the mutex; a moved-from
  // guard owns no lock and changes nothing. Comparing counts lets a guard taken during unwinding
  // poison only on a further exception.
  if (lock_.owns_lock() && std::uncaught_exceptions() > exceptions_at_lock_) {
    owner_->poisoned_ = true;
  }
}

Result<SharedSupervisor::Guard> SharedSupervisor::lock() {
  Guard guard(this, std::unique_lock(mutex_));
  if (poisoned_) return fail(std::string(kSupervisorPoisoned));
  return guard;
}

std::optional<SharedSupervisor::Guard> SharedSupervisor::try_lock_for(
    std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_, std::defer_lock);
  if (!lock.try_lock_for(limit)) return std::nullopt;
  return Guard(this, std::move(lock));
}

bool SharedSupervisor::is_poisoned() const {
  return poisoned_.load();
}

Result<bool> stop_all_for_exit(SharedSupervisor& shared) {
  auto guard = shared.lock();
  if (!guard) return false;  // poisoned: the only way lock() fails
  if (auto stopped = (*guard)->stop_all(); !stopped) return fail(stopped.error());
  return true;
}

}  // namespace vessa::services
