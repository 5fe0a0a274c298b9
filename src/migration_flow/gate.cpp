/*
 * Decides whether migration setup has to run, from the setup document, a small check file and the
 * live Accessibility trust. `initialize_if_needed` creates the document under the flow lock;
 * `setup_required` later reads it without the lock and can answer true only when a document
 * exists. The check file remembers that a finished setup once had the trust, so withdrawing the
 * permission later does not reopen the window. A file that is needed for the answer but cannot be
 * read or parsed gives an error, not a guess.
 */
#include "migration_flow/gate.hpp"

#include <cerrno>
#include <limits>
#include <string>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"
#include "electron_storage_import/source.hpp"
#include "permissions/accessibility.hpp"

namespace vessa::migration_flow {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSourceVariable = "KESTRO_MIGRATION_SOURCE_USER_DATA_DIR";
constexpr std::string_view kUserDataVariable = "KESTRO_USER_DATA_DIR";

Result<fs::path> user_data_directory() {
  auto dir = base::env::get(kUserDataVariable);
  if (!dir) return fail(std::string(kUserDataUnavailable));
  return fs::path(*dir);
}

// Whether the check file is in place and sound: true when it is, false when there is none.
Result<bool> check_file_present(const fs::path& directory) {
  const fs::path path = directory / kCheckFileName;
  struct stat info {};
  // `lstat` looks at a link itself, so a symbolic link fails the regular-file test below instead
  // of being followed. Only ENOENT means absent; other failures are reported.
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return fail(
        fmt::format("cannot inspect migration Accessibility check: {}", base::os_error(errno)));
  }
  const std::string bounded = "migration Accessibility check must be a bounded regular file";
  if (!S_ISREG(info.st_mode) || static_cast<std::uint64_t>(info.st_size) > kCheckCap) {
    return fail(bounded);
  }
  base::json::ReadOptions options;
  // The cap and the no-link rule are repeated for the read because the file can be swapped or grow
  // after `lstat`.
  options.cap = kCheckCap;
  options.no_follow = true;
  auto bytes = base::json::read_file_capped(path, options);
  if (!bytes) {
    using Kind = base::json::FileReadError::Kind;
    if (bytes.error().kind == Kind::too_large || bytes.error().kind == Kind::not_regular) {
      return fail(bounded);
    }
    return fail(
        fmt::format("cannot read migration Accessibility check: {}", bytes.error().message));
  }
  const std::string malformed = "migration Accessibility check is malformed or unsupported";
  auto parsed = base::json::parse_strict(*bytes);
  if (!parsed || !parsed->is_object() || parsed->size() != 1) return fail(malformed);
  auto version = parsed->find("schemaVersion");
  // Only a whole number without sign or fraction passes: 1.0, -1 and 4294967296 are malformed,
  // while 2 is well formed and gets the version error below.
  if (version == parsed->end() || !version->is_number_unsigned() ||
      version->get<std::uint64_t>() > std::numeric_limits<std::uint32_t>::max()) {
    return fail(malformed);
  }
  if (version->get<std::uint64_t>() != 1) {
    return fail("migration Accessibility check uses an unsupported version");
  }
  return true;
}

}  // namespace

MigrationAccessibilityStatus MigrationAccessibilityStatus::current() {
  return {true, permissions::is_process_trusted()};
}

nlohmann::ordered_json MigrationAccessibilityStatus::to_json() const {
  nlohmann::ordered_json value;
  value["required"] = required;
  value["granted"] = granted;
  return value;
}

Status require_accessibility(const MigrationAccessibilityStatus& status) {
  if (status.required && !status.granted) return fail(std::string(kNeedsAccessibility));
  return ok();
}

Result<std::optional<MigrationFlowState>> initialize_if_needed(
    const fs::path& user_data_directory) {
  // Held until return, so two callers cannot both find no document and both write one.
  auto guard = flow_lock().lock(kFlowLockPoisoned);
  if (!guard) return fail(guard.error());
  auto source = base::env::get(kSourceVariable);
  auto recorded = read_state(user_data_directory);
  if (!recorded) return fail(recorded.error());
  if (*recorded) return recorded;
  if (!source) return std::optional<MigrationFlowState>();
  auto onboarded = electron_storage_import::source_completed_onboarding(*source);
  if (!onboarded) return fail(onboarded.error());
  if (!*onboarded) return std::optional<MigrationFlowState>();
  // The defaults are pending, revision 0 and step `source`, which is also what `expected_step`
  // derives from them, so the validation in `write_state` accepts the record.
  MigrationFlowState initial;
  if (auto written = write_state(user_data_directory, initial); !written) {
    return fail(written.error());
  }
  return std::optional(initial);
}

Result<bool> setup_required() {
  return setup_required_with(permissions::is_process_trusted);
}

Result<bool> setup_required_with(const std::function<bool()>& trusted) {
  auto directory = user_data_directory();
  if (!directory) return fail(directory.error());
  // Asked before the document is read, so `trusted` runs even when there turns out to be no
  // document.
  const bool trust = trusted();
  auto recorded = read_state(*directory);
  if (!recorded) return fail(recorded.error());
  if (!*recorded) return false;
  if ((*recorded)->status != MigrationFlowStatus::setup_complete) return true;
  auto present = check_file_present(*directory);
  if (!present) return fail(present.error());
  if (*present) return false;
  if (!trust) return true;
  // Reached only for a finished setup that has the trust but no check file yet. If the file cannot
  // be written the caller gets the error, not false.
  if (auto written = write_accessibility_check(*directory); !written) return fail(written.error());
  return false;
}

Status write_accessibility_check(const fs::path& user_data_directory) {
  return stage_file_with(system_staging_ops(), user_data_directory / kCheckFileName,
                         R"({"schemaVersion":1})");
}

namespace recovery {

Status require_incomplete_setup() {
  auto directory = user_data_directory();
  if (!directory) return fail(directory.error());
  auto recorded = read_state(*directory);
  if (!recorded) return fail(recorded.error());
  if (!*recorded) return fail(std::string(kStateMissing));
  if ((*recorded)->status == MigrationFlowStatus::setup_complete) {
    return fail("migration setup is already complete");
  }
  return ok();
}

}  // namespace recovery
}  // namespace vessa::migration_flow
