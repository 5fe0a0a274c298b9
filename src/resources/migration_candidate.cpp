/*
 * Makes sure that the task bundle of every compute entry is on disk and returns the configuration
 * text that points at them. Entries are handled one after another: a bundle that matches its
 * integrity list is kept, and any other goes through download_bundle, which checks the router file
 * first, and staged_download, which fetches the rest and swaps the folder in. A Run carries the
 * task root, the byte total and the HTTP client from entry to entry. The first failure ends the
 * loop, so the order of the entries decides which error is reported.
 */
#include "resources/migration_candidate.hpp"

#include <limits>
#include <map>
#include <optional>
#include <set>
#include <system_error>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "resource_io/url_policy.hpp"
#include "resources/cache.hpp"
#include "resources/compute_prepare.hpp"
#include "resources/migration_download.hpp"
#include "resources/v3_legacy.hpp"

namespace vessa::resources::migration_candidate {
namespace fs = std::filesystem;
using migration_download::ComputeBundleFileIntegrity;
using migration_download::ComputeBundleIntegrity;
namespace {

// The returned pointer refers to the string inside `entry`, so it is valid only while that object
// lives unchanged. Null covers a value that is no object, a missing name and a member of another
// type.
const std::string* string_member(const Json& entry, const char* name) {
  if (!entry.is_object()) return nullptr;
  auto found = entry.find(name);
  if (found == entry.end() || !found->is_string()) return nullptr;
  return &found->get_ref<const std::string&>();
}

// Adds `amount` to the run's total under the 512 MiB limit; `commit` false only checks.
ResourceStatus add_to_total(std::uint64_t& total, std::uint64_t amount, bool commit) {
  // Subtracting from the maximum tests for wrap-around without causing it; the sum in the next
  // test is therefore exact.
  if (total > std::numeric_limits<std::uint64_t>::max() - amount) {
    return manifest_error("compute download size overflow");
  }
  // The limit is inclusive. With 300 MiB already counted, 212 MiB more passes and one further byte
  // is refused.
  if (total + amount > kMaxComputeRunBytes) {
    return manifest_error("migration computes exceed the 512 MiB limit");
  }
  if (commit) total += amount;
  return {};
}

// True when the installed folder holds exactly the declared files, byte for byte, and nothing
// else, and passes the bundle check. Any doubt selects a fresh download.
bool installed_bundle_matches(const fs::path& root, const fs::path& bundle, const std::string& id,
                              const ComputeBundleIntegrity& integrity) {
  // The chain check comes first and creates nothing, so a bundle that was never installed ends
  // here as a mismatch.
  if (!migration_download::check_compute_cache_directory_chain(root, bundle, false)) return false;
  // Maps each path to its record in `integrity`, which outlives the map. A path listed twice
  // counts as a mismatch.
  std::map<std::string, const ComputeBundleFileIntegrity*> declared;
  std::set<std::string> folders;
  for (const auto& file : integrity.files) {
    if (!declared.emplace(file.path, &file).second) return false;
    // Collects every parent folder of a declared file: "a/b/c.js" adds "a" and "a/b". The walk
    // below accepts no other folder, so even an empty extra one causes a mismatch.
    for (std::size_t slash = file.path.find('/'); slash != std::string::npos;
         slash = file.path.find('/', slash + 1)) {
      folders.insert(file.path.substr(0, slash));
    }
  }
  std::size_t seen = 0;
  // Walks the tree with an explicit stack of paths relative to the bundle, written with "/" so
  // that they compare equal to the declared ones. The empty string stands for the bundle folder
  // itself.
  std::vector<std::string> stack{""};
  while (!stack.empty()) {
    std::string relative = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    fs::directory_iterator it(relative.empty() ? bundle : bundle / relative, ec);
    if (ec) return false;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return false;
      std::string name = relative.empty() ? it->path().filename().string()
                                          : relative + "/" + it->path().filename().string();
      // The status is that of the entry itself, not of a link's target, so a symbolic link is
      // neither folder nor regular file and falls to the last branch.
      auto status = it->symlink_status(ec);
      if (ec) return false;
      if (status.type() == fs::file_type::directory) {
        if (folders.count(name) == 0) return false;
        stack.push_back(std::move(name));
      } else if (status.type() == fs::file_type::regular) {
        auto found = declared.find(name);
        if (found == declared.end()) return false;
        if (!artifact::verify_artifact_file(it->path(), found->second->size,
                                            found->second->sha256)) {
          return false;
        }
        ++seen;
      } else {
        return false;
      }
    }
    // A failed increment leaves the iterator at its end, which stops the loop before the test
    // inside it can run; the error has to be caught here.
    if (ec) return false;
  }
  // The walk proves that nothing undeclared is present; the count proves that nothing declared is
  // absent. Each regular file matched a distinct path, so equal numbers mean equal sets.
  if (seen != declared.size()) return false;
  return static_cast<bool>(compute_prepare::validate_extracted_task_bundle(id, bundle));
}

// State shared by all entries of one call: the total enforces a single limit across bundles, and
// the client is reused.
struct Run {
  fs::path root;
  std::uint64_t total = 0;
  std::optional<net::Client> client;  // built on the first download, reused after
};

// Fills the staging folder, validates it and swaps it in. On failure the folder is left for
// download_bundle to remove.
ResourceStatus staged_download(Run& run, const std::string& id, const url::Url& base,
                               const fs::path& staging, const fs::path& bundle,
                               const std::string& router_bytes,
                               const ComputeBundleIntegrity& integrity) {
  std::error_code ec;
  fs::create_directories(staging, ec);
  if (ec) return io_error(base::os_error(ec.value()));
  // The first listed file is the router, which download_bundle has already fetched, verified and
  // counted, so it is left out here. The list must not be empty.
  std::vector<ComputeBundleFileIntegrity> rest(integrity.files.begin() + 1, integrity.files.end());
  auto written =
      migration_download::download_compute_bundle_files(*run.client, id, base, staging, rest);
  if (!written) return tl::unexpected(written.error());
  if (auto ok = add_to_total(run.total, *written, true); !ok) return ok;
  if (auto ok = migration_download::write_migration_compute_file(staging / "task-router.json",
                                                                 router_bytes);
      !ok) {
    return ok;
  }
  // Validating before the swap means that a bundle which fails here never displaces the installed
  // one.
  if (auto ok = compute_prepare::validate_extracted_task_bundle(id, staging); !ok) return ok;
  if (auto ok = migration_download::promote_migration_compute_directory(run.root, staging, bundle);
      !ok) {
    return ok;
  }
  return compute_prepare::validate_extracted_task_bundle(id, bundle);
}

// Works from the router outwards: fetch it, match it against its digest, check its tasks against
// the integrity list, and only then request the remaining files.
ResourceStatus download_bundle(Run& run, const std::string& id, const url::Url& router_url,
                               const fs::path& bundle, const ComputeBundleIntegrity& integrity) {
  if (auto ok =
          migration_download::check_compute_cache_directory_chain(run.root, run.root / id, true);
      !ok) {
    return ok;
  }
  if (!run.client) {
    auto client = migration_download::migration_compute_client(true);
    if (!client) return tl::unexpected(client.error());
    run.client.emplace(std::move(*client));
  }
  auto router = migration_download::fetch_migration_compute_file(
      *run.client, router_url.href(), fmt::format("compute {} router", id), true);
  if (!router) return tl::unexpected(router.error());
  // The other files are resolved against router_url, so the router must have come from exactly
  // that URL; a redirect that ends elsewhere is refused.
  if (router->final_url != router_url.href()) {
    return manifest_error(
        fmt::format("compute {} router redirected away from its Core V3 URL", id));
  }
  // The size and digest are checked before parsing, so only bytes that the integrity list
  // describes reach the JSON parser. The first list entry is taken to be the router.
  if (auto ok = migration_download::verify_compute_bundle_download(integrity.files.front(),
                                                                   router->bytes);
      !ok) {
    return ok;
  }
  if (auto ok = add_to_total(run.total, router->bytes.size(), true); !ok) return ok;

  base::json::ParseOptions parse;
  parse.refuse_duplicate_keys = false;
  auto document = base::json::parse_strict(router->bytes, parse);
  if (!document) return manifest_error(document.error());
  const std::string* scope = string_member(*document, "scope");
  if (scope == nullptr || *scope != id) {
    return manifest_error(fmt::format("migration compute router scope does not match {}", id));
  }
  // The scope lookup above succeeded, which it does only for an object, so calling find here is
  // valid.
  auto tasks = document->find("tasks");
  if (tasks == document->end() || !tasks->is_object()) {
    return manifest_error("compute router tasks are missing");
  }
  if (tasks->empty() || tasks->size() > compute_prepare::kMaxTaskRouterTasks) {
    return manifest_error(fmt::format("migration compute router must contain 1-{} tasks",
                                      compute_prepare::kMaxTaskRouterTasks));
  }
  std::vector<std::string> scripts;
  scripts.reserve(tasks->size());
  // The type of every value is settled in this pass; the later loop relies on it when it takes
  // string references without a test.
  for (const auto& [key, value] : tasks->items()) {
    if (!value.is_string()) return manifest_error("migration compute task paths must be strings");
    scripts.push_back(value.get<std::string>());
  }
  bool normalized = true;
  for (const auto& script : scripts) {
    if (!migration_download::normalized_compute_bundle_path(script, false)) normalized = false;
  }
  // The normalisation test must precede the comparison of the paths as a group; with one bad path
  // the second test is not run. Both failures share one text.
  if (!normalized ||
      !migration_download::portable_compute_paths_are_unique_and_non_overlapping(scripts)) {
    return manifest_error(
        "migration compute task paths must be normalized, portable-unique, and non-overlapping");
  }
  // Joining "." drops the last path segment: "/c/1.0/task-router.json" becomes "/c/1.0/". The
  // trailing slash matters, because files are later required to stay below this prefix.
  auto base = router_url.join(".");
  if (!base) return manifest_error(base.error());
  std::unordered_set<std::string> declared;
  for (const auto& file : integrity.files) declared.insert(file.path);
  for (const auto& [key, value] : tasks->items()) {
    if (auto ok = compute_prepare::validate_task_router_key(key); !ok) return ok;
    // A task may only name a script that the integrity list covers, since files outside that list
    // are neither fetched nor verified.
    if (declared.count(value.get_ref<const std::string&>()) == 0) {
      return manifest_error(
          fmt::format("compute task {}/{} is missing from its integrity manifest", id, key));
    }
  }
  auto uuid = base::Uuid::generate();
  if (!uuid) return io_error(uuid.error());
  // A fresh name for each attempt keeps it apart from leftovers. Staging sits under the same task
  // root as the bundle, which is what lets it be moved into place by a rename.
  const fs::path staging = run.root / fmt::format(".incoming-{}", uuid->to_string());
  auto staged = staged_download(run, id, *base, staging, bundle, router->bytes, integrity);
  // An error from the removal is dropped, so the caller sees the failure that caused it.
  if (!staged) {
    std::error_code ec;
    fs::remove_all(staging, ec);  // gone already after a successful swap
  }
  return staged;
}

}  // namespace

