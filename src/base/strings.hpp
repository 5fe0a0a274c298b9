#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/utf8.hpp"

// Small text rules shared by every module: the case-insensitive compares and the trims that words
// from the environment, headers and hosts go through, and hex spelling of bytes.
namespace vessa::base {

// The ASCII whitespace that the system's trims remove: space, tab, line feed, carriage return,
// form feed and vertical tab.
inline constexpr std::string_view kAsciiWhitespace = " \t\n\r\f\v";

constexpr char ascii_lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

// `text` with A-Z turned to a-z; every other byte (UTF-8 included) is kept as it is.
std::string ascii_lower(std::string_view text);

// Equal when they differ only in the case of A-Z; other bytes compare exactly.
bool ascii_iequals(std::string_view a, std::string_view b);

// `text` without the leading and trailing bytes found in `blank`.
std::string_view trim(std::string_view text, std::string_view blank = kAsciiWhitespace);

// Whether `text` holds a NUL byte. A page's JSON string may carry one ("\u0000"); the system
// calls read a path, an argument or an environment value only up to it, so such a text must be
// refused before it becomes any of them. Each intake answers its own text.
constexpr bool holds_nul(std::string_view text) {
  return text.find('\0') != std::string_view::npos;
}

// Lower-case hex of every byte, two digits each.
std::string to_hex(std::string_view bytes);
std::string to_hex(const void* data, std::size_t size);

// The value of one hex digit of either case, or -1 for any other byte.
constexpr int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace vessa::base

// The same ASCII rules under this name, and the Unicode White_Space rules for "blank" and
// "trimmed" wherever user-facing text is judged, so U+00A0 and U+3000 count as white space.
namespace vessa::base::strings {

using base::ascii_iequals;
using base::ascii_lower;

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
