#pragma once
// The compute router's task bundles on disk: the checks of task router keys and of an unpacked
// bundle folder, and the preparation that installs every bundle the active document names and
// answers the compute task root with the bundle configuration text.
//
// The fixed paths below the data root (`compute_task_root_directory` and the others) are
// declared in resources/cache.hpp; `portable_compute_path_component` in resources/v3_legacy.hpp.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "resources/cache.hpp"
#include "resources/compute_manifest.hpp"
#include "resources/resources.hpp"
#include "resources/v3_legacy.hpp"

namespace vessa::resources::compute_prepare {

inline constexpr std::uint64_t kMaxTaskRouterBytes = 2'097'152;  // 2 MiB
inline constexpr std::size_t kMaxTaskRouterTasks = 16'384;
inline constexpr std::size_t kMaxTaskBundleConfigBytes = 1'048'576;  // 1 MiB

// target/slug[/segment...]: 2 to 17 portable components. "task router key {} must be
// target/slug[/segment...]".
ResourceStatus validate_task_router_key(std::string_view key);

// The unpacked bundle in `folder` against its task-router.json: the scope matches byte for
// byte, 1 to 16,384 tasks, every key a task router key, every value a relative ".cjs" path that
// resolves (links followed) to a regular file inside the folder. Texts: "task-router.json is
// missing or exceeds 2 MiB", "task-router.json scope does not match {}", "task-router.json.tasks
// must be an object", "task-router.json must contain 1-{} tasks", "task router entry {} must be
// a string", "task router entry {} must point to a relative .cjs file", "task {} cannot be
// resolved: {}", "task router entry {} escapes its verified bundle", the system's (Io). Reads
// only.
ResourceStatus validate_extracted_task_bundle(std::string_view scope,
                                              const std::filesystem::path& folder);

// Every character outside ASCII letters, digits, "-", "." and "_" becomes one "_" (a non-ASCII
// character too).
std::string safe_path_component(std::string_view text);

struct ComputeTaskBundles {
  std::filesystem::path task_root;
  // Compact JSON array of {"folderPath", "scope"}, at most 1 MiB.
  std::string configs;
};

// Installs the bundles named by a list of checked schema-2 manifests below `root`: each archive
// is kept in root/.archives/<scope>-<safe version>.zip (reused while it verifies) and unpacked
// into root/<scope>/<safe version>. "compute task bundle configuration exceeds 1 MiB".
ResourceResult<ComputeTaskBundles> install_compute_task_bundles(
    const std::filesystem::path& root, const std::vector<ComputeTaskBundleManifest>& manifests,
    std::string_view app_version);

// For the active document: a V3 document's compute slots go to the remote bundle download; a
// signed schema-2 document's manifests are read and installed. Runs for one task root at a time
// in this process (concurrent callers wait). "no verified App Resource document is available",
// "App Resources V3 compute routers are missing". Blocking.
ResourceResult<ComputeTaskBundles> prepare_compute_task_bundles();

// The configuration text of (folder, scope) records; "{}" of `too_large` above 1 MiB.
ResourceResult<std::string> task_bundle_config_text(
    const std::vector<std::pair<std::filesystem::path, std::string>>& bundles,
    std::string_view too_large);

}  // namespace vessa::resources::compute_prepare
