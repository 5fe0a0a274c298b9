/*
 * Checks the rules that guard a service IPC exchange: the request id, route and event name going
 * out, the frames written to the socket, and the matching of a reply to its request. Error texts
 * are compared literally, so a change of wording breaks these tests. The write tests use a
 * connected socket pair, with one end as the writer and the other as the peer, which lets them
 * tell a refusal before writing from a failure during it.
 */
#include "service_ipc/validation.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ipc_transport/stream.hpp"
#include "support/eventually.hpp"

namespace vessa::service_ipc::validation {
namespace {

TEST(Validation, RequestIds) {
  struct Row {
    std::string id;
    bool ok;
  };
  // The numbers beside two rows are total lengths; 21 is the accepted one. The prefix is
  // case-sensitive, and the bytes of an accented letter do not count as alphanumeric.
  for (const auto& row : std::vector<Row>{
           {"m_0123456789abcdefXYZ", true},
           {"m_000000000000000000", false},    // 20
           {"m_00000000000000000000", false},  // 22
           {"m_000000000000000000-", false},
           {"m_00000000000000000\xC3\xA9", false},
           {"n_0000000000000000000", false},
           {"M_0000000000000000000", false},
           {"", false},
       }) {
    auto r = validate_request_id(row.id);
    EXPECT_EQ(r.has_value(), row.ok) << row.id;
    if (!r) {
      EXPECT_EQ(r.error(), "service IPC request id must be m_ plus 19 alphanumeric characters");
    }
  }
}

TEST(Validation, Routes) {
  struct Row {
    std::string route;
    bool ok;
  };
  // The scheme must open the route in lower case and be followed by at least one character. The
  // limit counts bytes: 7 for the scheme part plus 505 makes 512. Non-ASCII letters pass, control
  // characters do not, including U+0085. That literal is split in two because a following b would
  // be read as part of the hex escape.
  for (const auto& row : std::vector<Row>{
           {"ppro://x", true},
           {"global://a://b", true},
           {"aeft://project/open", true},
           {"ppro://caf\xC3\xA9", true},
           {"ppro://", false},
           {"pprox://x", false},
           {"PPRO://x", false},
           {"x ppro://x", false},
           {"ppro:/x", false},
           {"ppro://" + std::string(505, 'a'), true},  // 512 bytes
           {"ppro://" + std::string(506, 'a'), false},
           {"ppro://a\tb", false},
           {"ppro://a\xC2\x85"
            "b",
            false},
           {"ppro://a\x7F", false},
           {"", false},
       }) {
    auto r = validate_route(row.route);
    EXPECT_EQ(r.has_value(), row.ok) << row.route;
    if (!r) {
      EXPECT_EQ(r.error(),
                "host-server route must be a bounded global://, ppro://, or aeft:// route");
    }
  }
}

TEST(Validation, ComputeEvents) {
  for (std::string e : {"getTasks", "startTask", "killTasks", "sendStats", "getProgress",
                        "setProgress", "killAllTasks"}) {
    EXPECT_TRUE(validate_compute_event(e)) << e;
  }
  // The comparison is exact, so a known name in another case is refused like an unknown one.
  for (std::string e : {"killalltasks", "inspectTask", "StartTask", ""}) {
    auto r = validate_compute_event(e);
    ASSERT_FALSE(r) << e;
    EXPECT_EQ(r.error(), "compute event is not allowlisted");
  }
}

TEST(Validation, ResponseMatching) {
  const std::string id = "m_0000000000000000001";
  // The caller keeps this counter across replies. True means the reply belongs to the request,
  // false means an unrelated push to skip, and an error ends the wait.
  std::uint32_t pushes = 0;
  EXPECT_EQ(response_matches_request(id, std::nullopt, id, pushes), true);
  // A match on the second id is enough, even when the first one differs.
  EXPECT_EQ(response_matches_request("m_x", id, id, pushes), true);
  EXPECT_EQ(response_matches_request("push:1", std::nullopt, id, pushes), false);
  EXPECT_EQ(response_matches_request("other", std::string("push:2"), id, pushes), false);
  // Two pushes were counted, one recognised by each id; the two matches added nothing.
  EXPECT_EQ(pushes, 2u);
  // Without the colon this is no push but a foreign reply, so it fails at once.
  auto mismatch = response_matches_request("push", std::string("push"), id, pushes);
  ASSERT_FALSE(mismatch);
  EXPECT_EQ(mismatch.error(), "service IPC response id mismatch: expected " + id + ", got push");
  // With 128 pushes already skipped, the next one is an error, which keeps a stream of pushes from
  // holding the request forever.
  pushes = 128;
  auto starved = response_matches_request("push:x", std::nullopt, id, pushes);
  ASSERT_FALSE(starved);
  EXPECT_EQ(starved.error(), "service IPC response was starved by unsolicited push messages");
}

TEST(Validation, WriteFramesTexts) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ipc_transport::UnixStream writer(fds[0]), reader(fds[1]);
  ASSERT_TRUE(writer.set_nonblocking(true));
  // Lets the read further down fail at once on an empty socket instead of blocking the test.
  ASSERT_TRUE(reader.set_nonblocking(true));
  auto soon = std::chrono::steady_clock::now() + vessa::test::kHangGuard;
  const std::string id = "m_0000000000000000001";
  char buffer[64];