ResourceResult<RemoteTaskBundles> migration_candidate_remote_task_bundles(
    const std::vector<Json>& computes) {
  if (computes.empty() || computes.size() > kMaxComputeEntries) {
    return manifest_error(fmt::format("computes must contain 1-{} entries", kMaxComputeEntries));
  }
  Run run;
  run.root = compute_prepare::compute_task_root_directory();
  std::error_code ec;
  fs::create_directories(run.root, ec);
  if (ec) return io_error(base::os_error(ec.value()));
  // With the folder equal to the root this tests the root alone: it must be a real directory and
  // not a link to one.
  if (auto ok = migration_download::check_compute_cache_directory_chain(run.root, run.root, false);
      !ok) {
    return tl::unexpected(ok.error());
  }

  std::unordered_set<std::string> ids;
  std::vector<std::pair<fs::path, std::string>> records;
  for (const Json& entry : computes) {
    const std::string* id = string_member(entry, "id");
    if (id == nullptr) return manifest_error("migration compute id is missing");
    const std::string* version = string_member(entry, "version");
    if (version == nullptr) return manifest_error("migration compute version is missing");
    const std::string* url = string_member(entry, "url");
    if (url == nullptr) return manifest_error("migration compute URL is missing");
    bool id_ok = compute_prepare::portable_compute_path_component(*id);
    // Lower-casing makes "Core" and "core" collide, since both would name the same folder on a
    // file system that ignores case.
    bool unique = ids.insert(base::ascii_lower(*id)).second;
    if (!id_ok || !unique || !compute_prepare::portable_compute_path_component(*version)) {
      return manifest_error("migration compute id/version is invalid or not portable-unique");
    }
    auto integrity = migration_download::compute_bundle_integrity(entry);
    if (!integrity) return tl::unexpected(integrity.error());
    // Checks the declared size without counting it, so an entry that would break the limit is
    // refused before any request for it. Bytes are counted later: at once for a kept bundle, or as
    // they arrive for a download.
    if (auto ok = add_to_total(run.total, integrity->total_size, false); !ok) {
      return tl::unexpected(ok.error());
    }
    // Both components passed the portable-name test above, which has to come before they are
    // joined into a path.
    const fs::path bundle = run.root / *id / *version;
    auto router_url = resource_io::validate_download_url(*url, true);
    if (!router_url) return manifest_error(router_url.error());
    // A kept bundle counts towards the run's limit as well, so the limit covers the whole set and
    // not just what is transferred.
    if (installed_bundle_matches(run.root, bundle, *id, *integrity)) {
      (void)add_to_total(run.total, integrity->total_size, true);
    } else if (auto ok = download_bundle(run, *id, *router_url, bundle, *integrity); !ok) {
      return tl::unexpected(ok.error());
    }
    // Records follow the order of the input entries, for kept and fetched bundles alike.
    records.emplace_back(bundle, *id);
  }
  auto text = compute_prepare::task_bundle_config_text(
      records, "migration compute task configuration exceeds 1 MiB");
  if (!text) return tl::unexpected(text.error());
  return RemoteTaskBundles{run.root, std::move(*text)};
}

}  // namespace vessa::resources::migration_candidate
