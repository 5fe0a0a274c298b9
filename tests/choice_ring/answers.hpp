#pragma once

// How the ring's command tests read answers and break locks (`test::poison`).

#include <string>

#include <nlohmann/json.hpp>

#include "framework/channel.hpp"
#include "support/poison.hpp"

namespace vessa::test {

// "value JSON" or "error JSON".
inline std::string shown(const framework::Answer& answer) {
  return answer ? "value " + answer->dump() : "error " + answer.error().dump();
}
inline std::string refused(const std::string& text) {
  return "error " + nlohmann::json(text).dump();
}

}  // namespace vessa::test
