#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <type_traits>

// The one UTF-8 decoder. Ill-formed input is read the way a page's TextDecoder reads it: each
// maximal ill-formed subsequence (the longest prefix of a well-formed sequence that cannot be
// completed, or a single byte that starts none) stands for one U+FFFD.
namespace vessa::base::utf8 {

constexpr char32_t kReplacement = 0xFFFD;

struct Decoded {
  char32_t code_point;  // kReplacement when !valid
  std::size_t length;   // bytes taken, at least 1
  bool valid;
};

// Decodes the sequence starting at `pos` (< text.size()).
constexpr Decoded decode(std::string_view text, std::size_t pos) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(text[k]); };
  unsigned char c = byte(pos);
  if (c < 0x80) return {c, 1, true};
  std::size_t need;
  char32_t cp;
  // The allowed range of the second byte keeps out overlong forms, surrogates and values past
  // U+10FFFF at the first byte where they can be told apart.
  unsigned char low = 0x80, high = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 2, cp = c & 0x1Fu;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 3, cp = c & 0x0Fu;
    if (c == 0xE0) low = 0xA0;
    if (c == 0xED) high = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 4, cp = c & 0x07u;
    if (c == 0xF0) low = 0x90;
    if (c == 0xF4) high = 0x8F;
  } else {
    return {kReplacement, 1, false};
  }
  for (std::size_t k = 1; k < need; ++k) {
    if (pos + k >= text.size()) return {kReplacement, k, false};
    unsigned char d = byte(pos + k);
    if (k == 1 ? (d < low || d > high) : (d < 0x80 || d > 0xBF)) return {kReplacement, k, false};
    cp = (cp << 6) | (d & 0x3Fu);
  }
  return {cp, need, true};
}

// The older spelling of decode(): the code point, with the bytes taken in `*length`.
inline char32_t decode_at(std::string_view text, std::size_t pos, std::size_t* length) {
  Decoded d = decode(text, pos);
  *length = d.length;
  return d.code_point;
}

// The length of the ASCII run that starts `text`, eight bytes at a time (none of eight has its
// high bit set): plain ASCII is the bulk of most texts, and logs of many megabytes pass through
// here on their way into a diagnostics archive.
inline std::size_t ascii_run(std::string_view text) {
  const char* p = text.data();
  const char* const end = p + text.size();
  constexpr std::uint64_t kHighBits = 0x8080808080808080u;
  while (end - p >= 8) {
    std::uint64_t word;
    std::memcpy(&word, p, sizeof word);
    if ((word & kHighBits) != 0) break;
    p += 8;
  }
  while (p != end && static_cast<unsigned char>(*p) < 0x80) ++p;
  return static_cast<std::size_t>(p - text.data());
}

constexpr bool is_valid(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    if (!std::is_constant_evaluated()) {
      i += ascii_run(text.substr(i));
      if (i == text.size()) break;
    }
    Decoded d = decode(text, i);
    if (!d.valid) return false;
    i += d.length;
  }
  return true;
}

// `bytes` with each maximal ill-formed subsequence replaced by U+FFFD (EF BF BD).
std::string to_valid(std::string_view bytes);

// Whether the text holds a control character (general category Cc: U+0000 to U+001F and U+007F
// to U+009F); an ill-formed sequence reads as U+FFFD, which is none.
bool has_control_character(std::string_view text);

// Appends the UTF-8 form of `cp` (a scalar value; anything else is appended as U+FFFD).
void append(std::string& out, char32_t cp);

}  // namespace vessa::base::utf8
