#pragma once

#include <chrono>
#include <thread>

namespace vessa::test {

// The one deadline of every wait for an event in the tests: a page load, a window, a child
// process, a line of a log, another thread's answer. It only guards against a hang, so it is far
// above any honest wait: a suite on a loaded two-core machine beside other web processes has seen
// a first page load take over 30 s. A test never relies on it for ordering or for "nothing
// happened": a wait that proves an absence waits for an event that comes after the one that must
// not (or uses an injected clock). The ctest limit of a case is above it, so a hang fails with the
// test's own message.
inline constexpr std::chrono::seconds kHangGuard{120};

// Waits for a condition that another thread or process makes true: evaluates `condition` every
// `step` until it holds or `timeout` has passed, and returns its last value.
template <typename Condition>
bool eventually(Condition&& condition, std::chrono::steady_clock::duration timeout = kHangGuard,
                std::chrono::steady_clock::duration step = std::chrono::milliseconds(1)) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    if (condition()) return true;
    std::this_thread::sleep_for(step);
  }
  return condition();
}

}  // namespace vessa::test
