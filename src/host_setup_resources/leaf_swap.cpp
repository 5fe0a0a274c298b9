/*
 * Replaces or retires one file or folder by renames inside its parent folder, so that each step
 * can be undone. A swap is prepared by copying the source to a hidden sibling, activated by two
 * renames, then either committed or rolled back; a removal follows the same path with a single
 * rename. Flags record which renames have happened, and rollback and the destructors act on those
 * flags alone. The changes after preparation go through a table of operations that each object
 * keeps as its own copy. Recovery handles what a killed process left, recognising siblings by the
 * exact shape of their names.
 */
#include "host_setup_resources/leaf_swap.hpp"

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "filesystem/file_ops.hpp"

namespace vessa::host_setup_resources::aeft_transaction {
namespace {

constexpr std::string_view kNoParent = "After Effects install destination has no parent";
constexpr std::string_view kUnsafeParent = "After Effects install destination is unsafe";
constexpr std::string_view kUnsafeSource = "After Effects install source is unsafe";
constexpr std::string_view kUnsafeDestination =
    "existing After Effects install destination is unsafe";
constexpr std::string_view kNoValidName = "After Effects install destination has no valid name";
constexpr std::string_view kSourceLink = "After Effects install source contains a symbolic link";
constexpr std::string_view kSourceSpecial =
    "After Effects install source is not a regular file or directory";

Error os_failure(int error) {
  return fail(base::os_error(error));
}

// The entry itself, never what a link points at: 0 or the system error number.
int entry_status(const fs::path& path, struct stat& st) {
  return ::lstat(path.c_str(), &st) == 0 ? 0 : errno;
}

// Expects a source already known to be a regular file, since `copy_file` would follow a link. With
// `copy_options::none` an existing destination is an error, not overwritten.
Status copy_file_with_mode(const fs::path& source, const fs::path& destination, mode_t mode,
                           const LeafFileOps& ops) {
  std::error_code ec;
  fs::copy_file(source, destination, fs::copy_options::none, ec);
  if (ec) return os_failure(ec.value());
  // The mask drops the file type bits and keeps permissions plus set-id and sticky bits: 0100755
  // becomes 0755. An explicit chmod is not narrowed by the umask.
  if (::chmod(destination.c_str(), mode & 07777) != 0) return os_failure(errno);
  return ops.flush(destination);
}

// Opens the file or folder read-only, without following a link, and flushes it.
Status flush_leaf_path(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0)
    return fail(fmt::format("failed to flush {}: {}", path.string(), base::os_error(errno)));
  // A flush interrupted by a signal is repeated; any other failure ends the loop and is reported
  // with the path.
  int flushed = filesystem::system_file_ops().full_flush(fd);
  while (flushed != 0 && errno == EINTR) flushed = filesystem::system_file_ops().full_flush(fd);
  int error = flushed == 0 ? 0 : errno;
  ::close(fd);
  if (error != 0)
    return fail(fmt::format("failed to flush {}: {}", path.string(), base::os_error(error)));
  return {};
}

}  // namespace

const LeafFileOps& system_leaf_file_ops() {
  // Built once on first use and kept until exit, so the reference handed out stays valid for
  // default arguments.
  static const LeafFileOps ops{
      [](const fs::path& from, const fs::path& to) {
        return filesystem::system_file_ops().rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
      },
      [](const fs::path& path) { return remove_file_or_directory(path); },
      [](const fs::path& path) { return flush_leaf_path(path); },
  };
  return ops;
}

Result<std::string> fresh_identifier() {
  auto uuid = base::Uuid::generate();
  if (!uuid) return fail(uuid.error());
  std::string id;
  // A UUID's text has 36 characters, four of them hyphens; dropping those leaves the 32 digits
  // that `is_leaf_identifier` demands.
  for (char c : uuid->to_string()) {
    if (c != '-') id.push_back(c);
  }
  return id;
}

