/*
 * Pins down the wire format layer by layer: a payload is cut into chunks, each between a 32-byte
 * header and a 25-byte terminator; `FrameDecoder` turns arriving bytes back into chunks;
 * `Reassembler` joins the chunks of each id. Tables of exact sizes, bytes and error texts fix the
 * layers one at a time, and the round trips run a payload through all of them. Much rests on what
 * stays behind, so after errors and finished messages the tests look at the bytes held, the
 * messages in flight and what the next call gives.
 */
#include "ipc_protocol/ipc_protocol.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <numeric>
#include <string>
#include <vector>

namespace vessa::ipc_protocol {
namespace {

const std::string kId = "m_0000000000000000001";  // 21 bytes

std::string repeat(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out.append(unit);
  return out;
}

// UTF-8 continuation bytes have the form 10xxxxxx, so a cut before another kind of byte falls
// between characters. The end of the text counts as a boundary.
bool is_boundary(std::string_view text, std::size_t at) {
  return at >= text.size() || (static_cast<unsigned char>(text[at]) & 0xC0) != 0x80;
}

// Counts the U+0080 characters at the end. It can't tell padding from a U+0080 of the payload, so
// it suits only payloads that hold none, like those of the split table.
std::size_t padding_pairs(std::string_view chunk) {
  std::size_t pairs = 0;
  while (chunk.size() >= 2 && chunk.substr(chunk.size() - 2) == "\xC2\x80") {
    chunk.remove_suffix(2);
    ++pairs;
  }
  return pairs;
}

// Frames a payload and reads it back through a fresh decoder and reassembler, feeding the bytes
// in pieces of `step` so frames straddle reads; each piece is a copy that dies after its call,
// so a view of the decoder that outlived its call would read freed memory.
template <typename Decode>
std::optional<std::string> round_trip_with(const std::string& payload, std::size_t step,
                                           Decode decode) {
  auto frames = frame_message(kId, payload);
  EXPECT_TRUE(frames) << frames.error().text();
  if (!frames) return std::nullopt;
  std::string wire;
  for (auto& f : *frames) wire += f;
  FrameDecoder decoder;
  Reassembler reassembler;
  std::optional<std::string> result;
  for (std::size_t at = 0; at < wire.size(); at += step) {
    const std::string block = wire.substr(at, step);
    auto chunks = decode(decoder, block);
    EXPECT_TRUE(chunks) << chunks.error().text();
    if (!chunks) return std::nullopt;
    for (auto& c : *chunks) {
      auto done = reassembler.push(c.header, c.chunk);
      EXPECT_TRUE(done) << done.error().text();
      // `done` holds an error, or an optional that stays empty until the last missing chunk of the
      // message comes in.
      if (done && *done) {
        EXPECT_FALSE(result) << "payload completed twice";
        result = **done;
      }
    }
  }
  // A completed message must leave nothing in either object, since leftovers would count against
  // the limits for later messages.
  EXPECT_EQ(reassembler.in_flight(), 0u);
  EXPECT_EQ(reassembler.buffered_bytes(), 0u);
  EXPECT_EQ(decoder.buffered(), 0u);
  return result;
}

// The same through both decoding calls: chunks copied out, and views read before the next call.
std::optional<std::string> round_trip(const std::string& payload, std::size_t step = 8192) {
  auto copied = round_trip_with(
      payload, step, [](FrameDecoder& d, std::string_view block) { return d.push(block); });
  auto viewed = round_trip_with(
      payload, step, [](FrameDecoder& d, std::string_view block) { return d.push_views(block); });
  // The two are compared with each other and not with the payload, because they must agree even
  // where a trailing U+0080 is lost.
  EXPECT_EQ(copied, viewed);
  return copied;
}

// The bytes a gathering write of the pieces sends.
std::string joined_pieces(const FramePieces& pieces) {
  // The pieces are views, so the payload they were made from must still be alive here.
  std::string wire;
  for (auto piece : pieces.pieces) wire.append(piece);
  return wire;
}

struct SplitRow {
  const char* name;
  std::string payload;
  std::vector<std::size_t> data_lengths;  // payload bytes per chunk, padding excluded
  // Each is the chunk with its padding, plus 57 bytes of header and terminator.
  std::vector<std::size_t> frame_sizes;
};

// A chunk holds at most 4,096 - 32 - 25 = 4,039 bytes and ends between characters, and a gap is
// filled with the two-byte U+0080. In "two-byte character over the cut" the é takes bytes 4,038
// and 4,039, counted from zero, so a cut at 4,039 would split it. A cut at 4,038 would leave one
// byte that no padding fits. The chunk therefore ends at 4,037 and one pair fills it.
TEST(Framing, SplitsAndReassemblesTable) {
  const std::string ascii_then_two_byte = repeat("a", 4038) + "\xC3\xA9" + repeat("b", 10);
  // Three-byte text stops at 4,035 and takes two pairs, since 4,038 would again leave a single
  // byte. Four-byte text can be cut only at multiples of 4: 4,036 and one pair make 4,038, hence a
  // frame of 4,095. An empty payload still makes one frame of 57 bytes, so the receiver gets a
  // message.
  std::vector<SplitRow> rows = {
      {"empty", "", {0}, {57}},
      {"one ASCII byte", "x", {1}, {58}},
      {"4039 ASCII", repeat("a", 4039), {4039}, {4096}},
      {"4040 ASCII", repeat("a", 4040), {4039, 1}, {4096, 58}},
      {"10000 ASCII", repeat("a", 10000), {4039, 4039, 1922}, {4096, 4096, 1979}},
      {"two-byte character over the cut", ascii_then_two_byte, {4037, 13}, {4096, 70}},
      // Only even cuts exist: the longest boundary-aligned chunk, 4,038 bytes, no padding fits.
      {"two-byte text only", repeat("\xD0\xB4", 3000), {4038, 1962}, {4095, 2019}},
      {"four-byte text only", repeat("\xF0\x9F\x98\x80", 1100), {4036, 364}, {4095, 421}},
      {"three-byte text", repeat("\xE2\x82\xAC", 2000), {4035, 1965}, {4096, 2022}},
      {"ASCII lead, then two-byte", "a" + repeat("\xD0\xB4", 2500), {4039, 962}, {4096, 1019}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto chunks = chunk_message(row.payload);
    ASSERT_EQ(chunks.size(), row.data_lengths.size());
    std::size_t offset = 0;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      bool last = i + 1 == chunks.size();
      // The last chunk isn't filled up, so its whole length is data.
      std::size_t pairs = last ? 0 : padding_pairs(chunks[i]);
      std::size_t data = chunks[i].size() - 2 * pairs;
      EXPECT_EQ(data, row.data_lengths[i]) << "chunk " << i;
      EXPECT_LE(chunks[i].size(), kMaxChunkBytes);
      // At most one byte may go unused, since padding comes in pairs of bytes.
      if (!last) {
        EXPECT_GE(chunks[i].size(), kMaxChunkBytes - 1) << "chunk " << i;
      }
      EXPECT_EQ(chunks[i].substr(0, data), row.payload.substr(offset, data));
      offset += data;
      EXPECT_TRUE(is_boundary(row.payload, offset)) << "chunk " << i << " cuts a character";
    }
    EXPECT_EQ(offset, row.payload.size());

    auto frames = frame_message(kId, row.payload);
    ASSERT_TRUE(frames);
    ASSERT_EQ(frames->size(), row.frame_sizes.size());
    for (std::size_t i = 0; i < frames->size(); ++i) {
      EXPECT_EQ((*frames)[i].size(), row.frame_sizes[i]) << "frame " << i;
      auto header = ChunkHeader::decode((*frames)[i]);
      ASSERT_TRUE(header);
      EXPECT_EQ(header->index, i);
      EXPECT_EQ(header->total, frames->size());
      EXPECT_TRUE((*frames)[i].ends_with(kTerminator));
    }
    // The pieces of a gathering write are the same bytes, the payload's own among them.
    std::string wire;
    for (auto& f : *frames) wire += f;
    auto pieces = frame_pieces(kId, row.payload);
    ASSERT_TRUE(pieces);
    EXPECT_EQ(joined_pieces(*pieces), wire);
    // The pieces also view the headers, which aren't part of the payload. A move must not leave
    // those views pointing into the old object.
    FramePieces moved = std::move(*pieces);
    EXPECT_EQ(joined_pieces(moved), wire) << "the pieces outlive a move";
    EXPECT_EQ(round_trip(row.payload), row.payload);
    // Steps of 7 bytes break up the 32-byte header and the 25-byte terminator too.
    EXPECT_EQ(round_trip(row.payload, 7), row.payload);
  }
}

TEST(Framing, HeaderOfTheSecondOfThreeChunks) {
  // 10,000 bytes make three chunks. The index counts from zero and the total is the number of
  // chunks, so the second reads 0001/0003.
  auto frames = frame_message(kId, repeat("z", 10000));
  ASSERT_TRUE(frames);
  EXPECT_EQ((*frames)[1].substr(0, 32), kId + ";0001/0003;");
}

TEST(Framing, TrailingU0080IsLostAtTheReceiverByWireRule) {
  // The receiver strips U+0080 from a chunk's end whether the sender added it or not, so text that
  // must keep it has to be escaped before framing.
  EXPECT_EQ(round_trip("abc\xC2\x80\xC2\x80"), "abc");
  // Inside a padded chunk, the character before the padding goes too.
  std::string payload = repeat("a", 4037) + "\xC2\x80" + "tail";
  // 4,037 letters and the two bytes of U+0080 fill the first chunk exactly. The payload's own
  // character therefore ends the chunk and is stripped, while "tail" follows in the second.
  auto back = round_trip(payload);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, repeat("a", 4037) + "tail");
}

TEST(Framing, TooManyChunksFailsAtIndexZero) {
  // 4,039 × 1,024 = 4,135,936 bytes is the largest ASCII payload. One byte more needs chunk 1,025,
  // and since each header carries the total, the very first header already fails.
  auto frames = frame_message(kId, repeat("a", std::size_t{4039} * 1024));
  ASSERT_TRUE(frames);
  EXPECT_EQ(frames->size(), 1024u);
  auto refused = frame_message(kId, repeat("a", 4039 * 1024 + 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, ProtocolError::Kind::ChunkOutsideTotal);
  EXPECT_EQ(refused.error().text(), "chunk 0 is outside total 1025");

  // The pieces carry every header index up to the last, and fail as the frames do.
  std::string wire;
  for (auto& f : *frames) wire += f;
  // Named because the pieces view it and are read afterwards. The refused call below can take a
  // temporary, since only its error is read.
  const std::string most = repeat("a", std::size_t{4039} * 1024);
  auto pieces = frame_pieces(kId, most);  // views into `most`
  ASSERT_TRUE(pieces);
  EXPECT_EQ(joined_pieces(*pieces), wire);
  auto pieces_refused = frame_pieces(kId, repeat("a", 4039 * 1024 + 1));
  ASSERT_FALSE(pieces_refused);
  EXPECT_EQ(pieces_refused.error().text(), "chunk 0 is outside total 1025");
  // An empty id, one of 22 bytes and one of 24. Both calls must word the failure alike, so a
  // caller can change from one to the other.
  for (const std::string& id :
       std::vector<std::string>{"", "m_00000000000000000001", std::string(24, 'm')}) {
    auto frames_error = frame_message(id, "x");
    auto pieces_error = frame_pieces(id, "x");
    ASSERT_FALSE(frames_error);
    ASSERT_FALSE(pieces_error);
    EXPECT_EQ(pieces_error.error().text(), frames_error.error().text()) << id;
  }
}

TEST(ChunkHeaderCodec, EncodeTable) {
  struct Row {
    std::string id;
    std::uint64_t index, total;
    std::string expected;  // header bytes, or the error text
  };
  // The header must come out as exactly 32 ASCII bytes, 21 of id and 11 of numbers and marks. Ids
  // of 20, 22 and 23 bytes give 31, 33 and 34 and are refused with the formatted text, while an
  // empty id or one of 24 bytes is refused as an id. The index must be below the total, and the
  // total at most 1,024.
  std::vector<Row> rows = {
      {kId, 0, 1, kId + ";0000/0001;"},
      {kId, 1023, 1024, kId + ";1023/1024;"},
      {std::string(20, 'a'), 0, 1, "invalid IPC header: " + std::string(20, 'a') + ";0000/0001;"},
      {std::string(22, 'a'), 0, 1, "invalid IPC header: " + std::string(22, 'a') + ";0000/0001;"},
      {std::string(23, 'a'), 0, 1, "invalid IPC header: " + std::string(23, 'a') + ";0000/0001;"},
      {std::string(24, 'a'), 0, 1, "invalid IPC header: invalid message id"},
      {"", 0, 1, "invalid IPC header: invalid message id"},
      {kId, 0, 0, "chunk 0 is outside total 0"},
      {kId, 3, 3, "chunk 3 is outside total 3"},
      {kId, 0, 1025, "chunk 0 is outside total 1025"},
      // 21 bytes but not ASCII: formats to 32 bytes with a byte above 7F.
      {"\xC3\xA9" + std::string(19, 'a'), 0, 1,
       "invalid IPC header: \xC3\xA9" + std::string(19, 'a') + ";0000/0001;"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.id + " " + std::to_string(row.index) + "/" + std::to_string(row.total));
    auto encoded = ChunkHeader{row.id, row.index, row.total}.encode();
    EXPECT_EQ(encoded ? *encoded : encoded.error().text(), row.expected);
  }
}

TEST(ChunkHeaderCodec, DecodeTable) {
  struct Row {
    std::string bytes;
    std::string expected;  // "id index total", or the error text
  };
  std::string id = kId;
  // Only the first 32 bytes are read, so chunk bytes after them don't matter. A number may start
  // with one plus sign, but not with a minus or two pluses. In the last two rows,
  // 18446744073709551616 is 2^64 and too large for the 64-bit index, while one less is read as a
  // number and then fails against the total of 1.
  std::vector<Row> rows = {
      {id + ";0001/0003;", id + " 1 3"},
      {id + ";+001/0003;", id + " 1 3"},
      {id + ";0001/+003;", id + " 1 3"},
      {id + ";0001/0003;trailing chunk bytes", id + " 1 3"},
      {id + ";-001/0003;", "invalid IPC header: " + id + ";-001/0003;"},
      {id + ";00a1/0003;", "invalid IPC header: " + id + ";00a1/0003;"},
      {id + ";00000/003;", id + " 0 3"},  // normalises to the same 32 bytes
      {id + ";0003/0003;", "chunk 3 is outside total 3"},
      {id + ";0000/0000;", "chunk 0 is outside total 0"},
      {id + ";0001/0003.", "invalid IPC header: " + id + ";0001/0003."},
      {id + "/0001/0003;", "invalid IPC header: " + id + "/0001/0003;"},
      {id + ";00010003;;", "invalid IPC header: " + id + ";00010003;;"},
      {id + ";/00000003;", "invalid IPC header: " + id + ";/00000003;"},
      {id + ";++01/0003;", "invalid IPC header: " + id + ";++01/0003;"},
      // A ";" in the id: the first one splits, the rest fails as a number.
      {"m_a;b" + std::string(16, 'c') + ";0000/0001;",
       "invalid IPC header: m_a;b" + std::string(16, 'c') + ";0000/0001;"},
      // An id of 20 bytes with a five-digit index decodes, then fails re-encoding with its
      // own 31-byte text rather than the 32 bytes received.
      {std::string(20, 'a') + ";00000/0001;",
       "invalid IPC header: " + std::string(20, 'a') + ";0000/0001;"},
      {id + ";0001/0003", "invalid IPC header length: 31"},
      {"\xFF" + std::string(20, 'a') + ";0000/0001;", "IPC payload is not valid UTF-8"},
      {std::string(8, 'a') + ";18446744073709551616/1;",
       "invalid IPC header: " + std::string(8, 'a') + ";18446744073709551616/1;"},
      {std::string(8, 'a') + ";18446744073709551615/1;",
       "chunk 18446744073709551615 is outside total 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.bytes);
    auto decoded = ChunkHeader::decode(row.bytes);
    std::string got = decoded ? decoded->id + " " + std::to_string(decoded->index) + " " +
                                    std::to_string(decoded->total)
                              : decoded.error().text();
    EXPECT_EQ(got, row.expected);
  }
}

TEST(FrameDecoding, TerminatorBeforeAFullHeaderKeepsTheRest) {
  FrameDecoder decoder;
  auto good = frame_message(kId, "{}");
  ASSERT_TRUE(good);
  // The terminator after 5 bytes ends a frame too short for a header. That frame is dropped, and
  // the good one behind it stays buffered.
  std::string wire = "short" + std::string(kTerminator) + (*good)[0];
  auto result = decoder.push(wire);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().text(), "invalid IPC header length: 5");
  // An empty block adds nothing but still decodes what is held.
  auto next = decoder.push("");
  ASSERT_TRUE(next);
  ASSERT_EQ(next->size(), 1u);
  EXPECT_EQ((*next)[0].chunk, "{}");
}

TEST(FrameDecoding, ErrorDiscardsChunksDecodedEarlierInTheCall) {
  FrameDecoder decoder;
  auto good = frame_message(kId, "one");
  // The first frame decodes; the 40 bytes that follow are long enough for a header but don't form
  // one.
  std::string wire = (*good)[0] + std::string(40, 'x') + std::string(kTerminator) + (*good)[0];
  auto result = decoder.push(wire);
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error().kind, ProtocolError::Kind::InvalidHeader);
  auto next = decoder.push("");
  ASSERT_TRUE(next);
  // One chunk and not two: the frame before the bad one was lost with the error, the one after it
  // was kept.
  EXPECT_EQ(next->size(), 1u);
}

TEST(FrameDecoding, UnterminatedDataLimit) {
  FrameDecoder decoder;
  // 4,096 bytes without a terminator are still held, and the next byte is one too many. Unlike a
  // bad header, this error empties the buffer, as there is no later frame to go on from.
  ASSERT_TRUE(decoder.push(std::string(4096, 'a')));
  EXPECT_EQ(decoder.buffered(), 4096u);
  auto over = decoder.push("a");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(), "IPC resource limit: unterminated frame exceeds the wire maximum");
  EXPECT_EQ(decoder.buffered(), 0u);
  // A long frame whose terminator arrives in the same block is still decoded.
  std::string long_frame = kId + ";0000/0001;" + std::string(5000, 'b') + std::string(kTerminator);
  // The limit concerns only bytes still waiting for a terminator, so a chunk of 5,000 bytes passes
  // here although the sender never makes one above 4,039.
  auto decoded = decoder.push(long_frame);
  ASSERT_TRUE(decoded);
  ASSERT_EQ(decoded->size(), 1u);
  EXPECT_EQ((*decoded)[0].chunk.size(), 5000u);
}

