#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

#include "base/json.hpp"

namespace vessa::service_ipc {

// The structured failure of a compute "startTask" request. Each enumeration is written as its
// word; the page branches on the words, never on a message.

enum class ServiceIpcErrorKind : std::uint8_t { Compute, Transport, Protocol };
enum class ComputeFailureKind : std::uint8_t {
  Task,
  Host,
  Transport,
  Infrastructure,
  Cancellation,
  Unknown
};
enum class ComputeFailureCategory : std::uint8_t {
  Validation,
  HostUnavailable,
  ManagerUnavailable,
  IpcConnectionLost,
  TransportInterrupted,
  Timeout,
  BundleResolution,
  ProtocolInvalid,
  SidecarRejected,
  SidecarExited,
  Cancellation,
  Unexpected,
  Unknown
};
enum class ComputeFailureCode : std::uint8_t {
  TaskValidationFailed,
  TaskOutputInvalid,
  TaskExecutionFailed,
  HostNotConnected,
  ManagerUnavailable,
  ManagerRequestFailed,
  ManagerConnectionLost,
  TransportDisconnected,
  TransportTimeout,
  RequestCancelled,
  SidecarStartRejected,
  SidecarExited,
  SidecarForcedStop,
  BundleNotFound,
  BundleInvalid,
  ProtocolInvalid,
  RouterShutdown,
  ServiceIpcUnavailable,
  Unknown
};
enum class ComputeSemanticOutcome : std::uint8_t { Failed, Cancelled };
enum class ComputeFailureBoundary : std::uint8_t {
  Task,
  HostManager,
  ExecutorSidecar,
  ComputeRouter,
  VessaServiceIpc
};
enum class ComputeCancellationReason : std::uint8_t {
  Navigation,
  UserCancelled,
  ComponentUnmount,
  Superseded,
  Timeout,
  HostDisconnected,
  AppShutdown,
  RouterShutdown,
  ForcedStop,
  LegacyUnknown
};

struct ComputeFailureV1 {
  std::uint8_t schema_version = 1;
  ComputeFailureKind kind = ComputeFailureKind::Unknown;
  ComputeFailureCategory error_category = ComputeFailureCategory::Unknown;
  ComputeFailureCode error_code = ComputeFailureCode::Unknown;
  ComputeSemanticOutcome semantic_outcome = ComputeSemanticOutcome::Failed;
  ComputeFailureBoundary failure_boundary = ComputeFailureBoundary::VessaServiceIpc;
  std::optional<ComputeCancellationReason> cancellation_reason;

  // Strict reading: an object with no key outside the seven, the six required present, every
  // word exact, "schemaVersion" an integer 0..255, a null reason read as absent.
  static std::optional<ComputeFailureV1> read(const base::json::Json& value);
  // The page form (keys sorted, no reason key when absent).
  base::json::Json to_json() const;
  // Keys in field order without whitespace; only for the 512-byte limit.
  std::string compact_text() const;
  // Whether the words agree with the row of the error code.
  bool is_consistent() const;

  friend bool operator==(const ComputeFailureV1&, const ComputeFailureV1&) = default;
};

struct ServiceIpcError {
  std::uint8_t schema_version = 1;
  ServiceIpcErrorKind kind = ServiceIpcErrorKind::Protocol;
  ComputeFailureV1 failure;

  // The router's error value {"from": "compute", "failure": {...}} when it passes every check,
  // as kind "compute"; anything else is protocol_invalid.
  static ServiceIpcError from_compute_wire_error(const base::json::Json& value);
  static ServiceIpcError protocol_invalid();
  static ServiceIpcError transport_timeout();
  static ServiceIpcError service_ipc_unavailable();

  base::json::Json to_json() const;

  friend bool operator==(const ServiceIpcError&, const ServiceIpcError&) = default;
};

// The error of compute_request: the structured error, or a plain message (a JSON string).
using ComputeCommandError = std::variant<ServiceIpcError, std::string>;
base::json::Json to_json(const ComputeCommandError& error);

}  // namespace vessa::service_ipc
