#include "base/json_writer.hpp"

#include <bit>
#include <charconv>
#include <cstring>

#include "base/utf8.hpp"

namespace vessa::base::json {

// Sixteen bytes at a time, in the compilers' portable vector types (SSE2 or NEON underneath).
using Bytes16 = unsigned char __attribute__((vector_size(16)));

// The scan reads bytes in words whose lowest byte is the first in memory.
static_assert(std::endian::native == std::endian::little);

namespace {

// Non-zero lanes where a byte is special. Below 0x20 and at or above 0x80 are one test: less
// 0x20, they wrap to 0xE0 and above or land at 0x60 to 0xDF, and the plain ones stay below 0x60.
Bytes16 special_lanes(const char* at) {
  Bytes16 bytes;
  std::memcpy(&bytes, at, 16);
  return (bytes == '"') | (bytes == '\\') | ((bytes - 0x20) >= 0x60);
}

bool any_lane(Bytes16 lanes) {
  std::uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The high bit of each of the eight bytes of `word` that is '"', '\\', below 0x20 or at or above
// 0x80. A byte after a marked one may be marked wrongly (a borrow runs on upwards), never one
// before it: the lowest mark is always the first such byte.
std::uint64_t special_bytes(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  auto zero_byte = [](std::uint64_t v) { return (v - kOnes) & ~v & kHigh; };
  std::uint64_t below_space = (word - 0x20 * kOnes) & ~word & kHigh;
  return (word & kHigh) | below_space | zero_byte(word ^ ('"' * kOnes)) |
         zero_byte(word ^ ('\\' * kOnes));
}

// The byte of the lowest mark of a word.
std::size_t first_marked(std::uint64_t marks) {
  return static_cast<std::size_t>(std::countr_zero(marks)) / 8;
}

}  // namespace

std::size_t plain_run(const char* p, const char* end) {
  const char* s = p;
  auto at = [&](const char* word, std::size_t offset) {
    return static_cast<std::size_t>(word - p) + offset;
  };
  // Long runs (a page's payload) are passed over 64 bytes at a time, with one branch for them.
  while (end - s >= 64) {
    if (any_lane(special_lanes(s) | special_lanes(s + 16) | special_lanes(s + 32) |
                 special_lanes(s + 48)))
      break;
    s += 64;
  }
  while (end - s >= 16) {
    Bytes16 special = special_lanes(s);
    std::uint64_t halves[2];
    std::memcpy(halves, &special, sizeof halves);
    if (halves[0] != 0) return at(s, first_marked(halves[0]));
    if (halves[1] != 0) return at(s, 8 + first_marked(halves[1]));
    s += 16;
  }
  // Names and short values are mostly under sixteen bytes: eight at a time.
  while (end - s >= 8) {
    std::uint64_t word;
    std::memcpy(&word, s, 8);
    if (std::uint64_t marks = special_bytes(word); marks != 0) return at(s, first_marked(marks));
    s += 8;
  }
  const auto left = static_cast<std::size_t>(end - s);
  if (left == 0) return at(s, 0);
  if (end - p >= 8) {
    // The last eight bytes read again as one word, without the marks of those already looked at.
    std::uint64_t word;
    std::memcpy(&word, end - 8, 8);
    std::uint64_t marks = special_bytes(word) & (~std::uint64_t{0} << (8 * (8 - left)));
    return marks != 0 ? at(end - 8, first_marked(marks)) : at(end, 0);
  }
  while (s < end) {
    auto c = static_cast<unsigned char>(*s);
    if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) break;
    ++s;
  }
  return at(s, 0);
}

char* write_escape(char* at, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  *at++ = '\\';
  switch (c) {
    case '"':
      *at++ = '"';
      break;
    case '\\':
      *at++ = '\\';
      break;
    case '\b':
      *at++ = 'b';
      break;
    case '\t':
      *at++ = 't';
      break;
    case '\n':
      *at++ = 'n';
      break;
    case '\f':
      *at++ = 'f';
      break;
    case '\r':
      *at++ = 'r';
      break;
    default:
      *at++ = 'u', *at++ = '0', *at++ = '0';
      *at++ = kHex[c >> 4];
      *at++ = kHex[c & 0xF];
  }
  return at;
}

namespace {

class CompactWriter {
 public:
  CompactWriter(TextBuffer& out, const WriteOptions& options)
      : out_(out), start_(out.size()), options_(options) {}

