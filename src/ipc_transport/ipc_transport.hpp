#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "ipc_protocol/ipc_protocol.hpp"

namespace vessa::ipc_transport {

// An I/O failure: its category decides what the writer and the client do with it. A system
// error carries "<description> (os error N)"; one made here carries its own text.
struct IoError {
  enum class Category { WouldBlock, Interrupted, TimedOut, WriteZero, Other };
  Category category = Category::Other;
  std::string text;

  static IoError from_errno(int error_number);
};

template <typename T>
using IoResult = tl::expected<T, IoError>;

// "IPC transport I/O error: {}" / "IPC transport protocol error: {}".
struct TransportError {
  enum class Kind { Io, Protocol };
  Kind kind;
  IoError io;  // Kind::Io
  ipc_protocol::ProtocolError protocol{ipc_protocol::ProtocolError::Kind::InvalidHeader, {}};

  static TransportError from_io(IoError e) { return {Kind::Io, std::move(e), {}}; }
  static TransportError from_protocol(ipc_protocol::ProtocolError e) {
    return {Kind::Protocol, {}, std::move(e)};
  }
  [[nodiscard]] std::string text() const;
};

struct WriteOptions {
  // No write is attempted at or after this instant.
  std::chrono::steady_clock::time_point deadline;
  // Set: a write that accepts zero bytes counts as a full socket. Clear: it is an error.
  bool wait_on_zero_write = false;
};

// One write attempt on a non-blocking stream: the bytes accepted, or the error.
using WriteOnce = std::function<IoResult<std::size_t>(std::string_view)>;

// Writes every frame of the message, waiting in sleeps of at most 10 ms for capacity until the
// deadline (checked before every attempt). Frames already written stay written on a failure.
tl::expected<void, TransportError> write_message_nonblocking(const WriteOnce& write,
                                                             std::string_view id,
                                                             std::string_view payload,
                                                             const WriteOptions& options);
// The same on a connected non-blocking socket (sent with MSG_NOSIGNAL: a closed peer is EPIPE);
// here the frames are gathered from their pieces without copying the payload, each attempt
// offers the rest of the current frame and the frames after it in one call, and each wait is a
// poll for room of the same bound, so it ends early when the peer reads.
tl::expected<void, TransportError> write_message_nonblocking(int socket, std::string_view id,
                                                             std::string_view payload,
                                                             const WriteOptions& options);

// Sleeps once, for the time left or 10 ms, whichever is shorter; the time-out error when no
// time is left.
tl::expected<void, IoError> wait_for_write_capacity(const WriteOptions& options);

// Category TimedOut, "IPC write timed out waiting for stream capacity".
IoError write_timeout();

}  // namespace vessa::ipc_transport
