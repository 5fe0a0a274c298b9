// Bytes from a peer, cut into reads at sizes the input chooses, go through the frame decoder and
// reassembler and through the JSON decoder: nothing may crash, the memory bounds hold, and a
// text the shell frames itself comes back whole. The input read as JSON text reads the same
// through the wire reader as through the strict reader (value, types, error text), and a value
// read writes the library's text with U+0080 escaped.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/utf8.hpp"
#include "ipc/ipc.hpp"
#include "ipc_protocol/ipc_protocol.hpp"
#include "support/wire_json.hpp"

namespace protocol = vessa::ipc_protocol;

namespace {

void check_json_text(std::string_view text) {
  auto fast = vessa::ipc::parse_wire_text(text);
  auto strict = vessa::base::json::parse_strict(text, {.refuse_duplicate_keys = false});
  if (bool(fast) != bool(strict)) __builtin_trap();
  if (!strict) {
    if (fast.error() != strict.error()) __builtin_trap();
    return;
  }
  if (!vessa::test::same_value(*fast, *strict)) __builtin_trap();
  if (vessa::ipc::to_wire_text(*strict) != vessa::test::reference_wire_text(*strict)) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  if (input.empty()) return 0;
  // The first byte picks the read size, so frames straddle reads in every way.
  std::size_t step = 1 + static_cast<unsigned char>(input[0]) * 37;
  std::string_view stream = input.substr(1);
  check_json_text(stream);

  // Every user drops the stream's decoders after a failure, so the harness does too: the bytes a
  // failed push leaves buffered are only ever read by a decoder nobody keeps.
  protocol::FrameDecoder frames;
  protocol::Reassembler reassembler;
  vessa::ipc::JsonDecoder json;
  for (std::size_t at = 0; at < stream.size(); at += step) {
    std::string_view block = stream.substr(at, step);
    auto chunks = frames.push(block);
    if (!chunks) {
      frames = protocol::FrameDecoder();
      reassembler = protocol::Reassembler();
    } else {
      for (auto& c : *chunks) {
        if (c.header.id.empty() || c.header.id.size() > 23 || c.header.index >= c.header.total ||
            c.header.total > protocol::kMaxChunks) {
          __builtin_trap();
        }
        if (!reassembler.push(c.header, c.chunk)) {
          reassembler = protocol::Reassembler();
          frames = protocol::FrameDecoder();
          break;
        }
      }
      // Only the unterminated end of the held bytes and this block stays.
      if (frames.buffered() > std::max(protocol::kWireMaximum, block.size())) __builtin_trap();
    }
    if (reassembler.in_flight() > protocol::kMaxMessagesInFlight ||
        reassembler.buffered_bytes() > protocol::kMaxBufferedBytes) {
      __builtin_trap();
    }
    if (!json.push(block)) json = vessa::ipc::JsonDecoder();
  }

  // Our own framing of a text without U+0080 and without the terminator reads back exactly.
  if (vessa::base::utf8::is_valid(stream) && stream.find("\xC2\x80") == std::string_view::npos &&
      stream.find(protocol::kTerminator) == std::string_view::npos) {
    auto framed = protocol::frame_message("m_0000000000000000001", stream);
    if (!framed) return 0;  // more than 1,024 chunks
    // A chunk ending in the start of the terminator text ("…***END_OF_TRANSMISSION*") makes the
    // receiver cut early, as the wire rule says for payloads holding the terminator.
    for (const auto& frame : *framed) {
      if (frame.find(protocol::kTerminator) != frame.size() - protocol::kTerminator.size())
        return 0;
    }
    protocol::FrameDecoder decoder;
    protocol::Reassembler joiner;
    std::string back;
    bool done = false;
    for (const auto& frame : *framed) {
      if (frame.size() > protocol::kWireMaximum) __builtin_trap();
      auto chunks = decoder.push(frame);
      if (!chunks || chunks->size() != 1) __builtin_trap();
      auto whole = joiner.push((*chunks)[0].header, (*chunks)[0].chunk);
      if (!whole) __builtin_trap();
      if (*whole) {
        back = **whole;
        done = true;
      }
    }
    if (!done || back != stream) __builtin_trap();
  }
  return 0;
}
