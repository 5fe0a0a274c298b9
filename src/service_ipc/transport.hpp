#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/json.hpp"
#include "base/result.hpp"
#include "service_ipc/errors.hpp"
#include "services/kind.hpp"

namespace vessa::service_ipc::transport {

using services::ServiceKind;

enum class ExchangeFailureClass { Protocol, Timeout, Unavailable };

struct ExchangeOutcome {
  enum class Kind { Response, ServiceError, Failed };
  Kind kind = Kind::Failed;
  base::json::Json value;  // Response: the answer; ServiceError: the "error" member
  std::string text;        // Failed
  ExchangeFailureClass failure_class = ExchangeFailureClass::Unavailable;
};

inline constexpr std::size_t kMaxRequestBytes = std::size_t{1024} * 1024;
inline constexpr std::uint64_t kDefaultReadTimeoutSeconds = 10;
inline constexpr std::uint64_t kStartTaskReadTimeoutSeconds = 86400;
// The connect waits at most this long (and never longer than the read time-out, nor less than a
// second) for a listener whose backlog is full.
inline constexpr std::uint64_t kConnectTimeoutSeconds = 5;

// One request on a fresh connection: {"event","id","messageData"} framed with the request id,
// written within 10 s, then frames read until the answer with the same id, the read time-out,
// or a failure. The peer must run as this user. The request id is not checked here.
ExchangeOutcome exchange_at_socket_with_timeout(ServiceKind kind, const std::string& socket_path,
                                                std::string_view request_id, std::string_view event,
                                                const base::json::Json& message_data,
                                                std::uint64_t read_timeout_seconds);

// The exchange with the service's error rendered as "{}: {}" ("from", else "service"; the error
// string, else its "content", else "service request failed").
Result<base::json::Json> request_at_socket_with_timeout(ServiceKind kind,
                                                        const std::string& socket_path,
                                                        std::string_view request_id,
                                                        std::string_view event,
                                                        const base::json::Json& message_data,
                                                        std::uint64_t read_timeout_seconds);

// Checks the id, then requests at the kind's socket with 10 s to answer (a day for the compute
// router's "startTask").
Result<base::json::Json> request_with_id(ServiceKind kind, std::string_view request_id,
                                         std::string_view event,
                                         const base::json::Json& message_data);

// "startTask" to the compute router; every failure is structured.
tl::expected<base::json::Json, ServiceIpcError> request_compute_start_task_with_id_timeout(
    std::string_view request_id, const base::json::Json& message_data,
    std::uint64_t read_timeout_seconds);

// A request id of the shell's own: "m_" and 19 digits of the process-wide counter (from 1).
std::string next_request_id();

}  // namespace vessa::service_ipc::transport