TEST(FrameDecoding, TerminatorSplitAcrossReads) {
  auto frames = frame_message(kId, "payload");
  std::string wire = (*frames)[0];
  FrameDecoder decoder;
  std::size_t total = 0;
  // One byte per call makes 32 + 7 + 25 = 64 calls, and only the last can give the chunk.
  for (char c : wire) {
    auto chunks = decoder.push(std::string_view(&c, 1));
    ASSERT_TRUE(chunks);
    total += chunks->size();
  }
  EXPECT_EQ(total, 1u);
}

TEST(Reassembly, InFlightLimitCountsNewIdsOnly) {
  Reassembler r;
  // 128 messages, each lacking its second chunk, fill the limit. The short ids are fine here: the
  // 21-byte rule belongs to the header, not to the reassembler.
  for (int i = 0; i < 128; ++i) {
    auto got = r.push({"id" + std::to_string(i), 0, 2}, "x");
    ASSERT_TRUE(got && !*got);
  }
  // A new id is refused even with a total of 1, which would have completed at once, while a known
  // id still gets its next chunk in.
  auto refused = r.push({"id-new", 0, 1}, "x");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "IPC resource limit: more than 128 multipart messages are in flight");
  auto known = r.push({"id7", 1, 2}, "y");
  ASSERT_TRUE(known);
  EXPECT_EQ(**known, "xy");
  // One slot is free again.
  EXPECT_TRUE(r.push({"id-new", 0, 1}, "z"));
}

