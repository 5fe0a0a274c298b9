/*
 * Works byte by byte without the locale, so UTF-8 sequences pass through lowering unchanged; trim
 * returns a view into the caller's bytes, which must outlive it.
 */
#include "base/strings.hpp"

namespace vessa::base {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text, std::string_view blank) {
  auto first = text.find_first_not_of(blank);
  // Empty or all-blank text ends here, so `last` below is always found: " ab " gives 1 and 2,
  // length 2.
  if (first == std::string_view::npos) return {};
  auto last = text.find_last_not_of(blank);
  return text.substr(first, last - first + 1);
}

std::string to_hex(const void* data, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    // Unsigned bytes keep the index within 0 to 15: 0xAF gives 'a', then 'f'.
    out.push_back(kDigits[bytes[i] >> 4]);
    out.push_back(kDigits[bytes[i] & 0x0F]);
  }
  return out;
}

std::string to_hex(std::string_view bytes) {
  return to_hex(bytes.data(), bytes.size());
}

}  // namespace vessa::base
