/*
 * Runs an extension install as a transaction: begin reserves the destination and clears the
 * staging path, the candidate is filled there, and commit validates it and swaps it in by renames,
 * keeping the old version as a backup until the new one is in place. Abort discards the candidate,
 * and reset clears it for another try. pending_ and active_destinations_ change together, in begin
 * and release. A count of renderer mutations holds off commit, abort and reset while changes are
 * running. Nothing here locks, so callers must serialize their calls.
 */
#include "cep_extension_install/coordinator/coordinator.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <limits>
#include <utility>

#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "resource_io/extract.hpp"

namespace vessa::cep_extension_install {

namespace {

constexpr std::string_view kAlreadyInProgress =
    "a CEP extension installation is already in progress for this extension";
constexpr std::string_view kActivationInProgress =
    "CEP extension activation is already in progress";
constexpr std::string_view kUnknownTransaction =
    "unknown or expired CEP extension install transaction";
constexpr std::string_view kLeafUnsafe = "installed CEP extension leaf is unsafe";
constexpr std::string_view kRollbackFailed =
    "CEP extension activation rollback failed; start a new installation attempt to recover";

using Code = CepExtensionInstallFailureCode;
// The JSON word and the debug text of each failure code, in the enumeration's order.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kCodeWords = {{
    {"activationFailed", "ActivationFailed"},
    {"extensionLocked", "ExtensionLocked"},
    {"invalidCandidate", "InvalidCandidate"},
}};

CepExtensionInstallCommitResult failed(Code code) {
  return CepExtensionInstallCommitResult{code};
}

bool is_real_directory(const std::optional<EntryMetadata>& meta) {
  return meta && meta->type == EntryType::directory;
}

// Whether `path` is `base` or lies below it, by whole components.
bool within(const fs::path& path, const fs::path& base) {
  // The walk over `base` decides: "/r/ext-2" is not within "/r/ext", because the components differ
  // as wholes. ".." is not resolved, so both paths must already be canonical.
  auto p = path.begin();
  for (const auto& part : base) {
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return true;
}

}  // namespace

nlohmann::json to_json(const CepExtensionInstallTransaction& transaction) {
  // A native path may hold arbitrary bytes, while a strict JSON dump throws on text that is not
  // UTF-8, so the path goes through to_valid first.
  return nlohmann::json{{"transactionId", transaction.transaction_id},
                        {"stagingPath", base::utf8::to_valid(transaction.staging_path.native())}};
}

std::string_view json_word(Code code) {
  // at() throws for a value beyond the table instead of reading past its end.
  return kCodeWords.at(static_cast<std::size_t>(code)).first;
}

std::string_view debug_text(Code code) {
  return kCodeWords.at(static_cast<std::size_t>(code)).second;
}

nlohmann::json to_json(const CepExtensionInstallCommitResult& result) {
  // A result without a code is the success case, which is why commit returns an empty one at its
  // end.
  if (!result.code) return nlohmann::json{{"status", "activated"}};
  return nlohmann::json{{"status", "failed"}, {"code", json_word(*result.code)}};
}

CepExtensionInstallCoordinator::CepExtensionInstallCoordinator(fs::path root, FileOps ops)
    : root_(std::move(root)), ops_(std::move(ops)) {}

// Registers nothing until every check and file step has succeeded, so an early return leaves no
// reservation to undo.
Result<CepExtensionInstallTransaction> CepExtensionInstallCoordinator::begin(
    std::string_view folder_name) {
  auto name = validate_authorized_ppro_cep_extension_folder_name(folder_name);
  if (!name) return fail(name.error());
  auto destination = direct_child_path(root_, *name);
  if (!destination) return fail(destination.error());
  // The key is the destination, so different extensions can be installed side by side, but one
  // extension only once at a time.
  if (active_destinations_.contains(*destination)) return fail(std::string(kAlreadyInProgress));
  auto uuid = base::Uuid::generate();
  if (!uuid) return fail(uuid.error());
  auto id = validate_transaction_id(uuid->to_string());
  if (!id) return fail(id.error());
  // emplace would silently keep an existing entry with the same id, so a collision has to be
  // refused beforehand.
  if (pending_.contains(*id))
    return fail("could not create a unique CEP extension install transaction");
  auto backup = direct_child_path(root_, backup_name(*name));
  if (!backup) return fail(backup.error());
  // After a successful repair no backup is left, which commit requires before it moves anything.
  if (auto repaired = recover_interrupted_activation(*destination, *backup); !repaired)
    return fail(repaired.error());
  auto staging = direct_child_path(root_, staging_name(*name));
  if (!staging) return fail(staging.error());
  // An extraction into the candidate that was killed leaves its own siblings in the extensions
  // root; they go now, a lone backup of theirs by way of the candidate removed just below.
  resource_io::recover_interrupted_promotion(*staging);
  // This only makes sure that nothing is at the staging path; the folder itself is not created
  // here.
  if (!remove_tree_or_link(*staging, ops_))
    return fail("could not prepare an empty CEP extension staging directory");

  active_destinations_.insert(*destination);
  pending_.emplace(
      *id, PendingCepExtensionInstall{*name, *destination, *staging, *backup, *id, 0, false});
  return CepExtensionInstallTransaction{*id, *staging};
}

