#pragma once

// Poisons a lockable state the way a failing holder does: its critical section ends by exception.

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