TEST(Reassembly, InconsistentTotalAndDuplicatesKeepTheEntry) {
  Reassembler r;
  // Each refusal below must leave the entry for "a" as it was, or the two missing chunks couldn't
  // complete it at the end.
  ASSERT_TRUE(r.push({"a", 0, 3}, "0"));
  auto inconsistent = r.push({"a", 1, 2}, "1");
  ASSERT_FALSE(inconsistent);
  EXPECT_EQ(inconsistent.error().text(), "inconsistent total for a: expected 3, got 2");
  auto duplicate = r.push({"a", 0, 3}, "0");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().text(), "duplicate chunk 0 for a");
  auto outside = r.push({"a", 3, 3}, "3");
  ASSERT_FALSE(outside);
  EXPECT_EQ(outside.error().text(), "chunk 3 is outside total 3");
  // Out of order, joined in index order.
  ASSERT_TRUE(r.push({"a", 2, 3}, "2"));
  // Padding is stripped from each chunk and not from the joined payload, so it is gone from the
  // middle too.
  auto done = r.push({"a", 1, 3}, "1\xC2\x80");
  ASSERT_TRUE(done);
  EXPECT_EQ(**done, "012");
  EXPECT_EQ(r.in_flight(), 0u);
}

TEST(Reassembly, InterleavedMessagesCompleteIndependently) {
  auto a = frame_message("m_aaaaaaaaaaaaaaaaaaa", repeat("A", 9000));
  auto b = frame_message("m_bbbbbbbbbbbbbbbbbbb", repeat("B", 5000));
  // 9,000 bytes make three chunks and 5,000 make two. The fourth frame completes the second
  // message before the fifth completes the first.
  std::string wire = (*a)[0] + (*b)[0] + (*a)[1] + (*b)[1] + (*a)[2];
  FrameDecoder decoder;
  Reassembler r;
  std::vector<std::string> completed;
  auto chunks = decoder.push(wire);
  ASSERT_TRUE(chunks);
  for (auto& c : *chunks) {
    auto done = r.push(c.header, c.chunk);
    ASSERT_TRUE(done);
    if (*done) completed.push_back(**done);
  }
  ASSERT_EQ(completed.size(), 2u);
  EXPECT_EQ(completed[0], repeat("B", 5000));
  EXPECT_EQ(completed[1], repeat("A", 9000));
}

