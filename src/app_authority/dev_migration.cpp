/*
 * Reads a request to switch between two engines and answers it with a fixed refusal status, and
 * separately decides whether a run counts as local development. A request goes from JSON to an
 * engine, the engine to a closed status, and the status to ordered JSON. The local checks combine
 * build flags with the environment and loopback test of the front authority. Nothing here starts a
 * hand-over, and bad input comes back as a failed result.
 */
#include "app_authority/dev_migration.hpp"

#include <fmt/format.h>

#include "app_authority/front_authority.hpp"
#include "base/json_text.hpp"
#include "url/url.hpp"

namespace vessa::app_authority {
namespace {

constexpr std::string_view kInvalidRequest = "dev migration handover request is invalid";
constexpr size_t kRequestLimit = 1024;

// The match is exact and case-sensitive, so "Electron" gives nothing.
std::optional<DevMigrationEngine> engine_named(std::string_view name) {
  if (name == "electron") return DevMigrationEngine::Electron;
  if (name == "vessa") return DevMigrationEngine::Vessa;
  return std::nullopt;
}

// An engine is its name as a string, or an object whose single key is the name with null.
std::optional<DevMigrationEngine> read_engine(const nlohmann::json& value) {
  if (value.is_string()) return engine_named(value.get_ref<const std::string&>());
  // {"electron": null} reads as Electron, while {"electron": {}} or two keys are refused. The size
  // test must precede begin(), which cannot be dereferenced on an empty object.
  if (value.is_object() && value.size() == 1 && value.begin().value().is_null()) {
    return engine_named(value.begin().key());
  }
  return std::nullopt;
}

}  // namespace

std::string_view to_wire(DevMigrationEngine engine) {
  return engine == DevMigrationEngine::Electron ? "electron" : "vessa";
}

nlohmann::ordered_json to_json(const DevMigrationHandoverStatus& status) {
  nlohmann::ordered_json out;
  out["available"] = status.available;
  out["currentEngine"] = to_wire(status.current_engine);
  out["target"] = to_wire(status.target);
  out["code"] = status.code;
  return out;
}

Result<DevMigrationHandoverRequest> DevMigrationHandoverRequest::read(
    const nlohmann::json& value, std::optional<std::string_view> text) {
  if (!value.is_object() || value.size() != 1 || !value.contains("target")) {
    return fail(std::string(kInvalidRequest));
  }
  // `target` occurs once: a second one, hidden by the parsed value, makes the request invalid.
  if (text && base::json::count_member(*text, "target") != std::optional<std::size_t>(1))
    return fail(std::string(kInvalidRequest));
  // Indexing a const value needs the key to exist, which the shape check at the top ensures.
  auto engine = read_engine(value["target"]);
  if (!engine) return fail(std::string(kInvalidRequest));
  return DevMigrationHandoverRequest{*engine};
}

Result<DevMigrationEngine> parse_dev_migration_handover_request(
    nlohmann::json value, std::optional<std::string_view> text) {
  if (!value.is_object()) return fail(std::string(kInvalidRequest));
  // The limit applies to the value as written again, before its keys are looked at.
  auto compact = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // Exactly 1024 bytes still pass. The replace handler above lets text with invalid UTF-8 be
  // measured instead of making dump throw.
  if (compact.size() > kRequestLimit) return fail("dev migration handover request exceeds 1 KiB");
  auto request = DevMigrationHandoverRequest::read(value, text);
  if (!request) return fail(request.error());
  return request->target;
}

Result<DevMigrationHandoverStatus> closed_dev_migration_handover_status(DevMigrationEngine target) {
  // This shell is itself the Vessa engine, so the only target that gets a status is Electron.
  if (target == DevMigrationEngine::Vessa) {
    return fail("dev migration handover target must differ from the current runtime");
  }
  return DevMigrationHandoverStatus{
      .available = false,
      .current_engine = DevMigrationEngine::Vessa,
      .target = DevMigrationEngine::Electron,
      .code = "migration-gates-closed",
  };
}

Status require_local_debug_dev_migration_handover_context(
    const build_config::BuildSettings& build) {
  constexpr std::string_view kRestricted =
      "dev migration handover status is restricted to a local debug front";
  // One snapshot supplies both the front and the flags, so they cannot come from different states
  // of the environment.
  auto env = AuthorityEnvironment::current();
  auto front = effective_front_url(build, env);
  if (!build.debug_build || env.packaged || !env.explicit_front) {
    return fail(std::string(kRestricted));
  }
  auto parsed = url::Url::parse(front);
  if (!parsed || !is_loopback_http_front(*parsed)) return fail(std::string(kRestricted));
  return ok();
}

Result<std::optional<std::string>> local_dev_migration_handover_capability(
    std::string_view front_url, bool packaged, bool debug_build, bool explicit_front) {
  // An empty optional means no capability is granted and is not an error; a failure is left for an
  // explicit debug front that does not parse.
  if (packaged || !(debug_build && explicit_front)) return std::optional<std::string>();
  auto parsed = url::Url::parse(front_url);
  if (!parsed) return fail(fmt::format("invalid local development FRONT_URL: {}", parsed.error()));
  // The loopback test looks only at scheme and host, so credentials have to be ruled out here.
  if (parsed->has_credentials()) return std::optional<std::string>();
  if (!is_loopback_http_front(*parsed)) return std::optional<std::string>();
  // The pattern is built from the origin, so a front at path /app still yields a pattern covering
  // the whole origin.
  return std::optional<std::string>(fmt::format("{}/*", parsed->origin()));
}

}  // namespace vessa::app_authority
