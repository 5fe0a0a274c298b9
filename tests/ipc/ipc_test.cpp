#include "ipc/ipc.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <deque>

#include "ipc_transport/ipc_transport.hpp"
#include "ipc_transport/stream.hpp"

namespace vessa::ipc {
namespace {

using base::json::Json;
using ipc_transport::IoError;
using ipc_transport::IoResult;
using Clock = std::chrono::steady_clock;

std::string wire(std::string_view id, std::string_view payload) {
  auto frames = ipc_protocol::frame_message(id, payload);
  EXPECT_TRUE(frames);
  std::string out;
  for (auto& f : *frames) out += f;
  return out;
}

TEST(JsonDecoder, YieldsMessagesInCompletionOrder) {
  JsonDecoder decoder;
  std::string big = "{\"k\":\"" + std::string(6000, 'x') + "\"}";
  auto a = ipc_protocol::frame_message("m_aaaaaaaaaaaaaaaaaaa", big);
  std::string block = (*a)[0] + wire("m_bbbbbbbbbbbbbbbbbbb", "{}") + (*a)[1];
  auto none = decoder.push(block.substr(0, 100));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto got = decoder.push(block.substr(100));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 2u);
  EXPECT_EQ((*got)[0].id, "m_bbbbbbbbbbbbbbbbbbb");
  EXPECT_EQ((*got)[0].value, Json::object());
  EXPECT_EQ((*got)[1].id, "m_aaaaaaaaaaaaaaaaaaa");
  EXPECT_EQ((*got)[1].value["k"].get<std::string>().size(), 6000u);
}

TEST(JsonDecoder, FailureTexts) {
  struct Row {
    std::string bytes;
    std::string prefix;
  };
  std::vector<Row> rows = {
      {wire("m_aaaaaaaaaaaaaaaaaaa", "{} trailing"), "invalid IPC JSON: "},
      {wire("m_aaaaaaaaaaaaaaaaaaa", "{\"a\":\"\xFF\"}"), "invalid IPC JSON: "},
      {std::string(4097, 'z'),
       "IPC transport protocol error: IPC resource limit: unterminated frame exceeds the wire "
       "maximum"},
      {"tiny***END_OF_TRANSMISSION***",
       "IPC transport protocol error: invalid IPC header length: 4"},
  };
  for (const auto& row : rows) {
    JsonDecoder decoder;
    auto got = decoder.push(row.bytes);
    ASSERT_FALSE(got) << row.prefix;
    EXPECT_TRUE(got.error().text().starts_with(row.prefix)) << got.error().text();
  }
}

TEST(WireText, EscapesU0080SoATrailingOneSurvivesTheReceiver) {
  Json value = {{"text", "end\xC2\x80"}, {"b", 1}, {"a", "\xC3\xA9"}};
  std::string text = to_wire_text(value);
  EXPECT_EQ(text, "{\"a\":\"\xC3\xA9\",\"b\":1,\"text\":\"end\\u0080\"}");
  JsonDecoder decoder;
  auto got = decoder.push(wire("m_aaaaaaaaaaaaaaaaaaa", text));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].value, value);
}

// A scripted socket: each write attempt takes the next step.
struct ScriptedWriter {
  std::deque<IoResult<std::size_t>> steps;
  std::string written;
  int calls = 0;
  ipc_transport::WriteOnce fn() {
    return [this](std::string_view bytes) -> IoResult<std::size_t> {
      ++calls;
      if (steps.empty()) {
        written.append(bytes);
        return bytes.size();
      }
      auto step = steps.front();
      steps.pop_front();
      if (step && *step > 0) {
        std::size_t n = std::min(*step, bytes.size());
        written.append(bytes.substr(0, n));
        return n;
      }
      return step;
    };
  }
};

IoResult<std::size_t> io_error(IoError::Category category, std::string text = "x") {
  return tl::unexpected<IoError>(IoError{category, std::move(text)});
}

