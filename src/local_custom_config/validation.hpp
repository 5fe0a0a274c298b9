#pragma once

// Judges a candidate document (any JSON value) for the running build's environment and the
// active front origin. Every finding is collected, in a fixed order, as {code, message, path};
// an accepted candidate comes back as the records built from it. A pure function: it reads
// nothing but its arguments.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "build_config/build_config.hpp"
#include "local_custom_config/model/model.hpp"
#include "url/url.hpp"

namespace vessa::local_custom_config::validation {

using model::Json;

inline constexpr std::size_t kMaxOverrides = 10'000;
inline constexpr std::size_t kMaxComputes = 128;
inline constexpr std::size_t kMaxNoteUnits = 4'000;

struct LocalCustomConfigValidationError {
  std::string code;
  std::string message;
  std::string path;
  bool operator==(const LocalCustomConfigValidationError&) const = default;
};

LocalCustomConfigValidationError validation_error(std::string path, std::string code,
                                                  std::string message);
Json to_json(const LocalCustomConfigValidationError& error);

struct LocalCustomConfigValidationResult {
  std::vector<LocalCustomConfigValidationError> errors;
  std::optional<model::LocalCustomConfig> value;  // set exactly when accepted

  bool valid() const { return value.has_value(); }
  // The document when accepted, else the errors.
  std::variant<model::LocalCustomConfig, std::vector<LocalCustomConfigValidationError>>
  into_value() &&;
};

// {"errors": [...], "valid": bool, "value": document} — no "value" member when rejected.
Json to_json(const LocalCustomConfigValidationResult& result);

// The "https" origin of the canonical staging front of this build.
std::string canonical_staging_front_origin(
    const build_config::BuildSettings& build = build_config::compiled_settings());

LocalCustomConfigValidationResult validate_local_custom_config_for_front_origin(
    const Json& candidate, model::LocalCustomConfigEnvironment environment,
    std::string_view active_front_origin,
    const build_config::BuildSettings& build = build_config::compiled_settings());

namespace primitives {

// Length as a web page counts it: UTF-16 code units.
std::size_t utf16_length(std::string_view text);

bool has_only_keys(const Json& object, const std::vector<std::string_view>& allowed);
bool is_non_empty_string(const Json* value, std::size_t max_units);
bool is_valid_note(const Json* value);
std::optional<url::Url> parse_http_url(const Json* value);
std::optional<std::int64_t> parse_iso_timestamp(std::string_view text);
bool is_module_federation_front_url(const Json* value);
bool is_allowed_enabled_app_front_url(const url::Url& url, std::string_view canonical_origin);
// localhost (exactly, any ASCII case), 127.0.0.0/8 or ::1.
bool is_loopback_host(const url::Url& url);

}  // namespace primitives

}  // namespace vessa::local_custom_config::validation
