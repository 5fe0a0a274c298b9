/*
 * Decides which web origin the shell accepts as its front and derives the onboarding page's URL
 * from it. The environment is read once into an AuthorityEnvironment, the effective front is
 * picked from it or from the build, and the result is tested against rules that differ for
 * packaged, debug and local custom runs. Overloads without an environment take a snapshot of their
 * own, so code making several decisions should take one and pass it through. Normalising the front
 * also writes it back to the process environment, which later snapshots then see.
 */
#include "app_authority/front_authority.hpp"

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "desktop_runtime/desktop_runtime.hpp"
#include "local_custom_config/model/model.hpp"

namespace vessa::app_authority {
namespace {

constexpr std::string_view kDevelopmentFrontRefused =
    "development Vessa only authorizes an explicit HTTP loopback front or the canonical staging "
    "front";

using base::strings::ascii_iequals;
using base::strings::trim;

bool is_http_scheme(std::string_view scheme) {
  return scheme == "http" || scheme == "https";
}

// A variable's value when it is set and valid text.
std::optional<std::string> text_value(const base::env::Snapshot& map, const std::string& name) {
  // A variable that is not valid UTF-8 counts as unset, but one set to an empty string is returned
  // as an empty value.
  auto it = map.find(name);
  if (it == map.end() || !base::utf8::is_valid(it->second)) return std::nullopt;
  return it->second;
}

// Only the exact text "1" turns a flag on; "true" or " 1" leaves it off.
bool is_one(const base::env::Snapshot& map, const std::string& name) {
  auto it = map.find(name);
  return it != map.end() && it->second == "1";
}

// The runtime environment word of a build, read as every caller reads it.
bool is_staging_environment(const std::optional<std::string>& current_env) {
  namespace model = vessa::local_custom_config::model;
  return current_env && model::parse_runtime_environment(*current_env) ==
                            model::RuntimeResourceEnvironment::staging;
}

// "/app/onboarding//" becomes "/app/onboarding", and "/" becomes an empty string.
std::string strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return std::string(path);
}

}  // namespace

AuthorityEnvironment AuthorityEnvironment::current() {
  // All fields are filled inside one locked read, so a concurrent change through the same lock
  // cannot leave them half old and half new.
  return base::env::with_locked([](const base::env::Snapshot& map) {
    AuthorityEnvironment env;
    env.front_url = text_value(map, "FRONT_URL");
    env.onboarding_url = text_value(map, "ONBOARDING_URL");
    auto packaged_entry = map.find("VESSA_PACKAGED");
    env.packaged =
        packaged_entry != map.end() && desktop_runtime::is_packaged_value(packaged_entry->second);
    env.explicit_front = is_one(map, "KESTRO_VESSA_EXPLICIT_FRONT_URL");
    env.native_local_custom_front = is_one(map, "KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT");
    return env;
  });
}

std::string effective_front_url(const build_config::BuildSettings& build) {
  return effective_front_url(build, AuthorityEnvironment::current());
}

std::string effective_front_url(const build_config::BuildSettings& build,
                                const AuthorityEnvironment& env) {
  // The staging fallback applies only when the variable is unset or invalid text; an empty
  // FRONT_URL is passed on as it stands.
  if (env.front_url) return *env.front_url;
  return build.canonical_staging_front_url;
}

// The label names the source of the URL in the error, so one check serves the runtime, compiled,
// staging and onboarding values.
Result<url::Url> parsed_front_url(std::string_view text, std::string_view label) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return fail(fmt::format("invalid {}: {}", label, parsed.error()));
  if (!is_http_scheme(parsed->scheme()) || !parsed->has_host() || parsed->has_credentials()) {
    return fail(fmt::format("{} must be an HTTP(S) URL with a host and no credentials", label));
  }
  return parsed;
}

// Joining a relative name replaces whatever follows the last slash: "onboarding" joined to "/app"
// gives "/onboarding", but joined to "/app/" gives "/app/onboarding".
url::Url normalize_url_directory_base(url::Url url) {
  auto path = url.pathname();
  if (path.empty() || path.back() != '/') url.set_pathname(path + "/");
  return url;
}

