/*
 * Checks how a JSON failure record from the compute side becomes a ServiceIpcError and how such
 * errors are written out again. A table of wire values goes through from_compute_wire_error: an
 * accepted record must come back with its failure intact, while a refused one must equal
 * protocol_invalid(), whatever was wrong with it. The remaining tests compare complete strings for
 * locally built errors and for the compact form, so a renamed, added or reordered member shows up
 * as a text difference.
 */
#include "service_ipc/errors.hpp"

#include <gtest/gtest.h>

namespace vessa::service_ipc {
namespace {

using base::json::Json;

// The arguments run code, kind, category, outcome, boundary, which is not the order of the JSON
// members, and as strings they can be swapped without a compile error. The reason key is written
// only when a reason is given, so a record without the key and one holding null stay separate
// cases.
Json failure(std::string code, std::string kind, std::string category, std::string outcome,
             std::string boundary, std::optional<std::string> reason = std::nullopt) {
  Json f = {{"schemaVersion", 1},         {"kind", kind},
            {"errorCategory", category},  {"errorCode", code},
            {"semanticOutcome", outcome}, {"failureBoundary", boundary}};
  if (reason) f["cancellationReason"] = *reason;
  return f;
}

Json wire(Json f) {
  return {{"from", "compute"}, {"failure", std::move(f)}};
}

TEST(ComputeWireError, AcceptsOnlyConformingRecords) {
  // A complete, accepted record. Rows built from it change one thing, so a refusal can be traced
  // to that change.
  const Json cancelled = failure("request-cancelled", "cancellation", "cancellation", "cancelled",
                                 "task", "navigation");
  struct Row {
    const char* name;
    Json value;
    bool accepted;
  };
  // Takes the record by value, so the shared baseline is not altered. Assigning through the key
  // replaces an existing member or adds a new one, which is how the extra key row gets its
  // message.
  auto with = [](Json f, const char* key, Json v) {
    f[key] = std::move(v);
    return f;
  };
  // What may stand beside an error code depends on the code: transport-timeout passes at
  // compute-router but not at executor-sidecar, while request-cancelled passes at
  // vessa-service-ipc as well as at task. A request-cancelled record needs a reason word, so null
  // is refused there; a validation failure must have none, so null counts as absent. Version 1.5
  // must not be cut down to 1, nor the string "1" converted.
  std::vector<Row> rows = {
      {"plain string", "boom", false},
      {"generic from/content", {{"from", "compute"}, {"content", "x"}}, false},
      {"third member", {{"from", "compute"}, {"failure", cancelled}, {"content", "x"}}, false},
      {"from Compute", {{"from", "Compute"}, {"failure", cancelled}}, false},
      {"from compute-router", {{"from", "compute-router"}, {"failure", cancelled}}, false},
      {"cancelled with reason", wire(cancelled), true},
      {"cancelled, other boundary", wire(with(cancelled, "failureBoundary", "vessa-service-ipc")),
       true},
      {"cancelled without reason",
       wire(failure("request-cancelled", "cancellation", "cancellation", "cancelled", "task")),
       false},
      {"cancelled, null reason", wire(with(cancelled, "cancellationReason", nullptr)), false},
      {"cancelled but failed", wire(with(cancelled, "semanticOutcome", "failed")), false},
      {"extra key", wire(with(cancelled, "message", "hi")), false},
      {"schema 2", wire(with(cancelled, "schemaVersion", 2)), false},
      {"schema 1.5", wire(with(cancelled, "schemaVersion", 1.5)), false},
      {"schema \"1\"", wire(with(cancelled, "schemaVersion", "1")), false},
      {"schema 256", wire(with(cancelled, "schemaVersion", 256)), false},
      {"unknown reason word", wire(with(cancelled, "cancellationReason", "bored")), false},
      {"validation with a reason",
       wire(
           failure("task-validation-failed", "task", "validation", "failed", "task", "navigation")),
       false},
      {"validation",
       wire(failure("task-validation-failed", "task", "validation", "failed", "task")), true},
      {"null reason reads as absent",
       wire(with(failure("task-validation-failed", "task", "validation", "failed", "task"),
                 "cancellationReason", nullptr)),
       true},
      {"lower-case connection lost",
       wire(failure("manager-connection-lost", "transport", "ipc-connection-lost", "failed",
                    "host-manager")),
       false},
      {"connection lost",
       wire(failure("MANAGER_CONNECTION_LOST", "transport", "ipc-connection-lost", "failed",
                    "host-manager")),
       true},
      {"timeout at router",
       wire(failure("transport-timeout", "transport", "timeout", "failed", "compute-router")),
       true},
      {"timeout at sidecar",
       wire(failure("transport-timeout", "transport", "timeout", "failed", "executor-sidecar")),
       false},
      {"bundle at router",
       wire(failure("bundle-not-found", "infrastructure", "bundle-resolution", "failed",
                    "compute-router")),
       true},
      {"bundle at task",
       wire(failure("bundle-not-found", "infrastructure", "bundle-resolution", "failed", "task")),
       false},
      {"unavailable at ipc",
       wire(failure("service-ipc-unavailable", "transport", "transport-interrupted", "failed",
                    "vessa-service-ipc")),
       true},
      {"unavailable at router",
       wire(failure("service-ipc-unavailable", "transport", "transport-interrupted", "failed",
                    "compute-router")),
       false},
      {"host at host-manager",
       wire(failure("host-not-connected", "host", "host-unavailable", "failed", "host-manager")),
       true},
      {"host with wrong category",
       wire(failure("host-not-connected", "host", "unexpected", "failed", "host-manager")), false},
      {"forced stop",
       wire(failure("sidecar-forced-stop", "cancellation", "cancellation", "cancelled",
                    "executor-sidecar", "forced_stop")),
       true},
      {"router shutdown at sidecar",
       wire(failure("router-shutdown", "cancellation", "cancellation", "cancelled",
                    "executor-sidecar", "router_shutdown")),
       false},
      {"unknown anywhere", wire(failure("unknown", "unknown", "unknown", "failed", "host-manager")),
       true},
      {"word of another type", wire(with(cancelled, "kind", 3)), false},
      {"missing key", wire([&] {
         // Removal needs its own copy, because the with helper can set a member but not drop one.
         Json f = cancelled;
         f.erase("failureBoundary");
         return f;
       }()),
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto error = ServiceIpcError::from_compute_wire_error(row.value);
    if (row.accepted) {
      EXPECT_EQ(error.kind, ServiceIpcErrorKind::Compute);
      Json expected = row.value["failure"];
      // A null reason is read as absent and therefore left out of the output, so it has to leave
      // the expectation too. Other members must survive the round trip unchanged.
      if (expected.contains("cancellationReason") && expected["cancellationReason"].is_null()) {
        expected.erase("cancellationReason");
      }
      EXPECT_EQ(error.to_json()["failure"], expected);
    } else {
      EXPECT_EQ(error, ServiceIpcError::protocol_invalid());
    }
  }
}

TEST(ServiceIpcErrorJson, SynthesisedErrorsAndCommandErrorForms) {
  // The outer kind and the failure's own kind are separate: a protocol error has protocol outside
  // and infrastructure inside, whereas the two transport errors carry transport at both levels.
  EXPECT_EQ(
      ServiceIpcError::protocol_invalid().to_json().dump(),
      R"({"failure":{"errorCategory":"protocol-invalid","errorCode":"protocol-invalid","failureBoundary":"vessa-service-ipc","kind":"infrastructure","schemaVersion":1,"semanticOutcome":"failed"},"kind":"protocol","schemaVersion":1})");
  EXPECT_EQ(
      ServiceIpcError::transport_timeout().to_json().dump(),
      R"({"failure":{"errorCategory":"timeout","errorCode":"transport-timeout","failureBoundary":"vessa-service-ipc","kind":"transport","schemaVersion":1,"semanticOutcome":"failed"},"kind":"transport","schemaVersion":1})");
  EXPECT_EQ(
      ServiceIpcError::service_ipc_unavailable().to_json().dump(),
      R"({"failure":{"errorCategory":"transport-interrupted","errorCode":"service-ipc-unavailable","failureBoundary":"vessa-service-ipc","kind":"transport","schemaVersion":1,"semanticOutcome":"failed"},"kind":"transport","schemaVersion":1})");
  for (const auto& e : {ServiceIpcError::protocol_invalid(), ServiceIpcError::transport_timeout(),
                        ServiceIpcError::service_ipc_unavailable()}) {
    EXPECT_TRUE(e.failure.is_consistent());
  }
  // A command error is either plain text, written as a bare JSON string, or a service error,
  // written as an object, so a reader can tell them apart by JSON type.
  EXPECT_EQ(to_json(ComputeCommandError(std::string("plain"))), Json("plain"));
  EXPECT_TRUE(to_json(ComputeCommandError(ServiceIpcError::protocol_invalid())).is_object());
}

TEST(ServiceIpcErrorJson, CompactFormKeepsFieldOrder) {
  auto f = ComputeFailureV1::read(failure("request-cancelled", "cancellation", "cancellation",
                                          "cancelled", "task", "navigation"));
  ASSERT_TRUE(f);
  // Members come out in a fixed order with the reason last, unlike the alphabetical order of the
  // dump texts above.
  EXPECT_EQ(
      f->compact_text(),
      R"({"schemaVersion":1,"kind":"cancellation","errorCategory":"cancellation","errorCode":"request-cancelled","semanticOutcome":"cancelled","failureBoundary":"task","cancellationReason":"navigation"})");
  // This record takes 193 bytes, so the ceiling leaves 37 spare.
  EXPECT_LE(f->compact_text().size(), 230u);
}

}  // namespace
}  // namespace vessa::service_ipc
