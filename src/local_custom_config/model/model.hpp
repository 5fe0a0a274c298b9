#pragma once

// The local custom configuration document (schema 1 and 2) as plain records. Records are only
// built from a JSON value the validation accepted (`build_validated_config`); they are written
// in two forms with the same member order: compact (command answers, read states) and indented
// (the stored file). Member names are written in alphabetical order, which is also the order of
// a JSON object here, so both forms come from one JSON value.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace vessa::local_custom_config::model {

using Json = nlohmann::json;

// The environment a document belongs to (and the folder it is stored in).
enum class LocalCustomConfigEnvironment { development, staging };
// The environment of the running build.
enum class RuntimeResourceEnvironment { development, production, staging };

std::string_view to_string(LocalCustomConfigEnvironment environment);
std::string_view to_string(RuntimeResourceEnvironment environment);

// Trimmed of Unicode white space, ASCII letters folded to lower case, then exactly one of the
// three words; no short forms. Every caller that reads an environment word this way uses this.
std::optional<RuntimeResourceEnvironment> parse_runtime_environment(
    std::optional<std::string_view> text);

struct LocalCustomResource {
  bool enabled = false;
  std::optional<std::string> note;
  std::string target;
  std::string url;
  bool operator==(const LocalCustomResource&) const = default;
};

struct LocalCustomCompute {
  bool enabled = false;
  std::string id;
  std::optional<std::string> note;
  std::string url;
  bool operator==(const LocalCustomCompute&) const = default;
};

struct LocalCustomConfigV1 {
  std::string base;
  std::string config_id;
  std::string created_at;
  LocalCustomConfigEnvironment environment = LocalCustomConfigEnvironment::development;
  std::vector<LocalCustomResource> overrides;
  std::uint8_t schema_version = 1;
  std::string updated_at;
  bool operator==(const LocalCustomConfigV1&) const = default;
};

struct LocalCustomConfigV2 {
  std::string base;
  // Absent and empty are different documents: an absent list is not written.
  std::optional<std::vector<LocalCustomCompute>> computes;
  std::string config_id;
  std::string created_at;
  LocalCustomConfigEnvironment environment = LocalCustomConfigEnvironment::development;
  std::vector<LocalCustomResource> overrides;
  std::uint8_t schema_version = 2;
  std::string updated_at;
  bool operator==(const LocalCustomConfigV2&) const = default;
};

// Exactly one schema's record; the JSON carries no tag of its own (its schemaVersion tells).
struct LocalCustomConfig {
  std::variant<LocalCustomConfigV1, LocalCustomConfigV2> document;

  std::uint8_t schema_version() const;
  const std::vector<LocalCustomResource>& overrides() const;
  // The compute declarations of a schema-2 document whose list is present; null otherwise.
  const std::vector<LocalCustomCompute>* computes() const;
  bool operator==(const LocalCustomConfig&) const = default;
};

// The records of an accepted object, or nothing when a member is missing or of the wrong type
// (no partial document).
std::optional<LocalCustomConfig> build_validated_config(const Json& object,
                                                        std::uint8_t schema_version);

Json to_json(const LocalCustomConfig& config);
// No white space at all.
std::string to_compact_text(const LocalCustomConfig& config);
// Two-space indentation, ": " after names, empty containers as "[]"/"{}", non-ASCII as UTF-8 —
// the bytes Python's json.dumps(indent=2, ensure_ascii=False) writes. No final line feed.
// Throws nlohmann's type_error for text that is not UTF-8.
std::string to_indented_text(const LocalCustomConfig& config);

}  // namespace vessa::local_custom_config::model
