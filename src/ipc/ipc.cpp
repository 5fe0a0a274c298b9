/*
 * Turns stream bytes into JSON messages: frames are cut out, their chunks joined per message id,
 * and each finished text parsed, stopping at the first failure.
 */
#include "ipc/ipc.hpp"

#include <fmt/format.h>

namespace vessa::ipc {
namespace {

tl::unexpected<IpcError> framing_failure(ipc_protocol::ProtocolError e) {
  auto transport = ipc_transport::TransportError::from_protocol(std::move(e));
  return tl::unexpected<IpcError>(IpcError{IpcError::Kind::Transport, transport.text()});
}

}  // namespace

tl::expected<std::vector<JsonMessage>, IpcError> JsonDecoder::push(std::string_view bytes) {
  auto chunks = frames_.push_views(bytes);
  if (!chunks) return framing_failure(std::move(chunks.error()));
  std::vector<JsonMessage> messages;
  for (auto& decoded : *chunks) {
    // Copied first, because the next line moves the header into the reassembler.
    std::string id = decoded.header.id;
    auto payload = reassembler_.push(std::move(decoded.header), decoded.chunk);
    if (!payload) return framing_failure(std::move(payload.error()));
    // An empty optional means the message still lacks chunks, which a later call may bring.
    if (!*payload) continue;
    auto value = parse_wire_text(**payload);
    // The text is read: the next message is joined in its memory.
    reassembler_.recycle(std::move(**payload));
    if (!value) {
      // Messages already completed in this call are dropped with the error.
      return tl::unexpected<IpcError>(IpcError{IpcError::Kind::InvalidJson,
                                               fmt::format("invalid IPC JSON: {}", value.error())});
    }
    messages.push_back({std::move(id), std::move(*value)});
  }
  return messages;
}

}  // namespace vessa::ipc
