#include "service_ipc/transport.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include <fmt/format.h>

#include "ipc/ipc.hpp"
#include "ipc_transport/stream.hpp"
#include "service_ipc/validation.hpp"
#include "services/runtime.hpp"

namespace vessa::service_ipc::transport {
namespace {

using base::json::Json;
using Clock = std::chrono::steady_clock;
using Kind = ExchangeOutcome::Kind;

constexpr auto kWriteTimeout = std::chrono::seconds(10);
constexpr int kPollIntervalMs = 10;
// Large enough for the frames of a 64 KiB answer (some 70 KiB with their headers and padding)
// in one read; 8 KiB reads cost a system call per two frames.
constexpr std::size_t kReadBuffer = std::size_t{128} * 1024;

std::atomic<std::uint64_t> NEXT_ID{1};

ExchangeOutcome failed(std::string text, ExchangeFailureClass failure_class) {
  ExchangeOutcome outcome;
  outcome.kind = Kind::Failed;
  outcome.text = std::move(text);
  outcome.failure_class = failure_class;
  return outcome;
}

// What a worker keeps between its requests: the memory of the request text, of the text its
// answer was joined in and of its read buffer, never their bytes. Each request empties both before
// it writes into them and reads only bytes its own connection delivered; the memory belongs to the
// thread, so no other request touches it while this one runs. Without it a request of tens of KiB
// frees that much at its end, the allocator gives it back to the system, and the next request
// faults the same amount in again.
struct Room {
  std::string request;
  std::string answer;
  std::unique_ptr<char[]> read;  // kReadBuffer bytes, made at the thread's first request
};
thread_local Room t_room;
// A buffer that grew past this is let go with its request.
constexpr std::size_t kKeptRoomBytes = std::size_t{256} * 1024;

// Gives the request's buffers back to the thread when the exchange ends, whatever its outcome.
class KeptRoom {
 public:
  KeptRoom(std::string& request, ipc::JsonDecoder& decoder, std::unique_ptr<char[]>& read)
      : request_(request), decoder_(decoder), read_(read) {}
  KeptRoom(const KeptRoom&) = delete;
  KeptRoom& operator=(const KeptRoom&) = delete;
  ~KeptRoom() {
    if (request_.capacity() <= kKeptRoomBytes) t_room.request = std::move(request_);
    if (std::string answer = decoder_.take_room(); answer.capacity() <= kKeptRoomBytes)
      t_room.answer = std::move(answer);
    t_room.read = std::move(read_);
  }

 private:
  std::string& request_;
  ipc::JsonDecoder& decoder_;
  std::unique_ptr<char[]>& read_;
};

// Waits for the connection to become readable, at most `ms` (the read loop's poll interval): the
// answer is read as soon as it arrives instead of after a fixed sleep.
void wait_readable(int fd, int ms) {
  pollfd p{fd, POLLIN, 0};
  (void)::poll(&p, 1, ms);
}

}  // namespace

std::string next_request_id() {
  std::uint64_t value = NEXT_ID.fetch_add(1, std::memory_order_seq_cst);
  return fmt::format("m_{:019}", value % 1000000000000000000ULL);
}

ExchangeOutcome exchange_at_socket_with_timeout(ServiceKind kind, const std::string& socket_path,
                                                std::string_view request_id, std::string_view event,
                                                const Json& message_data,
                                                std::uint64_t read_timeout_seconds) {
  const auto name = services::display_name(kind);
  ipc::JsonDecoder decoder(std::move(t_room.answer));
  std::string payload = std::move(t_room.request);
  payload.clear();
  // Only the bytes a read fills are looked at, so the buffer is not cleared first.
  std::unique_ptr<char[]> read_buffer = std::move(t_room.read);
  if (!read_buffer) read_buffer.reset(new char[kReadBuffer]);
  const KeptRoom keep{payload, decoder, read_buffer};
  try {
    // {"event","id","messageData"}, keys in order, written piece by piece so the caller's data
    // is not copied into a request object first.
    payload += "{\"event\":";
    ipc::append_wire_text(std::string(event), payload);
    payload += ",\"id\":";
    ipc::append_wire_text(std::string(request_id), payload);
    payload += ",\"messageData\":";
    ipc::append_wire_text(message_data, payload);
    payload += '}';
  } catch (const std::exception& e) {
    return failed(e.what(), ExchangeFailureClass::Protocol);
  }
  if (payload.size() > kMaxRequestBytes) {
    return failed("service IPC request exceeds the 1 MiB limit", ExchangeFailureClass::Protocol);
  }
  if (auto usable = ipc_transport::check_socket_path(socket_path); !usable) {
    return failed(usable.error().text, ExchangeFailureClass::Unavailable);
  }
  auto connect_timeout = std::chrono::seconds(
      std::clamp<std::uint64_t>(read_timeout_seconds, 1, kConnectTimeoutSeconds));
  // Non-blocking from the start: a service with room in its backlog takes the connection with no
  // system call beyond the socket and the connect, and the exchange never blocks in a socket call.
  auto stream = ipc_transport::UnixStream::connect_nonblocking(socket_path, connect_timeout);
  if (!stream) {
    return failed(
        fmt::format("failed to connect {} IPC at {}: {}", name, socket_path, stream.error().text),
        ExchangeFailureClass::Unavailable);
  }
  // The socket folder is private, but a service socket is only trusted when the process behind
  // it is this user's: the request may carry the page's credentials.
  auto peer = stream->peer_uid();
  if (!peer) {
    return failed(
        fmt::format("failed to connect {} IPC at {}: {}", name, socket_path, peer.error().text),
        ExchangeFailureClass::Unavailable);
  }
  if (*peer != ::geteuid()) {
    return failed(fmt::format("failed to connect {} IPC at {}: the socket belongs to uid {}, not "
                              "this user (uid {})",
                              name, socket_path, *peer, ::geteuid()),
                  ExchangeFailureClass::Unavailable);
  }
  if (auto written =
          validation::write_frames(stream->fd(), request_id, payload, Clock::now() + kWriteTimeout);
      !written) {
    return failed(written.error(), ExchangeFailureClass::Unavailable);
  }

  // A read time-out of a day or more still fits the clock comfortably.
  auto read_deadline = Clock::now() + std::chrono::seconds(read_timeout_seconds);
  char* const buffer = read_buffer.get();
  std::uint32_t pushes = 0;
  while (true) {
    auto now = Clock::now();
    if (now >= read_deadline) {
      return failed(
          fmt::format("{} IPC request timed out after {} seconds", name, read_timeout_seconds),
          ExchangeFailureClass::Timeout);
    }
    auto read = stream->read(buffer, kReadBuffer);
    if (!read) {
      if (read.error().category == ipc_transport::IoError::Category::WouldBlock) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(read_deadline - now);
        wait_readable(stream->fd(),
                      static_cast<int>(std::clamp<std::int64_t>(left.count(), 1, kPollIntervalMs)));
        continue;
      }
      return failed(fmt::format("service IPC read failed: {}", read.error().text),
                    ExchangeFailureClass::Unavailable);
    }
    if (*read == 0) {
      return failed(fmt::format("{} closed its IPC response stream", name),
                    ExchangeFailureClass::Unavailable);
    }
    auto messages = decoder.push(std::string_view(buffer, *read));
    if (!messages) return failed(messages.error().text(), ExchangeFailureClass::Protocol);
    for (auto& message : *messages) {
      std::optional<std::string> id_member;
      if (message.value.is_object()) {
        auto it = message.value.find("id");
        if (it != message.value.end() && it->is_string()) id_member = it->get<std::string>();
      }
      auto matches =
          validation::response_matches_request(message.id, id_member, request_id, pushes);
      if (!matches) return failed(matches.error(), ExchangeFailureClass::Protocol);
      if (!*matches) continue;
      ExchangeOutcome outcome;
      if (message.value.is_object()) {
        auto error = message.value.find("error");
        if (error != message.value.end() && !error->is_null()) {
          outcome.kind = Kind::ServiceError;
          outcome.value = *error;
          return outcome;
        }
        auto data = message.value.find("messageData");
        if (data != message.value.end()) {
          outcome.kind = Kind::Response;
          outcome.value = std::move(*data);
          return outcome;
        }
      }
      outcome.kind = Kind::Response;
      outcome.value = std::move(message.value);
      return outcome;
    }
  }
}

