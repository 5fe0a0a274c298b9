#pragma once

// Text rules shared by the identity rule, the payload checks and the slot pattern. White space
// means Unicode White_Space throughout; the page's strings arrive as valid UTF-8 (the JSON reader
// refuses anything else), and an ill-formed sequence reads as U+FFFD, which is not white space.

#include <cstddef>
#include <string_view>

#include "base/utf8.hpp"

namespace vessa::zerka_resources_cache::text {

inline bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

inline char32_t first_code_point(std::string_view s) {
  std::size_t length = 0;
  return base::utf8::decode_at(s, 0, &length);
}

inline char32_t last_code_point(std::string_view s) {
  // Step back over at most three continuation bytes to the lead byte of the last character.
  std::size_t start = s.size() - 1;
  for (int k = 0; k < 3 && start > 0 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80; ++k)
    --start;
  std::size_t length = 0;
  char32_t c = base::utf8::decode_at(s, start, &length);
  return start + length == s.size() ? c : base::utf8::kReplacement;
}

// Non-empty and neither starting nor ending with white space.
inline bool is_non_blank(std::string_view s) {
  return !s.empty() && !is_white_space(first_code_point(s)) && !is_white_space(last_code_point(s));
}

}  // namespace vessa::zerka_resources_cache::text
