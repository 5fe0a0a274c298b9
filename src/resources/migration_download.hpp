#pragma once
// How the files of a remote compute task bundle reach the disk: the client, the bounded fetch of
// one file, its check against the declared size and SHA-256, the write into a staging folder,
// the parallel download of a whole bundle on at most four worker threads, the check of the
// folders between the compute task root and a bundle folder, and the swap of a staged folder
// into place through a backup name. Everything here blocks.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "net/net.hpp"
#include "resources/resources.hpp"
#include "resources/v3_legacy.hpp"
#include "url/url.hpp"

namespace vessa::resources::migration_download {

inline constexpr std::uint64_t kMaxComputeFileBytes = 16'777'216;  // 16 MiB
inline constexpr std::size_t kMaxComputeDownloadWorkers = 4;

// True when no two paths are equal after ASCII lower-casing and no lowered path is a folder of
// another; an empty list passes.
bool portable_compute_paths_are_unique_and_non_overlapping(const std::vector<std::string>& paths);

// Connect time-out 5 s, request time-out 900 s, at most 4 redirects each through the URL policy
// ("too many migration compute redirects"). The client holds only settings: every request makes
// its own transfer, and each worker thread of a bundle download works on its own copy.
ResourceResult<net::Client> migration_compute_client(bool packaged);

// Same origin (scheme, host, port or its default) and `url`'s path begins with `base`'s whole
// path; query and fragment are not compared. A URL without a tuple origin is below nothing.
bool migration_url_stays_below(const url::Url& url, const url::Url& base);

struct FetchedComputeFile {
  std::string final_url;
  std::string bytes;
};
// GET of one bundle file, at most 16 MiB. Texts: the URL policy's (Manifest), "{} download
// failed: {}" with the label and the client's text or the status line (Io), "{} exceeds the 16
// MiB limit" (Manifest) when announced or read.
ResourceResult<FetchedComputeFile> fetch_migration_compute_file(const net::Client& client,
                                                                std::string_view url,
                                                                std::string_view label,
                                                                bool packaged);

// ChecksumMismatch "size:{}"/"size:{}" (declared, received), then the declared digest against the
// computed one.
ResourceStatus verify_compute_bundle_download(const ComputeBundleFileIntegrity& declared,
                                              std::string_view bytes);

// Creates the parent folders, writes the file whole, flushes it to stable storage. Io with the
// system's text.
ResourceStatus write_migration_compute_file(const std::filesystem::path& path,
                                            std::string_view bytes);

struct PreparedComputeFileDownload {
  url::Url url;
  std::filesystem::path target;
  ComputeBundleFileIntegrity file;
};

// One file job, run on a worker thread: the job's number in, its length or its error out.
using ComputeFileJob = std::function<ResourceResult<std::uint64_t>(std::size_t job)>;
// Called once on each worker thread as it starts, so every worker holds its own job state (its
// own HTTP client).
using ComputeFileJobFactory = std::function<ComputeFileJob()>;

struct BoundedJobOutcome {
  // One list per worker, in start order: (job number, result).
  std::vector<std::vector<std::pair<std::size_t, ResourceResult<std::uint64_t>>>> lists;
  bool panicked = false;
};
// Runs jobs 0..n-1 on `workers` threads named "compute-download-{}": each takes the next number,
// stops past n or past the lowest failed number so far, and records its result. Returns once
// every started worker has ended; the error is the system's text of a worker that could not
// start.
Result<BoundedJobOutcome> run_bounded_compute_file_jobs(std::size_t job_count, std::size_t workers,
                                                        const ComputeFileJobFactory& factory);

// Downloads, checks and writes every declared file (all but task-router.json) below `base` into
// `staging` on min(n, 4) workers; the sum of their lengths. On failure the error is the lowest-
// numbered failed job's. Texts besides the file operations': "compute file {}/{} escapes its
// remote bundle", "compute file {}/{} redirected outside its bundle", "failed to start compute
// file download worker: {}", "compute file download worker panicked", "compute file download
// returned an invalid index", "... a duplicate index", "compute file download was incomplete",
// "compute download size overflow".
ResourceResult<std::uint64_t> download_compute_bundle_files(
    const net::Client& client, std::string_view id, const url::Url& base,
    const std::filesystem::path& staging, const std::vector<ComputeBundleFileIntegrity>& files);

// `folder` lies under `root` by components, every further component is a plain name, and root
// and every folder down to `folder` is a real directory (not a link); with `create` a missing
// folder on the way is made. Texts: "compute cache directory escaped its task root", "compute
// cache directory must use normal path components", "compute cache directory is not regular",
// the system's (Io). Folders above root are not examined.
ResourceStatus check_compute_cache_directory_chain(const std::filesystem::path& root,
                                                   const std::filesystem::path& folder,
                                                   bool create);
ResourceStatus validate_regular_compute_directory(const std::filesystem::path& path);

// Moves a previous bundle (folder, file or link) to "<parent>/.backup-<uuid>", renames staging
// over the bundle path, moves the backup back when that fails, and removes the backup after a
// success. Texts: "compute bundle has no parent directory", the chain check's, the system's.
ResourceStatus promote_migration_compute_directory(const std::filesystem::path& root,
                                                   const std::filesystem::path& staging,
                                                   const std::filesystem::path& bundle);
// A directory goes with everything in it, anything else as one entry (a link's target is never
// touched). Failures are ignored.
void remove_migration_compute_backup(const std::filesystem::path& path,
                                     std::filesystem::file_type type);

}  // namespace vessa::resources::migration_download
