/*
 * Decides whether a window may run a setup command for a host, by comparing its page with the
 * route derived from the configured onboarding URL. The checks run from the front to the host word
 * to the page, so the first one that fails picks the error text.
 */
#include "host_setup_commands/window_gate.hpp"

#include <string>

#include <fmt/format.h>

#include "app_authority/front_authority.hpp"
#include "app_authority/gates.hpp"

namespace vessa::host_setup_commands {
namespace {

// The root path "/" becomes empty, and so equals an empty path.
std::string_view strip_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

}  // namespace

Status require_host_setup_window(const framework::CallingWindow& window, std::string_view host,
                                 const build_config::BuildSettings& build) {
  if (auto front = app_authority::require_trusted_onboarding_front_window(window, build); !front) {
    return front;
  }
  if (host != "ppro" && host != "aeft") return fail("Adobe setup host must be ppro or aeft");
  const std::string refused =
      fmt::format("Adobe setup for {} is restricted to its onboarding host route", host);
  // An absent page gets the route refusal, while a page that could not be read passes on its own
  // error.
  if (!window.page) return fail(refused);
  if (!*window.page) return fail(window.page->error());
  const url::Url& page = **window.page;
  auto onboarding =
      app_authority::configured_onboarding_url(app_authority::effective_front_url(build));
  if (!onboarding) return fail(onboarding.error());
  // The onboarding page as a folder, so the host route lands below it rather than beside it.
  url::Url base = *onboarding;
  // A relative join replaces whatever follows the last slash: "/onboarding" would give
  // "/hosts/premiere", while "/onboarding/" gives "/onboarding/hosts/premiere".
  if (std::string path = base.pathname(); path.empty() || path.back() != '/') {
    base.set_pathname(path + "/");
  }
  base.set_search("");
  base.set_hash("");
  auto route = base.join(host == "ppro" ? "hosts/premiere" : "hosts/after-effects");
  if (!route) return fail(fmt::format("invalid Adobe setup route: {}", route.error()));
  if (strip_trailing_slashes(page.pathname_view()) !=
          strip_trailing_slashes(route->pathname_view()) ||
      page.query_view().has_value() || page.fragment_view().has_value()) {
    return fail(refused);
  }
  return ok();
}

}  // namespace vessa::host_setup_commands