// The suffix here and the one in `backup_name` are spelled out again in `recover_leaf_siblings`;
// change them together, or leftovers are no longer recognised.
std::string candidate_name(std::string_view item, std::string_view id) {
  return fmt::format(".{}.{}.kestro-candidate", item, id);
}

std::string backup_name(std::string_view item, std::string_view id) {
  return fmt::format(".{}.{}.kestro-backup", item, id);
}

// Recurses depth first and stops at the first error. The lstat at the top of every call is what
// refuses links and special files at any depth, not only at the root.
Status copy_regular_tree(const fs::path& source, const fs::path& destination,
                         const LeafFileOps& ops) {
  struct stat st {};
  if (int error = entry_status(source, st); error != 0) return os_failure(error);
  if (S_ISLNK(st.st_mode)) return fail(std::string(kSourceLink));
  if (S_ISREG(st.st_mode)) return copy_file_with_mode(source, destination, st.st_mode, ops);
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kSourceSpecial));

  // Created with wide permissions at first; the source's mode follows after the children. A source
  // folder of mode 0555 would otherwise refuse the entries still to be written into it.
  if (::mkdir(destination.c_str(), 0777) != 0) return os_failure(errno);
  std::error_code ec;
  fs::directory_iterator it(source, ec);
  if (ec) return os_failure(ec.value());
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (auto copied = copy_regular_tree(it->path(), destination / it->path().filename(), ops);
        !copied)
      return copied;
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops as if the
  // folder were exhausted. Only this check tells a broken listing from a complete one.
  if (ec) return os_failure(ec.value());
  if (::chmod(destination.c_str(), st.st_mode & 07777) != 0) return os_failure(errno);
  return ops.flush(destination);
}

Status remove_file_or_directory(const fs::path& path) {
  struct stat st {};
  if (int error = entry_status(path, st); error != 0) {
    if (error == ENOENT) return {};
    return os_failure(error);
  }
  if (S_ISDIR(st.st_mode)) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return os_failure(ec.value());
    return {};
  }
  if (::unlink(path.c_str()) != 0) return os_failure(errno);
  return {};
}

namespace {

bool is_leaf_identifier(std::string_view text) {
  return text.size() == 32 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Whether `entry` is ".{item}.{id}{suffix}" with a leaf identifier.
bool is_leaf_sibling(std::string_view entry, std::string_view item, std::string_view suffix) {
  // The exact length is checked first, so item and suffix cannot overlap and the cuts below stay
  // in range. For item "a.jsx" and suffix ".kestro-backup" it is 1 + 5 + 1 + 32 + 14 = 53.
  if (entry.size() != 1 + item.size() + 1 + 32 + suffix.size() || entry.front() != '.')
    return false;
  entry.remove_prefix(1);
  if (!entry.starts_with(item) || !entry.ends_with(suffix)) return false;
  entry.remove_prefix(item.size());
  entry.remove_suffix(suffix.size());
  // Exactly 33 characters are left here: the separating dot and the identifier.
  return entry.front() == '.' && is_leaf_identifier(entry.substr(1));
}

}  // namespace

// Matches are collected before anything is renamed or removed, so the folder does not change while
// it is being listed.
Status recover_leaf_siblings(const fs::path& leaf, const LeafFileOps& ops) {
  const fs::path parent = leaf.parent_path();
  const std::string item = leaf.filename().string();
  std::vector<fs::path> backups;
  std::vector<fs::path> candidates;
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return {};
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (is_leaf_sibling(entry, item, ".kestro-backup")) backups.push_back(it->path());
    if (is_leaf_sibling(entry, item, ".kestro-candidate")) candidates.push_back(it->path());
  }
  // Directory order is unspecified; sorting makes the choice among several backups repeatable.
  // Identifiers are random, so the order says nothing about age.
  std::sort(backups.begin(), backups.end());
  struct stat st {};
  // Only a missing leaf calls for a restore. If it is present, even as a dangling link, the
  // backups are mere leftovers and go with the candidates.
  if (entry_status(leaf, st) == ENOENT && !backups.empty()) {
    // Moved aside by a swap or removal that never finished: the old item goes back.
    if (int error = ops.rename(backups.front(), leaf); error != 0) return os_failure(error);
    // Taken off the list because it is now the leaf itself; what stays is removed below.
    backups.erase(backups.begin());
    if (auto flushed = ops.flush(parent); !flushed) return flushed;
  }
  for (const auto* group : {&backups, &candidates}) {
    for (const auto& sibling : *group) (void)ops.remove(sibling);
  }
  return {};
}

