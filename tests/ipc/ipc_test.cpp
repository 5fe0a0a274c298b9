/*
 * Exercises the JSON layer above the framed transport, and the transport's writing and connecting.
 * The reading and writing tests work by comparison, with the strict reader or the JSON library as
 * the reference, over fixed tables and then random documents. The writer tests drive
 * `write_message_nonblocking` through `ScriptedWriter`, which decides what each attempt returns,
 * so that time-outs, partial writes and errors come in a known order. Socket pairs and a real
 * listener then show the waiting against the kernel.
 */
#include "ipc/ipc.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <limits>
#include <random>
#include <thread>

#include "ipc_transport/ipc_transport.hpp"
#include "ipc_transport/stream.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/wire_json.hpp"

namespace vessa::ipc {
namespace {

using base::json::Json;
using ipc_transport::IoError;
using ipc_transport::IoResult;
using Clock = std::chrono::steady_clock;

// The whole message as one byte string, its frames in order. The ids passed here are 21 bytes,
// which with the 11 of ";0000/0001;" make the fixed 32-byte header.
std::string wire(std::string_view id, std::string_view payload) {
  auto frames = ipc_protocol::frame_message(id, payload);
  EXPECT_TRUE(frames);
  std::string out;
  for (auto& f : *frames) out += f;
  return out;
}

TEST(JsonDecoder, YieldsMessagesInCompletionOrder) {
  JsonDecoder decoder;
  // `big` is 6,008 bytes, more than the 4,039 a chunk can hold, so it makes two frames. The whole
  // second message sits between them and so completes first.
  std::string big = "{\"k\":\"" + std::string(6000, 'x') + "\"}";
  auto a = ipc_protocol::frame_message("m_aaaaaaaaaaaaaaaaaaa", big);
  std::string block = (*a)[0] + wire("m_bbbbbbbbbbbbbbbbbbb", "{}") + (*a)[1];
  // The first 100 bytes lie inside the first frame, so no message can be complete yet.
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
  // In order: text after the value, a byte that isn't UTF-8, 4,097 bytes without a terminator
  // where 4,096 may be held, a 4-byte frame too short for a header, and 129 nested arrays where
  // 128 is the limit.
  std::vector<Row> rows = {
      {wire("m_aaaaaaaaaaaaaaaaaaa", "{} trailing"), "invalid IPC JSON: "},
      {wire("m_aaaaaaaaaaaaaaaaaaa", "{\"a\":\"\xFF\"}"), "invalid IPC JSON: "},
      {std::string(4097, 'z'),
       "IPC transport protocol error: IPC resource limit: unterminated frame exceeds the wire "
       "maximum"},
      {"tiny***END_OF_TRANSMISSION***",
       "IPC transport protocol error: invalid IPC header length: 4"},
      {wire("m_aaaaaaaaaaaaaaaaaaa", std::string(129, '[') + std::string(129, ']')),
       "invalid IPC JSON: JSON nested deeper than 128 levels"},
  };
  for (const auto& row : rows) {
    // A fresh decoder for each row, since an error can leave bytes behind for the next call.
    JsonDecoder decoder;
    auto got = decoder.push(row.bytes);
    ASSERT_FALSE(got) << row.prefix;
    // Only the start is compared, because some JSON failures go on with the parser's own detail.
    EXPECT_TRUE(got.error().text().starts_with(row.prefix)) << got.error().text();
  }
  // At the nesting limit a payload still reads.
  JsonDecoder decoder;
  auto deepest =
      decoder.push(wire("m_aaaaaaaaaaaaaaaaaaa", std::string(128, '[') + std::string(128, ']')));
  ASSERT_TRUE(deepest) << deepest.error().text();
  ASSERT_EQ(deepest->size(), 1u);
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

using test::reference_wire_text;
using test::same_value;

// The decoder's reading must be the strict reader's, value and type, error and text.
void expect_read_like_strict(const std::string& text) {
  auto fast = parse_wire_text(text);
  // Duplicate keys are let through because the wire reader takes them too. With the refusal on, a
  // row such as {"a":1,"a":{"b":2}} would fail in one reader only.
  auto strict = base::json::parse_strict(text, {.refuse_duplicate_keys = false});
  ASSERT_EQ(bool(fast), bool(strict)) << text;
  if (strict) {
    // The library's == holds 1 and 1.0 equal, so a number read as the wrong type would slip
    // through a plain comparison.
    EXPECT_TRUE(same_value(*fast, *strict)) << text << " read as " << fast->dump();
  } else {
    EXPECT_EQ(fast.error(), strict.error()) << text;
  }
}

TEST(WireText, WritesTheLibrarysTextWithU0080Escaped) {
  std::string controls;
  for (int c = 0; c < 0x20; ++c) controls += static_cast<char>(c);
  // Plain letters broken every 997 bytes by a character picked by position: 7 % 5 gives the
  // newline, 1004 % 5 the 0x7F, 2001 % 5 the backslash. All five take their turn, so a writer that
  // copies long runs must stop at each and go on after it.
  std::string long_text(10000, 'a');
  for (std::size_t at = 7; at < long_text.size(); at += 997)
    long_text[at] = "\"\\\n\x01\x7F"[at % 5];
  // Some rows come close to U+0080 without being it: U+0081 shares its first byte C2, while U+00C0
  // and U+0800 end in its second byte 80, so a search for either byte alone would escape too much.
  // NaN and infinity have no JSON form, and the library writes them as null.
  std::vector<Json> rows = {
      Json(),
      Json::object(),
      Json::array(),
      "",
      controls,
      "quote \" backslash \\ slash / delete \x7F",
      "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80 mixed",
      "\xC2\x80\xC2\x80 U+0080 \xC2\x80",
      "\xC2\x81\xC3\x80\xE0\xA0\x80\xF4\x8F\xBF\xBF",
      long_text,
      {{"\xC2\x80key", "v"}, {"b", {1, -1, 2.5, true, false, nullptr}}},
      {{"ints",
        {std::numeric_limits<std::int64_t>::min(), std::numeric_limits<std::uint64_t>::max(), 0,
         std::int64_t{-0}}}},
      {{"floats",
        {1.0, -0.0, 1e300, 5e-324, 0.1, std::nan(""), std::numeric_limits<double>::infinity()}}},
      {{"deep", {{{"a", {{{"b", Json::array({Json::object()})}}}}}}}},
      Json::binary({1, 2, 3}),
  };
  for (const auto& value : rows) {
    EXPECT_EQ(to_wire_text(value), reference_wire_text(value)) << value.dump();
  }
}

TEST(WireText, StringsThatAreNotUtf8GiveTheLibrarysError) {
  // In order: a byte UTF-8 never uses, a character cut after its lead byte, an overlong NUL, a
  // surrogate half, a code point past U+10FFFF, a three-byte character one byte short, and a
  // continuation byte with no lead.
  std::vector<std::string> bad = {"\xFF",
                                  "ok\xC2",
                                  "\xC0\x80",
                                  "\xED\xA0\x80",
                                  "\xF4\x90\x80\x80",
                                  "\xE2\x82",
                                  "\x80 lone continuation"};
  for (const auto& text : bad) {
    // Each text is tried as the document itself, inside an array and as a key, since a writer may
    // handle keys and values in different places.
    for (const Json& value : {Json(text), Json{{"k", {1, text}}}, Json{{text, 1}}}) {
      std::string expected;
      try {
        (void)value.dump();
      } catch (const std::exception& e) {
        expected = e.what();
      }
      // Proves that the library did throw, so the comparison below has a real message to match.
      ASSERT_FALSE(expected.empty());
      try {
        (void)to_wire_text(value);
        ADD_FAILURE() << "no error for " << testing::PrintToString(text);
      } catch (const nlohmann::json::type_error& e) {
        EXPECT_EQ(e.what(), expected);
      }
    }
  }
}

TEST(WireText, ReadsEveryTextLikeTheStrictReader) {
  // The integers lie on both sides of where the type changes: 9223372036854775807 is the largest
  // signed value, 18446744073709551615 the largest unsigned one, and one more fits neither. 1e400
  // is beyond a double. The escapes include whole and halved surrogate pairs. The row with a NUL
  // is given its length, because a plain literal would end there.
  std::vector<std::string> rows = {
      "",
      " ",
      "{}",
      " {\"a\" : [ 1 , 2 ] }\r\n\t",
      "[]",
      "[ ]",
      "null",
      "true",
      "false",
      "tru",
      "nul",
      "\"s\"",
      "{\"a\":1,\"a\":{\"b\":2}}",
      "{\"a\":{\"b\":2},\"a\":3}",
      "{\"a\":1,}",
      "[1,]",
      "{\"a\" 1}",
      "{1:2}",
      "[1 2]",
      "{} {}",
      "{} x",
      std::string("{}\0", 3),
      "\xEF\xBB\xBF{}",
      // numbers
      "0",
      "-0",
      "01",
      "-",
      "1.",
      ".5",
      "1.0",
      "-1.5e3",
      "1E+2",
      "1e-2",
      "1e400",
      "-1e400",
      "999999999999999999",
      "-999999999999999999",
      "1000000000000000000",
      "9223372036854775807",
      "-9223372036854775808",
      "-9223372036854775809",
      "18446744073709551615",
      "18446744073709551616",
      "[0,-0,0.0,-0.0]",
      "+1",
      "0x10",
      "NaN",
      "Infinity",
      // strings
      "\"\\\" \\\\ \\/ \\b \\f \\n \\r \\t\"",
      "\"\\u0000\\u001F\\u007f\\u0080\\u00e9\\u20AC\"",
      "\"\\ud83d\\ude00\"",
      "\"\\uD83D\"",
      "\"\\uDE00\"",
      "\"\\uD83D\\u0041\"",
      "\"\\uD83Dx\"",
      "\"\\u12\"",
      "\"\\u12G4\"",
      "\"\\x\"",
      "\"\\",
      "\"open",
      "\"tab\there\"",
      "\"nl\nhere\"",
      "\"\x7F\"",
      "\"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\"",
      "\"\xC0\x80\"",
      "\"\xED\xA0\x80\"",
      "\"\xF4\x90\x80\x80\"",
      "\"\xE2\x82\"",
      "\"\xFF\"",
      "\"\x80\"",
      "{\"\xC3\xA9\":\"\\u00e9\",\"k\\n\":[\"\",{}]}",
  };
  // A payload may nest 128 levels, so 127 to 129 straddle the limit, and both readers must give up
  // at the same level.
  for (int depth : {99, 100, 101, 127, 128, 129, 200}) {
    rows.push_back(std::string(static_cast<std::size_t>(depth), '[') +
                   std::string(static_cast<std::size_t>(depth), ']'));
    std::string objects;
    // Depth 2 gives {"k":{"k":1}}: the same nesting through objects, which a reader may count in
    // another place than arrays.
    for (int i = 0; i < depth; ++i) objects += "{\"k\":";
    objects += "1" + std::string(static_cast<std::size_t>(depth), '}');
    rows.push_back(objects);
  }
  for (const auto& text : rows) expect_read_like_strict(text);
}

// Random documents, written compactly and with white space, read back like the strict reader
// reads them; random values write like the library writes them.
TEST(WireText, RandomDocumentsAgreeWithTheLibrary) {
  // The fixed seed repeats the run, so a failing document can be had again.
  std::mt19937 random(20261215);
  // Many of these need care from a writer or reader: quotes, backslashes, control characters, and
  // characters of two, three and four bytes. The frame terminator is among them as text that the
  // JSON layer must carry like the rest.
  const std::vector<std::string> pieces = {"a",
                                           "Z",
                                           " ",
                                           "\"",
                                           "\\",
                                           "/",
                                           "\n",
                                           "\x01",
                                           "\x1F",
                                           "\x7F",
                                           "\xC2\x80",
                                           "\xC3\xA9",
                                           "\xE2\x82\xAC",
                                           "\xF0\x9F\x98\x80",
                                           "\xEF\xBF\xBF",
                                           "***END_OF_TRANSMISSION***",
                                           "0123456789"};
  // From 0 to 11 pieces, so empty strings and empty keys occur.
  auto text = [&] {
    std::string s;
    for (int n = static_cast<int>(random() % 12); n > 0; --n) s += pieces[random() % pieces.size()];
    return s;
  };
  std::function<Json(int)> make = [&](int depth) -> Json {
    // Past depth 4 only the six scalar cases remain, so at most five containers nest inside one
    // another and the recursion ends.
    switch (random() % (depth > 4 ? 6 : 8)) {
      case 0:
        return nullptr;
      case 1:
        return random() % 2 == 0;
      case 2:
        return static_cast<std::int64_t>(random()) - static_cast<std::int64_t>(random());
      case 3:
        // A 32-bit number moved left by 0 to 32 places, which reaches the top of the unsigned
        // 64-bit range without losing bits.
        return static_cast<std::uint64_t>(random()) << (random() % 33);
      case 4:
        // Scaling by a power of two from -40 to 39 stays exact and finite, so NaN and infinity
        // don't come up here.
        return std::ldexp(static_cast<double>(random()), static_cast<int>(random() % 80) - 40);
      case 5:
        return text();
      case 6: {
        Json a = Json::array();
        for (int n = static_cast<int>(random() % 4); n > 0; --n) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        // A key drawn twice overwrites the earlier value, so the object may hold fewer members
        // than there were rounds.
        for (int n = static_cast<int>(random() % 4); n > 0; --n) o[text()] = make(depth + 1);
        return o;
      }
    }
  };
  // The cut that ends each round may still leave a valid document, as 12 is left of 123. The
  // helper asks only that both readers agree, so that is no failure.
  for (int i = 0; i < 1500; ++i) {
    Json value = make(0);
    std::string wire_text = to_wire_text(value);
    ASSERT_EQ(wire_text, reference_wire_text(value));
    expect_read_like_strict(wire_text);
    expect_read_like_strict(value.dump(1, '\t'));
    // A cut document is an error, worded by the strict reader.
    if (wire_text.size() > 1)
      expect_read_like_strict(wire_text.substr(0, random() % wire_text.size()));
  }
}

// A scripted socket: each write attempt takes the next step.
struct ScriptedWriter {
  // Each entry is a byte count or an error for one attempt. A count above zero is capped at what
  // was offered; zero and errors are handed back with nothing written. Once the list is empty,
  // each attempt takes all it is offered.
  std::deque<IoResult<std::size_t>> steps;
  std::string written;
  int calls = 0;
  // The callable points back at this object, which must stay alive and in place while the writer
  // uses it.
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
  // The deadline is read before the call begins, so it has been reached by the first check. That
  // no attempt is made shows that the time is checked before the stream is tried.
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
  // More refusals than the deadline has room for: a script that ran dry would accept the frame,
  // and the time-out would never come. With sleeps of 10 ms, 35 ms allow about five attempts, at
  // 0, 10, 20, 30 and 35 ms.
  for (int i = 0; i < 1000; ++i) w.steps.push_back(io_error(IoError::Category::WouldBlock));
  auto deadline = Clock::now() + std::chrono::milliseconds(35);
  auto r = ipc_transport::write_message_nonblocking(w.fn(), "m_aaaaaaaaaaaaaaaaaaa", "{}",
                                                    {deadline, false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io.category, IoError::Category::TimedOut);
  EXPECT_GE(Clock::now(), deadline);
  // Each wait sleeps 10 ms or what is left, never less: a handful of attempts, not a busy loop.
  // (How many fit before the deadline depends on the machine; the next test shows the retries.)
  EXPECT_LE(w.calls, 10);
}

TEST(NonBlockingWriter, AFullStreamIsRetriedAfterShortSleeps) {
  // Two full-stream answers, then room: the writer retries twice after a sleep of 10 ms each,
  // long before the far deadline, where one long sleep would have ended in the time-out and a
  // busy loop would not have slept at all.
  ScriptedWriter w;
  w.steps = {io_error(IoError::Category::WouldBlock), io_error(IoError::Category::WouldBlock)};
  auto started = Clock::now();
  auto r = ipc_transport::write_message_nonblocking(w.fn(), "m_aaaaaaaaaaaaaaaaaaa", "{}",
                                                    {started + vessa::test::kHangGuard, false});
  ASSERT_TRUE(r) << r.error().text();
  // Two refusals, then the empty script takes the 59-byte frame whole: 32 of header, 2 of payload
  // and 25 of terminator.
  EXPECT_EQ(w.calls, 3);
  EXPECT_EQ(w.written, wire("m_aaaaaaaaaaaaaaaaaaa", "{}"));
  EXPECT_GE(Clock::now() - started, std::chrono::milliseconds(20));
}

TEST(NonBlockingWriter, PartialWritesInterruptsAndZeroWrites) {
  // Chunks of 4,039 and 961 bytes, which are 4,096 and 1,018 on the wire.
  const std::string payload(5000, 'p');  // two frames
  auto expected = wire("m_aaaaaaaaaaaaaaaaaaa", payload);
  auto far = Clock::now() + vessa::test::kHangGuard;
  {
    ScriptedWriter w;
    // The stream takes 100 bytes, is interrupted, is full, takes 3 and then takes the rest. The
    // result matches only if the writer goes on at byte 100 and then at byte 103, with nothing
    // repeated or skipped.
    w.steps = {IoResult<std::size_t>(100), io_error(IoError::Category::Interrupted),
               io_error(IoError::Category::WouldBlock), IoResult<std::size_t>(3)};
    ASSERT_TRUE(ipc_transport::write_message_nonblocking(w.fn(), "m_aaaaaaaaaaaaaaaaaaa", payload,
                                                         {far, false}));
    EXPECT_EQ(w.written, expected);
  }
  {
    ScriptedWriter w;
    // With the last option false, an accepted count of zero ends the write with a category and
    // text of its own.
    w.steps = {IoResult<std::size_t>(0)};
    auto r = ipc_transport::write_message_nonblocking(w.fn(), "m_aaaaaaaaaaaaaaaaaaa", payload,
                                                      {far, false});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().io.category, IoError::Category::WriteZero);
    EXPECT_EQ(r.error().io.text, "IPC stream accepted zero bytes while writing");
  }
  {
    ScriptedWriter w;
    // With the option true, zero is no error: the writer tries again, and the attempts after the
    // two zeros take everything.
    w.steps = {IoResult<std::size_t>(0), IoResult<std::size_t>(0)};
    ASSERT_TRUE(ipc_transport::write_message_nonblocking(w.fn(), "m_aaaaaaaaaaaaaaaaaaa", payload,
                                                         {far, true}));
    EXPECT_EQ(w.written, expected);
  }
  {
    ScriptedWriter w;
    // An error of this category ends the write. The 10 bytes already taken stay on the stream, so
    // the receiver is left with a cut frame.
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
  // The deadline lies ahead, so it is the empty id that fails. The header is checked before the
  // first attempt, so a message refused for its id leaves nothing on the stream.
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
  const std::string payload(std::size_t{3} * 1024 * 1024, 'f');
  // 3 MiB make 779 chunks, which is under the limit of 1,024 but far more than a socket buffers by
  // default.
  auto r = ipc_transport::write_message_nonblocking(
      writer.fd(), "m_aaaaaaaaaaaaaaaaaaa", payload,
      {Clock::now() + std::chrono::milliseconds(50), false});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().io.category, IoError::Category::TimedOut) << r.error().text();
  // With the peer closed, the kernel answers a write with EPIPE, 32 on Linux, although the earlier
  // bytes were never read. It must come through as that error and not as another time-out.
  reader.close();
  auto broken = ipc_transport::write_message_nonblocking(
      writer.fd(), "m_aaaaaaaaaaaaaaaaaaa", "{}", {Clock::now() + std::chrono::seconds(1), false});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().text().ends_with("(os error 32)")) << broken.error().text();
}

// A socket that fills while the peer is slow: the writer waits for room and, once the peer reads,
// delivers every frame whole and in order.
TEST(NonBlockingWriter, RealSocketWaitsForAReaderAndDeliversEverything) {
  int fds[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
  ipc_transport::UnixStream writer(fds[0]), reader(fds[1]);
  ASSERT_TRUE(writer.set_nonblocking(true));
  // Counting numbers make each stretch of the payload different, so data out of place shows in the
  // comparison.
  std::string payload;
  for (int i = 0; payload.size() < std::size_t{3} * 1024 * 1024; ++i)
    payload += std::to_string(i) + ",";
  const std::string expected = wire("m_aaaaaaaaaaaaaaaaaaa", payload);
  std::string received;
  // Reading needs its own thread because the writer can't finish until the socket is drained.
  // `received` has no lock: until the join, only this thread touches it.
  std::thread drain([&] {
    std::string buffer(65536, '\0');
    while (received.size() < expected.size()) {
      auto n = reader.read(buffer.data(), buffer.size());
      if (!n || *n == 0) break;
      received.append(buffer.data(), *n);
    }
  });
  auto r =
      ipc_transport::write_message_nonblocking(writer.fd(), "m_aaaaaaaaaaaaaaaaaaa", payload,
                                               {Clock::now() + vessa::test::kHangGuard, false});
  drain.join();
  ASSERT_TRUE(r) << r.error().text();
  // The comparison is made first and then checked, because EXPECT_EQ would print both 3 MiB
  // strings on a failure.
  EXPECT_TRUE(received == expected) << received.size() << " of " << expected.size();
}

bool is_nonblocking(const ipc_transport::UnixStream& stream) {
  // A failed fcntl returns -1, which has every bit set, so the sign is checked before the flag.
  int flags = ::fcntl(stream.fd(), F_GETFL);
  return flags >= 0 && (flags & O_NONBLOCK) != 0;
}

// The non-blocking connect: a listener with room takes it at once; a full backlog is waited for
// within the time-out, and a place freed meanwhile lets the connect through. Every stream it
// gives is non-blocking.
TEST(UnixStreamConnect, NonBlockingWaitsOnlyForAFullBacklog) {
  test::TempDir dir;
  const std::string path = (dir / "s.sock").string();
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  ipc_transport::UnixStream listening(listener);
  // Zeroed first, so the path, copied without its terminator, is still followed by a NUL. It must
  // be shorter than sun_path, which is 108 bytes on Linux.
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.data(), path.size());
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // A backlog of none holds one waiting connection; the next finds it full.
  ASSERT_EQ(::listen(listener, 0), 0);

  // A Unix connect is done once it is queued, without an accept, so this one succeeds and takes
  // the only place.
  auto first = ipc_transport::UnixStream::connect_nonblocking(path, vessa::test::kHangGuard);
  ASSERT_TRUE(first) << first.error().text;
  EXPECT_TRUE(is_nonblocking(*first));

  // `first` still holds the place, so this connect waits out its 100 ms.
  auto refused =
      ipc_transport::UnixStream::connect_nonblocking(path, std::chrono::milliseconds(100));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().category, IoError::Category::TimedOut) << refused.error().text;

  // Runs beside the accept below, which takes `first` out of the queue and frees its place.
  // Whichever of the two comes first, the connect gets through.
  auto waiting = std::async(std::launch::async, [&] {
    return ipc_transport::UnixStream::connect_nonblocking(path, vessa::test::kHangGuard);
  });
  ipc_transport::UnixStream accepted(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
  ASSERT_GE(accepted.fd(), 0);
  auto through = waiting.get();
  ASSERT_TRUE(through) << through.error().text;
  EXPECT_TRUE(is_nonblocking(*through));

  // A path that doesn't exist is error 2 on Linux. It comes back as that error and not as the
  // time-out a full backlog gives.
  auto missing = ipc_transport::UnixStream::connect_nonblocking((dir / "none.sock").string(),
                                                                std::chrono::seconds(1));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().text.ends_with("(os error 2)")) << missing.error().text;
}

}  // namespace
}  // namespace vessa::ipc
