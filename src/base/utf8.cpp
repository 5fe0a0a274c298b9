/*
 * Screens, repairs and writes UTF-8 text. The two readers step through their input with decode(),
 * which takes at least one byte per call, so their loops end even on ill-formed bytes. append goes
 * the other way, from code point to bytes.
 */
#include "base/utf8.hpp"

namespace vessa::base::utf8 {

bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    Decoded d = decode(text, i);
    if (d.code_point < 0x20 || (d.code_point >= 0x7F && d.code_point <= 0x9F)) return true;
    i += d.length;
  }
  return false;
}

std::string to_valid(std::string_view bytes) {
  // Most text is ASCII: copy such a prefix whole.
  const std::size_t ascii = ascii_run(bytes);
  if (ascii == bytes.size()) return std::string(bytes);
  std::string out;
  // The slack lets a few replacements fit without reallocating, since a one-byte error grows to
  // three bytes.
  out.reserve(bytes.size() + 8);
  out.append(bytes.substr(0, ascii));
  for (std::size_t i = ascii; i < bytes.size();) {
    Decoded d = decode(bytes, i);
    if (d.valid) {
      out.append(bytes.substr(i, d.length));
    } else {
      out.append("\xEF\xBF\xBD");
    }
    i += d.length;
  }
  return out;
}

void append(std::string& out, char32_t cp) {
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) cp = kReplacement;
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    // The lead byte carries the high bits and the next byte the low six: U+00E9 gives C3 A9.
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

}  // namespace vessa::base::utf8
