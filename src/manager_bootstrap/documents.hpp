#pragma once

// The documents the shell and the Premiere-side manager exchange in the control folder: the
// request the shell writes, and the acknowledgement and status the manager writes back.
//
// The manager's documents are read strictly: one JSON object (white space around it only), every
// key of its table and no other, no key twice, integers within their width, the enumerations by
// their exact words. A document that breaks any rule is a parse failure carrying the JSON
// reader's message; the protocol treats it as not yet published.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::manager_bootstrap {

enum class ManagerBootstrapStatus { starting, ready, failed };
enum class ManagerBootstrapErrorCode { manager_bootstrap_failed, watcher_restart_failed };

std::string_view wire_word(ManagerBootstrapStatus status);
std::string_view wire_word(ManagerBootstrapErrorCode code);

// Written by the shell to the current and trigger files.
struct ManagerBootstrapRequestV1 {
  std::uint8_t schema_version = 1;
  std::string attempt_id;  // hyphenated lower-case UUID v4
  std::uint64_t generation = 0;
  std::string requested_at;  // UTC, RFC 3339 with milliseconds and "Z"
};

// Written by the manager's watcher.
struct ManagerBootstrapAckV1 {
  std::uint8_t schema_version = 0;
  std::string attempt_id;
  std::uint64_t generation = 0;
  std::string acknowledged_at;
  std::uint8_t watcher_version = 0;
};

// Written by the manager; also the answer of a successful attempt.
struct ManagerBootstrapStateV1 {
  std::uint8_t schema_version = 0;
  std::string attempt_id;
  std::uint64_t generation = 0;
  ManagerBootstrapStatus status = ManagerBootstrapStatus::starting;
  std::string updated_at;
  std::optional<std::string> manager_version;
  std::optional<ManagerBootstrapErrorCode> error_code;

  bool operator==(const ManagerBootstrapStateV1&) const = default;
};

// Compact JSON with the keys in the request's order: schemaVersion, attemptId, generation,
// requestedAt.
std::string to_json_text(const ManagerBootstrapRequestV1& request);

// The state in its answer form: keys schemaVersion, attemptId, generation, status, updatedAt,
// then managerVersion and errorCode only when present.
nlohmann::ordered_json to_json(const ManagerBootstrapStateV1& state);

Result<ManagerBootstrapAckV1> read_ack(std::string_view bytes);
Result<ManagerBootstrapStateV1> read_state(std::string_view bytes);

}  // namespace vessa::manager_bootstrap