TEST(NonBlockingWriter, DeadlineAlreadyPastWritesNothing) {
  ScriptedWriter w;
  auto r = ipc_transport::write_message_nonblocking(w.fn(), "m_aaaaaaaaaaaaaaaaaaa", "{}",
                                                    {Clock::now(), false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "IPC transport I/O error: IPC write timed out waiting for stream capacity");
  EXPECT_EQ(w.calls, 0);
}

TEST(NonBlockingWriter, WouldBlockUntilTheDeadlineTimesOut) {
  ScriptedWriter w;
  for (int i = 0; i < 1000; ++i) w.steps.push_back(io_error(IoError::Category::WouldBlock));
  auto deadline = Clock::now() + std::chrono::milliseconds(35);
  auto r = ipc_transport::write_message_nonblocking(w.fn(), "m_aaaaaaaaaaaaaaaaaaa", "{}",
                                                    {deadline, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io.category, IoError::Category::TimedOut);
  EXPECT_GE(Clock::now(), deadline);
  // Sleeps of at most 10 ms: a handful of attempts, not a busy loop and not one long sleep.
  EXPECT_GE(w.calls, 3);
  EXPECT_LE(w.calls, 10);
}

TEST(NonBlockingWriter, PartialWritesInterruptsAndZeroWrites) {
  const std::string payload(5000, 'p');  // two frames
  auto expected = wire("m_aaaaaaaaaaaaaaaaaaa", payload);
  auto far = Clock::now() + std::chrono::seconds(10);
  {
    ScriptedWriter w;
    w.steps = {IoResult<std::size_t>(100), io_error(IoError::Category::Interrupted),
               io_error(IoError::Category::WouldBlock), IoResult<std::size_t>(3)};
    ASSERT_TRUE(ipc_transport::write_message_nonblocking(w.fn(), "m_aaaaaaaaaaaaaaaaaaa", payload,
                                                         {far, false}));
    EXPECT_EQ(w.written, expected);
  }
  {
    ScriptedWriter w;
    w.steps = {IoResult<std::size_t>(0)};
    auto r = ipc_transport::write_message_nonblocking(w.fn(), "m_aaaaaaaaaaaaaaaaaaa", payload,
                                                      {far, false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io.category, IoError::Category::WriteZero);
    EXPECT_EQ(r.error().io.text, "IPC stream accepted zero bytes while writing");
  }
  {
    ScriptedWriter w;
    w.steps = {IoResult<std::size_t>(0), IoResult<std::size_t>(0)};
    ASSERT_TRUE(ipc_transport::write_message_nonblocking(w.fn(), "m_aaaaaaaaaaaaaaaaaaa", payload,
                                                         {far, true}));
    EXPECT_EQ(w.written, expected);
  }
  {
    ScriptedWriter w;
    w.steps = {IoResult<std::size_t>(10),
               io_error(IoError::Category::Other, "Broken pipe (os error 32)")};
    auto r = ipc_transport::write_message_nonblocking(w.fn(), "m_aaaaaaaaaaaaaaaaaaa", payload,
                                                      {far, false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "IPC transport I/O error: Broken pipe (os error 32)");
    EXPECT_EQ(w.written.size(), 10u);
  }
}

TEST(NonBlockingWriter, HeaderErrorWritesNothing) {
  ScriptedWriter w;
  auto r = ipc_transport::write_message_nonblocking(
      w.fn(), "", "{}", {Clock::now() + std::chrono::seconds(1), false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().text(),
            "IPC transport protocol error: invalid IPC header: invalid message id");
  EXPECT_EQ(w.calls, 0);
}

TEST(NonBlockingWriter, RealSocketFullThenDrained) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ipc_transport::UnixStream writer(fds[0]), reader(fds[1]);
  ASSERT_TRUE(writer.set_nonblocking(true));
  // Nobody reads: the socket fills and the writer gives up at its deadline.
  const std::string payload(3 * 1024 * 1024, 'f');
  auto r = ipc_transport::write_message_nonblocking(
      writer.fd(), "m_aaaaaaaaaaaaaaaaaaa", payload,
      {Clock::now() + std::chrono::milliseconds(50), false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io.category, IoError::Category::TimedOut) << r.error().text();
  reader.close();
  auto broken = ipc_transport::write_message_nonblocking(
      writer.fd(), "m_aaaaaaaaaaaaaaaaaaa", "{}", {Clock::now() + std::chrono::seconds(1), false});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().ends_with("(os error 32)")) << broken.error().text();
}

}  // namespace
}  // namespace vessa::ipc
