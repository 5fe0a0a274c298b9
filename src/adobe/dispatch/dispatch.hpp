#pragma once

// The page's Adobe folder requests, by method name compared exactly: "check" (the access check),
// "getPath" (a host's extension root), "isAfterEffectsRunning" and "migrateLegacyAeft" (nothing
// to migrate: {"migrated": false}); anything else is "adobeDirectoryAccess.{} is not
// allowlisted". The legacy "getAdobeHostInstallationStatus" answers the installed host. All of it
// blocks (the check may show an administrator prompt); callers run it off the event loop.

#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::adobe::dispatch {

Result<nlohmann::json> dispatch(std::string_view method, const nlohmann::json& args);

// None for any method other than "getAdobeHostInstallationStatus", whose arguments are an array
// starting with the host word ("Adobe host must be aeft or ppro" otherwise).
std::optional<Result<nlohmann::json>> electron_dispatch(std::string_view method,
                                                        const nlohmann::json& args);

}  // namespace vessa::adobe::dispatch

namespace vessa::adobe::legacy_migration {

// The legacy After Effects folder has nothing to migrate: {"migrated": false}, nothing touched.
nlohmann::json migrate_legacy_aeft();

}  // namespace vessa::adobe::legacy_migration
