/*
 * Turns a page's project and sub-path texts into a target directory below the resources root, and
 * lets the end of an install wait for changes still running in its candidate.
 * parse_resource_install_target checks the texts of a request; resource_target_path joins them to
 * the root, looks at the existing ancestors without following links, then compares the resolved
 * paths. Separately, hold_install_for_change raises a count per transaction, dropping the returned
 * object lowers it, and wait_for_install_changes blocks until it is gone. The install table is
 * handed out here without locking it; the counts have their own mutex.
 */
#include "preload/paths/install_model.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <condition_variable>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/thread_annotations.hpp"
#include "preload/paths/descriptors.hpp"
#include "preload/paths/paths.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::preload::resource_install::model {

namespace {

bool is_component_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// Below and different, component by component.
bool strictly_below(const fs::path& path, const fs::path& root) {
  // path_is_within_root also accepts equal paths, so the component count decides: "/r/a" has three
  // ("/", "r", "a") against two for "/r" and passes, while "/r" against itself does not.
  return paths::path_is_within_root(path, root) &&
         std::distance(path.begin(), path.end()) > std::distance(root.begin(), root.end());
}

// Looks at an entry without following a link: 1 a real directory, 0 absent, -1 anything else.
Result<int> look_without_following(const fs::path& path) {
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    // Only ENOENT counts as absent. Other failures, such as ENOTDIR when a parent is a plain file,
    // go back to the caller as errors.
    if (errno == ENOENT) return 0;
    return fail(paths::last_os_error());
  }
  return S_ISDIR(info.st_mode) ? 1 : -1;
}

}  // namespace

// True when the object's keys are exactly `keys`. An empty object is refused even when `keys` is
// empty too.
bool has_only_keys(const nlohmann::json& object, const std::vector<std::string_view>& keys) {
  if (!object.is_object() || object.empty()) return false;
  for (const auto& [key, value] : object.items()) {
    bool listed = false;
    for (auto k : keys) listed = listed || key == k;
    if (!listed) return false;
  }
  // The loop above finds extra keys, this one finds missing ones: {"a"} checked against a and b
  // passes the first and fails here.
  for (auto k : keys) {
    if (!object.contains(std::string(k))) return false;
  }
  return true;
}

Result<fs::path> zerka_resources_path() {
  auto user_data = runtime_paths::initialized_user_data_directory();
  if (!user_data) {
    return fail(fmt::format("Vessa setup invariant violated: {}", user_data.error()));
  }
  return *user_data / "resources";
}

