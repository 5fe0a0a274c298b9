#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "url/url.hpp"

// Which web front may drive the shell. Nothing here keeps state: every call reads the environment
// afresh, so a FRONT_URL written by App Resources, the local custom configuration or the setup
// normalisation applies to the very next check.
namespace vessa::app_authority {

// What one authorisation decision reads of the environment, taken in one read of the map so that
// a writer running at the same moment cannot give the decision half an old and half a new view.
struct AuthorityEnvironment {
  std::optional<std::string> front_url;       // FRONT_URL when set and valid UTF-8
  std::optional<std::string> onboarding_url;  // ONBOARDING_URL when set and valid UTF-8
  bool packaged = false;                      // VESSA_PACKAGED is "1" or "true" (any case)
  bool explicit_front = false;                // KESTRO_VESSA_EXPLICIT_FRONT_URL is "1"
  bool native_local_custom_front = false;     // KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT is "1"

  static AuthorityEnvironment current();
};

// FRONT_URL when it is set and valid UTF-8 (an empty value is used as is and fails to parse),
// else CANONICAL_STAGING_FRONT_URL.
std::string effective_front_url(
    const build_config::BuildSettings& build = build_config::compiled_settings());
std::string effective_front_url(const build_config::BuildSettings& build,
                                const AuthorityEnvironment& env);

// Parses a front URL for the message label: "invalid {label}: {parser text}", or
// "{label} must be an HTTP(S) URL with a host and no credentials".
Result<url::Url> parsed_front_url(std::string_view text, std::string_view label);

// The path ends in "/" afterwards; query and fragment stay.
url::Url normalize_url_directory_base(url::Url url);

// "invalid FRONT_URL: {}", "FRONT_URL must be an HTTP(S) URL with a host"; credentials are not
// examined here. The result is the full serialisation.
Result<std::string> normalize_front_url(std::string_view text);

// Normalises the effective FRONT_URL and, on success only, writes it into FRONT_URL (also when the
// variable was unset, making the canonical staging front explicit).
Result<std::string> normalize_front_url_environment(
    const build_config::BuildSettings& build = build_config::compiled_settings());

// Plain http on "localhost" (any case, no trailing dot) or on an IPv4 address in 127.0.0.0/8.
bool is_loopback_http_front(const url::Url& url);

// KESTRO_VESSA_EXPLICIT_FRONT_URL is exactly "1".
bool explicitly_configured_development_front();

// The onboarding page of a front, or of the override when it is given and not blank; it must
// share the front's origin.
Result<url::Url> onboarding_url(std::string_view front_url,
                                std::optional<std::string_view> override_url);
// The same with ONBOARDING_URL as the override.
Result<url::Url> configured_onboarding_url(std::string_view front_url);
Result<url::Url> configured_onboarding_url(std::string_view front_url,
                                           const AuthorityEnvironment& env);

// The decision table: which origin may drive the shell for this kind of build and runtime front.
Result<std::string> authorized_remote_front_origin_for_runtime(
    bool packaged, bool debug_build, std::optional<std::string_view> compiled_front_url,
    std::string_view runtime_front_url, bool explicit_front,
    std::string_view canonical_staging_front_url =
        build_config::compiled_settings().canonical_staging_front_url);

// The authorised origin of the current process: the packaged staging local custom front when one
// is in force, else the decision table over the build and the effective FRONT_URL.
Result<std::string> authorized_remote_front_origin(
    const build_config::BuildSettings& build = build_config::compiled_settings());
Result<std::string> authorized_remote_front_origin(const build_config::BuildSettings& build,
                                                   const AuthorityEnvironment& env);

// The authority and the onboarding URL both resolve; desktop initialisation decides what a
// failure means.
Status validate_runtime_front_authority(
    const build_config::BuildSettings& build = build_config::compiled_settings());

namespace local_custom_config {

// The origin of the developer's local front on a packaged staging build with
// KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT "1"; nothing in every other build.
Result<std::optional<std::string>> packaged_staging_local_custom_front_origin(
    const build_config::BuildSettings& build = build_config::compiled_settings());
Result<std::optional<std::string>> packaged_staging_local_custom_front_origin(
    const build_config::BuildSettings& build, const AuthorityEnvironment& env);

}  // namespace local_custom_config

}  // namespace vessa::app_authority
