#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace vessa::observability {

// One recursive pass that makes a value safe to log and bounds its size: values under sensitive
// keys become "[REDACTED]", values 16 or more levels deep "[MAX_DEPTH]", containers keep their
// first 256 entries and strings pass `redact_string`. Callers pass no key and depth 0.
nlohmann::json redact_value(const nlohmann::json& value,
                            std::optional<std::string_view> key = std::nullopt, size_t depth = 0);

// `redact_value` applied to a value the caller owns, changing only what the rules change (the
// event log's path: no copy of what stays as it is).
void redact_value_in_place(nlohmann::json& value);

// The string rules: cut to 8192 characters, JSON Web Tokens replaced, the word after "bearer "
// replaced, and a URL — the whole text, or one embedded in it — without user name, password and
// query.
std::string redact_string(std::string_view text);

// Whether a member name marks a secret (authorization, tokens, passwords, keys, cookies, DSNs).
bool sensitive_key(std::string_view key);

// The URL rule on its own, for texts that are not logged fields (error texts bound for the log).
std::string redact_urls(std::string text);

}  // namespace vessa::observability
