#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "build_config/build_config.hpp"

// The developer hand-over between the previous Electron app and this shell. The gates are closed:
// every valid request is answered "migration-gates-closed".
namespace vessa::app_authority {

enum class DevMigrationEngine { Electron, Vessa };

std::string_view to_wire(DevMigrationEngine engine);  // "electron", "vessa"

struct DevMigrationHandoverStatus {
  bool available = false;
  DevMigrationEngine current_engine = DevMigrationEngine::Vessa;
  DevMigrationEngine target = DevMigrationEngine::Electron;
  std::string code;
};

// {"available","currentEngine","target","code"} in that order.
nlohmann::ordered_json to_json(const DevMigrationHandoverStatus& status);

// What the developer page asks for: {"target": engine}, `target` written once and nothing else.
struct DevMigrationHandoverRequest {
  DevMigrationEngine target = DevMigrationEngine::Electron;

  // Reads the request; `text`, when the caller has it, is the value as the page wrote it, in
  // which a repeated `target` is refused (the parsed value keeps only the last).
  static Result<DevMigrationHandoverRequest> read(const nlohmann::json& value,
                                                  std::optional<std::string_view> text);
};

// The request's target: the value must be an object of at most 1 KiB as compact JSON that reads
// as a `DevMigrationHandoverRequest`.
Result<DevMigrationEngine> parse_dev_migration_handover_request(
    nlohmann::json value, std::optional<std::string_view> text = std::nullopt);

Result<DevMigrationHandoverStatus> closed_dev_migration_handover_status(DevMigrationEngine target);

// Only an unpackaged debug run with KESTRO_VESSA_EXPLICIT_FRONT_URL "1" on a loopback HTTP front.
Status require_local_debug_dev_migration_handover_context(
    const build_config::BuildSettings& build = build_config::compiled_settings());

// The remote URL pattern ("{origin}/*") setup grants the local development capabilities under.
Result<std::optional<std::string>> local_dev_migration_handover_capability(
    std::string_view front_url, bool packaged, bool debug_build, bool explicit_front);

}  // namespace vessa::app_authority
