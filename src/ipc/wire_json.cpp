// The JSON text of the wire, fast. Service messages are mostly a few keys around one long string
// (a page's payload, a task's output), and the library's reader and writer go through such a
// string a byte at a time with per-byte bookkeeping. Both directions here copy runs of plain
// bytes sixteen at a time and hand everything unusual back to the library, so their results are
// the library's own: the writer is the shared compact writer, which leaves floating-point numbers
// to dump() (and a value with a string that is not UTF-8 goes to dump() whole), the reader gives
// up on anything it does not take in full and the strict reader reads the text again (and words
// any error).

#include <cstdint>
#include <cstring>

#include "base/json_writer.hpp"
#include "base/utf8.hpp"
#include "ipc/ipc.hpp"

namespace vessa::ipc {
namespace {

using base::json::Json;
using base::json::plain_run;

// ---- writing ----

// The library's text with U+0080 escaped afterwards: the reference form, used for values that
// hold a string that is not UTF-8 so that the library's own error is what the caller sees.
std::string library_wire_text(const Json& value) {
  std::string text = value.dump();
  std::string out;
  out.reserve(text.size());
  for (std::size_t at = 0; at < text.size();) {
    std::size_t pair = text.find("\xC2\x80", at);
    if (pair == std::string::npos) pair = text.size();
    out.append(text, at, pair - at);
    if (pair == text.size()) break;
    out.append("\\u0080");
    at = pair + 2;
  }
  return out;
}

// ---- reading ----

// Reads the JSON texts that make up nearly all traffic: objects, arrays, strings (escapes
// included), literals and integers of up to 18 digits. Anything else, and every error, makes
// it give up (false); the caller then reads with the strict reader.
class FastReader {
 public:
  explicit FastReader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

  bool document(Json& out) {
    skip_space();
    if (!value(out, 0)) return false;
    skip_space();
    return p_ == end_;
  }

 private:
  // The strict reader's limit: deeper text is left to it, and it refuses it in its own words.
  static constexpr std::size_t kMaxDepth = base::json::kMaxNesting;

  void skip_space() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool literal(std::string_view word) {
    if (static_cast<std::size_t>(end_ - p_) < word.size() ||
        std::memcmp(p_, word.data(), word.size()) != 0)
      return false;
    p_ += word.size();
    return true;
  }

