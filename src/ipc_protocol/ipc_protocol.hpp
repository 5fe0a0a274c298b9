#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <tl/expected.hpp>

namespace vessa::ipc_protocol {

// The wire format of every local socket of the shell. A message (a UTF-8 text tagged with an
// id) travels as frames: a 32-byte ASCII header "<id>;<index:04>/<total:04>;", at most 4,039
// chunk bytes, and the terminator "***END_OF_TRANSMISSION***". Every chunk but the last is
// filled up to 4,039 bytes with U+0080 pairs (C2 80), which the receiver strips from the end of
// every chunk. Pure code: no socket, thread or clock.

inline constexpr std::size_t kHeaderSize = 32;
inline constexpr std::string_view kTerminator = "***END_OF_TRANSMISSION***";
inline constexpr std::size_t kMaxChunkBytes = 4039;
inline constexpr std::size_t kWireMaximum = 4096;
inline constexpr std::uint64_t kMaxChunks = 1024;
inline constexpr std::size_t kMaxMessagesInFlight = 128;
inline constexpr std::size_t kMaxBufferedBytes = std::size_t{16} * 1024 * 1024;

// The one error of the module. `text()` is its display text:
//   InvalidHeaderLength  "invalid IPC header length: {}"
//   InvalidHeader        "invalid IPC header: {}"
//   ChunkOutsideTotal    "chunk {} is outside total {}"
//   DuplicateChunk       "duplicate chunk {} for {}"          (index, then id)
//   InconsistentTotal    "inconsistent total for {}: expected {}, got {}"
//   InvalidUtf8          "IPC payload is not valid UTF-8"
//   ResourceLimit        "IPC resource limit: {}"
struct ProtocolError {
  enum class Kind {
    InvalidHeaderLength,
    InvalidHeader,
    ChunkOutsideTotal,
    DuplicateChunk,
    InconsistentTotal,
    InvalidUtf8,
    ResourceLimit,
  };
  Kind kind;
  std::string message;  // the display text

  [[nodiscard]] const std::string& text() const { return message; }

  static ProtocolError invalid_header_length(std::size_t length);
  static ProtocolError invalid_header(std::string_view text);
  static ProtocolError chunk_outside_total(std::uint64_t index, std::uint64_t total);
  static ProtocolError duplicate_chunk(std::string_view id, std::uint64_t index);
  static ProtocolError inconsistent_total(std::string_view id, std::uint64_t expected,
                                          std::uint64_t got);
  static ProtocolError invalid_utf8();
  static ProtocolError resource_limit(std::string_view text);
};

template <typename T>
using ProtocolResult = tl::expected<T, ProtocolError>;

struct ChunkHeader {
  std::string id;
  std::uint64_t index = 0;
  std::uint64_t total = 0;

  // The 32 header bytes. Refuses an id outside 1..23 bytes ("invalid message id"), a total
  // outside 1..1024 or an index not below it, and anything that does not format to exactly
  // 32 ASCII bytes (the formatted text is carried).
  [[nodiscard]] ProtocolResult<std::string> encode() const;
  // Reads the first 32 bytes of `bytes` (at least 32 needed). The parsed header is checked by
  // encoding it again; a leading "+" on a number is accepted.
  static ProtocolResult<ChunkHeader> decode(std::string_view bytes);
};

bool operator==(const ChunkHeader& a, const ChunkHeader& b);

// Cuts a payload into chunks at character boundaries, each non-final chunk padded to 4,039
// bytes. Non-final chunks have an odd payload length where one exists; in a stretch made only of
// two- and four-byte characters no odd cut exists and the longest boundary-aligned chunk is taken
// (padded to 4,038 bytes). An empty payload gives one empty chunk.
std::vector<std::string> chunk_message(std::string_view payload);

// The frames of one message in index order, or the first header error (no frames then).
ProtocolResult<std::vector<std::string>> frame_message(std::string_view id,
                                                       std::string_view payload);

// The frames of one message as the pieces a gathering write hands to a socket, the payload not
// copied: per frame its header, its chunk (a view into the payload), its padding where it has
// some, and the terminator. Written in order they are the bytes of frame_message's frames. The
// views stay valid while the payload and this value live (moving the value keeps them).
struct FramePieces {
  std::vector<char> headers;  // the 32-byte headers, one after another
  std::vector<std::string_view> pieces;
};

// The pieces of one message, or the first header error, as frame_message gives it.
ProtocolResult<FramePieces> frame_pieces(std::string_view id, std::string_view payload);

struct DecodedChunk {
  ChunkHeader header;
  std::string chunk;  // between header and terminator, padding still in place
};

// One frame as `FrameDecoder::push_views` sees it: the chunk is a view into the pushed bytes or
// the decoder's own buffer, valid until the decoder's next call.
struct ChunkView {
  ChunkHeader header;
  std::string_view chunk;  // padding still in place
};

// Cuts a byte stream into frames at the terminator.
class FrameDecoder {
 public:
  // The frames completed by `bytes`. Unterminated data over 4,096 bytes is dropped with
  // "unterminated frame exceeds the wire maximum". On an error the failing frame is gone, the
  // bytes after it stay buffered and the chunks decoded earlier in this call are discarded.
  ProtocolResult<std::vector<DecodedChunk>> push(std::string_view bytes);
  // The same frames and errors, without copying the chunks out: each view stays valid until the
  // next call of either push (or the decoder's end), and `bytes` must live as long.
  ProtocolResult<std::vector<ChunkView>> push_views(std::string_view bytes);

  [[nodiscard]] std::size_t buffered() const { return buffer_.size() - consumed_; }

 private:
  std::string buffer_;
  // Bytes at the front of `buffer_` that were handed out as views by the last call: dropped at
  // the start of the next one, once nobody may look at them any more.
  std::size_t consumed_ = 0;
};

// Joins the chunks of each message id. At most 128 incomplete messages and 16 MiB of chunk bytes
// are held; partial messages never expire.
class Reassembler {
 public:
  // The whole payload when this chunk was the last missing one, nothing yet otherwise.
  ProtocolResult<std::optional<std::string>> push(ChunkHeader header, std::string_view chunk);

  // Hands back a payload this reassembler returned, once it has been read: its memory (not its
  // bytes) holds the next message joined, so a stream's messages reuse one buffer. Memory above
  // 256 KiB is let go.
  void recycle(std::string spent);
  // The memory kept by `recycle`, for a later reassembler; none is kept here afterwards.
  std::string take_spare() { return std::exchange(spare_, std::string()); }

  [[nodiscard]] std::size_t in_flight() const { return messages_.size(); }
  [[nodiscard]] std::size_t buffered_bytes() const { return buffered_bytes_; }

 private:
  // An empty string whose memory the next message takes.
  std::string spare_;
  struct PartialMessage {
    // Chunks 0 to next - 1, joined; the chunks after them that came early wait in their slots.
    std::string joined;
    std::size_t next = 0;
    std::vector<std::optional<std::string>> chunks;
    std::vector<bool> filled_slots;
    std::uint64_t total = 0;
    std::uint64_t filled = 0;
    std::size_t size = 0;  // bytes of every chunk held, joined or waiting
  };
  std::map<std::string, PartialMessage, std::less<>> messages_;
  std::size_t buffered_bytes_ = 0;
};

}  // namespace vessa::ipc_protocol
