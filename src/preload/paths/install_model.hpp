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

}  // namespace vessa::preload::resource_install::model
