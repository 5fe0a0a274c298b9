#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// Semantic Versioning 2.0.0: "major.minor.patch", then "-" and dot-separated pre-release
// identifiers, then "+" and dot-separated build identifiers. Nothing else is read: no leading
// "v", no missing parts, no blanks, no leading zeros in numbers.
namespace vessa::semver {

struct Version {
  std::uint64_t major = 0;
  std::uint64_t minor = 0;
  std::uint64_t patch = 0;
  std::vector<std::string> pre;    // pre-release identifiers, in order
  std::vector<std::string> build;  // build identifiers, in order

  // Error texts name what was wrong and where ("unexpected character 'v' while parsing major
  // version number", "empty string, expected a semver version", ...).
  static Result<Version> parse(std::string_view text);

  // The normal form, which reads back as the same version.
  [[nodiscard]] std::string to_string() const;

  // Every part equal, build identifiers included.
  bool operator==(const Version&) const = default;
};

// Precedence as the standard orders versions: build identifiers do not count; a pre-release
// ranks below its release; identifiers compare numerically when both are numbers, a number ranks
// below an alphanumeric identifier, and a longer list wins when one is a prefix of the other.
std::strong_ordering compare_precedence(const Version& a, const Version& b);

}  // namespace vessa::semver
