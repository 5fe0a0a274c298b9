#pragma once

#include <string_view>

#include "app_authority/front_authority.hpp"
#include "base/result.hpp"
#include "build_config/build_config.hpp"
#include "url/url.hpp"

namespace vessa::app_authority {

// A page the framework serves from the shell's own assets: no credentials, no port, and either
// vessa://localhost or http(s)://vessa.localhost (hosts compared without ASCII case).
bool is_trusted_local_renderer_url(const url::Url& page);

// The command origin check: a built-in page or a page on the authorised front origin; while a
// packaged staging local custom front is in force, only pages of that front's origin.
Status require_authorized_renderer_url(
    const url::Url& page,
    const build_config::BuildSettings& build = build_config::compiled_settings());
Status require_authorized_renderer_url(const url::Url& page,
                                       const build_config::BuildSettings& build,
                                       const AuthorityEnvironment& env);

// The page lies on the origin of a configured front URL.
Status require_configured_front_origin(std::string_view configured_front_url, const url::Url& page);

}  // namespace vessa::app_authority
