#pragma once

// The fast compact writer: the text of nlohmann's `dump()` for a value, written straight into a
// reusable buffer. The library's writer goes through a string a byte at a time with per-byte
// bookkeeping; this one copies runs of plain bytes sixteen at a time and leaves floating-point
// numbers to the library, so its text is the library's own. The event log's records and the
// service wire's messages are written with it; the byte tests below serve the other scanners of
// long texts (the log's redaction) too.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace vessa::base::json {

// ---- byte tests ----

// The length of the run of plain bytes at the start of [p, end): bytes other than '"', '\\',
// those below 0x20 and those at or above 0x80, which a JSON string cannot carry as they are
// (or which need a look of their own: the start of a multi-byte sequence).
std::size_t plain_run(const char* p, const char* end);

// Whether one of the eight bytes of `word` is one of `bytes` (exact: a byte equal to b is a zero
// byte of word ^ b, and the zero-byte test is exact for "some byte is zero").
template <std::size_t N>
constexpr bool holds_any_of(std::uint64_t word, const char (&bytes)[N]) {
  constexpr std::uint64_t kOnes = 0x0101010101010101u, kHigh = 0x8080808080808080u;
  std::uint64_t found = 0;
  for (std::size_t k = 0; k + 1 < N; ++k) {
    std::uint64_t v = word ^ (static_cast<unsigned char>(bytes[k]) * kOnes);
    found |= (v - kOnes) & ~v & kHigh;
  }
  return found != 0;
}

// Writes the JSON escape of `c` ('"', '\\' or a byte below 0x20) at `at`: the short form where
// JSON has one, else \u00xx in lower-case hex, as the library writes them. Answers the end; six
// bytes at most.
char* write_escape(char* at, unsigned char c);

// ---- the buffer ----

// Text under construction: a string that grows by appending, so its memory is never zero-filled
// first. A run that outgrows the buffer reserves a quarter more than it needs as well, so the few
// bytes that close a long string (its quote, the brackets around it) do not double the buffer
// again; a reused buffer keeps one allocation.
class TextBuffer {
 public:
  TextBuffer() = default;
  // Continues `text`: what is written lands after its bytes.
  explicit TextBuffer(std::string&& text) : bytes_(std::move(text)) {}

  void put(char c) { bytes_.push_back(c); }
  void put(std::string_view text) {
    const std::size_t needed = bytes_.size() + text.size();
    if (needed > bytes_.capacity())
      bytes_.reserve(std::max(needed + needed / 4, 2 * bytes_.capacity()));
    bytes_.append(text);
  }
  [[nodiscard]] std::size_t size() const { return bytes_.size(); }
  void cut_to(std::size_t size) { bytes_.resize(std::min(size, bytes_.size())); }
  [[nodiscard]] std::string_view view() const { return bytes_; }
  // The text written, the buffer left empty.
  std::string take() { return std::exchange(bytes_, std::string()); }
  // Empties the buffer; a buffer far above `kept` bytes gives its memory back.
  void clear(std::size_t kept) {
    bytes_.clear();
    // Swapping with an empty string is what gives the memory back. g++ 12 at -O2, inlining this
    // into a caller with a constant `kept`, follows the swap's branch for two strings held inside
    // themselves (at most 15 bytes) with a length above `kept`, which cannot happen, and reports
    // the copy as overflowing their buffers.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wstringop-overflow"
#pragma GCC diagnostic ignored "-Warray-bounds"
#endif
    if (bytes_.capacity() > kept) std::string().swap(bytes_);
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  }

 private:
  std::string bytes_;
};

// ---- the writer ----

struct WriteOptions {
  // Past this many bytes of text nothing more is written, but the strings are still checked, so
  // that a value that is not UTF-8 is told apart from one that is merely too long.
  std::size_t limit = SIZE_MAX;
  // U+0080 goes out as "\u0080" (the service receivers strip trailing C2 80 pairs as padding).
  bool escape_u0080 = false;
};

enum class Written {
  whole,     // the whole text is in the buffer
  too_long,  // the text is longer than the limit; the buffer holds some of it
  not_utf8,  // a string or key is not UTF-8 (the library's dump() would throw); part written
};

// Appends the compact text of `value` (objects with their keys in order, integers in decimal,
// floating-point numbers as the library writes them) to `out`.
Written write_compact(const nlohmann::json& value, TextBuffer& out,
                      const WriteOptions& options = {});

// Appends `text` as the JSON string `write_compact` writes for a string value of that text, for a
// writer that puts a large record together without building its JSON value first.
Written write_compact_string(std::string_view text, TextBuffer& out,
                             const WriteOptions& options = {});

}  // namespace vessa::base::json
