/*
 * Routes a method name and its JSON arguments to the access check, the path derivation, the
 * process query or the installation scan, and wraps the answer in a Result. Nothing is kept
 * between calls. The two entry points differ on unknown names: dispatch answers an error,
 * electron_dispatch answers none.
 */
#include "adobe/dispatch/dispatch.hpp"

#include <fmt/format.h>

#include "adobe/access_check.hpp"
#include "adobe/installations.hpp"
#include "adobe/paths.hpp"
#include "base/utf8.hpp"
#include "host_process/query.hpp"

namespace vessa::adobe::dispatch {
namespace {

using nlohmann::json;

Result<json> get_path(const json& args) {
  if (!args.is_object()) return fail(std::string("Adobe path request must be an object"));
  AdobeHost host = AdobeHost::premiere_pro;
  // A target that is absent or not a string leaves the Premiere Pro default; only an unknown host
  // word is an error.
  if (auto target = args.find("target"); target != args.end() && target->is_string()) {
    auto parsed = parse_host_word(target->get<std::string>());
    if (!parsed) return fail(std::string("unsupported Adobe directory access target"));
    host = *parsed;
  }
  auto paths = paths::directory_paths(host == AdobeHost::premiere_pro);
  if (!paths) return fail(paths.error());
  // Dumping JSON text that is not valid UTF-8 throws, so the native path is converted first.
  return json(base::utf8::to_valid(paths->extension_root.native()));
}

}  // namespace

Result<json> dispatch(std::string_view method, const json& args) {
  if (method == "check") {
    if (!args.is_object()) {
      return fail(std::string("Adobe directory access request must be an object"));
    }
    return access_check::check(args);
  }
  if (method == "getPath") return get_path(args);
  if (method == "isAfterEffectsRunning") {
    auto running = host_process::host_is_running(AdobeHost::after_effects);
    if (!running) return fail(running.error());
    return json(*running);
  }
  if (method == "migrateLegacyAeft") return legacy_migration::migrate_legacy_aeft();
  return fail(fmt::format("adobeDirectoryAccess.{} is not allowlisted", method));
}

// The outer optional says whether the method was recognised, the inner Result how it went. A bad
// argument is therefore an error inside the optional, not none.
std::optional<Result<json>> electron_dispatch(std::string_view method, const json& args) {
  if (method != "getAdobeHostInstallationStatus") return std::nullopt;
  if (!args.is_array() || args.empty() || !args[0].is_string()) {
    return Result<json>(fail(std::string("Adobe host must be aeft or ppro")));
  }
  auto status = installations::host_installation_status(args[0].get<std::string>());
  if (!status) return Result<json>(fail(status.error()));
  return Result<json>(json(installations::to_json(*status)));
}

}  // namespace vessa::adobe::dispatch

namespace vessa::adobe::legacy_migration {

nlohmann::json migrate_legacy_aeft() {
  return {{"migrated", false}};
}

}  // namespace vessa::adobe::legacy_migration
