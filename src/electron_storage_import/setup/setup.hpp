#pragma once

// The user-data step of setup: the migration source completed for a packaged build, the
// user-data directory resolved and published, the previous app's onboarding state and analytics
// id carried over, and the migration setup document created when a migration is due.

#include <filesystem>

#include "base/result.hpp"

namespace vessa::electron_storage_import {

// Answers the user-data directory setup uses from then on (also set as KESTRO_USER_DATA_DIR), or
// the first error: the default source's, the resolution's, the onboarding import's or the
// document's. A source onboarding.json that cannot be used counts as none (recorded WARN
// "migration.source_file_skipped"): the previous app's files never keep this shell from starting.
// The analytics id never stops setup: a failure is logged WARN
// "migration.posthog_identity_seed_skipped". When onboarding or the id was carried over, INFO
// "migration.electron_storage_imported" records which.
Result<std::filesystem::path> initialize_user_data_import(const std::filesystem::path& app_data_dir,
                                                          bool packaged);

}  // namespace vessa::electron_storage_import