  Written write(const nlohmann::json& value) {
    value_(value);
    return outcome();
  }
  Written write_string(std::string_view text) {
    string(text);
    return outcome();
  }

 private:
  [[nodiscard]] Written outcome() const {
    if (not_utf8_) return Written::not_utf8;
    return over_ ? Written::too_long : Written::whole;
  }
  // Whether `count` more bytes stay within the limit; once they would not, nothing more is
  // written.
  bool fits(std::size_t count) {
    if (!over_ && out_.size() - start_ + count > options_.limit) over_ = true;
    return !over_;
  }
  void put(std::string_view text) {
    if (fits(text.size())) out_.put(text);
  }
  void put(char c) {
    if (fits(1)) out_.put(c);
  }

  template <typename Integer>
  void integer(Integer value) {
    char digits[24];
    auto [end, ec] = std::to_chars(digits, digits + sizeof digits, value);
    (void)ec;
    put(std::string_view(digits, static_cast<std::size_t>(end - digits)));
  }

  void value_(const nlohmann::json& value) {
    using value_t = nlohmann::json::value_t;
    switch (value.type()) {
      case value_t::null:
        put("null");
        return;
      case value_t::boolean:
        put(value.get<bool>() ? "true" : "false");
        return;
      case value_t::number_integer:
        integer(value.get<nlohmann::json::number_integer_t>());
        return;
      case value_t::number_unsigned:
        integer(value.get<nlohmann::json::number_unsigned_t>());
        return;
      case value_t::string:
        string(value.get_ref<const std::string&>());
        return;
      case value_t::array: {
        put('[');
        bool first = true;
        for (const auto& element : value.get_ref<const nlohmann::json::array_t&>()) {
          if (!first) put(',');
          first = false;
          value_(element);
          if (not_utf8_) return;
        }
        put(']');
        return;
      }
      case value_t::object: {
        put('{');
        bool first = true;
        for (const auto& [key, inner] : value.get_ref<const nlohmann::json::object_t&>()) {
          if (!first) put(',');
          first = false;
          string(key);
          put(':');
          value_(inner);
          if (not_utf8_) return;
        }
        put('}');
        return;
      }
      default:  // floating point (the library's shortest round-trip form), binary, discarded
        if (!over_) put(value.dump());
        return;
    }
  }

  void string(std::string_view text) {
    const char* p = text.data();
    const char* end = p + text.size();
    put('"');
    while (p < end) {
      // Past the limit the rest of the text is only checked: the buffer holds no more of it.
      if (over_) {
        not_utf8_ = !utf8::is_valid(std::string_view(p, static_cast<std::size_t>(end - p)));
        return;
      }
      std::size_t run = plain_run(p, end);
      put(std::string_view(p, run));
      p += run;
      if (p == end) break;
      auto c = static_cast<unsigned char>(*p);
      if (c < 0x80) {
        char escaped[6];
        put(std::string_view(escaped,
                             static_cast<std::size_t>(write_escape(escaped, c) - escaped)));
        ++p;
        continue;
      }
      auto sequence = utf8::decode(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
      if (!sequence.valid) {
        not_utf8_ = true;
        return;
      }
      if (options_.escape_u0080 && sequence.code_point == 0x80) {
        put("\\u0080");
      } else {
        put(std::string_view(p, sequence.length));
      }
      p += sequence.length;
    }
    put('"');
  }

  TextBuffer& out_;
  std::size_t start_;
  const WriteOptions& options_;
  bool over_ = false;
  bool not_utf8_ = false;
};

}  // namespace

Written write_compact(const nlohmann::json& value, TextBuffer& out, const WriteOptions& options) {
  return CompactWriter(out, options).write(value);
}

Written write_compact_string(std::string_view text, TextBuffer& out, const WriteOptions& options) {
  return CompactWriter(out, options).write_string(text);
}

}  // namespace vessa::base::json