Result<std::string> normalize_front_url(std::string_view text) {
  auto parsed = url::Url::parse(text);
  if (!parsed) return fail(fmt::format("invalid FRONT_URL: {}", parsed.error()));
  if (!is_http_scheme(parsed->scheme()) || !parsed->has_host()) {
    return fail("FRONT_URL must be an HTTP(S) URL with a host");
  }
  return normalize_url_directory_base(std::move(*parsed)).href();
}

Result<std::string> normalize_front_url_environment(const build_config::BuildSettings& build) {
  auto normalized = normalize_front_url(effective_front_url(build));
  // The staging fallback is written too when the variable was unset, so afterwards FRONT_URL is
  // set. A failed normalisation leaves the environment untouched.
  if (normalized) base::env::set("FRONT_URL", *normalized);
  return normalized;
}

bool is_loopback_http_front(const url::Url& url) {
  // HTTPS does not pass even on a loopback host; callers that accept HTTPS test for it themselves.
  if (url.scheme() != "http") return false;
  auto host = url.hostname();
  if (ascii_iequals(host, "localhost")) return true;
  auto address = url::parse_ipv4(host);
  return address && (*address >> 24) == 127;
}

bool explicitly_configured_development_front() {
  return base::env::get("KESTRO_VESSA_EXPLICIT_FRONT_URL") == "1";
}

Result<url::Url> onboarding_url(std::string_view front_url,
                                std::optional<std::string_view> override_url) {
  auto front = parsed_front_url(front_url, "FRONT_URL");
  if (!front) return fail(front.error());

  url::Url candidate = *front;
  // A blank override counts as none, and the page is then placed under the front itself.
  if (override_url && !trim(*override_url).empty()) {
    auto parsed = parsed_front_url(trim(*override_url), "ONBOARDING_URL");
    if (!parsed) return fail(parsed.error());
    candidate = normalize_url_directory_base(std::move(*parsed));
  } else {
    candidate = normalize_url_directory_base(std::move(candidate));
  }

  // The query and fragment are set aside because joining a relative path drops them; they are put
  // back once the path is final.
  std::optional<std::string> query, fragment;
  if (auto q = candidate.query_view()) query.emplace(*q);
  if (auto f = candidate.fragment_view()) fragment.emplace(*f);
  candidate.set_search("");
  candidate.set_hash("");

  auto stripped = strip_trailing_slashes(candidate.pathname());
  auto last_slash = stripped.rfind('/');
  std::string_view last_segment = last_slash == std::string::npos
                                      ? std::string_view(stripped)
                                      : std::string_view(stripped).substr(last_slash + 1);
  // A path already ending in this segment is kept without its trailing slash, so
  // "/app/onboarding/" does not become "/app/onboarding/onboarding". Any other path, such as
  // "/app/", gets the segment appended.
  if (last_segment == "onboarding") {
    candidate.set_pathname(stripped);
  } else {
    auto joined = candidate.join("onboarding");
    if (!joined) return fail(fmt::format("invalid onboarding URL: {}", joined.error()));
    candidate = std::move(*joined);
  }

  if (query) candidate.set_search("?" + *query);
  if (fragment) candidate.set_hash("#" + *fragment);

  // An override may choose another path on the front's origin, but not another scheme, host or
  // port.
  if (candidate.origin() != front->origin()) {
    return fail("ONBOARDING_URL must share the active FRONT_URL origin");
  }
  return candidate;
}

Result<url::Url> configured_onboarding_url(std::string_view front_url) {
  return configured_onboarding_url(front_url, AuthorityEnvironment::current());
}

Result<url::Url> configured_onboarding_url(std::string_view front_url,
                                           const AuthorityEnvironment& env) {
  if (!env.onboarding_url) return onboarding_url(front_url, std::nullopt);
  return onboarding_url(front_url, std::string_view(*env.onboarding_url));
}

