#pragma once

#include <cstddef>
#include <string_view>

#include "base/utf8.hpp"

// Small text rules shared across modules: ASCII case-insensitive comparison for protocol words
// (schemes, hosts, environment words) and the Unicode White_Space property for "blank" and
// "trimmed" wherever user-facing text is judged, so U+00A0 and U+3000 count as white space.
namespace vessa::base::strings {

inline char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

inline bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

// The Unicode White_Space property (PropList.txt), the set a Rust-side `str::trim` removes.
constexpr bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// `text` without leading and trailing White_Space. Ill-formed bytes are never white space.
inline std::string_view trim(std::string_view text) {
  std::size_t first = 0;
  while (first < text.size()) {
    std::size_t length;
    char32_t c = utf8::decode_at(text, first, &length);
    if (!is_white_space(c)) break;
    first += length;
  }
  std::size_t last = first;  // one past the last character that is not white space
  for (std::size_t i = first; i < text.size();) {
    std::size_t length;
    char32_t c = utf8::decode_at(text, i, &length);
    i += length;
    if (!is_white_space(c)) last = i;
  }
  return text.substr(first, last - first);
}

// Empty, or White_Space only.
inline bool is_blank(std::string_view text) {
  return trim(text).empty();
}

}  // namespace vessa::base::strings
