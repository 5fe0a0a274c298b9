#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vessa::net {

struct Header {
  std::string name;
  std::string value;
};

// Reads the header lines of one response as the transport hands them over, one line at a time
// (status lines, header lines, the blank line ending a block, and after the body any trailer
// lines). Interim 1xx blocks are dropped; once the final block has ended the head is fixed and
// every later line (chunked trailers) is ignored, so nothing sent after the body can change the
// status or the headers.
//
// It refuses what would let a hostile server change how the body is read:
// - a transfer coding other than chunked (decoding one never asked for costs unbounded CPU and
//   memory: a few bytes of gzip can expand a thousandfold);
// - Content-Length values that disagree, or one that is not a number;
// - a status line that is not "HTTP/<version> <3 digits>";
// - a head (all blocks of the response together) of more than `kMaxHeadBytes`.
class ResponseHead {
 public:
  static constexpr std::size_t kMaxHeadBytes = std::size_t{128} * 1024;

  enum class Failure { none, malformed, transfer_coding, conflicting_length, too_large };

  // Takes one line, with or without its CR LF. False once the head is refused; later lines are
  // then ignored.
  bool feed(std::string_view line);

  // The final block has ended (its blank line arrived).
  bool complete() const { return state_ == State::done; }
  Failure failure() const { return failure_; }
  // Why the head was refused, as a phrase ("the response uses the transfer coding `gzip`").
  const std::string& failure_text() const { return failure_text_; }

  int status() const { return status_; }
  const std::vector<Header>& headers() const { return headers_; }
  // The length the head declares, when it declares one.
  std::optional<std::uint64_t> content_length() const { return content_length_; }
  bool chunked() const { return chunked_; }

 private:
  enum class State { status_line, fields, done, refused };
  bool refuse(Failure failure, std::string text);
  bool field(std::string_view name, std::string_view value);

  State state_ = State::status_line;
  Failure failure_ = Failure::none;
  std::string failure_text_;
  std::size_t bytes_ = 0;
  int status_ = 0;
  std::vector<Header> headers_;
  std::optional<std::uint64_t> content_length_;
  bool chunked_ = false;
};

}  // namespace vessa::net
