/*
 * Keeps one process-wide Timing behind a mutex and hands out copies, so a reader works on a
 * consistent set of values while another thread replaces it.
 */
#include "host_process/settings.hpp"

#include <mutex>

#include "base/executor.hpp"

namespace vessa::host_process {
namespace {

std::mutex lock;
Timing& current() {
  static Timing value;
  return value;
}

}  // namespace

Timing timing() {
  std::lock_guard g(lock);
  return current();
}
void set_timing(Timing value) {
  std::lock_guard g(lock);
  current() = value;
}
// Nested scopes have to end in reverse order of creation, since the destructor puts back whatever
// was set before.
ScopedTiming::ScopedTiming(Timing replacement) : saved_(timing()) {
  set_timing(replacement);
}
ScopedTiming::~ScopedTiming() {
  set_timing(saved_);
}

std::chrono::steady_clock::time_point now(const Timing& timing) {
  return timing.clock ? timing.clock->now() : std::chrono::steady_clock::now();
}

// Rounds towards zero: 1999 ms gives 1.
long long whole_seconds(std::chrono::milliseconds limit) {
  return std::chrono::duration_cast<std::chrono::seconds>(limit).count();
}

}  // namespace vessa::host_process
