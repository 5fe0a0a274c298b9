#pragma once

// The envelope stored per subject and App Resources generation, the aggregate payload inside it,
// and the one on-disk form. The checks are pure functions over JSON values; each returns the
// text of the first rule that fails, in the order below.
//
// Envelope (`validate_envelope`):
//   "Zerka Resources cache envelope is invalid"           not exactly the seven members
//   "Zerka Resources cache envelope identity is invalid"  appResourceId, environment,
//       subjectKey (each equal to the context), cacheSchemaVersion 1, resourceSchemaVersion 2,
//       cachedAt a timestamp
//   then the payload's own texts.
// Payload (`validate_aggregate_payload`):
//   "Zerka Resources aggregate envelope is invalid"         not exactly the three members
//   "Zerka Resources aggregate identity is invalid"         schemaVersion 2, appResourceId
//   "Zerka Resources aggregate resources must be an array"
//   per pair: "... aggregate pair is invalid", "... aggregate zerkaId is invalid",
//   "... aggregate contains a duplicate Zerka", "... resolved manifest is invalid",
//   "... resolved manifest identity is invalid", "... manifest resources must be an array";
//   per item: "Zerka Resource resolved item is invalid", "... resolved slot is invalid",
//   "... resolved manifest contains a duplicate slot", "... resolved item fields are invalid".

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "zerka_resources_cache/authorization.hpp"

namespace vessa::zerka_resources_cache::validation {

using Json = nlohmann::json;

// The cap of a written or read envelope, final line feed included.
inline constexpr std::uint64_t kMaxEnvelopeBytes = 33554432;

// The text of a JSON string that is non-empty and has no leading or trailing white space; any
// other value (or none) counts as absent.
std::optional<std::string_view> non_empty_string(const Json* value);

// "^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(?:\.\d+)?(?:Z|[+-]\d{2}:\d{2})$", \d being ASCII.
bool timestamp_shape(std::string_view text);

// "^zerka:[^:\s]+:(?:front|compute|ppro-router|aeft-router:(?:darwin|win32):[^:\s]+|
// resource:[^:\s]+|micro-resource:[^:\s]+|sfx:[^:\s]+|asset:[^:\s]+)$", \s being Unicode
// White_Space. Matched in one pass.
bool slot_pattern(std::string_view id);

// The shape above and a real RFC 3339 date-time (no 30 February, hour 24 or offset hour 24).
bool is_rfc3339_timestamp(std::string_view text);

Status validate_envelope(const Json& envelope, const authorization::AuthorizedContext& context);
// Steps 1 to 4 of the envelope check alone (members, identity, versions, timestamp), for an
// envelope built around a payload that has just passed its own check.
Status validate_envelope_identity(const Json& envelope,
                                  const authorization::AuthorizedContext& context);
Status validate_aggregate_payload(const Json& payload, std::string_view app_resource_id);

// Two-space indented JSON, members of every object in ascending byte order, non-ASCII text
// written as is, then one line feed. Longer than `max_bytes`: "Zerka Resources cache payload
// exceeds {max_bytes} bytes". `nesting`, when given, receives the most arrays and objects nested
// in one another (a bare scalar: 0).
Result<std::string> serialize_cache_json(const Json& value, std::uint64_t max_bytes,
                                         std::size_t* nesting = nullptr);

}  // namespace vessa::zerka_resources_cache::validation