Result<std::string> authorized_remote_front_origin_for_runtime(
    bool packaged, bool debug_build, std::optional<std::string_view> compiled_front_url,
    std::string_view runtime_front_url, bool explicit_front,
    std::string_view canonical_staging_front_url) {
  auto runtime = parsed_front_url(runtime_front_url, "runtime FRONT_URL");
  if (!runtime) return fail(runtime.error());

  if (packaged) {
    // A missing compiled front and a blank one end in the same error.
    auto compiled_text = compiled_front_url ? trim(*compiled_front_url) : std::string_view();
    if (compiled_text.empty()) return fail("packaged Vessa was built without FRONT_URL");
    auto compiled = parsed_front_url(compiled_text, "compiled FRONT_URL");
    if (!compiled) return fail(compiled.error());
    if (compiled->scheme() != "https" || runtime->scheme() != "https") {
      return fail("packaged Vessa requires an HTTPS front origin");
    }
    // Only origins are compared, so the runtime front may use a different path from the compiled
    // one.
    if (compiled->origin() != runtime->origin()) {
      return fail("Core App Resources FRONT_URL does not match the compiled deployment origin");
    }
    return compiled->origin();
  }

  if (!debug_build) return fail("development front authority requires a debug Vessa build");

  // This comes before the staging URL is parsed, so an explicit loopback front works even when
  // that URL is invalid.
  if (explicit_front && is_loopback_http_front(*runtime)) return runtime->origin();
  auto canonical = parsed_front_url(canonical_staging_front_url, "canonical staging FRONT_URL");
  if (!canonical) return fail(canonical.error());
  // An explicit front that is not HTTP loopback is refused even if it equals the staging front;
  // staging is accepted only without the explicit flag.
  if (explicit_front) return fail(std::string(kDevelopmentFrontRefused));
  if (runtime->scheme() == "https" && runtime->origin() == canonical->origin()) {
    return runtime->origin();
  }
  return fail(std::string(kDevelopmentFrontRefused));
}

namespace local_custom_config {

// An empty optional means the local custom rule does not apply and the caller goes on to the
// ordinary rules; a failure means it applies but the front is unacceptable.
Result<std::optional<std::string>> packaged_staging_local_custom_front_origin(
    const build_config::BuildSettings& build) {
  return packaged_staging_local_custom_front_origin(build, AuthorityEnvironment::current());
}

Result<std::optional<std::string>> packaged_staging_local_custom_front_origin(
    const build_config::BuildSettings& build, const AuthorityEnvironment& env) {
  auto front = effective_front_url(build, env);
  // Only a packaged staging build hands the front to the developer's local configuration; a
  // production build never does, whatever the flag says.
  if (!env.packaged || !env.native_local_custom_front ||
      !is_staging_environment(build.current_env)) {
    return std::optional<std::string>();
  }
  auto parsed = parsed_front_url(front, "native local custom FRONT_URL");
  if (!parsed) return fail(parsed.error());
  // HTTPS is accepted on any host, plain HTTP only on loopback.
  if (parsed->scheme() == "https" || is_loopback_http_front(*parsed)) {
    return std::optional<std::string>(parsed->origin());
  }
  return fail("packaged staging local custom FRONT_URL must use HTTPS or HTTP loopback");
}

}  // namespace local_custom_config

Result<std::string> authorized_remote_front_origin(const build_config::BuildSettings& build) {
  return authorized_remote_front_origin(build, AuthorityEnvironment::current());
}

Result<std::string> authorized_remote_front_origin(const build_config::BuildSettings& build,
                                                   const AuthorityEnvironment& env) {
  auto front = effective_front_url(build, env);
  auto local = local_custom_config::packaged_staging_local_custom_front_origin(build, env);
  if (!local) return fail(local.error());
  // An origin found here settles the matter, so the comparison with the compiled front is skipped
  // for local custom runs. The first star opens the result, the second the optional.
  if (*local) return **local;
  return authorized_remote_front_origin_for_runtime(env.packaged, build.debug_build,
                                                    build.front_url, front, env.explicit_front,
                                                    build.canonical_staging_front_url);
}

Status validate_runtime_front_authority(const build_config::BuildSettings& build) {
  // Both checks share this snapshot, so the onboarding URL is tested against the same front whose
  // origin was just authorised.
  auto env = AuthorityEnvironment::current();
  auto origin = authorized_remote_front_origin(build, env);
  if (!origin) return fail(origin.error());
  auto onboarding = configured_onboarding_url(effective_front_url(build, env), env);
  if (!onboarding) return fail(onboarding.error());
  return ok();
}

}  // namespace vessa::app_authority
