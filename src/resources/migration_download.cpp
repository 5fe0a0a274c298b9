/*
 * Downloads, verifies, writes and installs the files of a compute bundle.
 * download_compute_bundle_files resolves every path first, then lets a few worker threads fetch,
 * check and write the files into a staging folder, and sums their sizes in list order.
 * promote_migration_compute_directory later exchanges that folder with the installed one by
 * renames, keeping the old one as a backup until the new one is in place. Directory checks use
 * lstat, so a symbolic link is not accepted where a folder is expected.
 */
#include "resources/migration_download.hpp"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <limits>
#include <optional>
#include <system_error>
#include <unordered_set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "base/thread.hpp"
#include "base/uuid.hpp"
#include "filesystem/temporary_file.hpp"
#include "resource_io/url_policy.hpp"
#include "resources/activation.hpp"

namespace vessa::resources::migration_download {
namespace fs = std::filesystem;
namespace {

bool plain_component(const fs::path& component) {
  return !component.has_root_name() && !component.has_root_directory() && component != "." &&
         component != "..";
}

std::string label_limit_text(std::string_view label) {
  return fmt::format("{} exceeds the 16 MiB limit", label);
}

}  // namespace

// Compares without regard to ASCII case: "Lib/a.js" and "lib/A.js" count as duplicates. The
// overlap test receives the lowered forms, so it ignores case too.
bool portable_compute_paths_are_unique_and_non_overlapping(const std::vector<std::string>& paths) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> lowered;
  lowered.reserve(paths.size());
  for (const auto& path : paths) {
    std::string lower = base::ascii_lower(path);
    if (!seen.insert(lower).second) return false;
    lowered.push_back(std::move(lower));
  }
  return compute_bundle_paths_are_non_overlapping(lowered);
}

// The options set here are also the ones each download worker copies, so a change applies to the
// router request and to every file.
ResourceResult<net::Client> migration_compute_client(bool packaged) {
  net::ClientOptions options;
  options.connect_timeout = std::chrono::seconds(5);
  options.total_timeout = std::chrono::seconds(900);
  options.redirects =
      resource_io::download_redirect_policy(packaged, "too many migration compute redirects");
  options.connect_check = resource_io::validate_download_address;
  return net::Client(std::move(options));
}

// Compares scheme, host and port through the origin, then the path as a plain text prefix. The
// base path should therefore end in "/": below "/c/1/" the path "/c/1/a.js" passes and
// "/c/10/a.js" does not, whereas the prefix "/c/1" would admit both. An opaque origin reads "null"
// and is refused, even though two of them would compare equal.
bool migration_url_stays_below(const url::Url& url, const url::Url& base) {
  std::string origin = url.origin();
  if (origin == "null" || origin != base.origin()) return false;
  return url.pathname_view().substr(0, base.pathname_view().size()) == base.pathname_view() &&
         url.pathname_view().size() >= base.pathname_view().size();
}

// Returns the body together with the URL it finally came from. Redirects are not judged here
// beyond the URL rule; the callers compare final_url with what they asked for.
ResourceResult<FetchedComputeFile> fetch_migration_compute_file(const net::Client& client,
                                                                std::string_view url,
                                                                std::string_view label,
                                                                bool packaged) {
  auto parsed = resource_io::validate_download_url(url, packaged);
  if (!parsed) return manifest_error(parsed.error());
  auto response = client.get(parsed->href());
  if (!response) {
    return io_error(fmt::format("{} download failed: {}", label, response.error().message));
  }
  if (response->status() < 200 || response->status() > 299) {
    return io_error(fmt::format("{} download failed: {}", label, response->status_line()));
  }
  // An early exit that spares reading a body announced as too large. The header may be absent, so
  // the limit is enforced again on the bytes read.
  if (auto declared = response->content_length(); declared && *declared > kMaxComputeFileBytes) {
    return manifest_error(label_limit_text(label));
  }
  // The URL reached after redirects has to pass the same rule as the first one, and does so before
  // the body is read.
  auto final_url = resource_io::validate_download_url(response->url(), packaged);
  if (!final_url) return manifest_error(final_url.error());
  // Asking for one byte more than the limit tells a body of exactly the limit, which is accepted,
  // from a longer one, which would otherwise look the same after being cut.
  auto body = response->read_at_most(kMaxComputeFileBytes + 1);
  if (!body) return io_error(fmt::format("{} download failed: {}", label, body.error().message));
  if (body->size() > kMaxComputeFileBytes) return manifest_error(label_limit_text(label));
  return FetchedComputeFile{final_url->href(), std::move(*body)};
}