TEST(Reassembly, BufferedBytesLimitAllowsExactly16MiB) {
  Reassembler r;
  const std::string full(4039, 'q');
  std::size_t held = 0;
  int message = 0;
  std::uint64_t index = 0;
  // Messages of 1,024 chunks never complete here: the last index of each is left out.
  auto push = [&](std::string_view chunk) {
    auto got = r.push({"msg" + std::to_string(message), index, 1024}, chunk);
    // Moves to the next message after index 1,022, so index 1,023 never comes and no bytes are
    // freed.
    if (++index == 1023) {
      index = 0;
      ++message;
    }
    return got;
  };
  // 4,153 chunks go in, 16,773,967 bytes in five messages, which leaves room for 3,249 more.
  while (held + full.size() <= kMaxBufferedBytes) {
    ASSERT_TRUE(push(full));
    held += full.size();
  }
  const std::string rest(kMaxBufferedBytes - held, 'r');
  // 3,250 bytes are one too many, and the refusal must leave the count of held bytes unchanged.
  auto over = push(rest + "r");
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().text(),
            "IPC resource limit: multipart payloads exceed 16777216 buffered bytes");
  EXPECT_EQ(r.buffered_bytes(), held);
  // `push` counts up even when the chunk is refused. Stepping back works because the index stands
  // at 62 here and hasn't just wrapped to 0.
  --index;  // the refused chunk stored nothing
  ASSERT_TRUE(push(rest));
  EXPECT_EQ(r.buffered_bytes(), kMaxBufferedBytes);
}

