/*
 * Decides whether a command may run, from the label and page URL of the window it came from. The
 * gates that need a front page share one routine, which checks the label, then the page against
 * the configured front, then that front's authority. Gates tied to one route go on to build it
 * from the effective front URL and compare it with the page. A failing check returns at once, so
 * the order of checks decides which text the page sees.
 */
#include "app_authority/gates.hpp"

#include <fmt/format.h>

#include "app_authority/front_authority.hpp"
#include "app_authority/renderer.hpp"
#include "base/strings.hpp"

namespace vessa::app_authority {
namespace {

using base::strings::ascii_iequals;
using base::strings::trim;

constexpr std::string_view kNotConfiguredFront =
    "command is restricted to the configured Kestro front origin";
constexpr std::string_view kNotDevPage =
    "dev migration handover status is restricted to the local Dev page";

// The calling page, or the gate's own refusal when the window has no web view to read it from.
Result<url::Url> page_of(const CallingWindow& window, std::string_view refusal) {
  // Only a missing page gets the gate's text; a URL that could not be read passes through below
  // with its own error.
  if (!window.page) return fail(std::string(refusal));
  return *window.page;
}

// The result is a view into the argument, so it must not outlive that text. "/migration-setup//"
// becomes "/migration-setup", and "/" becomes empty.
std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

bool has_query_or_fragment(const url::Url& page) {
  return page.query_view().has_value() || page.fragment_view().has_value();
}

// The trusted front page shared by the main, onboarding and migration-setup gates; gives the page
// URL it read so the migration-setup gate can go on with it.
Result<url::Url> trusted_front_page(const CallingWindow& window, std::string_view label,
                                    const build_config::BuildSettings& build) {
  if (auto gate = require_command_window(window, label); !gate) return fail(gate.error());
  auto page = page_of(window, kNotConfiguredFront);
  if (!page) return fail(page.error());
  // One read of the environment for the whole decision.
  auto env = AuthorityEnvironment::current();
  // The page is measured against the effective FRONT_URL as it stands, not normalised.
  if (auto same = require_configured_front_origin(effective_front_url(build, env), *page); !same) {
    return fail(same.error());
  }
  // Matters when FRONT_URL itself points at the built-in pages' host.
  if (is_trusted_local_renderer_url(*page)) {
    return fail("remote front navigation cannot target a bundled page");
  }
  // The same `env` goes in here, so this check and the configured-origin check above judge one
  // FRONT_URL. Lying on the configured front is not enough: that front must also be allowed to
  // drive this kind of build.
  if (auto authorised = require_authorized_renderer_url(*page, build, env); !authorised) {
    return fail(authorised.error());
  }
  return page;
}

// A route of the front: the normalised effective FRONT_URL with `relative` resolved against it.
Result<url::Url> front_route(std::string_view relative, std::string_view route_error,
                             const build_config::BuildSettings& build) {
  // This takes its own read of the environment, apart from the one in trusted_front_page.
  auto normalized = normalize_front_url(effective_front_url(build));
  if (!normalized) return fail(normalized.error());
  auto base = url::Url::parse(*normalized);
  if (!base) return fail(fmt::format("invalid normalized FRONT_URL: {}", base.error()));
  // Joining replaces whatever follows the last slash of the base path: "migration-setup" against
  // "/app/" gives "/app/migration-setup", but against "/app" it gives "/migration-setup".
  auto route = base->join(relative);
  // The template arrives as a parameter, so fmt cannot check it at compile time; it must hold one
  // placeholder for the parser's text.
  if (!route) return fail(fmt::format(fmt::runtime(route_error), route.error()));
  return route;
}

}  // namespace

Status require_command_window(const CallingWindow& window, std::string_view label) {
  if (window.label != label)
    return fail(fmt::format("command is restricted to the {} window", label));
  return ok();
}

Status require_trusted_main_front_window(const CallingWindow& window,
                                         const build_config::BuildSettings& build) {
  auto page = trusted_front_page(window, "main", build);
  if (!page) return fail(page.error());
  return ok();
}

Status require_trusted_onboarding_front_window(const CallingWindow& window,
                                               const build_config::BuildSettings& build) {
  auto page = trusted_front_page(window, "onboarding", build);
  if (!page) return fail(page.error());
  return ok();
}

Status require_dev_migration_handover_dev_page(const CallingWindow& window,
                                               const build_config::BuildSettings& build) {
  auto page = page_of(window, kNotDevPage);
  if (!page) return fail(page.error());
  auto route =
      front_route("local-zerka/dev", "invalid local development migration route: {}", build);
  if (!route) return fail(route.error());
  // Exact path: a trailing slash, a cache-busting query or a fragment is another page.
  if (page->pathname() != route->pathname() || has_query_or_fragment(*page)) {
    return fail(std::string(kNotDevPage));
  }
  return ok();
}

Status require_release_channel_dev_page(const CallingWindow& window,
                                        const build_config::BuildSettings& build) {
  if (auto main = require_trusted_main_front_window(window, build); !main) return main;
  // An unset environment becomes empty text and counts as production, so only a build that names
  // some other environment gets past. "PROD" is refused as well, since case is ignored.
  const std::string compiled_env = build.current_env.value_or(std::string());
  auto environment = trim(compiled_env);
  if (environment.empty() || ascii_iequals(environment, "prod") ||
      ascii_iequals(environment, "production")) {
    return fail("release-channel preference is unavailable in production");
  }
  // The inner error is dropped: a wrong page and a FRONT_URL that gives no route both yield this
  // one text.
  if (!require_dev_migration_handover_dev_page(window, build)) {
    return fail("release-channel preference is restricted to the Kestro DevPage");
  }
  return ok();
}

namespace migration_setup {

Status require_trusted_migration_setup_window(const CallingWindow& window,
                                              const build_config::BuildSettings& build) {
  auto page = trusted_front_page(window, "migration-setup", build);
  if (!page) return fail(page.error());
  auto route = front_route("migration-setup", "invalid migration setup route: {}", build);
  if (!route) return fail(route.error());
  // The route was built from a second read of the environment, so its origin is compared again
  // rather than carried over from the first check.
  if (page->origin() != route->origin() ||
      without_trailing_slashes(page->pathname()) != without_trailing_slashes(route->pathname()) ||
      has_query_or_fragment(*page)) {
    return fail("migration setup command is restricted to its exact route");
  }
  return ok();
}

}  // namespace migration_setup

// The lambdas that need `build` hold their own copy, so the argument object need not outlive the
// list. The onboarding front gate and the bare Dev page gate get no entry; the latter is reached
// through "release_channel".
std::vector<NamedGate> shared_gates(const build_config::BuildSettings& build) {
  return {
      {"window_main", [](const CallingWindow& w) { return require_command_window(w, "main"); }},
      {"window_onboarding",
       [](const CallingWindow& w) { return require_command_window(w, "onboarding"); }},
      {"main_front",
       [build](const CallingWindow& w) { return require_trusted_main_front_window(w, build); }},
      {"migration_setup",
       [build](const CallingWindow& w) {
         return migration_setup::require_trusted_migration_setup_window(w, build);
       }},
      {"release_channel",
       [build](const CallingWindow& w) { return require_release_channel_dev_page(w, build); }},
  };
}

}  // namespace vessa::app_authority
