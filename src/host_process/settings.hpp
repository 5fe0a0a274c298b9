#pragma once

// The time limits and poll intervals of the host process work, process-wide. The shell uses the
// defaults; tests shorten them, or measure the limits on a clock they move themselves.

#include <chrono>
#include <memory>

namespace vessa::base {
class TimerClock;
}  // namespace vessa::base

namespace vessa::host_process {

struct Timing {
  std::chrono::milliseconds query_limit{5000};  // one process listing, from its spawn
  std::chrono::milliseconds query_poll{10};
  std::chrono::milliseconds quit_limit{10000};  // the quit request, from the spawn of osascript
  std::chrono::milliseconds quit_poll{50};
  std::chrono::milliseconds close_wait{60000};  // for a host to go after the quit request
  std::chrono::milliseconds start_wait{30000};  // for a launched host to be listed
  std::chrono::milliseconds state_poll{500};    // between listings while waiting
  // The clock the limits are measured on; the steady clock when unset. The polls are real pauses
  // on any clock.
  std::shared_ptr<base::TimerClock> clock;
};

// The time on the clock of `timing`.
std::chrono::steady_clock::time_point now(const Timing& timing);

Timing timing();
void set_timing(Timing timing);
class ScopedTiming {
 public:
  explicit ScopedTiming(Timing replacement);
  ~ScopedTiming();
  ScopedTiming(const ScopedTiming&) = delete;
  ScopedTiming& operator=(const ScopedTiming&) = delete;

 private:
  Timing saved_;
};

// Whole seconds of a limit, as the texts name it.
long long whole_seconds(std::chrono::milliseconds limit);

}  // namespace vessa::host_process
