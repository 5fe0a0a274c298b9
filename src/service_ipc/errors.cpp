/*
 * Converts compute failures between enumerations and their JSON words, and decides which failures
 * from the router are accepted. An incoming error value passes through a strict read, then
 * version, size and consistency checks; if one of them fails, the result is the locally built
 * protocol_invalid error. The word tables and the rule table are indexed by enumerator value, so
 * their order must follow the enumerations in the header. Output goes the other way, from
 * enumerator to table word.
 */
#include "service_ipc/errors.hpp"

#include <array>
#include <string_view>

namespace vessa::service_ipc {
namespace {

using base::json::Json;

// In this and the following word tables, position is meaning: index 1 here is
// ServiceIpcErrorKind::Transport and must read "transport". Inserting or moving an enumerator
// requires the same change in its table.
constexpr std::array<std::string_view, 3> kErrorKindWords = {"compute", "transport", "protocol"};
constexpr std::array<std::string_view, 6> kKindWords = {
    "task", "host", "transport", "infrastructure", "cancellation", "unknown"};
constexpr std::array<std::string_view, 13> kCategoryWords = {"validation",
                                                             "host-unavailable",
                                                             "manager-unavailable",
                                                             "ipc-connection-lost",
                                                             "transport-interrupted",
                                                             "timeout",
                                                             "bundle-resolution",
                                                             "protocol-invalid",
                                                             "sidecar-rejected",
                                                             "sidecar-exited",
                                                             "cancellation",
                                                             "unexpected",
                                                             "unknown"};
// Index 6, ManagerConnectionLost, is spelled in capitals unlike its neighbours. Words are matched
// exactly, so changing its case would make read() refuse it. The index also selects the row of
// kRules.
constexpr std::array<std::string_view, 19> kCodeWords = {"task-validation-failed",
                                                         "task-output-invalid",
                                                         "task-execution-failed",
                                                         "host-not-connected",
                                                         "manager-unavailable",
                                                         "manager-request-failed",
                                                         "MANAGER_CONNECTION_LOST",
                                                         "transport-disconnected",
                                                         "transport-timeout",
                                                         "request-cancelled",
                                                         "sidecar-start-rejected",
                                                         "sidecar-exited",
                                                         "sidecar-forced-stop",
                                                         "bundle-not-found",
                                                         "bundle-invalid",
                                                         "protocol-invalid",
                                                         "router-shutdown",
                                                         "service-ipc-unavailable",
                                                         "unknown"};
constexpr std::array<std::string_view, 2> kOutcomeWords = {"failed", "cancelled"};
// Positions here double as bit numbers in Rule::boundaries, from "task" as bit 0 to
// "vessa-service-ipc" as bit 4.
constexpr std::array<std::string_view, 5> kBoundaryWords = {
    "task", "host-manager", "executor-sidecar", "compute-router", "vessa-service-ipc"};
constexpr std::array<std::string_view, 10> kReasonWords = {
    "navigation",        "user_cancelled", "component_unmount", "superseded",  "timeout",
    "host_disconnected", "app_shutdown",   "router_shutdown",   "forced_stop", "legacy_unknown"};

// Uses the enumerator directly as the index, so `value` must be a declared enumerator of the
// enumeration that belongs to `words`.
template <typename E, std::size_t N>
std::string_view word(const std::array<std::string_view, N>& words, E value) {
  return words[static_cast<std::size_t>(value)];
}

// Reverse of word(): finds the exact, case-sensitive match and casts its index to E. The caller
// must pair E with the right table, since words repeat: "timeout" is index 5 in kCategoryWords but
// index 4 in kReasonWords.
template <typename E, std::size_t N>
std::optional<E> read_word(const std::array<std::string_view, N>& words, const Json& value) {
  // The type is tested first because get_ref throws when the value is not a string.
  if (!value.is_string()) return std::nullopt;
  const auto& text = value.get_ref<const std::string&>();
  for (std::size_t i = 0; i < N; ++i) {
    if (words[i] == text) return static_cast<E>(i);
  }
  return std::nullopt;
}

// One row of the consistency table: boundaries as a bit set over ComputeFailureBoundary.
struct Rule {
  ComputeFailureKind kind;
  ComputeFailureCategory category;
  ComputeSemanticOutcome outcome;
  unsigned boundaries;
  // True means a cancellation reason must be present, false that it must be absent; neither is
  // optional.
  bool reason;
};

constexpr unsigned bit(ComputeFailureBoundary b) {
  return 1u << static_cast<unsigned>(b);
}
// Five low bits, one for each ComputeFailureBoundary. A further boundary would need a wider mask
// to be covered by the rows that use it.
constexpr unsigned kAny = 0x1F;

using K = ComputeFailureKind;
using C = ComputeFailureCategory;
using O = ComputeSemanticOutcome;
using B = ComputeFailureBoundary;

// One row per ComputeFailureCode, in the order of that enumeration, which is why equal rows are
// repeated and not merged. Row 8, TransportTimeout, allows kAny without ExecutorSidecar: 0x1F &
// ~0x04 = 0x1B, so every boundary except bit 2.
constexpr std::array<Rule, 19> kRules = {{
    {K::Task, C::Validation, O::Failed, bit(B::Task), false},
    {K::Task, C::Validation, O::Failed, bit(B::Task), false},
    {K::Task, C::Unexpected, O::Failed, bit(B::Task), false},
    {K::Host, C::HostUnavailable, O::Failed, bit(B::Task) | bit(B::HostManager), false},
    {K::Host, C::ManagerUnavailable, O::Failed, bit(B::Task) | bit(B::HostManager), false},
    {K::Host, C::Unexpected, O::Failed, bit(B::Task) | bit(B::HostManager), false},
    {K::Transport, C::IpcConnectionLost, O::Failed, bit(B::HostManager), false},
    {K::Transport, C::TransportInterrupted, O::Failed, kAny, false},
    {K::Transport, C::Timeout, O::Failed, kAny & ~bit(B::ExecutorSidecar), false},
    {K::Cancellation, C::Cancellation, O::Cancelled, kAny, true},
    {K::Infrastructure, C::SidecarRejected, O::Failed,
     bit(B::ExecutorSidecar) | bit(B::ComputeRouter), false},
    {K::Infrastructure, C::SidecarExited, O::Failed,
     bit(B::ExecutorSidecar) | bit(B::ComputeRouter), false},
    {K::Cancellation, C::Cancellation, O::Cancelled,
     bit(B::ExecutorSidecar) | bit(B::ComputeRouter), true},
    {K::Infrastructure, C::BundleResolution, O::Failed, bit(B::ComputeRouter), false},
    {K::Infrastructure, C::BundleResolution, O::Failed, bit(B::ComputeRouter), false},
    {K::Infrastructure, C::ProtocolInvalid, O::Failed,
     bit(B::ExecutorSidecar) | bit(B::ComputeRouter) | bit(B::VessaServiceIpc), false},
    {K::Cancellation, C::Cancellation, O::Cancelled, bit(B::ComputeRouter), true},
    {K::Transport, C::TransportInterrupted, O::Failed, bit(B::VessaServiceIpc), false},
    {K::Unknown, C::Unknown, O::Failed, kAny, false},
}};

// Builds a failure detected on this side of the connection, with version 1 and no cancellation
// reason by default. Nothing is checked here: the caller must pass the kind and category from the
// row of `code`, and that row must allow Failed at VessaServiceIpc, or the result would not be
// consistent.
ComputeFailureV1 synthesised(ComputeFailureKind kind, ComputeFailureCategory category,
                             ComputeFailureCode code) {
  ComputeFailureV1 failure;
  failure.kind = kind;
  failure.error_category = category;
  failure.error_code = code;
  failure.semantic_outcome = ComputeSemanticOutcome::Failed;
  failure.failure_boundary = ComputeFailureBoundary::VessaServiceIpc;
  return failure;
}

}  // namespace

// Judges form only. A failure whose words contradict each other still reads successfully, so
// callers that need agreement must also ask is_consistent.
std::optional<ComputeFailureV1> ComputeFailureV1::read(const Json& value) {
  static constexpr std::array<std::string_view, 7> kKeys = {"schemaVersion",     "kind",
                                                            "errorCategory",     "errorCode",
                                                            "semanticOutcome",   "failureBoundary",
                                                            "cancellationReason"};
  if (!value.is_object()) return std::nullopt;
  for (const auto& [key, member] : value.items()) {
    bool known = false;
    for (auto k : kKeys) known = known || k == key;
    if (!known) return std::nullopt;
  }
  // Covers the first six keys, leaving out "cancellationReason", which must therefore stay last in
  // kKeys. Passing this loop also guarantees that the at() calls below find their members.
  for (std::size_t i = 0; i < 6; ++i) {
    if (!value.contains(std::string(kKeys[i]))) return std::nullopt;
  }
  ComputeFailureV1 failure;
  const Json& version = value.at("schemaVersion");
  if (!version.is_number_integer()) return std::nullopt;
  // Unsigned values are compared as uint64 so that a huge one is not turned into a negative int64
  // first. Both 256 and -1 are refused, while 1.0 was already refused as a non-integer.
  if (version.is_number_unsigned()
          ? version.get<std::uint64_t>() > 255
          : (version.get<std::int64_t>() < 0 || version.get<std::int64_t>() > 255)) {
    return std::nullopt;
  }
  // The range check makes this cast lossless. Versions other than 1 are accepted here and turned
  // away by from_compute_wire_error.
  failure.schema_version = static_cast<std::uint8_t>(version.get<std::int64_t>());
  auto kind = read_word<ComputeFailureKind>(kKindWords, value.at("kind"));
  auto category = read_word<ComputeFailureCategory>(kCategoryWords, value.at("errorCategory"));
  auto code = read_word<ComputeFailureCode>(kCodeWords, value.at("errorCode"));
  auto outcome = read_word<ComputeSemanticOutcome>(kOutcomeWords, value.at("semanticOutcome"));
  auto boundary = read_word<ComputeFailureBoundary>(kBoundaryWords, value.at("failureBoundary"));
  if (!kind || !category || !code || !outcome || !boundary) return std::nullopt;
  failure.kind = *kind;
  failure.error_category = *category;
  failure.error_code = *code;
  failure.semantic_outcome = *outcome;
  failure.failure_boundary = *boundary;
  if (auto it = value.find("cancellationReason"); it != value.end() && !it->is_null()) {
    auto reason = read_word<ComputeCancellationReason>(kReasonWords, *it);
    // An unknown or non-string reason refuses the whole failure; it is not dropped as if absent.
    if (!reason) return std::nullopt;
    failure.cancellation_reason = *reason;
  }
  return failure;
}

Json ComputeFailureV1::to_json() const {
  Json out = Json::object();
  out["schemaVersion"] = schema_version;
  out["kind"] = word(kKindWords, kind);
  out["errorCategory"] = word(kCategoryWords, error_category);
  out["errorCode"] = word(kCodeWords, error_code);
  out["semanticOutcome"] = word(kOutcomeWords, semantic_outcome);
  out["failureBoundary"] = word(kBoundaryWords, failure_boundary);
  if (cancellation_reason) out["cancellationReason"] = word(kReasonWords, *cancellation_reason);
  return out;
}

std::string ComputeFailureV1::compact_text() const {
  // Plain quoting is enough because the words come from the tables above, none of which contains a
  // character that JSON must escape.
  auto quoted = [](std::string_view w) { return "\"" + std::string(w) + "\""; };
  std::string text = "{\"schemaVersion\":" + std::to_string(schema_version) +
                     ",\"kind\":" + quoted(word(kKindWords, kind)) +
                     ",\"errorCategory\":" + quoted(word(kCategoryWords, error_category)) +
                     ",\"errorCode\":" + quoted(word(kCodeWords, error_code)) +
                     ",\"semanticOutcome\":" + quoted(word(kOutcomeWords, semantic_outcome)) +
                     ",\"failureBoundary\":" + quoted(word(kBoundaryWords, failure_boundary));
  if (cancellation_reason) {
    text += ",\"cancellationReason\":" + quoted(word(kReasonWords, *cancellation_reason));
  }
  return text + "}";
}

// Looks up the row by error code and requires every other field to match it. HostNotConnected
// allows Task and HostManager, mask 0x03; with ComputeRouter, bit 0x08, the AND is 0 and the
// failure is inconsistent. RequestCancelled allows any boundary but fails without a reason.
bool ComputeFailureV1::is_consistent() const {
  const Rule& rule = kRules[static_cast<std::size_t>(error_code)];
  return rule.kind == kind && rule.category == error_category && rule.outcome == semantic_outcome &&
         (rule.boundaries & bit(failure_boundary)) != 0 &&
         rule.reason == cancellation_reason.has_value();
}

// The leading 1 is the schema version of the outer error; the nested failure carries its own.
ServiceIpcError ServiceIpcError::protocol_invalid() {
  return {1, ServiceIpcErrorKind::Protocol,
          synthesised(K::Infrastructure, C::ProtocolInvalid, ComputeFailureCode::ProtocolInvalid)};
}

ServiceIpcError ServiceIpcError::transport_timeout() {
  return {1, ServiceIpcErrorKind::Transport,
          synthesised(K::Transport, C::Timeout, ComputeFailureCode::TransportTimeout)};
}

// The category is TransportInterrupted because that is what the ServiceIpcUnavailable row demands;
// the more specific information is in the code.
ServiceIpcError ServiceIpcError::service_ipc_unavailable() {
  return {1, ServiceIpcErrorKind::Transport,
          synthesised(K::Transport, C::TransportInterrupted,
                      ComputeFailureCode::ServiceIpcUnavailable)};
}

ServiceIpcError ServiceIpcError::from_compute_wire_error(const Json& value) {
  // Exactly two members, so once "from" and "failure" are both found there can be no extra key.
  if (!value.is_object() || value.size() != 2) return protocol_invalid();
  auto from = value.find("from");
  if (from == value.end() || !from->is_string() ||
      from->get_ref<const std::string&>() != "compute") {
    return protocol_invalid();
  }
  auto member = value.find("failure");
  if (member == value.end()) return protocol_invalid();
  auto failure = ComputeFailureV1::read(*member);
  // Order matters: the later tests need a parsed failure. A compact text of exactly 512 bytes
  // still passes. The length is taken from the re-rendered failure, not from the bytes received.
  if (!failure || failure->schema_version != 1 || failure->compact_text().size() > 512 ||
      !failure->is_consistent()) {
    return protocol_invalid();
  }
  // Carries the parsed enumerators and not the router's JSON, so what is later written out
  // consists of table words only.
  return {1, ServiceIpcErrorKind::Compute, *failure};
}

Json ServiceIpcError::to_json() const {
  Json out = Json::object();
  out["schemaVersion"] = schema_version;
  out["kind"] = word(kErrorKindWords, kind);
  out["failure"] = failure.to_json();
  return out;
}

Json to_json(const ComputeCommandError& error) {
  // The page receives an object for a structured error and a bare string otherwise, and can tell
  // them apart by JSON type.
  if (const auto* structured = std::get_if<ServiceIpcError>(&error)) return structured->to_json();
  return Json(std::get<std::string>(error));
}

}  // namespace vessa::service_ipc