// Splits the text at "/" into checked components. Empty text is accepted and gives no components,
// so a caller that needs at least one must test for that itself. Nothing is normalized: a leading,
// trailing or doubled slash yields an empty part and fails.
Result<std::vector<std::string>> parse_resource_relative_path(std::string_view text,
                                                              std::string_view label) {
  if (text.size() > 1024 || base::holds_nul(text) || text.find('\\') != std::string_view::npos) {
    return fail(fmt::format("{} must be a normalized relative resource path", label));
  }
  std::vector<std::string> components;
  if (text.empty()) return components;
  std::size_t start = 0;
  while (true) {
    // For "ab/c" the first round finds the slash at 2, takes "ab" and moves `start` to 3; the
    // second finds no slash, takes "c" and ends the loop.
    std::size_t slash = text.find('/', start);
    std::string_view part = text.substr(
        start, slash == std::string_view::npos ? std::string_view::npos : slash - start);
    bool valid = !part.empty() && part.size() <= 128 && part != "." && part != "..";
    for (char c : part) valid = valid && is_component_byte(c);
    if (!valid)
      return fail(fmt::format("{} must stay inside the configured resources directory", label));
    components.emplace_back(part);
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return components;
}

Result<ResourceInstallTarget> parse_resource_install_target(const nlohmann::json& object) {
  // On a value that is not an object, find answers end(), so such a request fails here with the
  // projectId text.
  auto project = object.find("projectId");
  if (project == object.end() || !project->is_string()) {
    return fail(std::string("projectId must be a string"));
  }
  auto sub = object.find("resourceSubPath");
  if (sub == object.end() || !sub->is_string()) {
    return fail(std::string("resourceSubPath must be a string"));
  }
  ResourceInstallTarget target{project->get<std::string>(), sub->get<std::string>()};
  // The components are thrown away; this only rejects bad texts early. The target keeps the texts,
  // and join_resource_target_path splits them again.
  if (auto p = parse_resource_relative_path(target.project_id, "projectId"); !p) {
    return fail(p.error());
  }
  if (auto s = parse_resource_relative_path(target.resource_sub_path, "resourceSubPath"); !s) {
    return fail(s.error());
  }
  return target;
}

Result<fs::path> resource_target_path(const fs::path& root, const ResourceInstallTarget& target) {
  auto joined = join_resource_target_path(root, target);
  if (!joined) return joined;
  // The ancestor check inside the join does nothing while the root is missing, so this comparison
  // is what refuses a target equal to the root in that case.
  if (auto below = assert_canonical_target_below_root(root, *joined); !below) {
    return fail(below.error());
  }
  return joined;
}

Result<fs::path> join_resource_target_path(const fs::path& root,
                                           const ResourceInstallTarget& target) {
  // ResourceInstallTarget is a plain struct that can be filled without the parser, so both texts
  // are checked here again before they reach a path.
  auto project = parse_resource_relative_path(target.project_id, "projectId");
  if (!project) return fail(project.error());
  auto sub = parse_resource_relative_path(target.resource_sub_path, "resourceSubPath");
  if (!sub) return fail(sub.error());
  fs::path joined = root;
  for (const auto* parts : {&*project, &*sub}) {
    for (const auto& c : *parts) {
      // A target inside (or named as) a staging candidate would let one install reach into
      // another's candidate, which the file policy keeps private to its transaction.
      if (paths::is_resource_install_candidate_name(c)) {
        return fail(std::string("Resource install target may not name a staging candidate"));
      }
      joined /= c;
    }
  }
  if (auto safe = assert_safe_resource_target_ancestors(root, joined); !safe) {
    return fail(safe.error());
  }
  return joined;
}

Status assert_canonical_target_below_root(const fs::path& root, const fs::path& target) {
  // Both sides are resolved, so a link above the root changes them alike and does not make a good
  // target look as if it lay outside.
  auto canonical_root = paths::canonicalize_with_missing_tail(root);
  if (!canonical_root) return fail(canonical_root.error());
  auto canonical_target = paths::canonicalize_with_missing_tail(target);
  if (!canonical_target) return fail(canonical_target.error());
  if (!strictly_below(*canonical_target, *canonical_root)) {
    return fail(std::string("A resource install must target a descendant of RESOURCES_PATH"));
  }
  return ok();
}

Status assert_safe_resource_target_ancestors(const fs::path& root, const fs::path& target) {
  auto root_kind = look_without_following(root);
  if (!root_kind) return fail(root_kind.error());
  // With no root there is nothing below it to inspect, so the target passes without being compared
  // to the root.
  if (*root_kind == 0) return ok();
  if (*root_kind < 0)
    return fail(std::string("RESOURCES_PATH must be a non-symbolic-link directory"));
  if (!strictly_below(target, root)) {
    return fail(std::string("A resource install must target a descendant of RESOURCES_PATH"));
  }
  fs::path current = root;
  // strictly_below has already matched the root's components byte for byte, so this looser
  // comparison matches too and the empty fallback is not used.
  auto rest = paths::resource_namespace_relative_path(target, root);
  // The walk includes the target itself: if it already exists, it must be a real directory like
  // its ancestors.
  for (const auto& part : rest.value_or(fs::path())) {
    current /= part;
    auto kind = look_without_following(current);
    if (!kind) return fail(kind.error());
    // Nothing can exist below a missing component, so the remaining ones need no look.
    if (*kind == 0) return ok();
    if (*kind < 0) {
      return fail(std::string(
          "Resource install target contains an unsafe symbolic link or non-directory ancestor"));
    }
  }
  return ok();
}

// Removes a staged candidate with all its contents. An absent candidate is success, so calling
// this twice does no harm; a link or a plain file under that name is refused.
Status remove_resource_install_candidate(const fs::path& candidate) {
  auto kind = look_without_following(candidate);
  if (!kind) return fail(kind.error());
  if (*kind == 0) return ok();
  if (*kind < 0) return fail(std::string("Staged resource candidate is not a safe directory"));
  // The look above went by path, but the removal goes through the parent's descriptor. If the
  // entry is swapped for a link in between, the link itself is removed and its target stays
  // untouched.
  auto parent = paths::open_parent_nofollow(candidate, false);
  if (!parent) return fail(parent.error());
  return paths::remove_tree_at(parent->parent.get(), parent->name);
}

// For "skin" this gives ".skin.kestro-staging-resource-candidate".
// paths::is_resource_install_candidate_name must recognise the result, so the dot and the suffix
// have to change in both places together.
std::string candidate_name_for(std::string_view leaf) {
  return fmt::format(".{}.kestro-staging-resource-candidate", leaf);
}

// Compared by whole components: "/r/a" overlaps "/r/a/b" but not "/r/ab".
bool targets_overlap(const fs::path& a, const fs::path& b) {
  return paths::path_is_within_root(a, b) || paths::path_is_within_root(b, a);
}

bool is_transaction_id(std::string_view id) {
  if (id.size() < 16 || id.size() > 128) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

base::Poisonable<ResourceInstalls>& resource_installs() {
  static base::Poisonable<ResourceInstalls> installs;
  return installs;
}

namespace {

struct ChangeHolds {
  base::Mutex mutex;
  std::condition_variable released;
  // An id is present only while its count is above zero, which is why waiting tests for presence
  // and the last release erases the entry.
  std::map<std::string, std::size_t> counts GUARDED_BY(mutex);
  std::function<void()> wait_hook GUARDED_BY(mutex);
};

ChangeHolds& change_holds() {
  static ChangeHolds holds;
  return holds;
}

}  // namespace

InstallChangeHold::InstallChangeHold(std::string transaction_id)
    : transaction_id_(std::move(transaction_id)) {}

// The source is left with an empty id, the mark of holding nothing, so that one count is given
// back once and not by both objects.
InstallChangeHold::InstallChangeHold(InstallChangeHold&& other) noexcept
    : transaction_id_(std::exchange(other.transaction_id_, std::string())) {}

InstallChangeHold& InstallChangeHold::operator=(InstallChangeHold&& other) noexcept {
  // Without this test a self-move would release the hold and leave the object empty.
  if (this != &other) {
    // The count already held is given back before the other is taken over; overwriting the id
    // first would leave it raised and its waiters blocked.
    release();
    transaction_id_ = std::exchange(other.transaction_id_, std::string());
  }
  return *this;
}

InstallChangeHold::~InstallChangeHold() {
  release();
}

void InstallChangeHold::release() {
  if (transaction_id_.empty()) return;
  auto& holds = change_holds();
  base::MutexLock lock(holds.mutex);
  auto found = holds.counts.find(transaction_id_);
  if (found != holds.counts.end() && --found->second == 0) holds.counts.erase(found);
  // Clearing the id makes a second release, such as the destructor's after a move assignment, do
  // nothing.
  transaction_id_.clear();
  // Waiters for different transactions share one condition variable, so all are woken and each
  // checks its own id again.
  holds.released.notify_all();
}

// The id must not be empty: an empty one means "holds nothing", so release would return early and
// the count would stay raised.
InstallChangeHold hold_install_for_change(const std::string& transaction_id) {
  auto& holds = change_holds();
  base::MutexLock lock(holds.mutex);
  ++holds.counts[transaction_id];
  return InstallChangeHold(transaction_id);
}

void wait_for_install_changes(const std::string& transaction_id) {
  auto& holds = change_holds();
  base::MutexLock lock(holds.mutex);
  // The hook runs with the mutex locked. It must not take or release a hold or set a new hook on
  // this thread, since that would wait for the same mutex.
  if (holds.counts.count(transaction_id) != 0 && holds.wait_hook) holds.wait_hook();
  while (holds.counts.count(transaction_id) != 0) holds.released.wait(lock.native());
}

void set_install_change_wait_hook_for_testing(std::function<void()> hook) {
  auto& holds = change_holds();
  base::MutexLock lock(holds.mutex);
  holds.wait_hook = std::move(hook);
}

}  // namespace vessa::preload::resource_install::model
