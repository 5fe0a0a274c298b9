/*
 * Converts between UTF-8 text and code points, and between a label's code points and Punycode.
 * Checking, repairing and appending UTF-8 go to the base library; decoding is done here and relies
 * on valid input. The Punycode encoder and decoder mirror each other: both start from the same
 * constants and run `adapt` after each non-ASCII code point, so a change to the digit, threshold
 * or bias helpers must suit both. Both use 32-bit arithmetic and give nothing when it would
 * overflow.
 */
#include "url/unicode.hpp"

#include <cstdint>
#include <limits>

#include "base/utf8.hpp"

namespace vessa::url::unicode {

namespace {

constexpr uint32_t kBase = 36, kTmin = 1, kTmax = 26, kSkew = 38, kDamp = 700, kInitialBias = 72,
                   kInitialN = 128;
constexpr uint32_t kMaxInt = std::numeric_limits<uint32_t>::max();

// The loop stops at 455, half of 35 * 26, and each division by 35 adds one digit position (36) to
// the bias. `points` counts the new code point too, so it is not zero.
uint32_t adapt(uint32_t delta, uint32_t points, bool first) {
  delta = first ? delta / kDamp : delta / 2;
  delta += delta / points;
  uint32_t k = 0;
  while (delta > ((kBase - kTmin) * kTmax) / 2) {
    delta /= kBase - kTmin;
    k += kBase;
  }
  return k + (kBase - kTmin + 1) * delta / (delta + kSkew);
}

char encode_digit(uint32_t d) {
  return static_cast<char>(d < 26 ? 'a' + d : '0' + (d - 26));
}

std::optional<uint32_t> decode_digit(char c) {
  if (c >= '0' && c <= '9') return static_cast<uint32_t>(c - '0' + 26);
  if (c >= 'a' && c <= 'z') return static_cast<uint32_t>(c - 'a');
  if (c >= 'A' && c <= 'Z') return static_cast<uint32_t>(c - 'A');
  return std::nullopt;
}

// The result stays within 1 to 26, so the divisor `kBase - t` in both loops is at least 10.
uint32_t threshold(uint32_t k, uint32_t bias) {
  if (k <= bias) return kTmin;
  if (k >= bias + kTmax) return kTmax;
  return k - bias;
}

}  // namespace

bool is_valid_utf8(std::string_view s) {
  return base::utf8::is_valid(s);
}

std::string repair_utf8(std::string_view s) {
  return base::utf8::to_valid(s);
}

std::u32string decode_utf8(std::string_view s) {
  std::u32string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    char32_t cp;
    size_t n;
    if (c < 0x80) {
      cp = c, n = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F, n = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F, n = 3;
    } else {
      cp = c & 0x07, n = 4;
    }
    // The second bound keeps a sequence cut off at the end from reading past it. C3 A9 gives 3,
    // then 3 << 6 | 0x29 = 0xE9.
    for (size_t k = 1; k < n && i + k < s.size(); ++k)
      cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    out.push_back(cp);
    i += n;
  }
  return out;
}

void append_utf8(std::string& out, char32_t c) {
  base::utf8::append(out, c);
}

std::optional<std::string> punycode_encode(const std::u32string& label) {
  std::string out;
  uint32_t n = kInitialN, delta = 0, bias = kInitialBias;
  for (char32_t c : label) {
    if (c < 0x80) out.push_back(static_cast<char>(c));
  }
  auto basic = static_cast<uint32_t>(out.size());
  uint32_t handled = basic;
  if (basic > 0) out.push_back('-');
  while (handled < label.size()) {
    uint32_t m = kMaxInt;
    for (char32_t c : label) {
      if (c >= n && c < m) m = c;
    }
    if (m - n > (kMaxInt - delta) / (handled + 1)) return std::nullopt;
    // For "bücher" delta becomes (0xFC - 0x80) * 6 = 744; passing "b" makes it 745, which is
    // written as "kva".
    delta += (m - n) * (handled + 1);
    n = m;
    for (char32_t c : label) {
      if (c < n && ++delta == 0) return std::nullopt;
      if (c == n) {
        uint32_t q = delta;
        for (uint32_t k = kBase;; k += kBase) {
          uint32_t t = threshold(k, bias);
          if (q < t) break;
          out.push_back(encode_digit(t + (q - t) % (kBase - t)));
          q = (q - t) / (kBase - t);
        }
        out.push_back(encode_digit(q));
        bias = adapt(delta, handled + 1, handled == basic);
        delta = 0;
        ++handled;
      }
    }
    ++delta;
    ++n;
  }
  return out;
}

std::optional<std::u32string> punycode_decode(std::string_view text) {
  std::u32string out;
  // The last hyphen splits, since the basic letters before it may hold hyphens of their own.
  size_t delimiter = text.rfind('-');
  size_t start = 0;
  if (delimiter != std::string_view::npos) {
    for (size_t k = 0; k < delimiter; ++k) {
      auto c = static_cast<unsigned char>(text[k]);
      if (c >= 0x80) return std::nullopt;
      out.push_back(c);
    }
    start = delimiter + 1;
  }
  uint32_t n = kInitialN, i = 0, bias = kInitialBias;
  size_t in = start;
  while (in < text.size()) {
    uint32_t old_i = i, w = 1;
    for (uint32_t k = kBase;; k += kBase) {
      if (in >= text.size()) return std::nullopt;
      auto digit = decode_digit(text[in++]);
      if (!digit) return std::nullopt;
      if (*digit > (kMaxInt - i) / w) return std::nullopt;
      i += *digit * w;
      uint32_t t = threshold(k, bias);
      if (*digit < t) break;
      if (w > kMaxInt / (kBase - t)) return std::nullopt;
      w *= kBase - t;
    }
    auto length = static_cast<uint32_t>(out.size() + 1);
    bias = adapt(i - old_i, length, old_i == 0);
    if (i / length > kMaxInt - n) return std::nullopt;
    // For "bcher-kva", i = 745 and length = 6: n rises by 124 to 0xFC and the insert position is
    // 745 % 6 = 1.
    n += i / length;
    i %= length;
    if (n > 0x10FFFF || (n >= 0xD800 && n <= 0xDFFF)) return std::nullopt;
    out.insert(out.begin() + i, static_cast<char32_t>(n));
    ++i;
  }
  return out;
}

}  // namespace vessa::url::unicode
