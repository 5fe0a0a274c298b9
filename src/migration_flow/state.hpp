#pragma once

// The migration setup document "migration.json" in the user-data directory: twelve fields in
// compact JSON of at most 64 KiB, read and checked only by `read_state`, written only by
// `write_state`, whole-file replacements that every reader sees as the old or the new document.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <sys/types.h>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "filesystem/file_ops.hpp"

namespace vessa::migration_flow {

inline constexpr std::string_view kStateFileName = "migration.json";
inline constexpr std::size_t kStateCap = 65'536;
inline constexpr std::uint32_t kSchemaVersion = 2;
inline constexpr std::uint32_t kFlowVersion = 1;

enum class MigrationFlowStatus : std::uint8_t { pending, in_progress, setup_complete };
enum class MigrationFlowStep : std::uint8_t {
  source,
  storage,
  premiere_access,
  after_effects_access,
  adobe_directories,
  complete
};
enum class PreferenceTransferStatus : std::uint8_t { pending, applied, not_present };
enum class FolderAccessStatus : std::uint8_t { pending, granted, not_required };

std::string_view to_word(MigrationFlowStatus status);
std::string_view to_word(MigrationFlowStep step);
std::string_view to_word(PreferenceTransferStatus status);
std::string_view to_word(FolderAccessStatus status);
// Exact, case-sensitive words; anything else is none.
std::optional<MigrationFlowStep> parse_step(std::string_view word);

struct MigrationFolderAccess {
  FolderAccessStatus premiere = FolderAccessStatus::pending;
  FolderAccessStatus after_effects = FolderAccessStatus::pending;
  bool operator==(const MigrationFolderAccess&) const = default;
};

struct MigrationFlowState {
  std::uint32_t schema_version = kSchemaVersion;
  std::uint32_t flow_version = kFlowVersion;
  std::uint64_t revision = 0;
  MigrationFlowStatus status = MigrationFlowStatus::pending;
  std::optional<MigrationFlowStep> current_step = MigrationFlowStep::source;
  std::string source_runtime = "electron";
  bool storage_imported = false;
  std::uint64_t storage_namespaces_imported = 0;
  std::optional<bool> launch_at_login_preference;
  PreferenceTransferStatus launch_at_login_transfer = PreferenceTransferStatus::pending;
  MigrationFolderAccess folder_access;
  bool adobe_directories_saved = false;

  bool operator==(const MigrationFlowState&) const = default;

  // The first broken consistency rule, in this order: "migration setup state uses an unsupported
  // version", "migration setup source runtime must be Electron", "migration setup current step
  // contradicts its durable evidence", "completed migration setup has no saved Adobe
  // directories", "applied launch-at-login migration has no source preference", "missing
  // launch-at-login migration unexpectedly has a preference".
  [[nodiscard]] Status validate() const;
  // The step an unfinished document must name next, from its evidence fields.
  [[nodiscard]] MigrationFlowStep expected_step() const;
};

// The compact text: keys in the document's order, no white space, no final newline. The page
// receives the same text.
std::string to_json_text(const MigrationFlowState& state);

// Strict reading of the text, then `validate`: any syntax, type, key or word fault is "migration
// setup state is malformed or unsupported"; a validation failure keeps its own text.
Result<MigrationFlowState> parse_state(std::string_view text);

// None when `directory`/migration.json does not exist. Errors: "cannot inspect migration setup
// state: {}", "migration setup state must be a bounded regular file" (a link, a directory, above
// 64 KiB), "cannot read migration setup state: {}", "migration setup state exceeds 64 KiB" (grew
// while read), and those of `parse_state`. Changes nothing on disk.
Result<std::optional<MigrationFlowState>> read_state(const std::filesystem::path& directory);
// The same with `between` run after the look at the file and before its read, so a test can
// change the file in that window.
Result<std::optional<MigrationFlowState>> read_state_with(const std::filesystem::path& directory,
                                                          const std::function<void()>& between);

// The system calls a staged write makes, so tests can fail the create, the write, the flush or
// the rename one at a time.
struct StagingOps {
  int (*create)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  filesystem::FileOps replace;
};
const StagingOps& system_staging_ops();

// Validates (an invalid record touches nothing), creates the directory when missing, stages the
// text in ".migration-<uuid>.tmp" beside the document and replaces it with
// `filesystem::replace_file`. Errors: the validation text, "migration setup destination has no
// parent", the directory creation's system text alone, "migration setup JSON exceeds 64 KiB",
// "cannot stage migration setup state: {}", the replace's text. After a failed stage or replace
// the temporary file is removed again and the old document stays.
Status write_state(const std::filesystem::path& directory, const MigrationFlowState& state);
Status write_state_with(const StagingOps& ops, const std::filesystem::path& directory,
                        const MigrationFlowState& state);

// The same staging for another small file of the migration beside the document, without
// validation.
Status stage_file_with(const StagingOps& ops, const std::filesystem::path& destination,
                       std::string_view bytes);

// The process-wide lock of the code that creates or advances the document. It guards no data;
// a holder that ends by exception poisons it for the rest of the process.
inline constexpr std::string_view kFlowLockPoisoned = "migration setup lock is poisoned";
base::Poisonable<std::monostate>& flow_lock();

}  // namespace vessa::migration_flow