// Whether bytes are held over from an earlier block or not, the decoder gives the same chunks,
// the same errors and keeps the same bytes after an error.
TEST(FrameDecoding, HeldBytesAndFreshBlocksDecodeAlike) {
  auto one = (*frame_message(kId, "one"))[0];
  auto two = (*frame_message(kId, "two"))[0];
  const std::string bad_header = std::string(40, 'x') + std::string(kTerminator);
  const std::string short_frame = "abc" + std::string(kTerminator);
  struct Row {
    const char* name;
    std::string wire;
  };
  std::vector<Row> rows = {
      {"frames", one + two},
      {"frames and a partial one", one + two + two.substr(0, 50)},
      {"bad header between", one + bad_header + two},
      {"short frame between", one + short_frame + two},
      {"unterminated over the maximum", std::string(5000, 'u')},
      {"long frame", kId + ";0000/0001;" + std::string(5000, 'b') + std::string(kTerminator)},
  };
  // Puts all that a call shows into one text: the error or the chunks, and the bytes still held.
  // For two frames and 50 bytes of a third it ends in " kept 50".
  auto outcome = [](FrameDecoder& decoder, std::string_view block) {
    std::string seen;
    auto got = decoder.push(block);
    if (!got) return "error " + got.error().text() + " kept " + std::to_string(decoder.buffered());
    for (auto& c : *got) seen += c.header.id + "/" + c.chunk + ";";
    return seen + " kept " + std::to_string(decoder.buffered());
  };
  for (const auto& row : rows) {
    // Splits after 1, 20 and 39 bytes. No row has a complete terminator that early, so the first
    // push gives nothing and the second must account for the whole outcome.
    for (std::size_t held = 1; held < 40; held += 19) {
      FrameDecoder fresh, holding;
      std::string whole = outcome(fresh, row.wire);
      ASSERT_TRUE(holding.push(std::string_view(row.wire).substr(0, held)));
      EXPECT_EQ(outcome(holding, std::string_view(row.wire).substr(held)), whole) << row.name;
      // What an error left behind reads the same on the next block.
      EXPECT_EQ(outcome(holding, ""), outcome(fresh, "")) << row.name;
    }
  }
}

