#pragma once

#include <cstddef>
#include <string_view>

namespace vessa::base::utf8 {

constexpr char32_t kReplacement = 0xFFFD;

// Decodes the code point starting at `pos` and stores how many bytes it took in `*length`. An
// ill-formed sequence (overlong, surrogate, past U+10FFFF, truncated) reads as U+FFFD of length 1,
// the way a page's string would carry it.
inline char32_t decode_at(std::string_view text, std::size_t pos, std::size_t* length) {
  auto c = static_cast<unsigned char>(text[pos]);
  *length = 1;
  if (c < 0x80) return c;
  std::size_t n;
  char32_t cp;
  if ((c & 0xE0) == 0xC0) {
    n = 1, cp = c & 0x1F;
  } else if ((c & 0xF0) == 0xE0) {
    n = 2, cp = c & 0x0F;
  } else if ((c & 0xF8) == 0xF0) {
    n = 3, cp = c & 0x07;
  } else {
    return kReplacement;
  }
  if (pos + n >= text.size()) return kReplacement;
  for (std::size_t k = 1; k <= n; ++k) {
    auto d = static_cast<unsigned char>(text[pos + k]);
    if ((d & 0xC0) != 0x80) return kReplacement;
    cp = (cp << 6) | (d & 0x3F);
  }
  if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
      cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF))
    return kReplacement;
  *length = n + 1;
  return cp;
}

inline bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    if (decode_at(text, i, &length) == kReplacement && length == 1) return false;
    i += length;
  }
  return true;
}

}  // namespace vessa::base::utf8
