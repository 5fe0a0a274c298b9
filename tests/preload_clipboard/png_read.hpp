#pragma once
#include <cstdint>
#include <optional>
#include <string>

namespace vessa::test {

struct DecodedPng {
  std::uint32_t width = 0, height = 0;
  int color_type = -1, bit_depth = 0;
  std::string rgba;
};
// Decodes a PNG held in memory with libpng; nothing when it is not one.
std::optional<DecodedPng> decode_png(const std::string& bytes);

}  // namespace vessa::test
