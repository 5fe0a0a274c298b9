#pragma once

// Around the setup document: its creation at setup when a migration is due, the start-up
// question whether the migration-setup window comes first, the Accessibility requirement of the
// setup with its durable check file, and the rollback guard.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "migration_flow/state.hpp"

namespace vessa::migration_flow {

inline constexpr std::string_view kCheckFileName = "migration-accessibility-check.json";
inline constexpr std::size_t kCheckCap = 1'024;
inline constexpr std::string_view kUserDataUnavailable =
    "Kestro user-data directory is unavailable";
inline constexpr std::string_view kStateMissing = "migration setup state is missing";
inline constexpr std::string_view kNeedsAccessibility =
    "Kestro needs macOS Accessibility permission before migration setup can continue";

struct MigrationAccessibilityStatus {
  bool required = true;
  bool granted = false;

  // Required always; granted is the live Accessibility trust.
  static MigrationAccessibilityStatus current();
  // {"required": ..., "granted": ...} in that order.
  [[nodiscard]] nlohmann::ordered_json to_json() const;
};

// Fails with the Accessibility text exactly when required and not granted.
Status require_accessibility(const MigrationAccessibilityStatus& status);

// Under the flow lock: the recorded document unchanged; else, with a migration source whose user
// had finished onboarding in the previous app, the new document written and answered; else none.
Result<std::optional<MigrationFlowState>> initialize_if_needed(
    const std::filesystem::path& user_data_directory);

// Whether the migration-setup window must open: an unfinished document, or a finished one with
// neither the check file nor the Accessibility trust (with the trust, the check file is written
// and the answer is false). No document: false. Takes no lock.
Result<bool> setup_required();
// The same with the trust asked of `trusted` (once per call).
Result<bool> setup_required_with(const std::function<bool()>& trusted);

// Writes {"schemaVersion":1} as the check file, staged like the document.
Status write_accessibility_check(const std::filesystem::path& user_data_directory);

namespace recovery {

// The Electron rollback may act only while a recorded migration is unfinished. Errors: "Kestro
// user-data directory is unavailable", the reader's, "migration setup state is missing",
// "migration setup is already complete".
Status require_incomplete_setup();

}  // namespace recovery
}  // namespace vessa::migration_flow