// Size is compared first: it needs no hashing, and its error carries both sizes in the form
// "size:10" in place of digests.
ResourceStatus verify_compute_bundle_download(const ComputeBundleFileIntegrity& declared,
                                              std::string_view bytes) {
  if (bytes.size() != declared.size) {
    return tl::unexpected(ResourceError::ChecksumMismatch(fmt::format("size:{}", declared.size),
                                                          fmt::format("size:{}", bytes.size())));
  }
  std::string actual = activation::hex_digest(bytes);
  if (actual != declared.sha256) {
    return tl::unexpected(ResourceError::ChecksumMismatch(declared.sha256, std::move(actual)));
  }
  return {};
}

// Returns success only after the data has been synced and the descriptor closed. A failure can
// leave a partial file behind, so the target should lie in a folder that the caller discards.
ResourceStatus write_migration_compute_file(const fs::path& path, std::string_view bytes) {
  if (path.has_parent_path()) {
    std::error_code ec;
    fs::create_directories(path.parent_path(), ec);
    if (ec) return io_error(base::os_error(ec.value()));
  }
  // O_NOFOLLOW makes the open fail when the last component is a symbolic link, and O_TRUNC drops
  // the content of an earlier file.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
  if (fd < 0) return io_error(base::os_error(errno));
  auto written = filesystem::write_all(fd, bytes);
  if (!written) {
    ::close(fd);
    return io_error(written.error());
  }
  // An interrupted sync is repeated. For other errors errno is saved first, because the close that
  // follows may change it.
  while (::fsync(fd) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return io_error(base::os_error(e));
  }
  if (::close(fd) != 0) return io_error(base::os_error(errno));
  return {};
}

// Workers draw indices from one counter until it runs out or a failure stops them. Each worker
// calls the factory on its own thread and keeps its results in its own list, so the lists need no
// lock; indices within the lists can arrive in any grouping.
Result<BoundedJobOutcome> run_bounded_compute_file_jobs(std::size_t job_count, std::size_t workers,
                                                        const ComputeFileJobFactory& factory) {
  using List = std::vector<std::pair<std::size_t, ResourceResult<std::uint64_t>>>;
  std::atomic<std::size_t> next{0};
  // The lowest failed index so far; starting at job_count, it excludes no job until one fails.
  std::atomic<std::size_t> failure_bound{job_count};
  auto worker_body = [&]() -> List {
    ComputeFileJob job = factory();
    List list;
    for (;;) {
      std::size_t i = next.fetch_add(1);
      // Indices are handed out in rising order and only those above the bound are dropped. Every
      // job before the lowest failure therefore still runs, which makes the reported error
      // independent of thread timing.
      if (i >= job_count || i > failure_bound.load()) break;
      auto result = job(i);
      if (!result) {
        // Lowers the bound and never raises it. If job 5 fails and then job 3, the bound goes from
        // 5 to 3; in the opposite order it stays at 3. A failed exchange reloads `bound`, so the
        // comparison is repeated with the current value.
        std::size_t bound = failure_bound.load();
        while (i < bound && !failure_bound.compare_exchange_weak(bound, i)) {
        }
      }
      list.emplace_back(i, std::move(result));
    }
    return list;
  };
  std::vector<base::JoinHandle<List>> handles;
  std::optional<std::string> start_failure;
  for (std::size_t w = 0; w < workers; ++w) {
    auto handle = base::spawn_thread(
        base::ThreadOptions{fmt::format("compute-download-{}", w), std::nullopt}, worker_body);
    if (!handle) {
      // No further workers are started, but those already running are still joined below.
      start_failure = handle.error();
      break;
    }
    handles.push_back(std::move(*handle));
  }
  BoundedJobOutcome outcome;
  // Every started thread must be joined before returning, even after a start failure, because the
  // workers hold references to the counters and to the factory.
  for (auto& handle : handles) {
    auto list = handle.join();
    if (list) {
      outcome.lists.push_back(std::move(*list));
    } else {
      outcome.panicked = true;
    }
  }
  if (start_failure) return fail(std::move(*start_failure));
  return outcome;
}

