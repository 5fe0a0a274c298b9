/*
 * Carries out one step of the setup and records it. `advance_locked` may read the old storage
 * ahead, then takes the flow lock and calls `advance`. That reads the document, checks that the
 * requested step is the one due and, after the first step, that Accessibility is granted. It then
 * lets `work` act on a copy of the record and writes the copy back with the next step and a higher
 * revision. When `work` fails nothing is written to the document, so it still names the same step,
 * which can be run again.
 */
#include "migration_flow/steps.hpp"

#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "adobe_directories_config/adobe_directories_config.hpp"
#include "electron_storage_import/import.hpp"
#include "electron_storage_import/source.hpp"

namespace vessa::migration_flow {
namespace {

namespace fs = std::filesystem;
namespace esi = electron_storage_import;

// An effect the wiring has not supplied is reported as such, never pretended.
Status need(bool present, std::string_view what) {
  if (!present) return fail(std::string(what) + " is not available");
  return ok();
}

// Changes `state` only after the effects and the import have succeeded. The login preference is
// applied before the import, so a failed apply stops the step before storage is imported.
Status storage_step(MigrationFlowState& state, const fs::path& user_data, const fs::path& source,
                    const StepEffects& effects, std::optional<esi::StorageReading> read_before) {
  if (!read_before) {
    if (auto s = need(static_cast<bool>(effects.read_source_storage), "Electron storage reader");
        !s) {
      return s;
    }
    read_before = effects.read_source_storage(source);
  }
  // One reading serves the preference and the import: the namespace files are parsed once.
  esi::StorageReading reading = std::move(*read_before);
  auto preference = esi::auto_launch_preference(reading);
  if (!preference) return fail(preference.error());
  // `*preference` tells whether a preference exists, `**preference` what it is. A stored false is
  // therefore also applied, and the effect must answer false; with none the call is skipped and
  // the transfer becomes `not_present`.
  if (*preference) {
    if (auto s = need(static_cast<bool>(effects.apply_auto_launch), "launch at login"); !s) {
      return s;
    }
    auto in_force = effects.apply_auto_launch(**preference);
    if (!in_force) return fail(in_force.error());
    if (*in_force != **preference) return fail("native auto-launch preference did not converge");
  }
  auto imported = esi::import_from_source(source, user_data, std::move(reading));
  if (!imported) return fail(imported.error());
  auto completed = esi::storage_import_completed(user_data);
  if (!completed) return fail(completed.error());
  state.launch_at_login_preference = *preference;
  state.launch_at_login_transfer =
      *preference ? PreferenceTransferStatus::applied : PreferenceTransferStatus::not_present;
  state.storage_namespaces_imported = *imported;
  state.storage_imported = *completed;
  return ok();
}

Status host_step(FolderAccessStatus& access, const fs::path& user_data, std::string_view host,
                 const StepEffects& effects) {
  if (auto s = need(static_cast<bool>(effects.host_installed), "Adobe host probe"); !s) {
    return s;
  }
  auto installed = effects.host_installed(host);
  if (!installed) return fail(installed.error());
  // An absent host needs no access, so the step finishes without the grant effect; `expected_step`
  // counts `not_required` as done just like `granted`.
  if (!*installed) {
    access = FolderAccessStatus::not_required;
    return ok();
  }
  if (auto s = need(static_cast<bool>(effects.grant_host_access), "Adobe host access"); !s) {
    return s;
  }
  if (auto granted = effects.grant_host_access(user_data, host); !granted) return granted;
  access = FolderAccessStatus::granted;
  return ok();
}

Status work(MigrationFlowState& state, MigrationFlowStep step, const fs::path& user_data,
            const std::optional<fs::path>& source, const StepEffects& effects,
            std::optional<esi::StorageReading> storage) {
  const bool needs_source = step == MigrationFlowStep::source || step == MigrationFlowStep::storage;
  // Steps after `storage` run without a source, so its absence stops only the first two; past this
  // line `*source` has a value wherever it is used.
  if (needs_source && !source) return fail(std::string(kSourceUnavailable));
  switch (step) {
    case MigrationFlowStep::source: {
      // Only a check: the resulting path is dropped, and the step leaves its trace in the revision
      // that `advance` raises.
      auto usable = esi::canonical_regular_directory(*source, esi::kSourceLabel);
      if (!usable) return fail(usable.error());
      return ok();
    }
    case MigrationFlowStep::storage:
      return storage_step(state, user_data, *source, effects, std::move(storage));
    case MigrationFlowStep::premiere_access:
      return host_step(state.folder_access.premiere, user_data, "ppro", effects);
    case MigrationFlowStep::after_effects_access:
      return host_step(state.folder_access.after_effects, user_data, "aeft", effects);
    case MigrationFlowStep::adobe_directories: {
      if (auto s = need(static_cast<bool>(effects.finalize_adobe_directories),
                        "Adobe directories finaliser");
          !s) {
        return s;
      }
      // "granted" is exactly the evidence the saved document must hold.
      auto finalized = effects.finalize_adobe_directories(
          user_data, state.folder_access.premiere == FolderAccessStatus::granted,
          state.folder_access.after_effects == FolderAccessStatus::granted);
      if (!finalized) return finalized;
      state.adobe_directories_saved = true;
      return ok();
    }
    case MigrationFlowStep::complete:
      if (auto present = adobe_directories_config::require_present_at(user_data); !present) {
        return present;
      }
      // `advance` then sets the current step to none, as `validate` demands of a completed record.
      state.status = MigrationFlowStatus::setup_complete;
      return ok();
  }
  return ok();
}

// Whether the recorded document names the storage step as the one still to do. Asked without
// the lock, so it is only a forecast; a document that cannot be read says no.
bool storage_step_due(const fs::path& user_data) {
  auto recorded = read_state(user_data);
  return recorded && *recorded && (*recorded)->status != MigrationFlowStatus::setup_complete &&
         (*recorded)->current_step == MigrationFlowStep::storage;
}

// Relies on the enumerators standing in running order: `storage` is 1 and gives 2,
// `premiere_access`.
std::optional<MigrationFlowStep> next_step(MigrationFlowStep step) {
  if (step == MigrationFlowStep::complete) return std::nullopt;
  return static_cast<MigrationFlowStep>(static_cast<int>(step) + 1);
}

}  // namespace

Result<MigrationFlowState> advance(const fs::path& user_data, const std::optional<fs::path>& source,
                                   MigrationFlowStep step, const StepEffects& effects,
                                   std::optional<esi::StorageReading> storage) {
  auto recorded = read_state(user_data);
  if (!recorded) return fail(recorded.error());
  if (!*recorded) return fail(std::string(kStateMissing));
  MigrationFlowState state = std::move(**recorded);
  if (!effects.accessibility) return fail("Accessibility probe is not available");
  const MigrationAccessibilityStatus accessibility = effects.accessibility();

  // A finished setup answers any requested step with the unchanged record, so a repeated request
  // does no work and writes nothing, but it still needs the permission.
  if (state.status == MigrationFlowStatus::setup_complete) {
    if (auto trusted = require_accessibility(accessibility); !trusted) return fail(trusted.error());
    return state;
  }
  if (state.current_step != step) return fail("migration setup step is out of order");
  if (step != MigrationFlowStep::source) {
    if (auto trusted = require_accessibility(accessibility); !trusted) return fail(trusted.error());
  }
  // Set before `work`, because the `complete` step overwrites it with `setup_complete`; the other
  // order would undo that.
  state.status = MigrationFlowStatus::in_progress;
  if (auto done = work(state, step, user_data, source, effects, std::move(storage)); !done) {
    return fail(done.error());
  }
  state.current_step = next_step(step);
  // Adding 1 to the maximum would wrap to 0, the revision that `expected_step` takes for a setup
  // not yet begun.
  if (state.revision == std::numeric_limits<std::uint64_t>::max()) {
    return fail("migration setup revision overflow");
  }
  ++state.revision;
  // The validation in `write_state` compares the new step with the evidence: after `source` on a
  // new document, the record has revision 1 and must name `storage`.
  if (auto written = write_state(user_data, state); !written) return fail(written.error());
  return state;
}

Result<MigrationFlowState> advance_locked(const fs::path& user_data,
                                          const std::optional<fs::path>& source,
                                          MigrationFlowStep step, const StepEffects& effects) {
  // Without the lock the document may move on meanwhile: it only decides whether to read now.
  // Under the lock it is read again and decides the step, so a reading that is no longer wanted
  // is dropped and the outcome is that of a step that read the source under the lock.
  std::optional<esi::StorageReading> storage;
  if (step == MigrationFlowStep::storage && source && effects.read_source_storage &&
      storage_step_due(user_data)) {
    // Done before the lock is taken, so that others need not wait for the reading. If the forecast
    // said no but the step is due after all, `storage_step` reads for itself under the lock.
    storage = effects.read_source_storage(*source);
  }
  auto guard = flow_lock().lock(kFlowLockPoisoned);
  if (!guard) return fail(guard.error());
  return advance(user_data, source, step, effects, std::move(storage));
}

}  // namespace vessa::migration_flow
