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
  auto chunks = frames_.push(bytes);
  if (!chunks) return framing_failure(std::move(chunks.error()));
  std::vector<JsonMessage> messages;
  for (auto& decoded : *chunks) {
    std::string id = decoded.header.id;
    auto payload = reassembler_.push(std::move(decoded.header), decoded.chunk);
    if (!payload) return framing_failure(std::move(payload.error()));
    if (!*payload) continue;
    // Duplicate keys keep the last value, as the services' own readers do.
    auto value = base::json::parse_strict(**payload, {.refuse_duplicate_keys = false});
    if (!value) {
      return tl::unexpected<IpcError>(IpcError{IpcError::Kind::InvalidJson,
                                               fmt::format("invalid IPC JSON: {}", value.error())});
    }
    messages.push_back({std::move(id), std::move(*value)});
  }
  return messages;
}

std::string to_wire_text(const base::json::Json& value) {
  std::string text = value.dump();
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\xC2' && i + 1 < text.size() && text[i + 1] == '\x80') {
      out.append("\\u0080");
      ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

}  // namespace vessa::ipc
