#pragma once
// What every resource install operation shares: the resources root, how a page's project and
// sub-path become a target, which targets are safe, the staging candidate's removal, exact-key
// request checks and the one process-wide table of open install transactions.
//
// Texts: "Vessa setup invariant violated: {}", "{} must be a normalized relative resource path",
// "{} must stay inside the configured resources directory", "projectId must be a string",
// "resourceSubPath must be a string", "A resource install must target a descendant of
// RESOURCES_PATH", "RESOURCES_PATH must be a non-symbolic-link directory", "Resource install
// target contains an unsafe symbolic link or non-directory ancestor", "Resource install target
// may not name a staging candidate", "Staged resource candidate
// is not a safe directory", "resource install lock is poisoned".
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sync.hpp"

namespace vessa::preload::resource_install::model {

namespace fs = std::filesystem;

inline constexpr std::string_view kInstallLockPoisoned = "resource install lock is poisoned";

struct ResourceInstallTarget {
  std::string project_id;
  std::string resource_sub_path;
};

enum class ResourceInstallPhase { Open, Validating, Activating, Aborting };

struct PendingResourceInstall {
  fs::path staging_path;
  fs::path resources_root;
  fs::path target_path;
  std::string transaction_id;
  ResourceInstallPhase phase = ResourceInstallPhase::Open;
};

using ResourceInstalls = std::map<std::string, PendingResourceInstall>;

bool has_only_keys(const nlohmann::json& object, const std::vector<std::string_view>& keys);
// The user-data directory joined with "resources", computed on every call, never created here.
Result<fs::path> zerka_resources_path();
Result<std::vector<std::string>> parse_resource_relative_path(std::string_view text,
                                                              std::string_view label);
Result<ResourceInstallTarget> parse_resource_install_target(const nlohmann::json& object);
// The joined (not canonical) target.
Result<fs::path> resource_target_path(const fs::path& root, const ResourceInstallTarget& target);
// resource_target_path in its two halves: the joined target with its ancestors checked, then
// the canonical test that it lies strictly below the root. A begin runs the second under the
// table's lock once no pending install overlaps the target, when nothing of the transactions
// moves the target or its ancestors under the look-ups.
Result<fs::path> join_resource_target_path(const fs::path& root,
                                           const ResourceInstallTarget& target);
Status assert_canonical_target_below_root(const fs::path& root, const fs::path& target);
Status assert_safe_resource_target_ancestors(const fs::path& root, const fs::path& target);
Status remove_resource_install_candidate(const fs::path& candidate);
// ".{leaf}.kestro-staging-resource-candidate" beside the target.
std::string candidate_name_for(std::string_view leaf);
// Equal, or one a component prefix of the other.
bool targets_overlap(const fs::path& a, const fs::path& b);
// A transaction id: 16 to 128 bytes of a-z, 0-9 and "-".
bool is_transaction_id(std::string_view id);

// RESOURCE_INSTALLS: created empty on first use, one per process, memory only.
base::Poisonable<ResourceInstalls>& resource_installs();

// A page change that the resources guard admitted inside an open install's candidate, held by
// the caller until its change is done. The install's commit or abort, once it has left Open,
// waits for every hold on it to end before it looks at the candidate, so a change admitted while
// the install was open lands in the candidate, never after the candidate was moved or removed.
// Holds are counted beside the table, under a lock of their own that the table's holders take
// only for the count (table first, never the other way round).
class InstallChangeHold {
 public:
  InstallChangeHold() = default;  // holds nothing
  InstallChangeHold(InstallChangeHold&& other) noexcept;
  InstallChangeHold& operator=(InstallChangeHold&& other) noexcept;
  InstallChangeHold(const InstallChangeHold&) = delete;
  InstallChangeHold& operator=(const InstallChangeHold&) = delete;
  ~InstallChangeHold();
  explicit operator bool() const { return !transaction_id_.empty(); }

 private:
  friend InstallChangeHold hold_install_for_change(const std::string& transaction_id);
  explicit InstallChangeHold(std::string transaction_id);
  void release();
  std::string transaction_id_;
};
// Taken by the guard while it holds RESOURCE_INSTALLS and has found the entry Open.
InstallChangeHold hold_install_for_change(const std::string& transaction_id);
// Returns once no hold on the transaction is left; called without RESOURCE_INSTALLS, after the
// entry has left Open (so no new hold can start).
void wait_for_install_changes(const std::string& transaction_id);
// Tests only: runs when a wait finds holds left, before it blocks. Empty (the default) does
// nothing.
void set_install_change_wait_hook_for_testing(std::function<void()> hook);

}  // namespace vessa::preload::resource_install::model