TEST(Reassembly, ChunksInAnyOrderJoinInIndexOrder) {
  std::vector<std::uint64_t> order(5);
  // Sorted to begin with, because next_permutation stops after the last arrangement and would
  // leave out those before its start. Five chunks give 120 orders.
  std::iota(order.begin(), order.end(), 0);
  do {
    Reassembler r;
    std::optional<std::string> payload;
    for (std::size_t i = 0; i < order.size(); ++i) {
      // Chunk i is i + 1 copies of its own letter and one padding pair, so a chunk that is
      // misplaced, cut or still padded shows in the joined text.
      auto got =
          r.push({"m", order[i], 5}, std::string(1 + order[i], char('a' + order[i])) + "\xC2\x80");
      ASSERT_TRUE(got);
      EXPECT_EQ(bool(*got), i + 1 == order.size());
      if (*got) payload = **got;
      if (i + 1 < order.size()) {
        EXPECT_GT(r.buffered_bytes(), 0u);
      }
    }
    EXPECT_EQ(payload, "abbcccddddeeeee");
    EXPECT_EQ(r.buffered_bytes(), 0u);
    EXPECT_EQ(r.in_flight(), 0u);
  } while (std::next_permutation(order.begin(), order.end()));
  // The bytes held count every chunk, joined or waiting.
  Reassembler r;
  // Chunk 0 can be joined at once while chunk 2 has to wait for chunk 1; the count is 2 + 3 bytes
  // either way. Sending chunk 0 again must still be seen as a duplicate.
  ASSERT_TRUE(r.push({"m", 0, 3}, "aa"));
  ASSERT_TRUE(r.push({"m", 2, 3}, "ccc"));
  EXPECT_EQ(r.buffered_bytes(), 5u);
  auto duplicate = r.push({"m", 0, 3}, "aa");
  ASSERT_FALSE(duplicate);
  EXPECT_EQ(duplicate.error().text(), "duplicate chunk 0 for m");
  EXPECT_EQ(**r.push({"m", 1, 3}, "b"), "aabccc");
  EXPECT_EQ(r.buffered_bytes(), 0u);
}

