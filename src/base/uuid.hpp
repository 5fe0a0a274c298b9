#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/random.hpp"
#include "base/result.hpp"

namespace vessa::base {

// A version 4 (random) UUID.
class Uuid {
 public:
  // From the secure random source; the version and variant bits are set as RFC 9562 says.
  static Result<Uuid> generate();
  // Reads the standard text forms, hexadecimal digits in either case, any version: hyphenated
  // ("xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx"), simple (the 32 digits), braced ("{hyphenated}")
  // and URN ("urn:uuid:hyphenated", the prefix in lower case).
  static std::optional<Uuid> parse(std::string_view text);

  // Lower-case hyphenated form.
  [[nodiscard]] std::string to_string() const;
  [[nodiscard]] const std::array<std::uint8_t, 16>& bytes() const { return bytes_; }
  [[nodiscard]] int version() const { return bytes_[6] >> 4; }

  bool operator==(const Uuid&) const = default;

 private:
  std::array<std::uint8_t, 16> bytes_{};
};

}  // namespace vessa::base
