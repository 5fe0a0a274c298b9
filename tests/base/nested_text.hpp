#pragma once

#include <cstddef>
#include <string>

namespace vessa::test {

// Arrays and objects alternating, `levels` deep around a number.
inline std::string nested_text(std::size_t levels) {
  std::string text;
  for (std::size_t i = 0; i < levels; ++i) text += i % 2 == 0 ? R"({"k":)" : "[";
  text += "1";
  for (std::size_t i = levels; i > 0; --i) text += (i - 1) % 2 == 0 ? "}" : "]";
  return text;
}

}  // namespace vessa::test
