#pragma once
// The compute task bundles of a V3 document: every `computes` entry of its legacy form names a
// bundle's task-router.json and lists every file of the bundle with its size and SHA-256. An
// installed bundle that matches its list exactly is kept without a request; any other is fetched
// file by file into a fresh staging folder and swapped in whole.
#include <filesystem>
#include <string>
#include <vector>

#include "resources/resources.hpp"

namespace vessa::resources::migration_candidate {

inline constexpr std::size_t kMaxComputeEntries = 128;
inline constexpr std::uint64_t kMaxComputeRunBytes = 536'870'912;  // 512 MiB

struct RemoteTaskBundles {
  std::filesystem::path task_root;
  std::string configs;  // compact JSON array of {"folderPath", "scope"}
};

// Blocking. Every download uses the packaged URL rule whatever the build. The first failure of
// any entry ends the run; bundles installed before it stay. Texts besides those of the file
// operations: "computes must contain 1-{} entries", "migration compute id is missing",
// "migration compute version is missing", "migration compute URL is missing", "migration compute
// id/version is invalid or not portable-unique", "compute download size overflow", "migration
// computes exceed the 512 MiB limit", "compute {} router redirected away from its Core V3 URL",
// "migration compute router scope does not match {}", "compute router tasks are missing",
// "migration compute router must contain 1-{} tasks", "migration compute task paths must be
// strings", "migration compute task paths must be normalized, portable-unique, and
// non-overlapping", "compute task {}/{} is missing from its integrity manifest", "migration
// compute task configuration exceeds 1 MiB".
ResourceResult<RemoteTaskBundles> migration_candidate_remote_task_bundles(
    const std::vector<Json>& computes);

}  // namespace vessa::resources::migration_candidate
