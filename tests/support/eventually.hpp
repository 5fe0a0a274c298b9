#pragma once

#include <chrono>
#include <thread>

namespace vessa::test {

// Waits for a condition that another thread or process makes true: evaluates `condition` every
// `step` until it holds or `timeout` has passed, and returns its last value. The timeout only
// keeps a broken build from hanging the suite; tests never depend on it for ordering.
template <typename Condition>
bool eventually(Condition&& condition,
                std::chrono::steady_clock::duration timeout = std::chrono::seconds(30),
                std::chrono::steady_clock::duration step = std::chrono::milliseconds(1)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace vessa::test