// Returns the number of bytes written. Files that finished before a failure stay in staging, whose
// removal is up to the caller.
ResourceResult<std::uint64_t> download_compute_bundle_files(
    const net::Client& client, std::string_view id, const url::Url& base, const fs::path& staging,
    const std::vector<ComputeBundleFileIntegrity>& files) {
  std::vector<PreparedComputeFileDownload> jobs;
  jobs.reserve(files.size());
  for (const auto& file : files) {
    auto resolved = base.join(file.path);
    if (!resolved) return manifest_error(resolved.error());
    // All paths are checked before the first request, so one that leaves the bundle's folder stops
    // the call with nothing fetched.
    if (!migration_url_stays_below(*resolved, base)) {
      return manifest_error(
          fmt::format("compute file {}/{} escapes its remote bundle", id, file.path));
    }
    jobs.push_back({std::move(*resolved), staging / file.path, file});
  }
  // Without files there is no need for threads; a bundle that consists of its router alone ends
  // here with zero.
  if (jobs.empty()) return std::uint64_t{0};

  auto run_job = [&](const net::Client& own, std::size_t i) -> ResourceResult<std::uint64_t> {
    const auto& job = jobs[i];
    std::string label = fmt::format("compute file {}/{}", id, job.file.path);
    auto fetched = fetch_migration_compute_file(own, job.url.href(), label, true);
    if (!fetched) return tl::unexpected(fetched.error());
    auto final_url = url::Url::parse(fetched->final_url);
    // The final URL must equal the requested one, so even a redirect to another file of the same
    // bundle is refused.
    if (fetched->final_url != job.url.href() || !final_url ||
        !migration_url_stays_below(*final_url, base)) {
      return manifest_error(
          fmt::format("compute file {}/{} redirected outside its bundle", id, job.file.path));
    }
    // Verification precedes the write, so bytes with a wrong size or digest never reach the
    // staging folder.
    if (auto ok = verify_compute_bundle_download(job.file, fetched->bytes); !ok) {
      return tl::unexpected(ok.error());
    }
    if (auto ok = write_migration_compute_file(job.target, fetched->bytes); !ok) {
      return tl::unexpected(ok.error());
    }
    return static_cast<std::uint64_t>(fetched->bytes.size());
  };
  // Each worker gets its own copy of the client: no transfer state is ever shared between
  // threads.
  auto factory = [&]() -> ComputeFileJob {
    auto own = std::make_shared<net::Client>(client.options());
    return [own, &run_job](std::size_t i) { return run_job(*own, i); };
  };
  // There are never more workers than files, nor more than the fixed maximum.
  auto outcome = run_bounded_compute_file_jobs(
      jobs.size(), std::min(jobs.size(), kMaxComputeDownloadWorkers), factory);
  if (!outcome) {
    return io_error(
        fmt::format("failed to start compute file download worker: {}", outcome.error()));
  }
  if (outcome->panicked) return io_error("compute file download worker panicked");

  // Puts the results back into list order, one slot per file. An empty slot marks a job that was
  // not run.
  std::vector<std::optional<ResourceResult<std::uint64_t>>> slots(jobs.size());
  for (auto& list : outcome->lists) {
    for (auto& [index, result] : list) {
      if (index >= slots.size()) return io_error("compute file download returned an invalid index");
      if (slots[index]) return io_error("compute file download returned a duplicate index");
      slots[index] = std::move(result);
    }
  }
  std::uint64_t total = 0;
  // Going through the slots in order returns the error with the lowest index. If files 3 and 5
  // failed, slots 0 to 2 hold sizes and slot 3 ends the loop, so slots left empty after it are not
  // mistaken for an incomplete run.
  for (auto& slot : slots) {
    if (!slot) return io_error("compute file download was incomplete");
    if (!*slot) return tl::unexpected(slot->error());
    if (total > std::numeric_limits<std::uint64_t>::max() - **slot) {
      return manifest_error("compute download size overflow");
    }
    total += **slot;
  }
  return total;
}

// lstat does not follow a final link, so a link to a directory is refused along with plain files.
ResourceStatus validate_regular_compute_directory(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return io_error(base::os_error(errno));
  if (!S_ISDIR(st.st_mode)) return manifest_error("compute cache directory is not regular");
  return {};
}

