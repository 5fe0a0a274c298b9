/*
 * Applies the stored local custom configuration to the process environment at start-up and
 * connects the local front proxy to its scheme. Initialisation passes its decisions on through
 * environment variables and a runtime state on the application, so code that reads FRONT_URL or
 * ONBOARDING_URL has to run after it. The origin used for validation is taken from FRONT_URL
 * before an override may replace that variable.
 */
#include "app/local_custom_config/local_custom_config.hpp"

#include "app_authority/front_authority.hpp"
#include "base/env.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "local_custom_config/model/model.hpp"
#include "local_custom_config/store.hpp"
#include "local_custom_config/validation.hpp"
#include "url/url.hpp"

namespace vessa::app::local_custom_config {
namespace {

namespace lcc = vessa::local_custom_config;
using lcc::model::RuntimeResourceEnvironment;

// The origin documents are validated against: FRONT_URL's as start-up found it, else the
// canonical staging front's.
std::string validation_front_origin(const build_config::BuildSettings& build) {
  // A FRONT_URL that is unset, not UTF-8 or not a URL falls through to the staging origin instead
  // of failing. Surrounding blanks are trimmed, and a path or query in it plays no part.
  auto front = base::env::get("FRONT_URL");
  if (front && base::utf8::is_valid(*front)) {
    if (auto parsed = url::Url::parse(base::strings::trim(*front))) return parsed->origin();
  }
  return lcc::validation::canonical_staging_front_origin(build);
}

// The result points into `config`, which has to outlive it; null means no match. Disabled entries
// are passed over, so of a disabled and a later enabled entry for one target the later one is
// taken.
const lcc::model::LocalCustomResource* first_enabled(const lcc::model::LocalCustomConfig& config,
                                                     std::string_view target) {
  for (const auto& r : config.overrides()) {
    if (r.enabled && r.target == target) return &r;
  }
  return nullptr;
}

}  // namespace

Result<Outcome> initialize(framework::App& app, bool packaged,
                           const build_config::BuildSettings& build) {
  bool active = false;
  if (packaged) {
    auto environment = lcc::model::parse_runtime_environment(
        build.current_env ? std::optional<std::string_view>(*build.current_env) : std::nullopt);
    // An unpackaged run never gets here, so it stays inactive even when the build is a staging
    // one.
    active = environment == RuntimeResourceEnvironment::staging;
  }
  base::env::remove("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT");
  if (!active) return Outcome::inactive;

  auto user_data = base::env::get("KESTRO_USER_DATA_DIR");
  if (!user_data || user_data->empty()) {
    return fail("KESTRO_USER_DATA_DIR is required for local custom resources");
  }
  std::string front_origin = validation_front_origin(build);
  auto boot = lcc::store::read_local_custom_config(*user_data, RuntimeResourceEnvironment::staging,
                                                   front_origin, build);
  auto shared = std::make_shared<lcc::SharedLocalCustomConfigRuntime>(lcc::LocalCustomConfigRuntime(
      *user_data, front_origin, RuntimeResourceEnvironment::staging, boot, build));

  // When no document was loaded, both URL variables keep their values, yet the runtime is still
  // registered below and the outcome is still active.
  if (boot.status == lcc::store::LocalCustomConfigReadStatus::loaded && boot.config) {
    if (const auto* front = first_enabled(*boot.config, "app:front")) {
      auto parsed = app_authority::parsed_front_url(front->url, "local custom app:front");
      if (!parsed) return fail(parsed.error());
      base::env::set("FRONT_URL", front->url);
      base::env::set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", "1");
      // Both branches write the flag, so a value inherited from the launching process cannot
      // outlast a change of front.
      if (app_authority::is_loopback_http_front(*parsed)) {
        base::env::set("KESTRO_VESSA_EXPLICIT_FRONT_URL", "1");
      } else {
        base::env::remove("KESTRO_VESSA_EXPLICIT_FRONT_URL");
      }
    }
    if (const auto* onboarding = first_enabled(*boot.config, "app:onboarding")) {
      base::env::set("ONBOARDING_URL", onboarding->url);
    }
  }
  if (app.state<lcc::SharedLocalCustomConfigRuntime>()) {
    return fail("local custom config runtime was already managed");
  }
  app.manage<lcc::SharedLocalCustomConfigRuntime>(std::move(shared));
  return Outcome::active;
}

void configure_front_proxy(
    framework::Builder& builder,
    std::shared_ptr<vessa::local_custom_config::front_proxy::LocalFrontProxyRuntime> runtime) {
  // The handler holds a share of the runtime and so keeps it alive as long as the handler itself
  // exists. Nothing here puts requests in a row, so `respond` has to cope with overlapping calls.
  builder.register_blocking_scheme(
      std::string(lcc::front_proxy::kScheme),
      [runtime = std::move(runtime)](const framework::SchemeRequest& request) {
        return runtime->respond(request);
      });
}

}  // namespace vessa::app::local_custom_config
