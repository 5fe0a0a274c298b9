#pragma once

// Which directory of the previous Electron app, if any, this process migrates from. The answer is
// published once as KESTRO_MIGRATION_SOURCE_USER_DATA_DIR, which every later reader takes; the
// hand-over token is never published anywhere.

#include <filesystem>
#include <span>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vessa::migration {

inline constexpr std::string_view kSourceVariable = "KESTRO_MIGRATION_SOURCE_USER_DATA_DIR";
inline constexpr std::string_view kTokenVariable = "KESTRO_MIGRATION_TOKEN";
inline constexpr std::string_view kUserDataDirOption = "--kestro-user-data-dir=";
inline constexpr std::string_view kTokenOption = "--kestro-migration-token=";
inline constexpr std::string_view kMarkerFileName = "vessa-migration.pending.json";
inline constexpr std::size_t kMarkerCap = 65'536;
// The previous app's own user-data folder, beside this app's application-data directory.
inline constexpr std::string_view kPreviousAppFolderName = "Kestro";

// The first step of the process start-up, before any thread exists: removes both variables from
// the environment map and from the process's own `environ` (helper processes of the web views
// inherit `environ`), then sets KESTRO_MIGRATION_SOURCE_USER_DATA_DIR to the text after
// "--kestro-user-data-dir=" only when that names an absolute, real directory whose marker
// "vessa-migration.pending.json" (a regular file of at most 65,536 bytes, opened without
// following a link and without waiting on a FIFO) holds {"token": ...} byte for byte equal to
// the UUID after "--kestro-migration-token=". Either option given twice leaves no source. Never
// fails and prints nothing. This form reads the arguments `main` recorded.
void set_migration_source_from_args();
void set_migration_source_from_args(std::span<const std::string> arguments);

// Setup's fallback for a packaged build without a hand-over: the previous app's folder beside
// `app_data_dir`, when it is an existing real directory. Unpackaged builds and an already set
// source change nothing. Error: "Vessa app-data directory has no parent for Electron storage
// import".
Status set_default_migration_source_from_app_data(const std::filesystem::path& app_data_dir,
                                                  bool packaged);

}  // namespace vessa::migration
