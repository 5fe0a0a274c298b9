#pragma once

// What the host setup command tests share: the configured front of their packaged build, and an
// answer as one comparable text.

#include <string>

#include <nlohmann/json.hpp>

#include "framework/channel.hpp"

namespace vessa::test::host_setup {

inline constexpr const char* kFront = "https://app.kestro.example/io.kestro/";

inline framework::Answer refused(const std::string& text) {
  return framework::Answer(tl::unexpected(nlohmann::json(text)));
}

// "value {json}" or "error {json}".
inline std::string shown(const framework::Answer& answer) {
  return answer ? "value " + answer->dump() : "error " + answer.error().dump();
}

}  // namespace vessa::test::host_setup
