/*
 * Defines the one process-wide copy of the four flags that the launch code shares, initially
 * false.
 */
#include "launch_flags/launch_flags.hpp"

namespace vessa::launch_flags {

std::atomic<bool> RUNTIME_RESOURCES_READY{false};
std::atomic<bool> REVEAL_MAIN_AFTER_RESOURCES{false};
std::atomic<bool> OPEN_RING_AFTER_RESOURCES{false};
std::atomic<bool> SECOND_INSTANCE_REVEAL_PENDING{false};

}  // namespace vessa::launch_flags
