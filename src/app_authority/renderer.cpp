/*
 * Judges page URLs by origin, for the command guard and the window gates. The authority check
 * takes one of two paths: a local custom front, when in force, is the sole origin allowed;
 * otherwise built-in pages pass and other pages must match the origin from the decision table. The
 * configured-front check is separate and says only that a page lies on a given front, not that
 * this front may drive the shell.
 */
#include "app_authority/renderer.hpp"

#include <fmt/format.h>

#include "app_authority/front_authority.hpp"
#include "base/strings.hpp"

namespace vessa::app_authority {
namespace {

constexpr std::string_view kNotActiveFront =
    "app command is restricted to the active Kestro front origin";

using base::strings::ascii_iequals;

}  // namespace

bool is_trusted_local_renderer_url(const url::Url& page) {
  if (page.has_credentials()) return false;
  // The parser already dropped a default port of http(s); any port left, on any scheme, counts.
  if (page.port_number()) return false;
  auto scheme = page.scheme();
  // Hosts of the non-special "vessa" scheme keep their case, so compare without it.
  if (scheme == "vessa") return ascii_iequals(page.hostname(), "localhost");
  if (scheme == "http" || scheme == "https")
    return ascii_iequals(page.hostname(), "vessa.localhost");
  return false;
}

Status require_authorized_renderer_url(const url::Url& page,
                                       const build_config::BuildSettings& build) {
  // The snapshot is taken once here, so every step of the decision sees the same variables.
  return require_authorized_renderer_url(page, build, AuthorityEnvironment::current());
}

Status require_authorized_renderer_url(const url::Url& page,
                                       const build_config::BuildSettings& build,
                                       const AuthorityEnvironment& env) {
  auto front = effective_front_url(build, env);
  auto local = local_custom_config::packaged_staging_local_custom_front_origin(build, env);
  // An error is not read as "no custom front": the check stops here instead of falling back to the
  // wider rules below.
  if (!local) return fail(local.error());
  // The result wraps an optional: `*local` asks whether a custom front is in force, `**local` is
  // its origin text.
  if (*local) {
    // Built-in pages have opaque or foreign origins, so they are refused here as well.
    if (page.origin() != **local) return fail(std::string(kNotActiveFront));
    return ok();
  }
  if (is_trusted_local_renderer_url(page)) return ok();
  auto origin = authorized_remote_front_origin_for_runtime(
      env.packaged, build.debug_build, build.front_url, front, env.explicit_front,
      build.canonical_staging_front_url);
  if (!origin) return fail(origin.error());
  if (page.origin() != *origin) return fail(std::string(kNotActiveFront));
  return ok();
}

Status require_configured_front_origin(std::string_view configured_front_url,
                                       const url::Url& page) {
  auto configured = url::Url::parse(configured_front_url);
  if (!configured) return fail(fmt::format("invalid configured front URL: {}", configured.error()));
  auto scheme = configured->scheme();
  // These tests come before the origins are compared, so a front without an HTTP(S) origin never
  // reaches the comparison.
  if ((scheme != "http" && scheme != "https") || !configured->has_host() ||
      configured->has_credentials()) {
    return fail("configured front URL is not a trusted HTTP(S) origin");
  }
  // An origin is scheme, host and port, so any path on the configured front passes.
  if (page.origin() != configured->origin()) {
    return fail("command is restricted to the configured Kestro front origin");
  }
  return ok();
}

}  // namespace vessa::app_authority
