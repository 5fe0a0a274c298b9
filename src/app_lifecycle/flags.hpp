#pragma once

// The launch reveal flags: process-wide, all false at start. Stores are release stores; a take is
// an exchange with false that answers the old value.

#include <atomic>

namespace vessa::app_lifecycle {

inline std::atomic<bool> RUNTIME_RESOURCES_READY{false};
inline std::atomic<bool> REVEAL_MAIN_AFTER_RESOURCES{false};
inline std::atomic<bool> OPEN_RING_AFTER_RESOURCES{false};
inline std::atomic<bool> SECOND_INSTANCE_REVEAL_PENDING{false};

inline void set_flag(std::atomic<bool>& flag, bool value) {
  flag.store(value, std::memory_order_release);
}
inline bool take_flag(std::atomic<bool>& flag) {
  return flag.exchange(false, std::memory_order_acq_rel);
}

}  // namespace vessa::app_lifecycle