// First compares path components as text, without touching the disk, then inspects the directories
// from the root downwards. For root "/t" and folder "/t/a/1" the components inspected below the
// root are "a" and "1".
ResourceStatus check_compute_cache_directory_chain(const fs::path& root, const fs::path& folder,
                                                   bool create) {
  auto r = root.begin();
  auto f = folder.begin();
  for (; r != root.end(); ++r, ++f) {
    if (r->empty()) continue;  // a trailing separator of root
    if (f == folder.end() || *f != *r) {
      return manifest_error("compute cache directory escaped its task root");
    }
  }
  std::vector<fs::path> rest;
  for (; f != folder.end(); ++f) {
    if (f->empty()) continue;  // a trailing separator
    // Refusing ".." here keeps the path from climbing out again after its beginning has matched
    // the root.
    if (!plain_component(*f)) {
      return manifest_error("compute cache directory must use normal path components");
    }
    rest.push_back(*f);
  }
  if (auto ok = validate_regular_compute_directory(root); !ok) return ok;
  fs::path here = root;
  for (const auto& component : rest) {
    here /= component;
    // Only a missing directory is created, one level at a time. Whatever exists or was just made
    // still goes through the directory check below, before the next level is touched.
    if (create) {
      struct stat st {};
      if (::lstat(here.c_str(), &st) != 0) {
        if (errno != ENOENT) return io_error(base::os_error(errno));
        if (::mkdir(here.c_str(), 0777) != 0) return io_error(base::os_error(errno));
      }
    }
    if (auto ok = validate_regular_compute_directory(here); !ok) return ok;
  }
  return {};
}

// Best effort: the outcome is not reported, since the new bundle is already in place by then.
// Anything but a directory is unlinked, so for a symbolic link its target is left alone.
void remove_migration_compute_backup(const fs::path& path, fs::file_type type) {
  std::error_code ec;
  if (type == fs::file_type::directory) {
    fs::remove_all(path, ec);  // removes links inside as links
  } else {
    ::unlink(path.c_str());
  }
}

// Replaces the installed bundle in two renames: old to backup, then staging to bundle. Between
// them the bundle's name does not exist for a moment.
ResourceStatus promote_migration_compute_directory(const fs::path& root, const fs::path& staging,
                                                   const fs::path& bundle) {
  if (!bundle.has_parent_path() || bundle.parent_path() == bundle) {
    return manifest_error("compute bundle has no parent directory");
  }
  const fs::path parent = bundle.parent_path();
  // The parent must exist before the renames, and is created when this is the first version
  // installed for its id.
  if (auto ok = check_compute_cache_directory_chain(root, parent, true); !ok) return ok;
  auto uuid = base::Uuid::generate();
  if (!uuid) return io_error(uuid.error());
  // The backup lies beside the bundle, so moving it there and back are plain renames within one
  // directory.
  const fs::path backup = parent / fmt::format(".backup-{}", uuid->to_string());

  struct stat st {};
  bool previous = true;
  // Absence is the normal case of a first install; any other lstat error stops the exchange before
  // something has been moved.
  if (::lstat(bundle.c_str(), &st) != 0) {
    if (errno != ENOENT) return io_error(base::os_error(errno));
    previous = false;
  }
  // The old bundle has to move away first, because a directory cannot be renamed over one that is
  // not empty.
  if (previous && ::rename(bundle.c_str(), backup.c_str()) != 0) {
    return io_error(base::os_error(errno));
  }
  if (::rename(staging.c_str(), bundle.c_str()) != 0) {
    // Saves the reason before the attempt to restore the old bundle, which may overwrite errno.
    int e = errno;
    if (previous) (void)::rename(backup.c_str(), bundle.c_str());
    return io_error(base::os_error(e));
  }
  // The new bundle's name is made durable before the old one is thrown away.
  if (int dir = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  if (previous) {
    struct stat backup_st {};
    // Looks at the backup itself to choose the way of removal, as the name may have belonged to a
    // file or a link and not a folder. If it cannot be inspected it is left in place, and the
    // promotion still succeeds.
    if (::lstat(backup.c_str(), &backup_st) == 0) {
      remove_migration_compute_backup(
          backup,
          S_ISDIR(backup_st.st_mode)
              ? fs::file_type::directory
              : (S_ISLNK(backup_st.st_mode) ? fs::file_type::symlink : fs::file_type::regular));
    }
  }
  return {};
}

}  // namespace vessa::resources::migration_download
