/*
 * Lets one caller at a time lead a restart attempt while callers that arrive meanwhile join it and
 * share its outcome. Under mutex_ a caller either records a new flight or takes the ids of the
 * running one. The leader runs the trigger step and the wait without the lock, then stores the
 * result by generation and wakes the joiners. Once poisoned_ is set, new flights, waits and
 * completions end as protocol_invalid.
 */
#include "manager_bootstrap/coordinator.hpp"

#include <limits>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace vessa::manager_bootstrap {
namespace {

std::mutex timeouts_lock;
// Call with timeouts_lock held; the returned reference is to shared state.
ManagerBootstrapTimeouts& current_timeouts() {
  static ManagerBootstrapTimeouts t;
  return t;
}

Result<Coordinated> as_answer(FlightResult result, bool led) {
  if (!result) return fail(failure_text(result.error()));
  return Coordinated{std::move(*result), led};
}

std::string protocol_invalid() {
  return failure_text(ManagerBootstrapFailure::protocol_invalid);
}

}  // namespace

ManagerBootstrapTimeouts timeouts() {
  std::lock_guard g(timeouts_lock);
  return current_timeouts();
}
void set_timeouts(ManagerBootstrapTimeouts t) {
  std::lock_guard g(timeouts_lock);
  current_timeouts() = t;
}
// The old values are saved before the new ones are set, so nested scopes unwind correctly. The
// change is process-wide, not per thread.
ScopedTimeouts::ScopedTimeouts(ManagerBootstrapTimeouts replacement) : saved_(timeouts()) {
  set_timeouts(replacement);
}
ScopedTimeouts::~ScopedTimeouts() {
  set_timeouts(saved_);
}

// Runs fn under the lock. A throw may leave the fields half changed, so the coordinator is
// poisoned and its waiters woken before the exception goes on.
template <typename Fn>
auto ManagerBootstrapCoordinator::bookkeeping(Fn&& fn) {
  std::unique_lock lock(mutex_);
  try {
    return fn(lock);
  } catch (...) {
    poisoned_ = true;
    cv_.notify_all();
    throw;
  }
}

Result<Coordinated> ManagerBootstrapCoordinator::coordinate(
    const TriggerStep& trigger, const ManagerBootstrapTimeouts& timeouts) {
  auto raw = base::env::get("PPRO_EXTENSION_VERSION");
  if (!raw || !base::utf8::is_valid(*raw)) {
    return fail(std::string("RESTART_PPRO_REQUIRED (MANAGER_VERSION_UNAVAILABLE)"));
  }
  auto paths = control_files::runtime_paths();
  // expected is a view into raw, so raw must stay unchanged until the wait below has ended.
  auto expected = normalize_ppro_manager_version(base::strings::trim(*raw));
  if (!expected) return fail(protocol_invalid());

  struct Entry {
    std::optional<ManagerBootstrapRequestV1> lead;  // set when this call leads
    ManagerBootstrapRequestV1 joined;
    bool refused = false;
  };
  Entry entry;
  try {
    entry = bookkeeping([&](std::unique_lock<std::mutex>&) {
      Entry e;
      if (poisoned_) {
        e.refused = true;
        return e;
      }
      // A joiner takes only the ids; its own trigger step and time-outs go unused.
      if (current_flight_) {
        e.joined.attempt_id = current_flight_->attempt_id;
        e.joined.generation = current_flight_->generation;
        return e;
      }
      auto uuid = base::Uuid::generate();
      // Refusing at the maximum keeps the increment from wrapping to 0 and reusing generations.
      if (last_generation_ == std::numeric_limits<std::uint64_t>::max() || !uuid) {
        e.refused = true;
        return e;
      }
      ManagerBootstrapRequestV1 request;
      request.generation = ++last_generation_;
      request.attempt_id = uuid->to_string();
      request.requested_at =
          base::time::format_rfc3339(base::time::now(), base::time::Fraction::millis);
      current_flight_ = Flight{request.attempt_id, request.generation};
      e.lead = std::move(request);
      return e;
    });
  } catch (...) {
    return fail(protocol_invalid());
  }
  if (entry.refused) return fail(protocol_invalid());
  if (!entry.lead) return as_answer(wait_for_flight(entry.joined), false);

  const auto& request = *entry.lead;
  FlightResult result = tl::unexpected(ManagerBootstrapFailure::preparation_failed);
  // If the step throws, this empty text remains, and preparation maps it to preparation_failed.
  Status triggered = fail(std::string());
  try {
    triggered = trigger(paths, request);
  } catch (...) {
    // A throwing step is a failed preparation; the flight must still complete below.
  }
  if (!triggered) {
    result = tl::unexpected(preparation(triggered.error()));
  } else {
    // Caught so that complete_flight still runs; otherwise the flight would stay recorded and
    // later callers would join it in vain.
    try {
      result = control_files::wait_for_terminal_state(paths.dir, request, *expected, timeouts);
    } catch (...) {
      result = tl::unexpected(ManagerBootstrapFailure::protocol_invalid);
    }
  }
  auto copy = result;
  // A coordinator poisoned in the meantime overrides even a ready result.
  if (auto poisoned = complete_flight(request, std::move(result))) {
    return fail(failure_text(*poisoned));
  }
  return as_answer(std::move(copy), true);
}