Result<PreparedLeafSwap> PreparedLeafSwap::prepare(const fs::path& source,
                                                   const fs::path& destination,
                                                   const LeafFileOps& ops) {
  const fs::path parent = destination.parent_path();
  // A bare relative name such as "item" has an empty parent path and is refused here.
  if (parent.empty()) return fail(std::string(kNoParent));
  struct stat st {};
  // lstat does not follow links, so a parent that is itself a link to a folder is refused too.
  if (int error = entry_status(parent, st); error != 0) return os_failure(error);
  if (!S_ISDIR(st.st_mode)) return fail(std::string(kUnsafeParent));

  if (int error = entry_status(source, st); error != 0) return os_failure(error);
  // Kept in its own variable because `st` is overwritten by the destination's status below.
  const bool source_is_directory = S_ISDIR(st.st_mode);
  if (!source_is_directory && !S_ISREG(st.st_mode)) return fail(std::string(kUnsafeSource));

  bool existed = false;
  // Only ENOENT counts as absent; any other failure stops, since the destination's state would be
  // unknown. `existed` later decides whether `activate` makes a backup.
  if (int error = entry_status(destination, st); error == 0) {
    const bool same_kind = source_is_directory ? S_ISDIR(st.st_mode) : S_ISREG(st.st_mode);
    if (!same_kind) return fail(std::string(kUnsafeDestination));
    existed = true;
  } else if (error != ENOENT) {
    return os_failure(error);
  }

  const std::string name = destination.filename().string();
  // A path ending in a slash has an empty filename. The name becomes part of both sibling names,
  // so it has to be a real entry name.
  if (name.empty() || name == "." || name == ".." || !base::utf8::is_valid(name))
    return fail(std::string(kNoValidName));

  auto id = fresh_identifier();
  if (!id) return fail(id.error());
  // Built before the copy, so that an exception during copying still removes the candidate through
  // the destructor.
  PreparedLeafSwap swap(parent / backup_name(name, *id), parent / candidate_name(name, *id),
                        destination, existed, ops);
  if (auto copied = copy_regular_tree(source, swap.candidate_, ops); !copied) {
    (void)remove_file_or_directory(swap.candidate_);  // the copy's error is the one to report
    // Cleanup has been tried already; this keeps the destructor from trying again.
    swap.finished_ = true;
    return fail(copied.error());
  }
  return swap;
}

PreparedLeafSwap::PreparedLeafSwap(fs::path backup, fs::path candidate, fs::path destination,
                                   bool existed, LeafFileOps ops)
    : backup_(std::move(backup)),
      candidate_(std::move(candidate)),
      destination_(std::move(destination)),
      existed_(existed),
      ops_(std::move(ops)) {}

PreparedLeafSwap::PreparedLeafSwap(PreparedLeafSwap&& other) noexcept
    : backup_(std::move(other.backup_)),
      candidate_(std::move(other.candidate_)),
      destination_(std::move(other.destination_)),
      activated_(other.activated_),
      backed_up_(other.backed_up_),
      existed_(other.existed_),
      finished_(other.finished_),
      ops_(std::move(other.ops_)) {
  // Otherwise its destructor would run `rollback` with moved-out paths and operations, against a
  // swap that now belongs to the new object.
  other.finished_ = true;  // the moved-from swap has nothing left to undo
}