  // The deadline has passed by the time it is checked, so this must fail although the socket could
  // take the data.
  auto late = write_frames(writer.fd(), id, "{}", std::chrono::steady_clock::now());
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error(), "service IPC write timed out");
  auto empty_id = write_frames(writer.fd(), "", "{}", soon);
  ASSERT_FALSE(empty_id);
  EXPECT_EQ(empty_id.error(), "invalid IPC header: invalid message id");
  auto not_utf8 = write_frames(writer.fd(), id, "\"\xFF\"", soon);
  ASSERT_FALSE(not_utf8);
  EXPECT_EQ(not_utf8.error(), "service IPC request is not valid UTF-8");
  // None of the refusals wrote a byte.
  EXPECT_FALSE(reader.read(buffer, sizeof buffer));

  ASSERT_TRUE(write_frames(writer.fd(), id, "{}", soon));
  // Closing the peer makes the next write fail with EPIPE. It has to arrive as an error text,
  // since an unhandled SIGPIPE would end the test process.
  reader.close();
  auto broken = write_frames(writer.fd(), id, "{}", soon);
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(), "service IPC write failed: Broken pipe (os error 32)");
}

// The UTF-8 check passes over ASCII 32 bytes and then a word at a time: a bad byte is found
// wherever it sits relative to those steps, and good multi-byte text is let through.
TEST(Validation, WriteFramesChecksUtf8AtEveryPosition) {
  // In order: a byte that UTF-8 never uses, an overlong NUL, a surrogate, a code point past
  // U+10FFFF, a sequence cut short, a lone continuation byte and a lone lead byte.
  const std::vector<std::string> bad = {"\xFF",     "\xC0\x80", "\xED\xA0\x80", "\xF4\x90\x80\x80",
                                        "\xE2\x82", "\x80",     "\xC3"};
  const std::vector<std::string> good = {"\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", "\xC2\x80",
                                         "\x7F"};
  const std::string id = "m_0000000000000000001";
  // Reaches past two 32-byte steps: 69 is 64 plus 5, so the piece also lands inside a later word
  // and across step boundaries.
  for (std::size_t before = 0; before < 70; ++before) {
    for (const auto& piece : bad) {
      // An empty tail leaves a cut sequence at the very end of the payload; nine letters put ASCII
      // where its continuation byte should be.
      for (const std::string& after : {std::string(), std::string(9, 'a')}) {
        int fds[2];
        ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
        ipc_transport::UnixStream writer(fds[0]), reader(fds[1]);
        ASSERT_TRUE(writer.set_nonblocking(true));
        std::string payload(before, 'a');
        payload += piece;
        payload += after;
        auto r = write_frames(writer.fd(), id, payload,
                              std::chrono::steady_clock::now() + vessa::test::kHangGuard);
        ASSERT_FALSE(r) << before << " " << testing::PrintToString(piece);
        EXPECT_EQ(r.error(), "service IPC request is not valid UTF-8");
      }
    }
    for (const auto& piece : good) {
      int fds[2];
      ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
      ipc_transport::UnixStream writer(fds[0]), reader(fds[1]);
      ASSERT_TRUE(writer.set_nonblocking(true));
      // The tail grows with the lead, so checking must resume correctly after the multi-byte piece
      // at each offset.
      std::string payload = std::string(before, 'a') + piece + std::string(before, 'b');
      EXPECT_TRUE(write_frames(writer.fd(), id, payload,
                               std::chrono::steady_clock::now() + vessa::test::kHangGuard))
          << before << " " << testing::PrintToString(piece);
    }
  }
}

}  // namespace
}  // namespace vessa::service_ipc::validation