std::optional<ManagerBootstrapFailure> ManagerBootstrapCoordinator::complete_flight(
    const ManagerBootstrapRequestV1& request, FlightResult result) {
  try {
    // Clearing the flight and storing the result share one locked step, so no caller can see the
    // one without the other.
    return bookkeeping(
        [&](std::unique_lock<std::mutex>&) -> std::optional<ManagerBootstrapFailure> {
          if (poisoned_) return ManagerBootstrapFailure::protocol_invalid;
          if (current_flight_ && current_flight_->attempt_id == request.attempt_id &&
              current_flight_->generation == request.generation) {
            current_flight_.reset();
          }
          results_.insert_or_assign(request.generation, std::move(result));
          while (results_.size() > kKeptResults) results_.erase(results_.begin());
          cv_.notify_all();
          return std::nullopt;
        });
  } catch (...) {
    return ManagerBootstrapFailure::protocol_invalid;
  }
}

FlightResult ManagerBootstrapCoordinator::wait_for_flight(const ManagerBootstrapRequestV1& joined) {
  std::unique_lock lock(mutex_);
  ++waiting_;
  // The lookup comes before each wait, so a result stored before this call needs no wake-up, and
  // spurious wake-ups just loop. There is no deadline: complete_flight or poison has to end the
  // wait.
  while (true) {
    if (poisoned_) break;
    if (auto found = results_.find(joined.generation); found != results_.end()) {
      --waiting_;
      return found->second;
    }
    cv_.wait(lock);
  }
  --waiting_;
  return tl::unexpected(ManagerBootstrapFailure::protocol_invalid);
}

void ManagerBootstrapCoordinator::poison() {
  std::lock_guard lock(mutex_);
  poisoned_ = true;
  cv_.notify_all();
}

std::size_t ManagerBootstrapCoordinator::waiting() const {
  std::lock_guard lock(mutex_);
  return waiting_;
}

std::uint64_t ManagerBootstrapCoordinator::last_generation() const {
  std::lock_guard lock(mutex_);
  return last_generation_;
}

std::vector<std::uint64_t> ManagerBootstrapCoordinator::kept_generations() const {
  std::lock_guard lock(mutex_);
  std::vector<std::uint64_t> out;
  for (const auto& [generation, result] : results_) out.push_back(generation);
  return out;
}

ManagerBootstrapCoordinator& coordinator() {
  static auto* process_wide = new ManagerBootstrapCoordinator();  // never destroyed: workers
  return *process_wide;                                           // may outlive main
}

// The time-outs are copied at the call, so a later set_timeouts does not change a running attempt.
Result<Coordinated> coordinate_ppro_manager_bootstrap(const TriggerStep& trigger) {
  return coordinator().coordinate(trigger, timeouts());
}

// None of write_trigger's error texts has the manual-restart prefix, so its failures become
// preparation_failed.
Result<Coordinated> coordinate_ppro_manager_bootstrap_trigger_only() {
  return coordinate_ppro_manager_bootstrap(control_files::write_trigger);
}

}  // namespace vessa::manager_bootstrap
