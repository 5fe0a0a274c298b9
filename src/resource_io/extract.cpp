/*
 * Unpacks a zip archive by building the whole tree beside the destination and then swapping it in.
 * extract_opened_archive drives the work: it locks the parent folder, repairs leftovers, makes a
 * staging folder, then runs check_entries, write_entries, flush_tree and promote_directory in that
 * order, removing staging when one of them fails. check_entries fills the list that write_entries
 * follows, so a refused archive has written no entry. The staging and backup names carry UUIDs and
 * are the only link between an extraction and a later repair, which recognises leftovers by name.
 */
#include "resource_io/extract.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_set>
#include <vector>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "filesystem/entry_rename.hpp"
#include "filesystem/temporary_file.hpp"

namespace vessa::resource_io {
namespace fs = std::filesystem;

// Two checks in a row: a refusal by the first ends the call with its text, and the MutationPermit
// comes from the second.
Result<MutationPermit> assert_renderer_file_mutation_access(const RendererFilePolicy& policy,
                                                            const fs::path& path) {
  if (auto s = policy.assert_resource_mutation_access(path); !s) return fail(s.error());
  return policy.reject_ppro_cep_mutation(path);
}

// As above, but the permit comes from the tree check, for a change that covers a whole folder and
// not one file.
Result<MutationPermit> assert_renderer_tree_mutation_access(const RendererFilePolicy& policy,
                                                            const fs::path& path) {
  if (auto s = policy.assert_resource_mutation_access(path); !s) return fail(s.error());
  return policy.reject_ppro_cep_tree_mutation(path);
}

namespace {

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kLinkBits = 0120000;
constexpr std::uint32_t kRegular = 0100000;
constexpr std::uint32_t kDirectory = 0040000;

// No value means that the archive says nothing usable about the kind or permissions; the entry
// then skips the link and special-file tests and keeps the mode it was created with. Unix
// attributes hold the mode in the upper 16 bits. DOS ones are translated: a read-only file (0x01)
// starts as 0100664, loses the write bits 0222 and ends as 0100444.
std::optional<std::uint32_t> unix_mode(const archive::EntryInfo& e) {
  if (e.external_attributes == 0) return std::nullopt;
  if (e.made_by == archive::kMadeByUnix) return e.external_attributes >> 16;
  if (e.made_by == archive::kMadeByDos) {
    std::uint32_t mode = (e.external_attributes & 0x10) != 0 ? 040775u : 0100664u;
    if ((e.external_attributes & 0x01) != 0) mode &= ~std::uint32_t{0222};
    return mode;
  }
  return std::nullopt;
}

bool is_directory_name(std::string_view name) {
  return !name.empty() && (name.back() == '/' || name.back() == '\\');
}

// The largest expanded size accepted for a compressed size: 200 times that size plus 16 MiB, held
// at the 64-bit maximum where it would wrap. 1,000 compressed bytes allow 200,000 + 16,777,216 =
// 16,977,216 bytes, so the fixed part keeps small, very repetitive files from being refused.
std::uint64_t saturating_allowance(std::uint64_t compressed) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t scaled =
      compressed > kMax / kArchiveRatioFactor ? kMax : compressed * kArchiveRatioFactor;
  return scaled > kMax - kArchiveRatioAllowance ? kMax : scaled + kArchiveRatioAllowance;
}

std::string system_text(const std::error_code& ec) {
  return base::os_error(ec.value());
}

// Retries when a signal interrupts the call. On false, errno still holds the reason, so the caller
// must save it before its next system call.
bool full_sync(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// Every refusal that does not need the data: names, kinds, encryption and declared sizes, for
// all entries in central-directory order, before anything is written.
Status check_entries(const archive::Reader& reader, const fs::path& destination,
                     const RendererFilePolicy* policy, std::vector<archive::EntryInfo>& out) {
  std::uint64_t count = reader.size();
  // Tested before the reserve below, so the count an archive claims cannot ask for more than 4096
  // slots.
  if (count > kMaxArchiveEntries)
    return fail(fmt::format("resource archive contains more than {} entries", kMaxArchiveEntries));
  std::uint64_t total = 0;
  out.reserve(static_cast<std::size_t>(count));
  for (std::uint64_t i = 0; i < count; ++i) {
    auto info = reader.entry(i);
    if (!info) return fail(info.error());
    if (info->encrypted) {
      // The reader words the refusal of an entry it cannot open without a password.
      auto opened = reader.open_entry(i);
      // The entry is refused even if it opens; that case only needs a text of its own.
      return fail(opened ? std::string("resource archive entry is encrypted") : opened.error());
    }
    auto mode = unix_mode(*info);
    // Both bits of 0120000 must be set. A regular file, 0100000, has only one of them and passes.
    if (mode && (*mode & kLinkBits) == kLinkBits)
      return fail("resource archive symbolic links are forbidden");
    // A mode without type bits, such as 0644 alone, counts as an ordinary entry. A FIFO, 0010000,
    // is refused.
    if (mode) {
      std::uint32_t type = *mode & kTypeMask;
      if (type != 0 && type != kRegular && type != kDirectory)
        return fail("resource archive special files are forbidden");
    }
    if (!enclosed_name(info->name)) return fail("resource archive contains an unsafe path");
    // The policy is asked about the place the entry will have after the swap, not about its path
    // in staging, which exists only for the time of the extraction.
    if (policy != nullptr) {
      if (auto s = policy->assert_resource_mutation_access(destination / info->name); !s)
        return fail(s.error());
    }
    if (info->size > kMaxArchiveEntryBytes)
      return fail("resource archive entry exceeds the 512 MiB limit");
    // Compared by subtraction, because adding first could wrap round to a small total that passes
    // the next test.
    if (total > std::numeric_limits<std::uint64_t>::max() - info->size)
      return fail("resource archive expanded size overflow");
    total += info->size;
    if (total > kMaxArchiveTotalBytes)
      return fail("resource archive expands beyond the 2 GiB limit");
    // An entry with a compressed size of zero has no ratio to judge and is held only by the size
    // limits above.
    if (info->compressed_size > 0 && info->size > saturating_allowance(info->compressed_size))
      return fail("resource archive entry has a suspicious compression ratio");
    out.push_back(std::move(*info));
  }
  return ok();
}

// Relies on check_entries having passed every name in the list: the names are joined to staging
// here without another look.
Status write_entries(const archive::Reader& reader, const std::vector<archive::EntryInfo>& entries,
                     const fs::path& staging) {
  std::vector<char> buffer(65536);
  std::uint64_t total = 0;
  // Folders already made below the fresh staging folder: most entries share a parent, and
  // asking the file system again for each one costs a walk of stat calls per file.
  std::unordered_set<std::string> made;
  auto make_folders = [&](const fs::path& folder) -> Status {
    if (made.count(folder.native()) != 0) return ok();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return fail(system_text(ec));
    made.insert(folder.native());
    return ok();
  };
  for (const auto& entry : entries) {
    fs::path target = staging / entry.name;
    // A name ending in a separator is a folder entry and has no content to read. Folders not
    // listed in the archive are made from the parent path of the files in them.
    if (is_directory_name(entry.name)) {
      if (auto s = make_folders(target); !s) return s;
      continue;
    }
    if (auto s = make_folders(target.parent_path()); !s) return s;
    auto content = reader.open_entry(entry.index);
    if (!content) return fail(content.error());
    // O_NOFOLLOW refuses a symbolic link at the last part of the path. There is no O_EXCL, so a
    // repeated name opens the earlier file again and truncates it, if that file's mode allows
    // writing.
    int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0) return fail(base::os_error(errno));
    // The text is built from errno before this is called, so the close cannot change the error
    // reported.
    auto close_with = [&](std::string text) -> Status {
      ::close(fd);
      return fail(std::move(text));
    };
    std::uint64_t written = 0;
    for (;;) {
      auto n = content->read(buffer.data(), buffer.size());
      if (!n) return close_with(n.error());
      if (*n == 0) break;
      // The limits again, on the bytes themselves: an entry never yields more than it declared.
      written += *n;
      total += *n;
      // Checked before write_all, so the bytes over the limit never reach the file. An entry
      // declared as 10 bytes passes at 10 and fails at 11.
      if (written > entry.size)
        return close_with("resource archive entry exceeds its declared size");
      if (total > kMaxArchiveTotalBytes)
        return close_with("resource archive expands beyond the 2 GiB limit");
      if (auto wrote = filesystem::write_all(fd, std::string_view(buffer.data(), *n)); !wrote)
        return close_with(wrote.error());
    }
    // Only the permission bits: set-user-id, set-group-id and sticky are never applied.
    if (auto mode = unix_mode(entry); mode && (*mode & 0777) != 0) {
      // fchmod is not subject to the umask, so 0100755 gives exactly 0755. An entry without
      // permission bits keeps what open gave it, 0666 less the umask.
      if (::fchmod(fd, static_cast<mode_t>(*mode & 0777)) != 0)
        return close_with(base::os_error(errno));
    }
    // Some file systems report a failed write only at close, so the result counts as part of
    // writing the file.
    if (::close(fd) != 0) return fail(base::os_error(errno));
  }
  return ok();
}

// Syncing a folder makes the names in it durable. It is used after renames, which change the
// parent folder and not the files.
Status flush_directory(const fs::path& directory) {
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0)
    return fail(fmt::format("failed to flush {}: {}", directory.string(), base::os_error(errno)));
  if (!full_sync(fd)) {
    int e = errno;
    ::close(fd);
    return fail(fmt::format("failed to flush {}: {}", directory.string(), base::os_error(e)));
  }
  ::close(fd);
  return ok();
}

