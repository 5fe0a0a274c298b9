/*
 * Feeds response lines to a ResponseHead one at a time and checks which are accepted, what is
 * learned about the body's length and coding, and which failure a refusal leaves behind. A status
 * line comes first, fields follow, and an empty line ends the block. An interim block such as 100
 * is then dropped and the next status line starts afresh, while a finished final head no longer
 * changes. A refusal is lasting, so the tests look at the state after the last line as well as at
 * the answer of a single feed.
 */
#include "net/response_head.hpp"

#include <gtest/gtest.h>

namespace vessa::net {
namespace {

using Failure = ResponseHead::Failure;

// The answer of feed() is dropped on purpose of the callers: lines after a refusal or after the
// final head are still passed in, and the tests check that they change nothing.
ResponseHead feed_all(const std::vector<std::string>& lines) {
  ResponseHead head;
  for (const auto& l : lines) head.feed(l + "\r\n");
  return head;
}

// The code must be three digits from 100 up, set off by a space: "20", "2000" and "099" are
// refused. The reason may be empty, as in "HTTP/1.1 599 ", or absent along with its space, as in
// "HTTP/2 204".
TEST(ResponseHead, StatusLines) {
  struct Row {
    const char* line;
    int status;  // 0: refused as malformed
  } rows[] = {
      {"HTTP/1.1 200 OK", 200},
      {"HTTP/1.0 404 Not Found", 404},
      {"HTTP/2 204", 204},
      {"HTTP/1.1 599 ", 599},
      {"HTTP/1.1 20 OK", 0},
      {"HTTP/1.1 2000 OK", 0},
      {"HTTP/1.1 099 Low", 0},
      {"HTTP/1.1 2x0 OK", 0},
      {"HTTP/ 200 OK", 0},
      {"HTTP/1.1x 200 OK", 0},
      {"HTTP/1.1200 OK", 0},
      {"ICY 200 OK", 0},
      {"", 0},
      {"Content-Length: 5", 0},
  };
  for (const auto& r : rows) {
    ResponseHead head;
    bool accepted = head.feed(std::string(r.line) + "\r\n");
    EXPECT_EQ(accepted, r.status != 0) << r.line;
    if (r.status != 0) {
      EXPECT_EQ(head.status(), r.status) << r.line;
    } else {
      EXPECT_EQ(head.failure(), Failure::malformed) << r.line;
      EXPECT_EQ(head.failure_text(), "the response has a malformed status line") << r.line;
      EXPECT_FALSE(head.feed("\r\n")) << "a refused head stays refused: " << r.line;
      EXPECT_FALSE(head.complete()) << r.line;
    }
  }
}

// Length and chunked are compared for refused rows too, because what was learned before the
// refusal stays readable: 12 followed by 13 gives conflicting_length and keeps 12, and "1,2" keeps
// 1.
TEST(ResponseHead, FieldsTheBodyDependsOn) {
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table laid out for reading
  struct Row {
    std::vector<std::string> fields;
    Failure failure;
    // No length and a length of zero are different answers: "Content-Length: 0" gives 0, a head
    // without a usable length gives nullopt.
    std::optional<std::uint64_t> length;
    bool chunked;
  } rows[] = {
      {{"Content-Length: 12"}, Failure::none, 12, false},
      {{"content-length:12", "CONTENT-LENGTH: 12 "}, Failure::none, 12, false},
      {{"Content-Length: 12, 12"}, Failure::none, 12, false},
      {{"Content-Length: 0"}, Failure::none, 0, false},
      {{"Content-Length: 18446744073709551615"}, Failure::none, 18446744073709551615u, false},
      {{"Content-Length: 18446744073709551616"}, Failure::malformed, std::nullopt, false},
      {{"Content-Length: 12", "Content-Length: 13"}, Failure::conflicting_length, 12, false},
      {{"Content-Length: 1,2"}, Failure::conflicting_length, 1, false},
      {{"Content-Length: +5"}, Failure::malformed, std::nullopt, false},
      {{"Content-Length: 5x"}, Failure::malformed, std::nullopt, false},
      {{"Content-Length: 0x10"}, Failure::malformed, std::nullopt, false},
      {{"Transfer-Encoding: chunked"}, Failure::none, std::nullopt, true},
      {{"Transfer-Encoding: Chunked "}, Failure::none, std::nullopt, true},
      {{"Transfer-Encoding: ,chunked,"}, Failure::none, std::nullopt, true},
      {{"Transfer-Encoding:"}, Failure::none, std::nullopt, false},
      {{"Transfer-Encoding: gzip"}, Failure::transfer_coding, std::nullopt, false},
      {{"Transfer-Encoding: identity"}, Failure::transfer_coding, std::nullopt, false},
      {{"Transfer-Encoding: chunked;q=1"}, Failure::transfer_coding, std::nullopt, false},
      {{"Transfer-Encoding: chunked", "Transfer-Encoding: x-gzip"},
       Failure::transfer_coding,
       std::nullopt,
       true},
      {{"Transfer-Encoding: chunked, chunked"}, Failure::malformed, std::nullopt, true},
      // Content encodings are the caller's business: passed on as bytes, never decoded.
      {{"Content-Encoding: gzip"}, Failure::none, std::nullopt, false},
  };
  for (const auto& r : rows) {
    std::vector<std::string> lines{"HTTP/1.1 200 OK"};
    lines.insert(lines.end(), r.fields.begin(), r.fields.end());
    // feed_all turns this into a bare CRLF, which ends the head; without it complete() would be
    // false for the accepted rows as well.
    lines.push_back("");
    auto head = feed_all(lines);
    std::string label = r.fields.front();
    EXPECT_EQ(head.failure(), r.failure) << label;
    EXPECT_EQ(head.complete(), r.failure == Failure::none) << label;
    EXPECT_EQ(head.content_length(), r.length) << label;
    EXPECT_EQ(head.chunked(), r.chunked) << label;
  }
}

// The length 99 belongs to the 100 block and goes with it. The 503 block arrives after the 200
// head has ended, so neither its length 7 nor its gzip coding, which would otherwise be a failure,
// has an effect.
TEST(ResponseHead, InterimBlocksAreDroppedAndTheFinalHeadIsFixed) {
  auto head =
      feed_all({"HTTP/1.1 100 Continue", "X-Interim: 1", "Content-Length: 99", "",
                "HTTP/1.1 200 OK", "Content-Length: 3", "X-Final: yes", "", "HTTP/1.1 503 No",
                "Content-Length: 7", "Transfer-Encoding: gzip", "X-Late: 1", ""});
  EXPECT_TRUE(head.complete());
  EXPECT_EQ(head.failure(), Failure::none);
  EXPECT_EQ(head.status(), 200);
  EXPECT_EQ(head.content_length(), 3u);
  ASSERT_EQ(head.headers().size(), 2u);
  EXPECT_EQ(head.headers()[0].name, "Content-Length");
  EXPECT_EQ(head.headers()[1].name, "X-Final");
  EXPECT_EQ(head.headers()[1].value, "yes");
}

// One interim block is 25 + 2 = 27 bytes, so 20000 of them make 540000 bytes, well past the limit
// of 131072. The loop bound just ends a run in which nothing is refused.
TEST(ResponseHead, SizeIsCountedOverAllBlocks) {
  ResponseHead head;
  std::string interim = "HTTP/1.1 102 Processing\r\n";
  std::size_t fed = 0;
  bool refused = false;
  for (int i = 0; i < 20000 && !refused; ++i) {
    refused = !head.feed(interim) || !head.feed("\r\n");
    fed += interim.size() + 2;
  }
  EXPECT_TRUE(refused);
  EXPECT_EQ(head.failure(), Failure::too_large);
  // The refused block is counted in full even if its status line was the part refused, hence the
  // allowance of one block over the limit.
  EXPECT_LE(fed, ResponseHead::kMaxHeadBytes + interim.size() + 2);
  EXPECT_EQ(head.failure_text(), "the response head is larger than 131072 bytes");
}

}  // namespace
}  // namespace vessa::net
