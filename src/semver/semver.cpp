/*
 * Turns version text into numbers and identifier lists, writes them back, and ranks two versions.
 * Parsing is one left-to-right pass: a cursor stops at the first character a step does not take
 * and the next step starts there, so the steps must run in grammar order. The first failure ends
 * the pass and its text goes to the caller. Ranking compares numeric identifiers as strings, which
 * works because parsing refuses leading zeros in pre-release numbers.
 */
#include "semver/semver.hpp"

#include <algorithm>

#include <fmt/format.h>

namespace vessa::semver {
namespace {

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

bool is_identifier_char(char c) {
  return is_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-';
}

bool all_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), is_digit);
}

// Bytes outside printable ASCII come out as hex. The cast stops a negative char from being widened
// with its sign, so 0xC3 reads "byte 0xc3".
std::string describe(char c) {
  if (c >= 0x20 && c < 0x7f) return fmt::format("'{}'", c);
  return fmt::format("byte 0x{:02x}", static_cast<unsigned char>(c));
}

// Holds a view, not a copy, so the text must outlive the reader.
class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<std::uint64_t> number(std::string_view part) {
    std::size_t start = at_;
    while (at_ < text_.size() && is_digit(text_[at_])) ++at_;
    if (at_ == start) {
      if (at_ >= text_.size())
        return fail(fmt::format("unexpected end of input while parsing {} version number", part));
      return fail(fmt::format("unexpected character {} while parsing {} version number",
                              describe(text_[at_]), part));
    }
    std::string_view digits = text_.substr(start, at_ - start);
    // A lone "0" passes; "01" does not.
    if (digits.size() > 1 && digits[0] == '0')
      return fail(fmt::format("invalid leading zero in {} version number", part));
    std::uint64_t value = 0;
    for (char c : digits) {
      auto d = static_cast<std::uint64_t>(c - '0');
      // Tested before multiplying, since unsigned overflow would wrap silently. With value at
      // 1844674407370955161, a next digit 5 gives exactly UINT64_MAX and passes; for 6 the bound
      // drops to 1844674407370955160 and the number is refused.
      if (value > (UINT64_MAX - d) / 10)
        return fail(fmt::format("value of {} version number exceeds u64::MAX", part));
      value = value * 10 + d;
    }
    return value;
  }

  Status dot(std::string_view after) {
    if (at_ < text_.size() && text_[at_] == '.') {
      ++at_;
      return ok();
    }
    if (at_ >= text_.size())
      return fail(fmt::format("unexpected end of input while parsing {} version number", after));
    return fail(fmt::format("unexpected character {} after {} version number", describe(text_[at_]),
                            after));
  }

  // Dot-separated identifiers up to `stop` (or the end).
  Result<std::vector<std::string>> identifiers(std::string_view part, bool numeric_rule,
                                               char stop) {
    std::vector<std::string> out;
    for (;;) {
      std::size_t start = at_;
      while (at_ < text_.size() && is_identifier_char(text_[at_])) ++at_;
      std::string_view id = text_.substr(start, at_ - start);
      if (id.empty()) {
        // A dot, the stop character or the end here means a missing identifier, as in "1.0.0-a..b"
        // or "1.0.0-+b"; another character is itself the error and is named.
        if (at_ < text_.size() && text_[at_] != '.' && text_[at_] != stop)
          return fail(fmt::format("unexpected character {} while parsing {} identifier",
                                  describe(text_[at_]), part));
        return fail(fmt::format("empty identifier segment in {}", part));
      }
      if (numeric_rule && all_digits(id) && id.size() > 1 && id[0] == '0')
        return fail(fmt::format("invalid leading zero in {} identifier", part));
      out.emplace_back(id);
      if (at_ < text_.size() && text_[at_] == '.') {
        // Taking the dot commits to one more identifier, so "1.0.0-a." fails as an empty segment
        // on the next round.
        ++at_;
        continue;
      }
      if (at_ < text_.size() && text_[at_] != stop)
        return fail(
            fmt::format("unexpected character {} after {} identifier", describe(text_[at_]), part));
      // The cursor is left on `stop`, not past it; the caller tests for it and skips it.
      return out;
    }
  }

  bool at_end() const { return at_ >= text_.size(); }
  // Reads without a bounds check, so at_end() must be false.
  char peek() const { return text_[at_]; }
  void skip() { ++at_; }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
};

std::string join(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += '.';
    out += id;
  }
  return out;
}

std::strong_ordering compare_identifier(const std::string& a, const std::string& b) {
  // Digits are never converted, so numbers of any length compare without overflow: "9" is below
  // "10" by length, and equal lengths fall back to character order, which then matches numeric
  // order.
  bool an = all_digits(a), bn = all_digits(b);
  if (an && bn) {
    // Without leading zeros the longer number is the larger one.
    if (a.size() != b.size()) return a.size() <=> b.size();
    return a.compare(b) <=> 0;
  }
  if (an) return std::strong_ordering::less;
  if (bn) return std::strong_ordering::greater;
  return a.compare(b) <=> 0;
}

}  // namespace

Result<Version> Version::parse(std::string_view text) {
  if (text.empty()) return fail("empty string, expected a semver version");
  Reader r(text);
  Version v;
  auto major = r.number("major");
  if (!major) return fail(major.error());
  if (auto d = r.dot("major"); !d) return fail(d.error());
  auto minor = r.number("minor");
  if (!minor) return fail(minor.error());
  if (auto d = r.dot("minor"); !d) return fail(d.error());
  auto patch = r.number("patch");
  if (!patch) return fail(patch.error());
  v.major = *major;
  v.minor = *minor;
  v.patch = *patch;
  if (!r.at_end() && r.peek() == '-') {
    r.skip();
    auto pre = r.identifiers("pre-release", true, '+');
    if (!pre) return fail(pre.error());
    v.pre = std::move(*pre);
  }
  if (!r.at_end() && r.peek() == '+') {
    r.skip();
    // Build metadata is the last section, so no separator is passed as `stop`, and "001" is
    // allowed because the numeric rule is off.
    auto build = r.identifiers("build metadata", false, '\0');
    if (!build) return fail(build.error());
    v.build = std::move(*build);
  }
  if (!r.at_end())
    return fail(
        fmt::format("unexpected character {} after patch version number", describe(r.peek())));
  return v;
}

std::string Version::to_string() const {
  std::string out = fmt::format("{}.{}.{}", major, minor, patch);
  if (!pre.empty()) out += "-" + join(pre);
  if (!build.empty()) out += "+" + join(build);
  return out;
}

// Gives 1.0.0-alpha < 1.0.0-alpha.1 < 1.0.0-beta < 1.0.0. Versions that differ just in build
// compare equal here yet not with operator==.
std::strong_ordering compare_precedence(const Version& a, const Version& b) {
  if (auto c = a.major <=> b.major; c != 0) return c;
  if (auto c = a.minor <=> b.minor; c != 0) return c;
  if (auto c = a.patch <=> b.patch; c != 0) return c;
  if (a.pre.empty() != b.pre.empty())
    return a.pre.empty() ? std::strong_ordering::greater : std::strong_ordering::less;
  std::size_t n = std::min(a.pre.size(), b.pre.size());
  for (std::size_t i = 0; i < n; ++i)
    if (auto c = compare_identifier(a.pre[i], b.pre[i]); c != 0) return c;
  return a.pre.size() <=> b.pre.size();
}

}  // namespace vessa::semver
