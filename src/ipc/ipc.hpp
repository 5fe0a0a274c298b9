#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "ipc_protocol/ipc_protocol.hpp"
#include "ipc_transport/ipc_transport.hpp"

namespace vessa::ipc {

// Errors of the JSON layer. The decoder raises only Transport (every framing failure, as
// "IPC transport protocol error: {}") and InvalidJson ("invalid IPC JSON: {}"); the others name
// situations the service client words in its own texts.
struct IpcError {
  enum class Kind {
    Transport,
    InvalidJson,
    PeerClosed,
    ResponseMismatch,
    Starved,
    InvalidRetryPolicy,
    ConnectionFailed,
  };
  Kind kind;
  std::string message;

  [[nodiscard]] const std::string& text() const { return message; }
};

struct JsonMessage {
  std::string id;  // from the chunk headers, not the JSON's "id" member
  base::json::Json value;
};

// Bytes read from one stream in, whole JSON messages out. One per stream; after a failure the
// owner drops it.
class JsonDecoder {
 public:
  JsonDecoder() = default;
  // Joins its first message in the memory of `room` (its bytes are dropped): a buffer a thread
  // kept from an earlier stream's decoder.
  explicit JsonDecoder(std::string room) { reassembler_.recycle(std::move(room)); }

  // The messages completed by `bytes`, in completion order.
  tl::expected<std::vector<JsonMessage>, IpcError> push(std::string_view bytes);

  // The memory the last message was joined in, without its bytes, for a later decoder.
  std::string take_room() { return reassembler_.take_spare(); }

 private:
  ipc_protocol::FrameDecoder frames_;
  ipc_protocol::Reassembler reassembler_;
};

// The text the shell sends for a JSON value: compact, keys sorted, and U+0080 written as
// "\u0080" so a payload ending in that character survives the receivers' padding removal.
// The same text as the library's dump() otherwise. Throws nlohmann's type_error for strings
// that are not UTF-8.
std::string to_wire_text(const base::json::Json& value);
// The same text appended to `out` (on a throw, `out` may hold part of it).
void append_wire_text(const base::json::Json& value, std::string& out);

// How the decoder reads a whole payload: the strict reader, with a repeated key keeping its
// last value (as the services' own readers do). The common documents take a faster road to the
// same value; every error is the strict reader's.
Result<base::json::Json> parse_wire_text(std::string_view text);

}  // namespace vessa::ipc