Status CepExtensionInstallCoordinator::recover_interrupted_activation(const fs::path& destination,
                                                                      const fs::path& backup) {
  // The backup first: an unsafe one ends the repair before the destination is looked at.
  auto backup_meta = metadata_if_present(backup, ops_);
  // An entry that cannot be inspected is refused like a link or a file, since the repair could
  // otherwise rename something other than an extension folder into place.
  if (!backup_meta || (*backup_meta && !is_real_directory(*backup_meta)))
    return fail("CEP extension activation backup is unsafe");
  auto destination_meta = metadata_if_present(destination, ops_);
  if (!destination_meta || (*destination_meta && !is_real_directory(*destination_meta)))
    return fail(std::string(kLeafUnsafe));
  // Without a backup no activation was cut short, whether the destination exists or not.
  if (!*backup_meta) return ok();
  if (*destination_meta) {
    // The activation had completed; only its backup is left.
    if (!remove_tree_or_link(backup, ops_))
      return fail("could not clean completed CEP extension activation");
    return ok();
  }
  // The old version had been moved aside and the new one never arrived: put it back.
  if (ops_.rename(backup, destination) != 0)
    return fail("could not restore interrupted CEP extension activation");
  return ok();
}

Result<PendingCepExtensionInstall> CepExtensionInstallCoordinator::open_install(
    std::string_view transaction_id) {
  auto found = pending_.find(transaction_id);
  if (found == pending_.end()) return fail(std::string(kUnknownTransaction));
  // A copy is returned, so callers can release the transaction and still use its paths. Changes to
  // the state must therefore go through pending_ and not through this copy.
  auto install = found->second;
  auto name = validate_authorized_ppro_cep_extension_folder_name(install.folder_name);
  if (!name) return fail(name.error());
  // A running renderer change could alter the candidate while it is being checked, moved or
  // removed, so each operation that goes through here is refused until the count is 0.
  if (install.renderer_mutations != 0 || install.activating)
    return fail(std::string(kActivationInProgress));
  return install;
}

IoResult<void> CepExtensionInstallCoordinator::remove_candidate(const fs::path& staging) {
  return remove_tree_or_link(staging, ops_);
}

// Reports in two ways: an error for an unknown or busy transaction and for a failed rollback, and
// a result with a code for an install that did not succeed. Once open_install has passed, every
// path releases the transaction, so a retry has to start with begin.
Result<CepExtensionInstallCommitResult> CepExtensionInstallCoordinator::commit(
    std::string_view transaction_id) {
  auto install = open_install(transaction_id);
  if (!install) return fail(install.error());

  // Two complete passes: a candidate that changes between them is refused as well.
  for (int pass = 0; pass < 2; ++pass) {
    if (!assert_staged_extension_is_valid(install->staging_path, ops_)) {
      (void)remove_candidate(install->staging_path);  // the next begin removes what is left
      release(*install);
      return failed(Code::invalid_candidate);
    }
  }
  // Set on the stored entry, because `install` is a copy. From here acquire_renderer_mutation
  // skips this install. The flag needs no clearing, since each later path removes the entry.
  pending_.at(install->transaction_id).activating = true;

  // The destination is inspected again because it may have changed since begin.
  auto destination_meta = metadata_if_present(install->destination, ops_);
  std::optional<IoError> destination_error;
  bool existed = false;
  if (!destination_meta) {
    destination_error = destination_meta.error();
  } else if (*destination_meta) {
    if (is_real_directory(*destination_meta)) {
      existed = true;
    } else {
      // Code 0 is not a lock error, so a link or file at the destination is reported as
      // activation_failed and not as extension_locked.
      destination_error = IoError{0, std::string(kLeafUnsafe)};
    }
  }
  auto backup_meta = metadata_if_present(install->backup_path, ops_);
  // A backup that cannot be inspected counts as not clear, just like one that exists.
  bool backup_clear = backup_meta && !*backup_meta;

  if (destination_error) {
    // The candidate stays on disk on this path and on the later failure paths; the next begin for
    // the same folder removes it.
    release(*install);
    return failed(is_cep_lock_error(*destination_error) ? Code::extension_locked
                                                        : Code::activation_failed);
  }
  if (!backup_clear) {
    release(*install);
    return failed(Code::activation_failed);
  }
  if (existed) {
    // If the process ends after this rename and before the next one, only the backup exists, and
    // recover_interrupted_activation moves it back at the next begin.
    if (int error = ops_.rename(install->destination, install->backup_path); error != 0) {
      release(*install);
      return failed(is_cep_lock_error(io_error(error)) ? Code::extension_locked
                                                       : Code::activation_failed);
    }
  }
  // The second rename is an immediate retry and runs only when the first one failed.
  if (ops_.rename(install->staging_path, install->destination) != 0 &&
      ops_.rename(install->staging_path, install->destination) != 0) {
    // Released before the rollback, so that even a failed rollback leaves the destination free for
    // a new begin, which can then restore the backup.
    release(*install);
    // In a first-time install nothing was moved aside, so there is nothing to put back.
    if (existed && ops_.rename(install->backup_path, install->destination) != 0)
      return fail(std::string(kRollbackFailed));
    return failed(Code::activation_failed);
  }
  if (existed) (void)remove_tree_or_link(install->backup_path, ops_);  // the next begin retries
  release(*install);
  return CepExtensionInstallCommitResult{};
}

