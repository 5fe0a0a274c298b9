/*
 * Turns the shell's request into compact JSON text, and the manager's acknowledgement and state
 * from bytes into structs; a state can also be written back out as JSON. Both readers run through
 * one template that parses the bytes, takes the three shared keys, lets a lambda take the
 * document's own keys and then refuses whatever is left. The first failure ends a read, so a
 * caller gets a complete struct or an error text. Nothing is kept between calls.
 */
#include "manager_bootstrap/documents.hpp"

#include <utility>

#include "base/json.hpp"

namespace vessa::manager_bootstrap {
namespace {

namespace bj = base::json;

// Takes the raw JSON value rather than a string, so a number ends in the same "unknown variant"
// failure as a wrong word. The comparison is exact: for the key "status", "ready" matches, while
// "Ready" runs through the whole list and fails.
template <typename E>
Result<E> read_word(const bj::Json& value, std::string_view key,
                    std::initializer_list<std::pair<std::string_view, E>> words) {
  if (value.is_string()) {
    const auto& text = value.get_ref<const std::string&>();
    for (const auto& [word, e] : words) {
      if (text == word) return e;
    }
  }
  return fail("field `" + std::string(key) + "`: unknown variant " +
              bj::describe_unexpected(value));
}

// The keys both manager documents share, then the document's own through `fill`; no other key.
template <typename T, typename Fill>
Result<T> read_document(std::string_view bytes, const char* name, Fill&& fill) {
  auto doc = bj::parse_strict(bytes);
  if (!doc) return fail(doc.error());
  bj::RecordReader reader(*doc, name);
  if (auto s = reader.status(); !s) return fail(s.error());
  // The version is stored without being compared with 1; the struct carries the number for the
  // caller to judge.
  auto schema = reader.required<std::uint8_t>("schemaVersion");
  if (!schema) return fail(schema.error());
  auto attempt = reader.required<std::string>("attemptId");
  if (!attempt) return fail(attempt.error());
  auto generation = reader.required<std::uint64_t>("generation");
  if (!generation) return fail(generation.error());
  T out;
  out.schema_version = *schema;
  out.attempt_id = std::move(*attempt);
  out.generation = *generation;
  if (auto s = fill(reader, out); !s) return fail(s.error());
  // Has to follow `fill`: the document's own keys count as known only once they are asked for, so
  // an earlier call would refuse a valid state for its "status".
  if (auto s = reader.refuse_unknown(); !s) return fail(s.error());
  return out;
}

}  // namespace

// There is no `default` label, so a compiler that warns about unhandled enumerators can point
// here; the last return covers values outside the enumeration. A new word also belongs in the list
// in `read_state`, or the written form cannot be read back.
std::string_view wire_word(ManagerBootstrapStatus status) {
  switch (status) {
    case ManagerBootstrapStatus::starting:
      return "starting";
    case ManagerBootstrapStatus::ready:
      return "ready";
    case ManagerBootstrapStatus::failed:
      return "failed";
  }
  return "failed";
}

std::string_view wire_word(ManagerBootstrapErrorCode code) {
  switch (code) {
    case ManagerBootstrapErrorCode::manager_bootstrap_failed:
      return "MANAGER_BOOTSTRAP_FAILED";
    case ManagerBootstrapErrorCode::watcher_restart_failed:
      return "WATCHER_RESTART_FAILED";
  }
  return "MANAGER_BOOTSTRAP_FAILED";
}

// `ordered_json` keeps the insertion order; plain `json` would sort the keys and put attemptId
// first. `dump` throws when a string is not valid UTF-8.
std::string to_json_text(const ManagerBootstrapRequestV1& request) {
  nlohmann::ordered_json doc;
  doc["schemaVersion"] = request.schema_version;
  doc["attemptId"] = request.attempt_id;
  doc["generation"] = request.generation;
  doc["requestedAt"] = request.requested_at;
  return doc.dump();
}

nlohmann::ordered_json to_json(const ManagerBootstrapStateV1& state) {
  nlohmann::ordered_json doc;
  doc["schemaVersion"] = state.schema_version;
  doc["attemptId"] = state.attempt_id;
  doc["generation"] = state.generation;
  doc["status"] = wire_word(state.status);
  doc["updatedAt"] = state.updated_at;
  if (state.manager_version) doc["managerVersion"] = *state.manager_version;
  if (state.error_code) doc["errorCode"] = wire_word(*state.error_code);
  return doc;
}

Result<ManagerBootstrapAckV1> read_ack(std::string_view bytes) {
  return read_document<ManagerBootstrapAckV1>(
      bytes, "struct ManagerBootstrapAckV1",
      [](bj::RecordReader& reader, ManagerBootstrapAckV1& ack) -> Status {
        auto at = reader.required<std::string>("acknowledgedAt");
        if (!at) return fail(at.error());
        auto watcher = reader.required<std::uint8_t>("watcherVersion");
        if (!watcher) return fail(watcher.error());
        ack.acknowledged_at = std::move(*at);
        ack.watcher_version = *watcher;
        return ok();
      });
}

Result<ManagerBootstrapStateV1> read_state(std::string_view bytes) {
  return read_document<ManagerBootstrapStateV1>(
      bytes, "struct ManagerBootstrapStateV1",
      [](bj::RecordReader& reader, ManagerBootstrapStateV1& state) -> Status {
        auto status_value = reader.required<bj::Json>("status");
        if (!status_value) return fail(status_value.error());
        auto status =
            read_word<ManagerBootstrapStatus>(*status_value, "status",
                                              {{"starting", ManagerBootstrapStatus::starting},
                                               {"ready", ManagerBootstrapStatus::ready},
                                               {"failed", ManagerBootstrapStatus::failed}});
        if (!status) return fail(status.error());
        auto updated = reader.required<std::string>("updatedAt");
        if (!updated) return fail(updated.error());
        // Two layers: the outer result fails when the key cannot be read as a string, the inner
        // optional is empty when there is no version to report.
        auto version = reader.optional<std::string>("managerVersion");
        if (!version) return fail(version.error());
        auto code_value = reader.optional<bj::Json>("errorCode");
        if (!code_value) return fail(code_value.error());
        if (*code_value) {
          auto code = read_word<ManagerBootstrapErrorCode>(
              **code_value, "errorCode",
              {{"MANAGER_BOOTSTRAP_FAILED", ManagerBootstrapErrorCode::manager_bootstrap_failed},
               {"WATCHER_RESTART_FAILED", ManagerBootstrapErrorCode::watcher_restart_failed}});
          if (!code) return fail(code.error());
          state.error_code = *code;
        }
        // The fields are not checked against each other: "ready" without a managerVersion still
        // reads successfully.
        state.status = *status;
        state.updated_at = std::move(*updated);
        state.manager_version = std::move(*version);
        return ok();
      });
}

}  // namespace vessa::manager_bootstrap