Result<Json> request_at_socket_with_timeout(ServiceKind kind, const std::string& socket_path,
                                            std::string_view request_id, std::string_view event,
                                            const Json& message_data,
                                            std::uint64_t read_timeout_seconds) {
  auto outcome = exchange_at_socket_with_timeout(kind, socket_path, request_id, event, message_data,
                                                 read_timeout_seconds);
  switch (outcome.kind) {
    case Kind::Response:
      return std::move(outcome.value);
    case Kind::Failed:
      return fail(std::move(outcome.text));
    case Kind::ServiceError:
      break;
  }
  const Json& error = outcome.value;
  std::string from = "service";
  std::string content = "service request failed";
  if (error.is_string()) {
    content = error.get<std::string>();
  } else if (error.is_object()) {
    if (auto it = error.find("from"); it != error.end() && it->is_string())
      from = it->get<std::string>();
    if (auto it = error.find("content"); it != error.end() && it->is_string()) {
      content = it->get<std::string>();
    }
  }
  return fail(fmt::format("{}: {}", from, content));
}

Result<Json> request_with_id(ServiceKind kind, std::string_view request_id, std::string_view event,
                             const Json& message_data) {
  if (auto valid = validation::validate_request_id(request_id); !valid) return fail(valid.error());
  std::string socket = services::runtime::service_socket_name(kind);
  std::uint64_t timeout = kind == ServiceKind::ComputeRouter && event == "startTask"
                              ? kStartTaskReadTimeoutSeconds
                              : kDefaultReadTimeoutSeconds;
  return request_at_socket_with_timeout(kind, socket, request_id, event, message_data, timeout);
}

tl::expected<Json, ServiceIpcError> request_compute_start_task_with_id_timeout(
    std::string_view request_id, const Json& message_data, std::uint64_t read_timeout_seconds) {
  using Unexpected = tl::unexpected<ServiceIpcError>;
  if (!validation::validate_request_id(request_id)) {
    return Unexpected(ServiceIpcError::protocol_invalid());
  }
  std::string socket = services::runtime::service_socket_name(ServiceKind::ComputeRouter);
  auto outcome = exchange_at_socket_with_timeout(ServiceKind::ComputeRouter, socket, request_id,
                                                 "startTask", message_data, read_timeout_seconds);
  switch (outcome.kind) {
    case Kind::Response:
      return std::move(outcome.value);
    case Kind::ServiceError:
      return Unexpected(ServiceIpcError::from_compute_wire_error(outcome.value));
    case Kind::Failed:
      break;
  }
  switch (outcome.failure_class) {
    case ExchangeFailureClass::Protocol:
      return Unexpected(ServiceIpcError::protocol_invalid());
    case ExchangeFailureClass::Timeout:
      return Unexpected(ServiceIpcError::transport_timeout());
    case ExchangeFailureClass::Unavailable:
      break;
  }
  return Unexpected(ServiceIpcError::service_ipc_unavailable());
}

}  // namespace vessa::service_ipc::transport
