/*
 * Turns byte strings into Base64 text and back, for the standard and the URL-safe alphabet. The
 * public functions only choose an alphabet and a padding rule; one shared encoder and one shared
 * decoder do the work. The decoder builds its reverse table from the same alphabet string the
 * encoder indexes, so the two directions stay in step.
 */
#include <array>
#include <cstdint>

#include <fmt/format.h>

#include "crypto/crypto.hpp"

namespace vessa::crypto {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrlSafe[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view bytes, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters, the padded
  // length.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  // The unsigned cast keeps a byte above 0x7F from sign-extending into the bits of its neighbours.
  auto at = [&](std::size_t k) { return static_cast<std::uint8_t>(bytes[k]); };
  for (; i + 3 <= bytes.size(); i += 3) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  std::size_t rest = bytes.size() - i;
  if (rest == 1) {
    std::uint32_t v = at(i) << 16;
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    if (pad) out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (at(i) << 16) | (at(i + 1) << 8);
    out += alphabet[(v >> 18) & 63];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    if (pad) out += '=';
  }
  return out;
}

Result<std::string> decode(std::string_view text, const char* alphabet, bool pad) {
  std::array<int, 256> value;
  value.fill(-1);
  for (int k = 0; k < 64; ++k) value[static_cast<std::uint8_t>(alphabet[k])] = k;

  std::size_t data_len = text.size();
  if (pad) {
    if (text.size() % 4 != 0) return fail("invalid Base64 length");
    // At most two "=" come off: "TQ==" shrinks from 4 to 3 to 2. A third one stays in the data and
    // fails the symbol lookup below.
    if (data_len > 0 && text[data_len - 1] == '=') --data_len;
    if (data_len > 0 && text[data_len - 1] == '=' && data_len % 4 == 3) --data_len;
  }
  // One character beyond a group of four carries 6 bits, too few for a byte.
  if (data_len % 4 == 1) return fail("invalid Base64 length");
  std::string out;
  out.reserve(data_len / 4 * 3 + 2);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t k = 0; k < data_len; ++k) {
    int v = value[static_cast<std::uint8_t>(text[k])];
    if (v < 0) return fail(fmt::format("invalid Base64 symbol at offset {}", k));
    // Old bits may fall off the top of `acc`, as only the lowest `bits` bits are still unread. For
    // "TQ", 19 and 16 give 1232 with 12 bits; 1232 >> 4 is 77 ("M"), and the 4 bits left are zero.
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  // Leftover bits must be zero, so each byte string has exactly one encoding.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return fail("invalid Base64 trailing bits");
  return out;
}

}  // namespace

std::string base64_encode(std::string_view bytes) {
  return encode(bytes, kStandard, true);
}
Result<std::string> base64_decode(std::string_view text) {
  return decode(text, kStandard, true);
}
std::string base64url_encode(std::string_view bytes, bool pad) {
  return encode(bytes, kUrlSafe, pad);
}
Result<std::string> base64url_decode(std::string_view text, bool pad) {
  return decode(text, kUrlSafe, pad);
}

}  // namespace vessa::crypto
