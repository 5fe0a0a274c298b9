/*
 * Admits a host setup command only from the onboarding page of the host it names. The
 * trusted-front check comes first, then the host word, and last the page's path is compared with a
 * route built from the configured onboarding URL.
 */
#include "host_setup_commands/gate.hpp"

#include <string>

#include <fmt/format.h>

#include "app_authority/front_authority.hpp"
#include "app_authority/gates.hpp"
#include "url/url.hpp"

namespace vessa::host_setup_commands {
namespace {

// Strips repeated slashes too: "/hosts/premiere//" becomes "/hosts/premiere", and "/" becomes
// empty.
std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

Status require_host_setup_window(const framework::CallingWindow& window, std::string_view host) {
  if (auto trusted = app_authority::require_trusted_onboarding_front_window(window); !trusted)
    return trusted;
  // The match is exact, so "PPRO" is refused. The choice of route below relies on this: whatever
  // is not ppro there must be aeft.
  if (host != "ppro" && host != "aeft") return fail("Adobe setup host must be ppro or aeft");
  // The trusted-front check has read the page already; a window that got this far has one.
  if (!window.page) return fail("the calling window has no page");
  if (!*window.page) return fail(window.page->error());
  const url::Url& page = **window.page;

  auto onboarding = app_authority::configured_onboarding_url(app_authority::effective_front_url());
  if (!onboarding) return fail(onboarding.error());
  url::Url base = app_authority::normalize_url_directory_base(std::move(*onboarding));
  // The query and fragment are cleared so that the route is built from the path of the configured
  // URL; a base path of /app/ gives /app/hosts/premiere for ppro.
  base.set_search("");
  base.set_hash("");
  auto route = base.join(host == "ppro" ? "hosts/premiere" : "hosts/after-effects");
  if (!route) return fail(fmt::format("invalid Adobe setup route: {}", route.error()));

  // Trailing slashes make no difference, but a page with a query or fragment is refused even on
  // the right path.
  if (without_trailing_slashes(page.pathname_view()) !=
          without_trailing_slashes(route->pathname_view()) ||
      page.query_view() || page.fragment_view())
    return fail(fmt::format("Adobe setup for {} is restricted to its onboarding host route", host));
  return ok();
}

}  // namespace vessa::host_setup_commands
