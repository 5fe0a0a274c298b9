#pragma once

// The Premiere Pro CEP install transaction: an extension folder directly below the trusted
// extensions root is replaced so that Premiere Pro never sees a half-written extension and a
// failed replacement leaves the previous version whole.
//
// - begin reserves the destination, repairs what an interrupted activation left behind and
//   answers an empty staging path beside it (the path does not exist after begin);
// - the caller fills the staging candidate with the whole extension, without the lock;
// - commit validates the candidate twice and moves it into place by renames, keeping the old
//   version as a backup sibling until the new one is in place and moving it back on failure;
// - abort drops the candidate and forgets the install; reset empties the candidate.
//
// Nothing is stored on disk: after a crash the next begin of the same folder recognises the state
// from the folders alone (backup without destination: moved back; both: the backup removed).
//
// Every operation runs with the caller holding the coordinator's lock, synchronously, on a
// blocking-pool thread. Texts:
// - begin: the name checks' texts; "a CEP extension installation is already in progress for
//   this extension"; "could not create a unique CEP extension install transaction"; "CEP
//   extension activation backup is unsafe", "could not clean completed CEP extension activation",
//   "could not restore interrupted CEP extension activation", "installed CEP extension leaf is
//   unsafe" (nothing reserved); "could not prepare an empty CEP extension staging directory";
// - commit, reset: "unknown or expired CEP extension install transaction";
// - commit, abort, reset: "CEP extension activation is already in progress" (live permits or an
//   activation under way; the install stays pending);
// - commit: "CEP extension activation rollback failed; start a new installation attempt to
//   recover" (old version in the backup sibling, new one in the candidate, install forgotten);
//   other activation failures are results with a code, after which the install is forgotten;
// - abort: "could not remove CEP extension candidate" (install forgotten);
// - reset: "could not reset CEP extension candidate" (install still pending).

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "cep_extension_install/cep_extension_install.hpp"

namespace vessa::cep_extension_install {

struct PendingCepExtensionInstall {
  std::string folder_name;
  fs::path destination;
  fs::path staging_path;
  fs::path backup_path;
  std::string transaction_id;
  std::uint64_t renderer_mutations = 0;
  bool activating = false;
  bool abandoned = false;  // aborted when its last live page change ends
};

// {"stagingPath", "transactionId"}; the path's invalid UTF-8 is replaced by U+FFFD.
struct CepExtensionInstallTransaction {
  std::string transaction_id;
  fs::path staging_path;
};
nlohmann::json to_json(const CepExtensionInstallTransaction& transaction);

enum class CepExtensionInstallFailureCode {
  activation_failed,
  extension_locked,
  invalid_candidate
};
// "activationFailed", "extensionLocked", "invalidCandidate".
std::string_view json_word(CepExtensionInstallFailureCode code);
// "ActivationFailed", "ExtensionLocked", "InvalidCandidate".
std::string_view debug_text(CepExtensionInstallFailureCode code);

// No code: activated. {"status": "activated"} or {"status": "failed", "code": ...}.
struct CepExtensionInstallCommitResult {
  std::optional<CepExtensionInstallFailureCode> code;
  bool operator==(const CepExtensionInstallCommitResult&) const = default;
};
nlohmann::json to_json(const CepExtensionInstallCommitResult& result);

class CepExtensionInstallCoordinator {
 public:
  // `root` is the canonical trusted extensions root.
  explicit CepExtensionInstallCoordinator(fs::path root, FileOps ops = system_file_ops());

  Result<CepExtensionInstallTransaction> begin(std::string_view folder_name);
  Result<CepExtensionInstallCommitResult> commit(std::string_view transaction_id);
  Status abort(std::string_view transaction_id);
  Status reset(std::string_view transaction_id);
  // Forgets the install; touches no file.
  void release(const PendingCepExtensionInstall& install);
  // Drops an install nobody will take up again without pulling its candidate from under live page
  // changes: aborted now (its outcome ignored) when none is live, else when the last one ends.
  void abandon(std::string_view transaction_id);

  // A page change of `path`: when the path (in canonical form) is a pending install's candidate
  // or lies below it, that install counts one more live change and its transaction id is
  // answered; none when no candidate holds it. "CEP renderer mutation count overflow" at the
  // limit; the canonicalisation's text. Installs in activation are skipped.
  Result<std::optional<std::string>> acquire_renderer_mutation(const fs::path& path);
  // One live change of that install has ended (never below 0; a forgotten install is skipped).
  void release_renderer_mutation(std::string_view transaction_id);

  [[nodiscard]] const fs::path& root() const { return root_; }
  [[nodiscard]] const std::map<std::string, PendingCepExtensionInstall, std::less<>>& pending()
      const {
    return pending_;
  }

 private:
  Status recover_interrupted_activation(const fs::path& destination, const fs::path& backup);
  Result<PendingCepExtensionInstall> open_install(std::string_view transaction_id);
  IoResult<void> remove_candidate(const fs::path& staging);

  fs::path root_;
  FileOps ops_;
  std::set<fs::path> active_destinations_;
  std::map<std::string, PendingCepExtensionInstall, std::less<>> pending_;
};

}  // namespace vessa::cep_extension_install
