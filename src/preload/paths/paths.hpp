#pragma once
// Intake of every path the page names: a page text becomes an absolute, lexically normalised path
// whose existing prefix is canonical (links resolved) and whose missing rest is appended as
// written. Beside intake: the comparisons every guard uses, the staging-candidate name test, the
// reads that go with the policy and two well-known paths.
//
// Texts: "path cannot be empty", "path contains a NUL byte", "relative paths are not accepted",
// "path has no parent directory", "path has no existing ancestor", "filesystem source must be a
// regular file", "Vessa setup invariant violated: {}"; every failed system call answers the
// system's text ("{} (os error {})"). A page text of PATH_MAX bytes or more, which no system call
// takes, is refused at intake with the system's text for it, "File name too long (os error 36)".
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"
#include "preload/paths/descriptors.hpp"

namespace vessa::preload::paths {

namespace fs = std::filesystem;

// Whole-file reads into memory (readFileSync, data URLs, Base64) stop here: a multi-gigabyte video
// read by the page would exhaust memory.
inline constexpr std::uint64_t kMaxWholeFileRead = 256ull * 1024 * 1024;
// "file of {} bytes exceeds the 268435456-byte limit of a whole-file read"
std::string whole_file_too_large(std::uint64_t size);

// A page text holding a NUL byte, anywhere, is refused before anything is looked up: the system
// would read the path only up to the NUL, so the guards would judge one path and the file
// operation reach another. Resolution refuses such a path too, whoever hands it in.
inline constexpr std::string_view kPathHoldsNul = "path contains a NUL byte";

Result<fs::path> secure_path(std::string_view text);
// The parent resolved, the last component kept as written (a final link names the link).
Result<fs::path> secure_path_preserving_leaf(std::string_view text);
fs::path normalize_path(const fs::path& path);
// Work linear in the path's length; a prefix of PATH_MAX bytes or more counts as missing without
// a look-up (the system would refuse it).
Result<fs::path> canonicalize_with_missing_tail(const fs::path& path);
// Tests only: called after every metadata request of a resolution with the path looked up and
// whether it was found, on the resolving thread; empty (the default) does nothing. Tests count
// the requests a call makes, or change the tree at the moment a look-up has succeeded.
void set_resolution_probe_for_testing(std::function<void(const fs::path&, bool found)> probe);
// The rest of `path` below `base` (components compared ignoring ASCII case when both are UTF-8),
// or none when `path` is not inside `base`.
std::optional<fs::path> resource_namespace_relative_path(const fs::path& path,
                                                         const fs::path& base);
// Exact, byte-wise component prefix.
bool path_is_within_root(const fs::path& path, const fs::path& root);
bool is_resource_install_candidate_name(std::string_view name);

struct OpenRegularFile {
  UniqueFd fd;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint32_t mode = 0;
  std::uint64_t size = 0;
};
// Read-only, final link not followed, no blocking on a special file; the directories on the way
// are opened without following links, so a link swapped in after intake is not crossed.
Result<OpenRegularFile> open_regular_file_for_read(const fs::path& path);
// Standard Base64 of the whole file; refused above kMaxWholeFileRead.
Result<std::string> read_regular_file_base64(const fs::path& path);

Result<fs::path> app_data_path();
std::optional<fs::path> home_path();

}  // namespace vessa::preload::paths
