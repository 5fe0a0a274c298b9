#include "ipc_protocol/ipc_protocol.hpp"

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
  if (text.size() != kHeaderSize || !ascii) return error(ProtocolError::invalid_header(text));
  return text;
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

std::vector<std::string> chunk_message(std::string_view payload) {
  std::vector<std::string> chunks;
  const std::size_t len = payload.size();
  if (len == 0) {
    chunks.emplace_back();
    return chunks;
  }
  auto boundary = [&](std::size_t at) {
    return at >= len || !is_continuation(static_cast<unsigned char>(payload[at]));
  };
  std::size_t start = 0;
  while (true) {
    if (start + kMaxChunkBytes >= len) {
      chunks.emplace_back(payload.substr(start));
      return chunks;
    }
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
    std::string chunk(payload.substr(start, end - start));
    std::size_t pairs = (kMaxChunkBytes - chunk.size()) / 2;
    chunk.reserve(chunk.size() + 2 * pairs);
    for (std::size_t i = 0; i < pairs; ++i) chunk.append("\xC2\x80", 2);
    chunks.push_back(std::move(chunk));
    start = end;
  }
}

ProtocolResult<std::vector<std::string>> frame_message(std::string_view id,
                                                       std::string_view payload) {
  std::vector<std::string> chunks = chunk_message(payload);
  std::vector<std::string> frames;
  frames.reserve(chunks.size());
  const std::uint64_t total = chunks.size();
  for (std::uint64_t index = 0; index < total; ++index) {
    auto header = ChunkHeader{std::string(id), index, total}.encode();
    if (!header) return error(std::move(header.error()));
    const std::string& chunk = chunks[index];
    std::string frame;
    frame.reserve(kHeaderSize + chunk.size() + kTerminator.size());
    frame.append(*header).append(chunk).append(kTerminator);
    frames.push_back(std::move(frame));
  }
  return frames;
}

ProtocolResult<std::vector<DecodedChunk>> FrameDecoder::push(std::string_view bytes) {
  buffer_.append(bytes);
  std::size_t next = buffer_.find(kTerminator);
  if (next == std::string::npos && buffer_.size() > kWireMaximum) {
    buffer_.clear();
    return error(ProtocolError::resource_limit("unterminated frame exceeds the wire maximum"));
  }
  std::vector<DecodedChunk> decoded;
  std::size_t consumed = 0;
  while (next != std::string::npos) {
    std::size_t p = next - consumed;
    std::string_view frame = std::string_view(buffer_).substr(consumed, p);
    std::size_t frame_end = next + kTerminator.size();
    if (p < kHeaderSize) {
      buffer_.erase(0, frame_end);
      return error(ProtocolError::invalid_header_length(p));
    }
    auto header = ChunkHeader::decode(frame);
    if (!header) {
      buffer_.erase(0, frame_end);
      return error(std::move(header.error()));
    }
    decoded.push_back({std::move(*header), std::string(frame.substr(kHeaderSize))});
    consumed = frame_end;
    next = buffer_.find(kTerminator, consumed);
  }
  buffer_.erase(0, consumed);
  return decoded;
}

ProtocolResult<std::optional<std::string>> Reassembler::push(ChunkHeader header,
                                                             std::string_view chunk) {
  if (header.index >= header.total) {
    return error(ProtocolError::chunk_outside_total(header.index, header.total));
  }
  auto it = messages_.find(header.id);
  if (it == messages_.end()) {
    if (messages_.size() >= kMaxMessagesInFlight) {
      return error(ProtocolError::resource_limit(
          fmt::format("more than {} multipart messages are in flight", kMaxMessagesInFlight)));
    }
    // Refusing a total above the wire's own limit keeps a hostile header from reserving more
    // slots than any sender can fill; such a header never decodes, so this only guards callers
    // that build headers themselves.
    if (header.total > kMaxChunks) {
      return error(ProtocolError::chunk_outside_total(header.index, header.total));
    }
    PartialMessage entry;
    entry.total = header.total;
    entry.chunks.resize(static_cast<std::size_t>(header.total));
    it = messages_.emplace(header.id, std::move(entry)).first;
  }
  PartialMessage& entry = it->second;
  if (entry.total != header.total) {
    return error(ProtocolError::inconsistent_total(header.id, entry.total, header.total));
  }
  auto& slot = entry.chunks[static_cast<std::size_t>(header.index)];
  if (slot) return error(ProtocolError::duplicate_chunk(header.id, header.index));
  while (chunk.size() >= 2 && chunk.substr(chunk.size() - 2) == "\xC2\x80") {
    chunk.remove_suffix(2);
  }
  if (buffered_bytes_ + chunk.size() > kMaxBufferedBytes) {
    return error(ProtocolError::resource_limit(
        fmt::format("multipart payloads exceed {} buffered bytes", kMaxBufferedBytes)));
  }
  slot.emplace(chunk);
  buffered_bytes_ += chunk.size();
  if (++entry.filled < entry.total) return std::optional<std::string>();
  std::string payload;
  std::size_t size = 0;
  for (const auto& part : entry.chunks) size += part->size();
  payload.reserve(size);
  for (const auto& part : entry.chunks) payload.append(*part);
  buffered_bytes_ -= std::min(buffered_bytes_, size);
  messages_.erase(it);
  return std::optional<std::string>(std::move(payload));
}

}  // namespace vessa::ipc_protocol
