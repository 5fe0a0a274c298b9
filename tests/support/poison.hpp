#pragma once

// Leaves a `base::Poisonable` state poisoned, as a holder that ended by exception does.

#include <stdexcept>

namespace vessa::test {

template <typename Lockable>
void poison(Lockable& state) {
  try {
    auto guard = state.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace vessa::test