// Every file written below `staging`, with its data and the folders holding it, reaches stable
// storage before the tree is swapped in.
Status flush_tree(const fs::path& staging) {
  int fd = ::open(staging.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return fail(base::os_error(errno));
  int rc = ::syncfs(fd);
  // Saved at once, because close may overwrite errno.
  int e = errno;
  ::close(fd);
  if (rc != 0)
    return fail(fmt::format("failed to flush {}: {}", staging.string(), base::os_error(e)));
  return ok();
}

Result<std::string> fresh_uuid() {
  auto uuid = base::Uuid::generate();
  if (!uuid) return fail(uuid.error());
  return uuid->to_string();
}

}  // namespace

// Walks the parts of the name and counts how deep it stands below the top. "a/../b" goes 1, 0, 1
// and passes; "a/../../b" goes 1, 0 and is refused at the second "..". Empty parts and "." leave
// the depth alone, so "a//b/" passes as well.
bool enclosed_name(std::string_view name) {
  if (name.empty() || name.find('\0') != std::string_view::npos) return false;
  if (name.front() == '/' || name.front() == '\\') return false;
  if (name.size() >= 2 && name[1] == ':' &&
      ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z')))
    return false;
  std::size_t depth = 0;
  std::size_t start = 0;
  // The bound includes name.size() so that the empty part after a trailing separator is handled
  // like the others; the next start is then past the end and stops the loop.
  while (start <= name.size()) {
    std::size_t end = name.find_first_of("/\\", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view part = name.substr(start, end - start);
    if (part == "..") {
      if (depth == 0) return false;
      --depth;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    start = end + 1;
  }
  return true;
}

const PromoteOps& system_promote_ops() {
  static const PromoteOps ops{
      [](const fs::path& a, const fs::path& b) { return filesystem::exchange_entries(a, b); },
      [](const fs::path& from, const fs::path& to) { return filesystem::rename_entry(from, to); },
      [](const fs::path& path, std::error_code& ec) { fs::remove_all(path, ec); },
  };
  return ops;
}

// Staging and destination must be on one file system, since a rename cannot cross to another; the
// extraction ensures this by making staging in the destination's own parent. On failure staging
// may still exist, and removing it is the caller's task.
Status promote_directory(const fs::path& staging, const fs::path& destination,
                         const fs::path& backup, const PromoteOps& ops) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0) {
    if (int e = ops.rename(staging, destination); e != 0) return fail(base::os_error(e));
  } else {
    // One step where the file system has it: the destination name never goes missing, and the
    // previous tree comes out at the staging name.
    fs::path previous = staging;
    // An error other than "unsupported" ends the promotion here, with both trees still under their
    // own names. Only a file system without the exchange goes on to the two renames.
    int exchanged = ops.exchange(staging, destination);
    if (exchanged != 0 && !filesystem::exchange_unsupported(exchanged))
      return fail(base::os_error(exchanged));
    if (exchanged != 0) {
      // Two renames; a kill between them leaves only the backup, which the next extraction into
      // this destination puts back.
      if (int e = ops.rename(destination, backup); e != 0) return fail(base::os_error(e));
      // The old tree goes back under its name when the new one cannot take it. The error returned
      // is that of the failed rename, whether or not the way back worked.
      if (int e = ops.rename(staging, destination); e != 0) {
        (void)ops.rename(backup, destination);
        return fail(base::os_error(e));
      }
      previous = backup;
    }
    std::error_code ec;
    // The new tree is already in place, so a failed removal is only logged. What stays behind has
    // a staging or backup name, which a later repair looks for.
    ops.remove_tree(previous, ec);
    if (ec) {
      std::fprintf(stderr, "[resources] failed to remove extraction backup %s: %s\n",
                   previous.c_str(), system_text(ec).c_str());
    }
  }
  if (destination.has_parent_path()) return flush_directory(destination.parent_path());
  return ok();
}

namespace {

// The destination's parent folder, opened for its advisory lock: every extraction into the folder
// holds it shared while it works, and the repair of leftovers runs only when it can hold it
// exclusively, so it never takes a live extraction's staging folder for a leftover. Closing the
// descriptor (also by the kernel, for a killed process) releases it.
class PromotionFolderLock {
 public:
  explicit PromotionFolderLock(const fs::path& folder)
      : fd_(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {}
  // Not copyable: two owners would close the same descriptor twice.
  PromotionFolderLock(const PromotionFolderLock&) = delete;
  PromotionFolderLock& operator=(const PromotionFolderLock&) = delete;
  ~PromotionFolderLock() {
    if (fd_ >= 0) ::close(fd_);
  }
  // Does not wait. A folder that could not be opened answers false, so the repair is skipped
  // rather than run without a lock.
  bool try_exclusive() { return fd_ >= 0 && lock(LOCK_EX | LOCK_NB); }
  // Waits while another holder has the lock exclusively, that is, while it repairs. On a
  // descriptor that already holds the exclusive lock, flock converts it to shared.
  void shared() {
    if (fd_ >= 0) (void)lock(LOCK_SH);
  }

 private:
  bool lock(int operation) {
    while (::flock(fd_, operation) != 0) {
      if (errno != EINTR) return false;
    }
    return true;
  }
  int fd_;
};

// Accepts only lower-case hex digits, with hyphens at positions 8, 13, 18 and 23 of 36 characters.
bool is_uuid_text(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
    char c = text[i];
    if (hyphen ? c != '-' : !((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Exactly the staging and backup names an extraction into a destination called `name` makes.
bool is_promotion_sibling(std::string_view entry, std::string_view name, std::string_view kind) {
  // The exact length is tested first, so that one destination's leftovers are not taken for
  // another's. For "pack" and ".extract-" it is 1 + 4 + 9 + 36 = 50; a staging folder of
  // "pack.old" has 54 and does not match.
  if (entry.size() != 1 + name.size() + kind.size() + 36 || entry.front() != '.') return false;
  entry.remove_prefix(1);
  if (!entry.starts_with(name)) return false;
  entry.remove_prefix(name.size());
  if (!entry.starts_with(kind)) return false;
  entry.remove_prefix(kind.size());
  return is_uuid_text(entry);
}

// The caller must hold the parent folder's lock exclusively; otherwise the staging folder of a
// running extraction would match and be removed.
void recover_promotion_locked(const fs::path& destination, const PromoteOps& ops) {
  const fs::path parent =
      destination.parent_path().empty() ? fs::path(".") : destination.parent_path();
  const std::string name = destination.filename().string();
  // The names are collected first and acted on after the loop, so the folder does not change while
  // it is being listed.
  std::vector<fs::path> backups;
  std::vector<fs::path> stagings;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return;
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (is_promotion_sibling(entry, name, ".backup-")) backups.push_back(it->path());
    if (is_promotion_sibling(entry, name, ".extract-")) stagings.push_back(it->path());
  }
  // With several backups the first by name is restored. The names end in UUIDs, so the order is
  // fixed but says nothing about age.
  std::sort(backups.begin(), backups.end());
  struct stat st {};
  // lstat, so a symbolic link with a missing target still counts as present. An error other than
  // ENOENT does not count as missing either, and nothing is then renamed over the destination.
  bool missing = ::lstat(destination.c_str(), &st) != 0 && errno == ENOENT;
  if (missing && !backups.empty() && ops.rename(backups.front(), destination) == 0) {
    // Taken off the list because it is the destination again and no longer a leftover to remove.
    backups.erase(backups.begin());
    (void)flush_directory(parent);
  }
  for (const auto* group : {&backups, &stagings}) {
    for (const auto& sibling : *group) {
      std::error_code ignored;  // a sibling that stays is removed by the next run
      ops.remove_tree(sibling, ignored);
    }
  }
}

}  // namespace

void recover_interrupted_promotion(const fs::path& destination, const PromoteOps& ops) {
  PromotionFolderLock lock(destination.parent_path().empty() ? fs::path(".")
                                                             : destination.parent_path());
  // When the lock is held elsewhere nothing is done and nothing is reported. The lock ends with
  // this function.
  if (lock.try_exclusive()) recover_promotion_locked(destination, ops);
}

namespace {

// The reader comes as a function so that a path and an open descriptor share this code; it is
// called inside run, where a failure to open also removes staging.
Status extract_opened_archive(const std::function<Result<archive::Reader>()>& open_reader,
                              const fs::path& requested, const ExtractOptions& options) {
  fs::path destination = requested;
  // "/a/b/" names the folder b, as "/a/b" does.
  while (!destination.has_filename() && destination.has_relative_path())
    destination = destination.parent_path();
  // Catches an empty path and the root itself, neither of which names a folder that could be
  // replaced.
  if (!destination.has_relative_path())
    return fail("resource extraction destination has no parent");
  fs::path parent = destination.parent_path();
  if (parent.empty()) parent = ".";
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return fail(system_text(ec));
  const PromoteOps& ops =
      options.promote_ops != nullptr ? *options.promote_ops : system_promote_ops();
  std::string name = destination.filename().string();
  // Worked out before the lock because the repair searches by this name; the refusal itself comes
  // only after the test of what stands at the destination.
  const bool valid_name =
      !name.empty() && name != "." && name != ".." && base::utf8::is_valid(name);
  // Held until the function returns, so it also covers the removal of staging after a failure.
  PromotionFolderLock folder_lock(parent);
  if (valid_name && folder_lock.try_exclusive()) recover_promotion_locked(destination, ops);
  // Must come before staging is made: from here on no other extraction can get the exclusive lock
  // and take the new folder for a leftover.
  folder_lock.shared();
  struct stat st {};
  // Looked up after the repair, which may just have put a backup back under this name. stat
  // follows links, so a link to a folder is accepted.
  bool exists = ::stat(destination.c_str(), &st) == 0;
  if (exists && !S_ISDIR(st.st_mode))
    return fail("resource extraction destination exists and is not a directory");
  if (!valid_name) return fail("resource extraction destination has no valid name");

  auto staging_id = fresh_uuid();
  if (!staging_id) return fail(staging_id.error());
  auto backup_id = fresh_uuid();
  if (!backup_id) return fail(backup_id.error());
  fs::path staging = parent / fmt::format(".{}.extract-{}", name, *staging_id);
  fs::path backup = parent / fmt::format(".{}.backup-{}", name, *backup_id);
  // mkdir fails on a name that already exists, so the tree starts empty and belongs to this
  // extraction alone.
  if (::mkdir(staging.c_str(), 0777) != 0) return fail(base::os_error(errno));

  auto run = [&]() -> Status {
    auto reader = open_reader();
    if (!reader) return fail(reader.error());
    std::vector<archive::EntryInfo> entries;
    if (auto s = check_entries(*reader, destination, options.renderer_policy, entries); !s)
      return s;
    if (auto s = write_entries(*reader, entries, staging); !s) return s;
    if (auto s = flush_tree(staging); !s) return s;
    return promote_directory(staging, destination, backup, ops);
  };
  Status result = run();
  if (!result) {
    std::error_code ignored;
    // The removal's own error is dropped so that the caller gets the reason the extraction failed.
    // A folder left here is found by a later repair.
    fs::remove_all(staging, ignored);
  }
  return result;
}

}  // namespace

Status extract_archive(const fs::path& archive_path, const fs::path& requested,
                       const ExtractOptions& options) {
  return extract_opened_archive([&] { return archive::Reader::open(archive_path); }, requested,
                                options);
}

Status extract_archive_from_descriptor(int archive_fd, const fs::path& requested,
                                       const ExtractOptions& options) {
  return extract_opened_archive([&] { return archive::Reader::open_descriptor(archive_fd); },
                                requested, options);
}

Status extract_archive_with_renderer_policy(const fs::path& archive, const fs::path& destination,
                                            const RendererFilePolicy* policy) {
  return extract_archive(archive, destination, ExtractOptions{policy});
}

}  // namespace vessa::resource_io
