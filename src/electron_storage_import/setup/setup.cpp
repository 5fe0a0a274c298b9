/*
 * Runs the user-data part of setup as a fixed sequence, in which the steps share state through the
 * environment: the source is read from kSourceVariable and the resolved destination is published
 * for later readers. Both copy steps pass their directories through the same overlap check before
 * touching a file. Errors end the sequence at once, except that a failure to store the analytics
 * id is only logged.
 */
#include "electron_storage_import/setup/setup.hpp"

#include <optional>
#include <string>
#include <utility>

#include "base/env.hpp"
#include "electron_storage_import/import.hpp"
#include "electron_storage_import/source.hpp"
#include "migration/migration.hpp"
#include "migration_flow/gate.hpp"
#include "observability/event_log.hpp"
#include "preload/storage.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::electron_storage_import {
namespace {

namespace fs = std::filesystem;

// The canonical source and destination, apart from each other.
Result<std::pair<fs::path, fs::path>> apart(const fs::path& source, const fs::path& destination) {
  // The path must be absolute and name an existing directory; a symbolic link as its last
  // component is refused, since the check uses lstat.
  auto sc = canonical_regular_directory(source, kSourceLabel);
  if (!sc) return fail(sc.error());
  auto dc = canonical_regular_directory(destination, kDestinationLabel);
  if (!dc) return fail(dc.error());
  // Compared by whole components in either direction: /a and /a/b overlap, /a/b and /a/bc do not.
  if (paths_overlap(*sc, *dc)) {
    return fail("Electron storage import source and destination must not overlap");
  }
  return std::pair(std::move(*sc), std::move(*dc));
}

// Writes the previous app's onboarding state when this shell has none; true when written.
Result<bool> import_onboarding(const fs::path& sc, const fs::path& dc) {
  const fs::path destination = dc / "onboarding.json";
  auto absent = destination_is_absent(destination);
  if (!absent) return fail(absent.error());
  // An existing destination file ends the step before the source is read.
  if (!*absent) return false;
  auto onboarding = load_usable_onboarding(sc);
  // None means the source has no such file, or has an unusable one that the loader already
  // recorded.
  if (!onboarding) return false;
  if (auto written = write_json_atomically(destination, *onboarding); !written) {
    return fail(written.error());
  }
  return true;
}

}  // namespace

Result<fs::path> initialize_user_data_import(const fs::path& app_data_dir, bool packaged) {
  if (auto fallback = migration::set_default_migration_source_from_app_data(app_data_dir, packaged);
      !fallback) {
    return fail(fallback.error());
  }
  auto user_data = runtime_paths::resolve_user_data_directory(app_data_dir);
  if (!user_data) return fail(user_data.error());
  // Set before the imports, so it stays set even when a later step fails.
  base::env::set("KESTRO_USER_DATA_DIR", user_data->string());

  bool onboarding_imported = false;
  bool distinct_id_seeded = false;
  if (auto source = base::env::get(migration::kSourceVariable)) {
    auto pair = apart(*source, *user_data);
    if (!pair) return fail(pair.error());
    auto imported = import_onboarding(pair->first, pair->second);
    if (!imported) return fail(imported.error());
    onboarding_imported = *imported;
  }
  // The variable is read again: the onboarding step may not change it, but it is what counts.
  if (auto source = base::env::get(migration::kSourceVariable)) {
    // Unlike a failed seeding, a failed directory check here still stops setup.
    auto pair = apart(*source, *user_data);
    if (!pair) return fail(pair.error());
    if (auto id = load_posthog_distinct_id(pair->first)) {
      auto seeded =
          preload::posthog_identity::seed_electron_posthog_distinct_id_at(pair->second, *id);
      if (!seeded) {
        observability::log_event("WARN", "vessa", "migration.posthog_identity_seed_skipped",
                                 {{"reason", "destination_storage_unavailable"}});
      } else {
        distinct_id_seeded = *seeded;
      }
    }
  }
  auto document = migration_flow::initialize_if_needed(*user_data);
  if (!document) return fail(document.error());
  if (onboarding_imported || distinct_id_seeded) {
    // The namespace count is a constant 0 because this function never calls import_from_source.
    observability::log_event("INFO", "vessa", "migration.electron_storage_imported",
                             {{"onboardingImported", onboarding_imported},
                              {"posthogDistinctIdSeeded", distinct_id_seeded},
                              {"storageNamespacesImported", 0}});
  }
  return user_data;
}

}  // namespace vessa::electron_storage_import
