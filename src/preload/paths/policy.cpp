/*
 * Decides whether a page's path may be read or changed, under one set of rules for the resources
 * root and another for the Premiere Pro CEP extensions folder. The resource checks resolve root
 * and path, look for staging candidate names along the path and, for a change, also scan the tree
 * below it; a path inside a candidate passes only when an Open entry of the install table owns
 * that staging folder. The CEP checks compare against a resolved root and ask a replaceable
 * service for a permit. RendererPolicy forwards to these same functions.
 */
#include "preload/paths/policy.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>
#include <mutex>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "preload/paths/descriptors.hpp"
#include "preload/paths/install_model.hpp"
#include "preload/paths/paths.hpp"

namespace vessa::preload::paths {

namespace {

namespace model = resource_install::model;

constexpr std::string_view kNeedsTransaction =
    "Resource install candidates require an active native transaction";
// Upper limit on the entries one candidate scan visits: entry 4096 is still examined, entry 4097
// makes the scan fail.
constexpr std::size_t kScanBound = 4096;

std::mutex services_mutex;
CepServices& services_unlocked() {
  static CepServices services;
  return services;
}

Result<fs::path> default_ppro_cep_root() {
  auto home = home_path();
  if (!home) return fail(std::string("home directory is unavailable"));
  return *home / "Library" / "Application Support" / "Adobe" / "CEP" / "extensions";
}

// Inside (or equal), comparing components as the namespace comparison does.
bool inside(const fs::path& path, const fs::path& base) {
  return resource_namespace_relative_path(path, base).has_value();
}

bool is_candidate_component(const std::string& name) {
  return base::utf8::is_valid(name) && is_resource_install_candidate_name(name);
}

}  // namespace

void set_cep_services(CepServices services) {
  std::lock_guard guard(services_mutex);
  services_unlocked() = std::move(services);
}

// Hands out a copy, so the callbacks in it run with the mutex released, and a later
// set_cep_services does not alter the set a caller already holds.
CepServices cep_services() {
  std::lock_guard guard(services_mutex);
  return services_unlocked();
}

namespace {

// A root and a path resolved with the missing tail, each once for the call that needs them.
struct ResolvedPair {
  fs::path root;
  fs::path path;
};
// Both sides go through the same resolution, so that a link in either cannot make a path inside
// the root look as if it were outside. When both would fail, the root's error is the one reported.
Result<ResolvedPair> resolve_root_and_path(const fs::path& root, const fs::path& path) {
  auto resolved_root = canonicalize_with_missing_tail(root);
  if (!resolved_root) return fail(resolved_root.error());
  auto resolved = canonicalize_with_missing_tail(path);
  if (!resolved) return fail(resolved.error());
  return ResolvedPair{std::move(*resolved_root), std::move(*resolved)};
}

// The guard's steps on a root and a path already resolved.
std::vector<fs::path> candidates_along(const fs::path& resolved_root, const fs::path& resolved) {
  std::vector<fs::path> candidates;
  auto rest = resource_namespace_relative_path(resolved, resolved_root);
  if (!rest) return candidates;
  // Candidates are rebuilt from the root's own spelling, outermost first. With root /r and rest
  // a/C/f, where only C is a candidate name, the loop builds /r/a, /r/a/C and /r/a/C/f and keeps
  // just /r/a/C.
  fs::path built = resolved_root;
  for (const auto& part : *rest) {
    built /= part;
    if (is_candidate_component(part.string())) candidates.push_back(built);
  }
  return candidates;
}

// Tells whether the tree at the path holds a candidate name. A missing path or a non-directory has
// nothing below it and gives false; other failures stay errors, because
// guard_resource_install_access takes false as leave to change the tree.
Result<bool> candidate_below(const fs::path& resolved_root, const fs::path& resolved) {
  if (!inside(resolved, resolved_root)) return false;
  struct stat info {};
  if (::lstat(resolved.c_str(), &info) != 0) {
    if (errno == ENOENT) return false;
    return fail(last_os_error());
  }
  if (!S_ISDIR(info.st_mode)) return false;
  // Children are opened from their parent without following links, so a link swapped in during
  // the scan is not walked; only a descriptor per level is held, however wide the tree.
  auto start = open_directory_nofollow(resolved, false);
  if (!start) return fail(start.error());
  std::size_t counter = 0;
  return walk_tree_nofollow(
      std::move(*start), [&counter](const TreeEntry& entry) -> Result<TreeStep> {
        if (counter == std::numeric_limits<std::size_t>::max()) {
          return fail(std::string("resource candidate scan overflow"));
        }
        ++counter;
        // A tree too large to scan is refused rather than passed: stopping quietly would report no
        // candidate for entries never seen.
        if (counter > kScanBound) {
          return fail(std::string("resource candidate scan exceeds its safety bound"));
        }
        // The name alone decides, whatever the entry's type, and the first hit ends the walk.
        if (is_candidate_component(entry.name)) return TreeStep::stop();
        struct stat info {};
        if (::fstatat(entry.dir_fd, entry.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
          return fail(last_os_error());
        }
        return S_ISDIR(info.st_mode) ? TreeStep::descend_into(info) : TreeStep{};
      });
}

}  // namespace

Result<std::vector<fs::path>> resource_install_candidates_in_path_at(const fs::path& root,
                                                                     const fs::path& path) {
  auto resolved = resolve_root_and_path(root, path);
  if (!resolved) return fail(resolved.error());
  return candidates_along(resolved->root, resolved->path);
}

// Goes by component names alone and does not consult the install table, so a candidate path gives
// true even while its install is open.
Result<bool> path_is_within_resource_install_candidate(const fs::path& path) {
  auto root = model::zerka_resources_path();
  if (!root) return fail(root.error());
  auto candidates = resource_install_candidates_in_path_at(*root, path);
  if (!candidates) return fail(candidates.error());
  return !candidates->empty();
}

Result<bool> resource_install_candidate_descendant_exists_at(const fs::path& root,
                                                             const fs::path& path) {
  auto resolved = resolve_root_and_path(root, path);
  if (!resolved) return fail(resolved.error());
  return candidate_below(resolved->root, resolved->path);
}

namespace {

// The resources guard; with `hold`, a path admitted by an open install takes a hold on it.
Status guard_resource_install_access(const fs::path& root, const fs::path& path,
                                     RendererResourceAccess access,
                                     model::InstallChangeHold* hold) {
  auto both = resolve_root_and_path(root, path);
  if (!both) return fail(both.error());
  const fs::path& resolved_root = both->root;
  const fs::path& resolved = both->path;
  // The test asks whether the root lies inside the path, not the other way round. With root /d/res
  // it refuses changes to /d/res, /d and /, while /d/res/a goes on to the candidate checks.
  if (access == RendererResourceAccess::Mutate && inside(resolved_root, resolved)) {
    return fail(std::string(
        "Renderer filesystem access may not mutate the resource root or one of its ancestors"));
  }
  auto candidates = candidates_along(resolved_root, resolved);
  // The path has no candidate on its way down, or lies outside the root. A read can end here, but
  // renaming or removing the path would take along whatever lies below it, so a change still needs
  // the scan.
  if (candidates.empty()) {
    if (access == RendererResourceAccess::Read) return ok();
    auto found = candidate_below(resolved_root, resolved);
    if (!found) return fail(found.error());
    if (*found) {
      return fail(
          std::string("Resource install candidates cannot be mutated through an ancestor path"));
    }
    return ok();
  }
  // A candidate nested in another is refused before the table is consulted, even if an open
  // install owns the outer one.
  if (candidates.size() > 1) return fail(std::string(kNeedsTransaction));
  // The path judged here is the one resolved above, which is also the one the caller acts on
  // through descriptors; resolving it again would judge a path the caller never reaches.
  auto installs = model::resource_installs().lock(model::kInstallLockPoisoned);
  if (!installs) return fail(installs.error());
  for (const auto& [id, entry] : **installs) {
    if (entry.phase != model::ResourceInstallPhase::Open) continue;
    auto entry_root = canonicalize_with_missing_tail(entry.resources_root);
    if (!entry_root) return fail(entry_root.error());
    // Inside in both directions means equal, with ASCII case ignored; installs under a different
    // resources root are passed over.
    if (!(inside(*entry_root, resolved_root) && inside(resolved_root, *entry_root))) continue;
    auto staging = canonicalize_with_missing_tail(entry.staging_path);
    if (!staging) return fail(staging.error());
    // This comparison is byte-wise, unlike the one of the roots above, so a staging path that
    // differs only in case does not match.
    if (path_is_within_root(resolved, *staging)) {
      // Taken while the entry is seen Open under the table's lock: a commit or abort that
      // leaves Open after this waits for the caller's change.
      if (hold != nullptr) *hold = model::hold_install_for_change(id);
      return ok();
    }
  }
  return fail(std::string(kNeedsTransaction));
}

}  // namespace

Status assert_renderer_resource_install_access_at(const fs::path& root, const fs::path& path,
                                                  RendererResourceAccess access) {
  return guard_resource_install_access(root, path, access, nullptr);
}

// The guard fills the hold only when an open install admits the path. On refusal the caller gets
// the guard's error and no hold.
Result<model::InstallChangeHold> hold_renderer_resource_mutation_access_at(const fs::path& root,
                                                                           const fs::path& path) {
  model::InstallChangeHold hold;
  if (auto allowed =
          guard_resource_install_access(root, path, RendererResourceAccess::Mutate, &hold);
      !allowed) {
    return fail(allowed.error());
  }
  return hold;
}

Status assert_renderer_resource_read_access(const fs::path& path) {
  auto root = model::zerka_resources_path();
  if (!root) return fail(root.error());
  return assert_renderer_resource_install_access_at(*root, path, RendererResourceAccess::Read);
}

Status assert_renderer_resource_mutation_access(const fs::path& path) {
  auto root = model::zerka_resources_path();
  if (!root) return fail(root.error());
  return assert_renderer_resource_install_access_at(*root, path, RendererResourceAccess::Mutate);
}

// Filters by name only and keeps the order of the names. A directory outside the root gets its
// list back unchanged, while a listing of the root itself is filtered too.
Result<std::vector<std::string>> filter_renderer_resource_install_candidate_entries_at(
    const fs::path& root, const fs::path& directory, std::vector<std::string> names) {
  auto resolved = resolve_root_and_path(root, directory);
  if (!resolved) return fail(resolved.error());
  if (!inside(resolved->path, resolved->root)) return names;
  std::vector<std::string> kept;
  kept.reserve(names.size());
  for (auto& name : names) {
    if (!is_resource_install_candidate_name(name)) kept.push_back(std::move(name));
  }
  return kept;
}

namespace {

// None: there is no CEP root to protect.
Result<std::optional<fs::path>> resolved_cep_root() {
  // A source that cannot name a root leads to none. A root that is named but cannot be resolved is
  // an error instead, and the callers then refuse the change.
  auto services = cep_services();
  auto root = services.ppro_cep_root ? services.ppro_cep_root() : default_ppro_cep_root();
  if (!root) return std::optional<fs::path>();
  auto resolved = canonicalize_with_missing_tail(*root);
  if (!resolved) return fail(resolved.error());
  return std::optional<fs::path>(*resolved);
}

}  // namespace

// The path is compared as given, so it has to come from intake already resolved, as does the root.
// An empty permit means the path is outside the root; inside it, success carries a permit that is
// not null.
Result<MutationPermit> reject_mutation_in_ppro_cep_root(const fs::path& path,
                                                        const fs::path& cep_root) {
  if (!inside(path, cep_root)) return MutationPermit();
  auto services = cep_services();
  MutationPermit permit;
  if (services.acquire_renderer_mutation) {
    auto acquired = services.acquire_renderer_mutation(path);
    if (!acquired) return fail(acquired.error());
    permit = std::move(*acquired);
  }
  if (!permit) {
    return fail(std::string(
        "PPro CEP files may only be changed inside an active native install candidate"));
  }
  return permit;
}

Result<MutationPermit> reject_ppro_cep_mutation(const fs::path& path) {
  auto root = resolved_cep_root();
  if (!root) return fail(root.error());
  if (!*root) return MutationPermit();
  return reject_mutation_in_ppro_cep_root(path, **root);
}

Result<MutationPermit> reject_ppro_cep_tree_mutation(const fs::path& path) {
  auto root = resolved_cep_root();
  if (!root) return fail(root.error());
  if (!*root) return MutationPermit();
  // True for the root and everything above it. With the root at CEP/extensions, a recursive change
  // of CEP is refused here, one of CEP/extensions/x goes on to the permit check, and one of
  // CEP/other passes with an empty permit.
  if (inside(**root, path)) {
    return fail(std::string("Recursive mutations may not target the PPro CEP root or an ancestor"));
  }
  return reject_mutation_in_ppro_cep_root(path, **root);
}

Result<std::string> path_as_data_url(std::string_view text) {
  auto path = secure_path(text);
  if (!path) return fail(path.error());
  if (auto allowed = assert_renderer_resource_read_access(*path); !allowed) {
    return fail(allowed.error());
  }
  std::string media = "application/octet-stream";
  std::string name = path->filename().string();
  std::size_t dot = name.rfind('.');
  // The last dot counts, a leading one does not: clip.old.PNG gives png and so image/png, while
  // .png and a name ending in a dot keep the default type. The name is taken from the resolved
  // path, so for a link the target's extension decides.
  if (dot != std::string::npos && dot != 0) {
    std::string extension = name.substr(dot + 1);
    if (base::utf8::is_valid(extension)) {
      extension = base::ascii_lower(extension);
      if (extension == "png")
        media = "image/png";
      else if (extension == "jpg" || extension == "jpeg")
        media = "image/jpeg";
      else if (extension == "gif")
        media = "image/gif";
      else if (extension == "webp")
        media = "image/webp";
      else if (extension == "svg")
        media = "image/svg+xml";
      else if (extension == "mp4")
        media = "video/mp4";
      else if (extension == "mov")
        media = "video/quicktime";
    }
  }
  auto content = read_regular_file_base64(*path);
  if (!content) return fail(content.error());
  return fmt::format("data:{};base64,{}", media, *content);
}

// The paths:: qualifier selects the free function; without it the member would call itself. The
// two CEP methods below need it for the same reason.
Result<fs::path> RendererPolicy::secure_path(std::string_view text) const {
  return paths::secure_path(text);
}

fs::path RendererPolicy::resources_root() const {
  auto root = model::zerka_resources_path();
  return root ? *root : fs::path();
}

Status RendererPolicy::assert_resource_install_access_at(const fs::path& root, const fs::path& path,
                                                         resource_io::ResourceAccess access) const {
  fs::path effective = root;
  // An empty path must not reach the guard as a root, so the root is computed again here, which
  // also recovers the failure text that resources_root() drops.
  if (effective.empty()) {
    auto computed = model::zerka_resources_path();
    if (!computed) return fail(computed.error());
    effective = *computed;
  }
  return assert_renderer_resource_install_access_at(effective, path,
                                                    access == resource_io::ResourceAccess::read
                                                        ? RendererResourceAccess::Read
                                                        : RendererResourceAccess::Mutate);
}

Result<MutationPermit> RendererPolicy::reject_ppro_cep_mutation(const fs::path& path) const {
  return paths::reject_ppro_cep_mutation(path);
}

Result<MutationPermit> RendererPolicy::reject_ppro_cep_tree_mutation(const fs::path& path) const {
  return paths::reject_ppro_cep_tree_mutation(path);
}

}  // namespace vessa::preload::paths
