#pragma once

// JSON reading for documents and page arguments.
//
// - `read_file_capped` / `check_size` check the size cap before anything is parsed; the caller
//   words the refusal ("the file is larger than 2097152 bytes").
// - `parse_strict` reads through nlohmann's SAX interface: it refuses duplicate keys when asked
//   ("duplicate field `{}`"), keeps integers and floats apart exactly as written (1 is an integer,
//   1.0 a float), refuses trailing content and nesting deeper than `kMaxNesting`, and reports
//   syntax errors with their line and column.
// - `check_nesting` applies the same limit to a value that did not come through the reader.
// - `RecordReader` reads a record with exact camelCase keys: required and optional fields, type
//   errors naming the key, and a refusal of keys outside the record where the caller asks.
//
// Compact writing is nlohmann's `dump()`; objects keep their keys sorted.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

#include "base/result.hpp"

namespace vessa::base::json {

using Json = nlohmann::json;

// ---- size caps ----

struct FileReadError {
  enum class Kind { not_found, too_large, not_regular, io };
  Kind kind;
  // The error number of a failed system call, else 0.
  int error_number = 0;
  // The system error text, or the caller's refusal for `too_large`.
  std::string message;
};

// Words the refusal of a file or text above the cap; receives the cap and, when known, the size.
using TooLargeText = std::function<std::string(std::size_t cap, std::uint64_t size)>;

// "the file is larger than {cap} bytes"
std::string default_too_large_text(std::size_t cap, std::uint64_t size);

struct ReadOptions {
  std::size_t cap = std::size_t{2} * 1024 * 1024;
  TooLargeText too_large = default_too_large_text;
  // Opens with O_NOFOLLOW: a symbolic link at the final component is refused (ELOOP).
  bool no_follow = false;
};

// Reads a regular file whole, refusing it from its size before reading, and again if it grows
// past the cap while being read. Any cap up to SIZE_MAX works. Anything else in its place (a
// directory, a FIFO, a device) is `not_regular`, judged on the opened descriptor; the open never
// waits for a FIFO's writer.
tl::expected<std::string, FileReadError> read_file_capped(const std::filesystem::path& path,
                                                          const ReadOptions& options);

// The same refusal for text already in memory.
Status check_size(std::string_view text, std::size_t cap,
                  const TooLargeText& too_large = default_too_large_text);

// ---- nesting ----

// The deepest nesting of arrays and objects taken from outside (pages, files, services). Copying,
// comparing and writing a value recurse once per level, so a deeper value could run a thread out
// of stack; this is far inside what the smallest thread stack the program runs on survives.
inline constexpr std::size_t kMaxNesting = 128;

// "JSON nested deeper than {limit} levels"
std::string too_deep_text(std::size_t limit = kMaxNesting);

// Refuses a value whose arrays and objects nest deeper than `limit` (a scalar has depth 0, `[]`
// depth 1) with `too_deep_text(limit)`. Walks without recursion, so any depth is safe to check.
Status check_nesting(const Json& value, std::size_t limit = kMaxNesting);

// ---- strict reading ----

struct ParseOptions {
  bool refuse_duplicate_keys = true;
  // Arrays and objects nested deeper than this are refused with `too_deep_text(max_depth)`. A
  // document that holds outside values in a container of its own allows one more level.
  std::size_t max_depth = kMaxNesting;
  // A UTF-8 byte-order mark before the document is refused unless this is set; then one is
  // skipped.
  bool allow_byte_order_mark = false;
};

// Nothing may follow the document but white space: no other byte, not even after a NUL byte
// (the library's reader would take a NUL for the end of the input).
Result<Json> parse_strict(std::string_view text, const ParseOptions& options = {});

// Reads `text` as `parse_strict` does (the same refusals and texts), but a top-level object is not
// built: each member goes to `member(key, value)` as soon as its value is complete, in document
// order (a repeated key, when allowed, arrives again). Answers whether the document was an
// object; any other document is read and dropped. On a failure the members handed over so far
// belong to no document. For readers that take a large object apart.
using MemberSink = std::function<void(std::string& key, Json&& value)>;
Result<bool> parse_strict_members(std::string_view text, const MemberSink& member,
                                  const ParseOptions& options = {});

// ---- writing ----

// Appends the JSON escape of `c`, which must be '"', '\\' or a byte below 0x20: the short form
// where JSON has one, else \u00xx in lower-case hex, as the library writes them.
void append_escape(std::string& out, unsigned char c);

// An object here keeps its keys sorted. Where the page must receive an object's members in the
// order they were set, the value travels as its compact text, written once: a binary value of
// its own subtype, which no JSON text and no other writer produces, and which `page_text` puts
// out unchanged. Such a value compares equal only to another written the same way.
Json in_written_order(const nlohmann::ordered_json& value);

// The compact text of `value` as the page receives it: the library's `dump()` (a string that is
// not UTF-8 handled by `on_bad_utf8`), each value of `in_written_order` as its own text.
std::string page_text(const Json& value,
                      Json::error_handler_t on_bad_utf8 = Json::error_handler_t::strict);

// ---- records ----

// How a value appears in a type error: `string "x"`, `integer `5``, `floating point `1.5``,
// `boolean `true``, `null`, `map`, `sequence`.
std::string describe_unexpected(const Json& value);

// "invalid type: {unexpected}, expected {expected}"
std::string invalid_type(const Json& value, std::string_view expected);

// Reads one value as T, with the reader's message on a mismatch. T is one of std::string, bool,
// the fixed-width integers, double, Json, std::vector<std::string>.
template <typename T>
Result<T> read_as(const Json& value);

class RecordReader {
 public:
  // `expected` names the record in type errors ("struct DocumentLease").
  RecordReader(const Json& value, std::string expected);