// A payload handed back is joined into again: the next message reuses its memory, never its
// bytes, whether it is longer or shorter, of one chunk or several.
TEST(Reassembly, RecycledMemoryHoldsOnlyTheNextMessage) {
  Reassembler r;
  // Frames a payload and pushes its chunks, each cut out of its frame by hand: 32 bytes off the
  // front and 25 off the end.
  auto whole = [&](const std::string& id, const std::string& payload) {
    auto frames = frame_message(id, payload);
    EXPECT_TRUE(frames);
    std::optional<std::string> out;
    for (auto& frame : *frames) {
      auto header = ChunkHeader::decode(frame);
      EXPECT_TRUE(header);
      auto chunk = std::string_view(frame).substr(kHeaderSize,
                                                  frame.size() - kHeaderSize - kTerminator.size());
      auto done = r.push(*header, chunk);
      EXPECT_TRUE(done);
      // Moved and not copied, so the caller gets the very memory the payload was joined into.
      if (done && *done) out = std::move(**done);
    }
    return std::move(out).value_or("(incomplete)");
  };
  // 20,000 bytes need more memory than the 9,000 that follow, so the second message fits without a
  // new allocation.
  std::string first = whole("m_0000000000000000001", repeat("a", 20000));
  ASSERT_EQ(first, repeat("a", 20000));
  // Where the memory is, as a number: the string it belonged to gives it away.
  const auto memory = reinterpret_cast<std::uintptr_t>(first.data());
  r.recycle(std::move(first));
  std::string second = whole("m_0000000000000000002", repeat("b", 9000));
  EXPECT_EQ(second, repeat("b", 9000));
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(second.data()), memory)
      << "the recycled memory was not reused";
  r.recycle(std::move(second));
  // Payloads of one byte and of none would show bytes left over from the longer message before
  // them.
  EXPECT_EQ(whole("m_0000000000000000003", "c"), "c");
  EXPECT_EQ(whole("m_0000000000000000004", ""), "");
  EXPECT_EQ(r.buffered_bytes(), 0u);

  // Memory past 256 KiB is not kept; what is kept can be taken for another reassembler.
  std::string large;
  large.reserve(std::size_t{300} * 1024);
  // What counts is the capacity, since the string itself is empty.
  r.recycle(std::move(large));
  EXPECT_LT(r.take_spare().capacity(), std::size_t{300} * 1024);
  std::string kept;
  kept.reserve(std::size_t{100} * 1024);
  r.recycle(std::move(kept));
  // Taking the spare gives it away, without content but with its capacity, so a second take finds
  // only a default string.
  std::string taken = r.take_spare();
  EXPECT_TRUE(taken.empty());
  EXPECT_GE(taken.capacity(), std::size_t{100} * 1024);
  EXPECT_EQ(r.take_spare().capacity(), std::string().capacity());
}

