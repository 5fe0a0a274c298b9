#include "ipc_protocol/ipc_protocol.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "base/utf8.hpp"

namespace vessa::ipc_protocol {
namespace {

using Kind = ProtocolError::Kind;

tl::unexpected<ProtocolError> error(ProtocolError e) {
  return tl::unexpected<ProtocolError>(std::move(e));
}

bool is_continuation(unsigned char byte) {
  return byte >= 0x80 && byte <= 0xBF;
}

// Unsigned decimal with at most one leading "+"; nothing else, no overflow.
std::optional<std::uint64_t> parse_unsigned(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    if (value > (UINT64_MAX - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

}  // namespace

ProtocolError ProtocolError::invalid_header_length(std::size_t length) {
  return {Kind::InvalidHeaderLength, fmt::format("invalid IPC header length: {}", length)};
}
ProtocolError ProtocolError::invalid_header(std::string_view text) {
  return {Kind::InvalidHeader, fmt::format("invalid IPC header: {}", text)};
}
ProtocolError ProtocolError::chunk_outside_total(std::uint64_t index, std::uint64_t total) {
  return {Kind::ChunkOutsideTotal, fmt::format("chunk {} is outside total {}", index, total)};
}
ProtocolError ProtocolError::duplicate_chunk(std::string_view id, std::uint64_t index) {
  return {Kind::DuplicateChunk, fmt::format("duplicate chunk {} for {}", index, id)};
}
ProtocolError ProtocolError::inconsistent_total(std::string_view id, std::uint64_t expected,
                                                std::uint64_t got) {
  return {Kind::InconsistentTotal,
          fmt::format("inconsistent total for {}: expected {}, got {}", id, expected, got)};
}
ProtocolError ProtocolError::invalid_utf8() {
  return {Kind::InvalidUtf8, "IPC payload is not valid UTF-8"};
}
ProtocolError ProtocolError::resource_limit(std::string_view text) {
  return {Kind::ResourceLimit, fmt::format("IPC resource limit: {}", text)};
}

bool operator==(const ChunkHeader& a, const ChunkHeader& b) {
  return a.id == b.id && a.index == b.index && a.total == b.total;
}

ProtocolResult<std::string> ChunkHeader::encode() const {
  if (id.empty() || id.size() > 23)
    return error(ProtocolError::invalid_header("invalid message id"));
  if (total < 1 || total > kMaxChunks || index >= total) {
    return error(ProtocolError::chunk_outside_total(index, total));
  }
  std::string text = fmt::format("{};{:04}/{:04};", id, index, total);
  bool ascii = true;
  for (char c : text) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (text.size() != kHeaderSize || !ascii) {
    return error(ProtocolError::invalid_header(text));
  }
  // g++ 12 at -O2 knows the text is 32 bytes here yet still follows the inlined move's branch for
  // a text held inside the string itself (at most 15 bytes), and reports its copy as past the end.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
#endif
  return text;
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
}

ProtocolResult<ChunkHeader> ChunkHeader::decode(std::string_view bytes) {
  if (bytes.size() < kHeaderSize) return error(ProtocolError::invalid_header_length(bytes.size()));
  std::string_view text = bytes.substr(0, kHeaderSize);
  if (!base::utf8::is_valid(text)) return error(ProtocolError::invalid_utf8());
  if (text.back() != ';') return error(ProtocolError::invalid_header(text));
  std::string_view body = text.substr(0, text.size() - 1);
  auto semicolon = body.find(';');
  if (semicolon == std::string_view::npos) return error(ProtocolError::invalid_header(text));
  std::string_view rest = body.substr(semicolon + 1);
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return error(ProtocolError::invalid_header(text));
  auto index = parse_unsigned(rest.substr(0, slash));
  auto total = parse_unsigned(rest.substr(slash + 1));
  if (!index || !total) return error(ProtocolError::invalid_header(text));
  ChunkHeader header{std::string(body.substr(0, semicolon)), *index, *total};
  if (auto encoded = header.encode(); !encoded) return error(std::move(encoded.error()));
  return header;
}

namespace {

// Where each chunk of the payload ends, in order; the last end is the payload's length. One
// pass from the front: each cut looks back at most one window of 4,039 bytes.
std::vector<std::size_t> chunk_ends(std::string_view payload) {
  std::vector<std::size_t> ends;
  const std::size_t len = payload.size();
  ends.reserve(len / kMaxChunkBytes + 1);
  auto boundary = [&](std::size_t at) {
    return at >= len || !is_continuation(static_cast<unsigned char>(payload[at]));
  };
  std::size_t start = 0;
  while (start + kMaxChunkBytes < len) {
    std::size_t end = start + kMaxChunkBytes;
    while (end > start && !boundary(end)) --end;
    // The longest cut that ends on a character boundary; prefer the longest odd one so the
    // padding fills the chunk exactly.
    std::size_t longest = end;
    while ((end - start) % 2 == 0 && end > start) {
      --end;
      while (end > start && !boundary(end)) --end;
    }
    if (end == start) {
      // Only even-length cuts exist (two- and four-byte characters throughout); a chunk must
      // still carry at least one character.
      end = longest;
      if (end == start) {
        // Only bytes that are not UTF-8 (a run of continuation bytes): cut at the limit so the
        // frame stays within the wire maximum.
        end = start + kMaxChunkBytes;
      }
    }
    ends.push_back(end);
    start = end;
  }
  ends.push_back(len);
  return ends;
}

// Chunks of one message whose room is reserved when its first chunk arrives (about 126 KiB, room
// for a 64 KiB answer): few enough that the most messages a stream may hold open reserve no
// more than the 16 MiB its reassembly may hold, whatever their headers announce.
constexpr std::uint64_t kReservedChunks = 32;
static_assert(kReservedChunks * kMaxChunkBytes * kMaxMessagesInFlight <= std::size_t{16} << 20);
// The most memory a reassembler keeps for its next message.
constexpr std::size_t kKeptSpareBytes = std::size_t{256} * 1024;

// Fills a chunk that is not the last of its message up to 4,039 bytes with C2 80 pairs.
void append_padding(std::string& out, std::size_t chunk_size) {
  for (std::size_t pairs = (kMaxChunkBytes - chunk_size) / 2; pairs > 0; --pairs) {
    out.append("\xC2\x80", 2);
  }
}

}  // namespace

std::vector<std::string> chunk_message(std::string_view payload) {
  std::vector<std::size_t> ends = chunk_ends(payload);
  std::vector<std::string> chunks;
  chunks.reserve(ends.size());
  std::size_t start = 0;
  for (std::size_t i = 0; i < ends.size(); ++i) {
    std::string chunk(payload.substr(start, ends[i] - start));
    if (i + 1 < ends.size()) {
      chunk.reserve(kMaxChunkBytes);
      append_padding(chunk, ends[i] - start);
    }
    chunks.push_back(std::move(chunk));
    start = ends[i];
  }
  return chunks;
}

ProtocolResult<std::vector<std::string>> frame_message(std::string_view id,
                                                       std::string_view payload) {
  // Each frame is built once, straight from the payload: no chunk is copied twice.
  std::vector<std::size_t> ends = chunk_ends(payload);
  std::vector<std::string> frames;
  frames.reserve(ends.size());
  const std::uint64_t total = ends.size();
  std::size_t start = 0;
  for (std::uint64_t index = 0; index < total; ++index) {
    auto header = ChunkHeader{std::string(id), index, total}.encode();
    if (!header) return error(std::move(header.error()));
    const std::size_t end = ends[static_cast<std::size_t>(index)];
    const bool last = index + 1 == total;
    std::string frame;
    frame.reserve(kHeaderSize + (last ? end - start : kMaxChunkBytes) + kTerminator.size());
    frame.append(*header).append(payload.substr(start, end - start));
    if (!last) append_padding(frame, end - start);
    frame.append(kTerminator);
    frames.push_back(std::move(frame));
    start = end;
  }
  return frames;
}

namespace {

// The longest padding a chunk gets: C2 80 pairs for a chunk of one byte (or two, which gets as
// many pairs and ends one byte short).
constexpr std::size_t kMaxPaddingBytes = kMaxChunkBytes - 1;
constexpr auto kPadding = [] {
  std::array<char, kMaxPaddingBytes> pairs{};
  for (std::size_t at = 0; at < pairs.size(); at += 2) {
    pairs[at] = static_cast<char>(0xC2);
    pairs[at + 1] = static_cast<char>(0x80);
  }
  return pairs;
}();

}  // namespace

ProtocolResult<FramePieces> frame_pieces(std::string_view id, std::string_view payload) {
  std::vector<std::size_t> ends = chunk_ends(payload);
  const std::uint64_t total = ends.size();
  // The first header carries every check; the others differ from it only in the index digits,
  // which are written over a copy of it.
  auto first = ChunkHeader{std::string(id), 0, total}.encode();
  if (!first) return error(std::move(first.error()));
  const std::size_t digits_at = id.size() + 1;
  FramePieces out;
  out.headers.resize(static_cast<std::size_t>(total) * kHeaderSize);
  for (std::size_t index = 0; index < total; ++index) {
    char* header = out.headers.data() + index * kHeaderSize;
    std::memcpy(header, first->data(), kHeaderSize);
    for (std::size_t i = 0, value = index; i < 4; ++i, value /= 10)
      header[digits_at + 3 - i] = static_cast<char>('0' + value % 10);
  }
  out.pieces.reserve(static_cast<std::size_t>(total) * 4);
  std::size_t start = 0;
  for (std::size_t index = 0; index < total; ++index) {
    const std::size_t end = ends[index];
    out.pieces.emplace_back(out.headers.data() + index * kHeaderSize, kHeaderSize);
    if (end > start) out.pieces.push_back(payload.substr(start, end - start));
    if (index + 1 < total) {
      const std::size_t padding = (kMaxChunkBytes - (end - start)) / 2 * 2;
      if (padding > 0) out.pieces.emplace_back(kPadding.data(), padding);
    }
    out.pieces.push_back(kTerminator);
    start = end;
  }
  return out;
}

ProtocolResult<std::vector<DecodedChunk>> FrameDecoder::push(std::string_view bytes) {
  auto views = push_views(bytes);
  if (!views) return error(std::move(views.error()));
  std::vector<DecodedChunk> decoded;
  decoded.reserve(views->size());
  for (auto& view : *views) decoded.push_back({std::move(view.header), std::string(view.chunk)});
  return decoded;
}

ProtocolResult<std::vector<ChunkView>> FrameDecoder::push_views(std::string_view bytes) {
  // The views the last call handed out are dead now.
  buffer_.erase(0, std::exchange(consumed_, 0));
  // With nothing held over, the block is read where it lies and only its unterminated end is
  // kept; otherwise it joins the held bytes first.
  const bool held = !buffer_.empty();
  if (held) buffer_.append(bytes);
  std::string_view data = held ? std::string_view(buffer_) : bytes;
  auto keep_from = [&](std::size_t at) {
    if (held) {
      buffer_.erase(0, at);
    } else {
      buffer_.assign(data.substr(at));
    }
  };
  std::size_t next = data.find(kTerminator);
  if (next == std::string_view::npos && data.size() > kWireMaximum) {
    buffer_.clear();
    return error(ProtocolError::resource_limit("unterminated frame exceeds the wire maximum"));
  }
  std::vector<ChunkView> decoded;
  std::size_t consumed = 0;
  while (next != std::string_view::npos) {
    std::size_t p = next - consumed;
    std::string_view frame = data.substr(consumed, p);
    std::size_t frame_end = next + kTerminator.size();
    if (p < kHeaderSize) {
      keep_from(frame_end);
      return error(ProtocolError::invalid_header_length(p));
    }
    auto header = ChunkHeader::decode(frame);
    if (!header) {
      keep_from(frame_end);
      return error(std::move(header.error()));
    }
    decoded.push_back({std::move(*header), frame.substr(kHeaderSize)});
    consumed = frame_end;
    next = data.find(kTerminator, consumed);
  }
  if (held) {
    // The views point into the buffer: its decoded front goes at the next call.
    consumed_ = consumed;
  } else {
    keep_from(consumed);
  }
  return decoded;
}

void Reassembler::recycle(std::string spent) {
  spent.clear();
  if (spent.capacity() <= kKeptSpareBytes && spent.capacity() > spare_.capacity())
    spare_ = std::move(spent);
}

ProtocolResult<std::optional<std::string>> Reassembler::push(ChunkHeader header,
                                                             std::string_view chunk) {
  if (header.index >= header.total) {
    return error(ProtocolError::chunk_outside_total(header.index, header.total));
  }
  auto strip_padding = [](std::string_view bytes) {
    while (bytes.size() >= 2 && bytes.substr(bytes.size() - 2) == "\xC2\x80")
      bytes.remove_suffix(2);
    return bytes;
  };
  auto it = messages_.find(header.id);
  if (it == messages_.end()) {
    if (messages_.size() >= kMaxMessagesInFlight) {
      return error(ProtocolError::resource_limit(
          fmt::format("more than {} multipart messages are in flight", kMaxMessagesInFlight)));
    }
    // A message of one chunk is whole at once: it would enter the map and leave it in the same
    // call, so it is handed back directly (unless it is refused, which leaves its entry behind).
    if (header.total == 1) {
      std::string_view whole = strip_padding(chunk);
      if (buffered_bytes_ + whole.size() <= kMaxBufferedBytes) {
        std::string payload = take_spare();
        payload.assign(whole);
        return std::optional<std::string>(std::move(payload));
      }
    }
    // Refusing a total above the wire's own limit keeps a hostile header from reserving more
    // slots than any sender can fill; such a header never decodes, so this only guards callers
    // that build headers themselves.
    if (header.total > kMaxChunks) {
      return error(ProtocolError::chunk_outside_total(header.index, header.total));
    }
    PartialMessage entry;
    entry.total = header.total;
    entry.joined = take_spare();
    // Room for the whole text up front, so in-order chunks are joined without the string moving
    // as it grows; bounded, so a header announcing many chunks reserves no more than a modest
    // message needs.
    entry.joined.reserve(
        static_cast<std::size_t>(std::min<std::uint64_t>(header.total, kReservedChunks)) *
        kMaxChunkBytes);
    entry.chunks.resize(static_cast<std::size_t>(header.total));
    entry.filled_slots.resize(static_cast<std::size_t>(header.total));
    it = messages_.emplace(header.id, std::move(entry)).first;
  }
  PartialMessage& entry = it->second;
  if (entry.total != header.total) {
    return error(ProtocolError::inconsistent_total(header.id, entry.total, header.total));
  }
  const auto index = static_cast<std::size_t>(header.index);
  if (entry.filled_slots[index])
    return error(ProtocolError::duplicate_chunk(header.id, header.index));
  chunk = strip_padding(chunk);
  if (buffered_bytes_ + chunk.size() > kMaxBufferedBytes) {
    return error(ProtocolError::resource_limit(
        fmt::format("multipart payloads exceed {} buffered bytes", kMaxBufferedBytes)));
  }
  entry.filled_slots[index] = true;
  buffered_bytes_ += chunk.size();
  entry.size += chunk.size();
  // Chunks that continue the joined front go straight onto it, with any that were waiting for
  // them; only chunks that come early wait in their slots. In-order traffic is copied once.
  if (index == entry.next) {
    entry.joined.append(chunk);
    ++entry.next;
    while (entry.next < entry.total && entry.chunks[entry.next]) {
      entry.joined.append(*entry.chunks[entry.next]);
      entry.chunks[entry.next].reset();
      ++entry.next;
    }
  } else {
    entry.chunks[index].emplace(chunk);
  }
  if (++entry.filled < entry.total) return std::optional<std::string>();
  std::string payload = std::move(entry.joined);
  buffered_bytes_ -= std::min(buffered_bytes_, entry.size);
  messages_.erase(it);
  return std::optional<std::string>(std::move(payload));
}

}  // namespace vessa::ipc_protocol
