#include "observability/text.hpp"

#include <algorithm>
#include <array>
#include <cstring>

#include <unicode/uchar.h>

#include "base/utf8.hpp"

namespace vessa::observability::text {
namespace {

using base::utf8::kReplacement;

bool token_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

size_t token_run(std::string_view text, size_t pos) {
  size_t end = pos;
  while (end < text.size() && token_char(text[end])) ++end;
  return end - pos;
}

bool word_before(std::string_view text, size_t pos) {
  return pos > 0 && is_word_char(decode_before(text, pos));
}

bool word_at(std::string_view text, size_t pos) {
  if (pos >= text.size()) return false;
  size_t len;
  return is_word_char(decode_at(text, pos, &len));
}

}  // namespace

// The bytes of the identifier rule itself.
constexpr std::array<bool, 256> kIdentifierByte = [] {
  std::array<bool, 256> ok{};
  for (int c = 0; c < 256; ++c)
    ok[static_cast<size_t>(c)] = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                                 (c >= '0' && c <= '9') || c == '-' || c == '.' || c == ':' ||
                                 c == '_';
  return ok;
}();

bool valid_identifier(std::string_view value, std::string_view extra) {
  if (value.empty() || value.size() > 128) return false;
  for (char c : value) {
    if (!kIdentifierByte[static_cast<unsigned char>(c)] && extra.find(c) == std::string_view::npos)
      return false;
  }
  return true;
}

char32_t decode_at(std::string_view text, size_t pos, size_t* length) {
  return base::utf8::decode_at(text, pos, length);
}

char32_t decode_before(std::string_view text, size_t pos) {
  size_t start = pos - 1;
  while (start > 0 && pos - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80)
    --start;
  size_t len;
  char32_t cp = decode_at(text, start, &len);
  return start + len == pos ? cp : kReplacement;
}

bool is_unicode_whitespace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

bool is_word_char(char32_t c) {
  if (c < 0x80)
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  auto cp = static_cast<UChar32>(c);
  if (u_hasBinaryProperty(cp, UCHAR_ALPHABETIC) || u_hasBinaryProperty(cp, UCHAR_JOIN_CONTROL))
    return true;
  switch (u_charType(cp)) {
    case U_NON_SPACING_MARK:
    case U_ENCLOSING_MARK:
    case U_COMBINING_SPACING_MARK:
    case U_DECIMAL_DIGIT_NUMBER:
    case U_CONNECTOR_PUNCTUATION:
      return true;
    default:
      return false;
  }
}

std::string to_valid_utf8(std::string_view bytes) {
  return base::utf8::to_valid(bytes);
}

std::string replace_jwts(std::string_view text, size_t min_segment) {
  std::string out;
  size_t copied = 0;
  size_t i = 0;
  while (true) {
    size_t at = text.find("eyJ", i);
    if (at == std::string_view::npos) break;
    i = at + 1;
    if (word_before(text, at)) continue;
    size_t p = at + 3;
    size_t r1 = token_run(text, p);
    if (r1 < min_segment || p + r1 >= text.size() || text[p + r1] != '.') continue;
    p += r1 + 1;
    size_t r2 = token_run(text, p);
    if (r2 < min_segment || p + r2 >= text.size() || text[p + r2] != '.') continue;
    p += r2 + 1;
    size_t r3 = token_run(text, p);
    if (r3 < min_segment) continue;
    // The last segment is greedy but gives characters back until a word boundary follows it.
    size_t end = 0;
    for (size_t len = r3; len >= min_segment && len > 0; --len) {
      bool before = text[p + len - 1] != '-';  // every token character but "-" is a word character
      if (before != word_at(text, p + len)) {
        end = p + len;
        break;
      }
    }
    if (end == 0) continue;
    out.append(text.substr(copied, at - copied));
    out += "[REDACTED_JWT]";
    copied = end;
    i = end;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

namespace {

// The next "bearer " at or after `from`, in any ASCII case. Each case of the first letter is
// searched with memchr and remembered until passed, so a text full of b's stays linear.
size_t find_bearer(std::string_view text, size_t from) {
  constexpr std::string_view kRest = "earer ";
  auto next = [&](char letter, size_t at) {
    const void* hit =
        at < text.size() ? std::memchr(text.data() + at, letter, text.size() - at) : nullptr;
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - text.data())
               : std::string_view::npos;
  };
  size_t lower = next('b', from), upper = next('B', from);
  while (true) {
    size_t at = std::min(lower, upper);
    if (at == std::string_view::npos || at + 7 > text.size()) return std::string_view::npos;
    bool match = true;
    for (size_t k = 0; k < kRest.size() && match; ++k) {
      char c = text[at + 1 + k];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      match = c == kRest[k];
    }
    if (match) return at;
    if (at == lower)
      lower = next('b', at + 1);
    else
      upper = next('B', at + 1);
  }
}

}  // namespace

std::string replace_bearer_tokens(std::string text, std::string_view terminators) {
  constexpr size_t kMarker = 7;  // "bearer "
  constexpr std::string_view kReplacementText = "[REDACTED]";
  size_t p = 0;
  while (true) {
    size_t at = find_bearer(text, p);
    if (at == std::string::npos) break;
    size_t start = at + kMarker;
    size_t end = start;
    while (end < text.size()) {
      if (terminators.find(text[end]) != std::string_view::npos) break;
      size_t len;
      if (is_unicode_whitespace(decode_at(text, end, &len))) break;
      end += len;
    }
    text.replace(start, end - start, kReplacementText);
    p = at + kMarker + kReplacementText.size();
    if (p >= text.size()) break;
  }
  return text;
}

}  // namespace vessa::observability::text
