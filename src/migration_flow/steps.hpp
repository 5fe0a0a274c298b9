#pragma once

// The step machine of the migration setup: one step of the document at a time, in its fixed
// order, its work done before anything is recorded, so a failure, a crash or a quit leaves the
// document at the step still to do. The effects that reach the system or other subsystems come
// in as callables, so the machine runs the same against the real ones and against doubles.

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>

#include "base/result.hpp"
#include "electron_storage_import/source.hpp"
#include "migration_flow/gate.hpp"
#include "migration_flow/state.hpp"

namespace vessa::migration_flow {

inline constexpr std::string_view kSourceUnavailable = "Electron migration source is unavailable";

struct StepEffects {
  // The Accessibility status, asked once per step.
  std::function<MigrationAccessibilityStatus()> accessibility;
  // Whether the host ("ppro", "aeft") is installed, or the probe's error.
  std::function<Result<bool>(std::string_view host)> host_installed;
  // The installed host's folder access: for "ppro" its native resources prepared and installed
  // and its extension folder saved; for "aeft" write access to its plug-in folder and that folder
  // saved. The folder is saved in the user-data directory the step runs for.
  std::function<Status(const std::filesystem::path& user_data, std::string_view host)>
      grant_host_access;
  // Applies the previous app's launch-at-login choice; answers the state now in force.
  std::function<Result<bool>(bool enabled)> apply_auto_launch;
  // Makes sure "adobe-directories.json" exists and holds verified evidence for the hosts needed.
  std::function<Status(const std::filesystem::path& user_data, bool need_premiere,
                       bool need_after_effects)>
      finalize_adobe_directories;
  // Reads the source's stored namespaces for the storage step: the import's own reader, unless a
  // test puts a double in its place.
  std::function<electron_storage_import::StorageReading(const std::filesystem::path& source)>
      read_source_storage = electron_storage_import::read_storage;
};

// Runs `step` when the document names it and records it. The caller holds the flow lock. A
// finished document is answered unchanged (with the Accessibility trust). `source` is needed by
// "source" and "storage" only. Errors: the reader's and writer's, "migration setup state is
// missing", the Accessibility text, "migration setup step is out of order", "Electron migration
// source is unavailable", "native auto-launch preference did not converge", "migration setup
// revision overflow", and the texts of the step's work. `storage`, when given, is the storage
// step's reading of `source` taken before the lock; without it the step reads the source itself.
Result<MigrationFlowState> advance(
    const std::filesystem::path& user_data, const std::optional<std::filesystem::path>& source,
    MigrationFlowStep step, const StepEffects& effects,
    std::optional<electron_storage_import::StorageReading> storage = std::nullopt);

// The step with the flow lock held around `advance` ("migration setup lock is poisoned"). When
// the document names the storage step, the source's namespaces are read and parsed first, without
// the lock: the lock is held only while the document is checked and the step applied.
Result<MigrationFlowState> advance_locked(const std::filesystem::path& user_data,
                                          const std::optional<std::filesystem::path>& source,
                                          MigrationFlowStep step, const StepEffects& effects);

}  // namespace vessa::migration_flow
