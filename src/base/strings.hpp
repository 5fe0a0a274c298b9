#pragma once

#include <cstddef>
#include <string>
#include <string_view>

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
