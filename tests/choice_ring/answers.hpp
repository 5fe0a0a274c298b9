#pragma once

// How the ring's command tests read answers and break locks.

#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

#include "framework/channel.hpp"

namespace vessa::test {

// "value JSON" or "error JSON".
inline std::string shown(const framework::Answer& answer) {
  return answer ? "value " + answer->dump() : "error " + answer.error().dump();
}
inline std::string refused(const std::string& text) {
  return "error " + nlohmann::json(text).dump();
}

// Ends a holder of the lock by exception, as a panic inside its section would.
template <typename Lockable>
void poison(Lockable& state) {
  try {
    auto guard = state.lock();
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
}

}  // namespace vessa::test
