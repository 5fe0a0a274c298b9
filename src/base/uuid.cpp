/*
 * Makes, reads and writes UUIDs as sixteen bytes held in text order. Parsing strips any wrapper,
 * chosen by length, and then decodes digit pairs; writing puts the hyphens back at the same
 * places.
 */
#include "base/uuid.hpp"

#include "base/strings.hpp"

namespace vessa::base {

Result<Uuid> Uuid::generate() {
  Uuid uuid;
  if (auto status = secure_random_bytes(uuid.bytes_.data(), uuid.bytes_.size()); !status) {
    return fail(status.error());
  }
  // The high half of byte 6 becomes 4, the version, so 0xAB turns into 0x4B; the top two bits of
  // byte 8 become 10, the variant.
  uuid.bytes_[6] = static_cast<std::uint8_t>((uuid.bytes_[6] & 0x0F) | 0x40);
  uuid.bytes_[8] = static_cast<std::uint8_t>((uuid.bytes_[8] & 0x3F) | 0x80);
  return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
  // The standard text forms: the URN ("urn:uuid:" in lower case) and the braced form wrap the
  // hyphenated one; the simple form is the 32 digits alone.
  constexpr std::string_view kUrn = "urn:uuid:";
  bool hyphens = true;
  if (text.size() == 32) {
    hyphens = false;
  } else if (text.size() == 38 && text.front() == '{' && text.back() == '}') {
    text = text.substr(1, 36);
  } else if (text.size() == kUrn.size() + 36 && text.substr(0, kUrn.size()) == kUrn) {
    text = text.substr(kUrn.size());
  } else if (text.size() != 36) {
    return std::nullopt;
  }
  Uuid uuid;
  std::size_t byte = 0;
  for (std::size_t i = 0; i < text.size();) {
    if (hyphens && (i == 8 || i == 13 || i == 18 || i == 23)) {
      if (text[i] != '-') return std::nullopt;
      ++i;
      continue;
    }
    // Reading i + 1 stays in bounds: each group between hyphens has an even number of digits, as
    // does the simple form.
    int high = hex_value(text[i]), low = hex_value(text[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    uuid.bytes_[byte++] = static_cast<std::uint8_t>(high << 4 | low);
    i += 2;
  }
  return uuid;
}

std::string Uuid::to_string() const {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (std::size_t i = 0; i < bytes_.size(); ++i) {
    // These are byte indexes: four bytes make eight digits, so the first hyphen lands at text
    // position 8.
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes_[i] >> 4]);
    out.push_back(kHex[bytes_[i] & 0x0F]);
  }
  return out;
}

}  // namespace vessa::base
