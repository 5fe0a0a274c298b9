#pragma once

// The launch reveal flags: process-wide, all false at start. The launch lifecycle sets them while
// it opens the first windows; the end of the runtime-resource preparation takes them to reveal the
// main window or open the ring. Both sides must see the same four flags, so they live here and
// nowhere else. Stores are release stores; a take is an exchange with false that answers the old
// value.

#include <atomic>

namespace vessa::launch_flags {

// Set once the runtime-resource preparation has ended; never cleared.
extern std::atomic<bool> RUNTIME_RESOURCES_READY;
extern std::atomic<bool> REVEAL_MAIN_AFTER_RESOURCES;
extern std::atomic<bool> OPEN_RING_AFTER_RESOURCES;
extern std::atomic<bool> SECOND_INSTANCE_REVEAL_PENDING;

inline void set_flag(std::atomic<bool>& flag, bool value) {
  flag.store(value, std::memory_order_release);
}
inline bool take_flag(std::atomic<bool>& flag) {
  return flag.exchange(false, std::memory_order_acq_rel);
}

}  // namespace vessa::launch_flags