  bool value(Json& out, std::size_t depth) {
    if (p_ == end_) return false;
    switch (*p_) {
      case '{':
        return object(out, depth + 1);
      case '[':
        return array(out, depth + 1);
      case '"': {
        std::string text;
        if (!string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        out = true;
        return literal("true");
      case 'f':
        out = false;
        return literal("false");
      case 'n':
        out = nullptr;
        return literal("null");
      default:
        return number(out);
    }
  }

  bool object(Json& out, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json::object();
    auto& members = *out.get_ptr<Json::object_t*>();
    skip_space();
    if (p_ < end_ && *p_ == '}') {
      ++p_;
      return true;
    }
    while (true) {
      skip_space();
      if (p_ == end_ || *p_ != '"') return false;
      std::string key;
      if (!string(key)) return false;
      skip_space();
      if (p_ == end_ || *p_ != ':') return false;
      ++p_;
      skip_space();
      // A repeated key keeps its last value, as the strict reader does when duplicates are let in.
      Json& slot = members[std::move(key)];
      slot = nullptr;
      if (!value(slot, depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == '}') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  bool array(Json& out, std::size_t depth) {
    if (depth > kMaxDepth) return false;
    ++p_;
    out = Json::array();
    auto& elements = *out.get_ptr<Json::array_t*>();
    skip_space();
    if (p_ < end_ && *p_ == ']') {
      ++p_;
      return true;
    }
    while (true) {
      skip_space();
      elements.emplace_back();
      if (!value(elements.back(), depth)) return false;
      skip_space();
      if (p_ == end_) return false;
      if (*p_ == ']') {
        ++p_;
        return true;
      }
      if (*p_ != ',') return false;
      ++p_;
    }
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // Four hexadecimal digits after "\u".
  bool code_unit(std::uint32_t& unit) {
    if (end_ - p_ < 4) return false;
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      int digit = hex_digit(p_[i]);
      if (digit < 0) return false;
      unit = unit * 16 + static_cast<std::uint32_t>(digit);
    }
    p_ += 4;
    return true;
  }

  bool escape(std::string& out) {
    if (p_ == end_) return false;
    char c = *p_++;
    switch (c) {
      case '"':
        out.push_back('"');
        return true;
      case '\\':
        out.push_back('\\');
        return true;
      case '/':
        out.push_back('/');
        return true;
      case 'b':
        out.push_back('\b');
        return true;
      case 'f':
        out.push_back('\f');
        return true;
      case 'n':
        out.push_back('\n');
        return true;
      case 'r':
        out.push_back('\r');
        return true;
      case 't':
        out.push_back('\t');
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    std::uint32_t unit;
    if (!code_unit(unit)) return false;
    if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      std::uint32_t low;
      if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') return false;
      p_ += 2;
      if (!code_unit(low) || low < 0xDC00 || low > 0xDFFF) return false;
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    // Surrogates are refused or paired above, so `unit` is a scalar value.
    base::utf8::append(out, static_cast<char32_t>(unit));
    return true;
  }

  bool string(std::string& out) {
    ++p_;  // the opening quote
    // A string that is one plain run, the common case (a page's payload), is made in one
    // allocation of its own size instead of growing as its runs are appended.
    std::size_t first = plain_run(p_, end_);
    if (first < static_cast<std::size_t>(end_ - p_) && p_[first] == '"') {
      out.assign(p_, first);
      p_ += first + 1;
      return true;
    }
    out.append(p_, first);
    p_ += first;
    while (true) {
      if (p_ == end_) return false;
      auto c = static_cast<unsigned char>(*p_);
      if (c == '"') {
        ++p_;
        return true;
      }
      if (c == '\\') {
        ++p_;
        if (!escape(out)) return false;
      } else {
        if (c < 0x20) return false;
        auto sequence =
            base::utf8::decode(std::string_view(p_, static_cast<std::size_t>(end_ - p_)), 0);
        if (!sequence.valid) return false;
        out.append(p_, sequence.length);
        p_ += sequence.length;
      }
      std::size_t run = plain_run(p_, end_);
      out.append(p_, run);
      p_ += run;
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(Json& out) {
    const char* start = p_;
    bool negative = p_ < end_ && *p_ == '-';
    if (negative) ++p_;
    if (p_ == end_ || !digit(*p_)) return false;
    if (*p_ == '0') {
      ++p_;
    } else {
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    bool integer = true;
    if (p_ < end_ && *p_ == '.') {
      integer = false;
      ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    if (p_ < end_ && (*p_ == 'e' || *p_ == 'E')) {
      integer = false;
      ++p_;
      if (p_ < end_ && (*p_ == '+' || *p_ == '-')) ++p_;
      if (p_ == end_ || !digit(*p_)) return false;
      while (p_ < end_ && digit(*p_)) ++p_;
    }
    std::size_t digits = static_cast<std::size_t>(p_ - start) - (negative ? 1 : 0);
    if (integer && digits <= 18) {
      std::uint64_t magnitude = 0;
      for (const char* d = start + (negative ? 1 : 0); d < p_; ++d)
        magnitude = magnitude * 10 + static_cast<std::uint64_t>(*d - '0');
      // The library keeps a number without a sign as unsigned and one with a sign as signed.
      if (negative) {
        out = -static_cast<Json::number_integer_t>(magnitude);
      } else {
        out = static_cast<Json::number_unsigned_t>(magnitude);
      }
      return true;
    }
    // Floats and long integers: the library converts the token, so the value is its own.
    Json parsed = Json::parse(start, p_, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return false;
    out = std::move(parsed);
    return true;
  }

  const char* p_;
  const char* end_;
};

}  // namespace

std::string to_wire_text(const Json& value) {
  std::string out;
  append_wire_text(value, out);
  return out;
}

void append_wire_text(const Json& value, std::string& out) {
  const std::size_t start = out.size();
  base::json::TextBuffer buffer(std::move(out));
  auto written = base::json::write_compact(value, buffer, {.escape_u0080 = true});
  out = buffer.take();
  if (written == base::json::Written::not_utf8) {
    // The library writes the whole value again and throws its own error for the string.
    out.resize(start);
    out += library_wire_text(value);
  }
}

Result<Json> parse_wire_text(std::string_view text) {
  Json value;
  if (FastReader(text).document(value)) return value;
  return base::json::parse_strict(text, {.refuse_duplicate_keys = false});
}

}  // namespace vessa::ipc