TEST(Reassembly, OneChunkMessagesCountAgainstTheLimits) {
  Reassembler r;
  const std::string full(4039, 'q');
  // Nearly 16 MiB held in unfinished messages.
  std::size_t held = 0;
  // Four messages of 1,023 chunks hold 16,527,588 bytes and a fifth wouldn't fit, which leaves
  // room for 249,628.
  for (int message = 0; held + full.size() * 1023 <= kMaxBufferedBytes; ++message) {
    for (std::uint64_t index = 0; index < 1023; ++index) {
      ASSERT_TRUE(r.push({"msg" + std::to_string(message), index, 1024}, full));
      held += full.size();
    }
  }
  const std::size_t room = kMaxBufferedBytes - held;
  // The two padding pairs aren't counted, or the chunk would be 4 bytes over. The message
  // completes at once, so the bytes held are the same afterwards.
  auto fits = r.push({"single-a", 0, 1}, std::string(room, 's') + "\xC2\x80\xC2\x80");
  ASSERT_TRUE(fits);
  EXPECT_EQ((*fits)->size(), room);
  EXPECT_EQ(r.buffered_bytes(), held);
  std::size_t in_flight = r.in_flight();
  // One byte more than the room is refused although the message would have been handed out at
  // once: having a single chunk is no way round the limit.
  auto refused = r.push({"single-b", 0, 1}, std::string(room + 1, 's'));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "IPC resource limit: multipart payloads exceed 16777216 buffered bytes");
  // The refused message's entry stays, as for any refused chunk.
  EXPECT_EQ(r.in_flight(), in_flight + 1);
  EXPECT_EQ(r.buffered_bytes(), held);
}

}  // namespace
}  // namespace vessa::ipc_protocol