// Covers an activated swap as well: without `commit` the new item is taken out again and the old
// one returns.
PreparedLeafSwap::~PreparedLeafSwap() {
  if (!finished_) (void)rollback();  // a discarded swap undoes itself; nobody is left to tell
}

// Call once, after `prepare`. Each flag is set only after its rename succeeded, so `rollback`
// never undoes a step that did not happen.
Status PreparedLeafSwap::activate() {
  if (existed_) {
    if (int error = ops_.rename(destination_, backup_); error != 0) return os_failure(error);
    backed_up_ = true;
  }
  // Between the two renames the destination is absent; a process killed here leaves the backup
  // that `recover_leaf_siblings` puts back.
  int placed = ops_.rename(candidate_, destination_);
  if (placed == 0) {
    activated_ = true;
    return ops_.flush(destination_.parent_path());
  }
  const std::string cause = base::os_error(placed);
  // If the restore fails as well, `backed_up_` stays true, so a later `rollback` tries that rename
  // again.
  if (backed_up_) {
    if (int restored = ops_.rename(backup_, destination_); restored != 0)
      return fail(fmt::format("{}; failed to restore After Effects backup: {}", cause,
                              base::os_error(restored)));
    backed_up_ = false;
  }
  return fail(cause);
}

// The order matters: a folder cannot be renamed onto a non-empty one, so the new item must go
// before the backup returns.
Status PreparedLeafSwap::rollback() {
  if (finished_) return {};
  if (activated_) {
    if (auto removed = ops_.remove(destination_); !removed) return removed;
    activated_ = false;
  }
  if (backed_up_) {
    if (int error = ops_.rename(backup_, destination_); error != 0) return os_failure(error);
    backed_up_ = false;
  }
  // After a successful activation the candidate has already been renamed away; removing an absent
  // path counts as success.
  if (auto removed = ops_.remove(candidate_); !removed) return removed;
  finished_ = true;
  return {};
}

void PreparedLeafSwap::commit() {
  // Set before the removals, so the destructor can no longer undo the installed item, whatever
  // they answer.
  finished_ = true;
  (void)ops_.remove(backup_);  // the new item is in place; a leftover sibling harms nothing
  (void)ops_.remove(candidate_);
}

// Touches nothing on disk; until `move_aside` succeeds a rollback only marks the object finished.
PreparedLeafRemoval::PreparedLeafRemoval(fs::path target, fs::path backup, const LeafFileOps& ops)
    : backup_(std::move(backup)), target_(std::move(target)), ops_(ops) {}

PreparedLeafRemoval::PreparedLeafRemoval(PreparedLeafRemoval&& other) noexcept
    : backup_(std::move(other.backup_)),
      target_(std::move(other.target_)),
      moved_(other.moved_),
      finished_(other.finished_),
      ops_(std::move(other.ops_)) {
  // Only one object may put the target back; the moved-from one must stay idle on destruction.
  other.finished_ = true;
}

PreparedLeafRemoval::~PreparedLeafRemoval() {
  if (!finished_) (void)rollback();  // as for a swap: undone silently when discarded
}

// On failure `moved_` stays false and the target is still in place, so there is nothing to put
// back.
Status PreparedLeafRemoval::move_aside() {
  if (int error = ops_.rename(target_, backup_); error != 0) return os_failure(error);
  moved_ = true;
  return {};
}

// Does nothing after `commit` or an earlier successful rollback, and can be repeated after a
// failed rename.
Status PreparedLeafRemoval::rollback() {
  if (finished_) return {};
  if (moved_) {
    if (int error = ops_.rename(backup_, target_); error != 0) return os_failure(error);
    moved_ = false;
  }
  finished_ = true;
  return {};
}

void PreparedLeafRemoval::commit() {
  // From here the destructor no longer restores the target, even if the backup cannot be deleted.
  finished_ = true;
  (void)ops_.remove(backup_);  // the legacy bundle is retired; a leftover backup harms nothing
}

}  // namespace vessa::host_setup_resources::aeft_transaction