  // Whether the value is an object; the error is "invalid type: ..., expected {record}".
  [[nodiscard]] Status status() const;

  // A key that must be present. Missing: "missing field `{}`"; wrong type:
  // "field `{}`: invalid type: ..., expected ...".
  template <typename T>
  Result<T> required(std::string_view key);

  // A key that may be absent or null.
  template <typename T>
  Result<std::optional<T>> optional(std::string_view key);

  // Refuses any key not asked for so far (or not in `known` when given):
  // "unknown field `{}`, expected one of `a`, `b`".
  [[nodiscard]] Status refuse_unknown(const std::vector<std::string>& known = {}) const;

  [[nodiscard]] const Json* find(std::string_view key) const;

 private:
  [[nodiscard]] std::string field_error(std::string_view key, const std::string& message) const;

  const Json& value_;
  std::string expected_;
  std::vector<std::string> asked_;
};

// "unknown field `{}`, expected {}" with the expected keys as `a`, `a` or `b`, one of `a`, `b`,
// `c`.
std::string unknown_field(std::string_view key, const std::vector<std::string>& known);

// ---- implementation ----

namespace detail {

template <typename T>
inline constexpr const char* integer_name() {
  if constexpr (std::is_same_v<T, std::uint64_t>)
    return "u64";
  else if constexpr (std::is_same_v<T, std::int64_t>)
    return "i64";
  else if constexpr (std::is_same_v<T, std::uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, std::int32_t>)
    return "i32";
  else if constexpr (std::is_same_v<T, std::uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, std::int16_t>)
    return "i16";
  else if constexpr (std::is_same_v<T, std::uint8_t>)
    return "u8";
  else
    return "i8";
}

template <typename T>
Result<T> read_integer(const Json& value) {
  const char* name = integer_name<T>();
  if (value.is_number_unsigned()) {
    auto v = value.get<std::uint64_t>();
    if (v > static_cast<std::uint64_t>(std::numeric_limits<T>::max())) {
      return fail("invalid value: " + describe_unexpected(value) + ", expected " + name);
    }
    return static_cast<T>(v);
  }
  if (value.is_number_integer()) {
    auto v = value.get<std::int64_t>();
    if constexpr (std::is_unsigned_v<T>) {
      if (v < 0 || static_cast<std::uint64_t>(v) > std::numeric_limits<T>::max()) {
        return fail("invalid value: " + describe_unexpected(value) + ", expected " + name);
      }
    } else {
      if (v < std::numeric_limits<T>::min() || v > std::numeric_limits<T>::max()) {
        return fail("invalid value: " + describe_unexpected(value) + ", expected " + name);
      }
    }
    return static_cast<T>(v);
  }
  return fail(invalid_type(value, name));
}

}  // namespace detail

template <typename T>
Result<T> read_as(const Json& value) {
  if constexpr (std::is_same_v<T, Json>) {
    return value;
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!value.is_string()) return fail(invalid_type(value, "a string"));
    return value.get_ref<const std::string&>();
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!value.is_boolean()) return fail(invalid_type(value, "a boolean"));
    return value.get<bool>();
  } else if constexpr (std::is_same_v<T, double>) {
    if (!value.is_number()) return fail(invalid_type(value, "f64"));
    return value.get<double>();
  } else if constexpr (std::is_integral_v<T>) {
    return detail::read_integer<T>(value);
  } else if constexpr (std::is_same_v<T, std::vector<std::string>>) {
    if (!value.is_array()) return fail(invalid_type(value, "a sequence"));
    std::vector<std::string> out;
    out.reserve(value.size());
    for (const auto& item : value) {
      if (!item.is_string()) return fail(invalid_type(item, "a string"));
      out.push_back(item.get<std::string>());
    }
    return out;
  } else {
    static_assert(sizeof(T) == 0, "read_as: unsupported type");
  }
}

template <typename T>
Result<T> RecordReader::required(std::string_view key) {
  asked_.emplace_back(key);
  if (auto s = status(); !s) return fail(s.error());
  const Json* found = find(key);
  if (found == nullptr) return fail("missing field `" + std::string(key) + "`");
  auto value = read_as<T>(*found);
  if (!value) return fail(field_error(key, value.error()));
  return value;
}

template <typename T>
Result<std::optional<T>> RecordReader::optional(std::string_view key) {
  asked_.emplace_back(key);
  if (auto s = status(); !s) return fail(s.error());
  const Json* found = find(key);
  if (found == nullptr || found->is_null()) return std::optional<T>();
  auto value = read_as<T>(*found);
  if (!value) return fail(field_error(key, value.error()));
  return std::optional<T>(std::move(*value));
}

}  // namespace vessa::base::json