Status CepExtensionInstallCoordinator::abort(std::string_view transaction_id) {
  // An unknown id counts as success, so aborting twice, or after a commit has ended the
  // transaction, does no harm to the caller.
  if (!pending_.contains(transaction_id)) return ok();
  auto install = open_install(transaction_id);
  if (!install) return fail(install.error());
  auto removed = remove_candidate(install->staging_path);
  // Released even when the removal failed; otherwise the destination would stay reserved. The
  // error is still reported, and the next begin tries the removal again.
  release(*install);
  if (!removed) return fail("could not remove CEP extension candidate");
  return ok();
}

// Unlike abort, this refuses an unknown id and keeps the transaction, so the same id and staging
// path can be used again after the candidate is gone.
Status CepExtensionInstallCoordinator::reset(std::string_view transaction_id) {
  auto install = open_install(transaction_id);
  if (!install) return fail(install.error());
  if (!remove_candidate(install->staging_path))
    return fail("could not reset CEP extension candidate");
  return ok();
}

// `install` must not refer to the entry inside pending_: the first erase would destroy it before
// the second line reads its destination. The callers pass the copy from open_install.
void CepExtensionInstallCoordinator::release(const PendingCepExtensionInstall& install) {
  pending_.erase(install.transaction_id);
  active_destinations_.erase(install.destination);
}

Result<std::optional<std::string>> CepExtensionInstallCoordinator::acquire_renderer_mutation(
    const fs::path& path) {
  // Both sides are resolved, so a path that reaches the candidate through a link still matches.
  // Neither has to exist yet.
  auto target = canonicalize_with_missing_tail(path);
  if (!target) return fail(target.error());
  for (auto& [id, install] : pending_) {
    if (install.activating) continue;
    auto candidate = canonicalize_with_missing_tail(install.staging_path);
    if (!candidate) return fail(candidate.error());
    if (!within(*target, *candidate)) continue;
    // Wrapping round to 0 would make a busy install look idle and let a commit through.
    if (install.renderer_mutations == std::numeric_limits<std::uint64_t>::max())
      return fail("CEP renderer mutation count overflow");
    // `install` is a reference into the map, so this raises the stored count that open_install
    // reads.
    ++install.renderer_mutations;
    return std::optional<std::string>(install.transaction_id);
  }
  return std::optional<std::string>();
}

// Gives up an install, at once if it is idle and otherwise later. With two running mutations only
// the mark is set; the releases then take the count from 2 to 1 to 0, and the last one aborts.
void CepExtensionInstallCoordinator::abandon(std::string_view transaction_id) {
  auto found = pending_.find(transaction_id);
  if (found == pending_.end()) return;
  found->second.abandoned = true;
  // Without this test abort would be refused as in progress, so the work is left to the last
  // release.
  if (found->second.renderer_mutations == 0 && !found->second.activating)
    (void)abort(transaction_id);  // nobody waits for its answer
}

void CepExtensionInstallCoordinator::release_renderer_mutation(std::string_view transaction_id) {
  auto found = pending_.find(transaction_id);
  // The install may already be gone, and a count of 0 must not be lowered, since the unsigned
  // value would wrap to its maximum.
  if (found == pending_.end() || found->second.renderer_mutations == 0) return;
  // abort erases the entry, so `found` must not be used after it.
  if (--found->second.renderer_mutations == 0 && found->second.abandoned)
    (void)abort(transaction_id);  // the install was given up; nobody waits for its answer
}

}  // namespace vessa::cep_extension_install
