#pragma once

// The two primitives through which the After Effects install changes the host's folders: a
// prepared swap, which replaces one file or folder (a leaf) by a copy written beside it first,
// and a prepared removal, which moves a leaf aside so that it can be put back. Both keep what they
// replace at a backup sibling until their caller commits, and both undo themselves when they are
// destroyed unfinished (errors ignored there). Every final step is a rename within one folder.
//
// Siblings, with one fresh identifier (32 lower-case hexadecimal digits) per item:
// ".{name}.{id}.kestro-candidate" (the new copy) and ".{name}.{id}.kestro-backup" (the old item).
//
// Texts: "After Effects install destination has no parent", "After Effects install destination
// is unsafe", "After Effects install source is unsafe", "existing After Effects install
// destination is unsafe", "After Effects install destination has no valid name", "After Effects
// install source contains a symbolic link", "After Effects install source is not a regular file
// or directory", "{}; failed to restore After Effects backup: {}" (the rename's text, the restore's
// text), and the system's text "{} (os error {})" for every other failed call.
//
// Synchronous and lock-free: the caller runs them on the blocking pool and serialises them.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vessa::host_setup_resources::aeft_transaction {

namespace fs = std::filesystem;

// The changes a swap or removal makes once prepared, behind a table so tests can make any one of
// them fail (or stop the process there). `rename` answers 0 or the system error number; `remove`
// is `remove_file_or_directory`; `flush` brings one file or folder to stable storage, "failed to
// flush {}: {}" (the path, the system's text) when it cannot.
struct LeafFileOps {
  std::function<int(const fs::path& from, const fs::path& to)> rename;
  std::function<Status(const fs::path& path)> remove;
  std::function<Status(const fs::path& path)> flush;
};
const LeafFileOps& system_leaf_file_ops();

// A fresh version 4 UUID as 32 lower-case hexadecimal digits.
Result<std::string> fresh_identifier();
std::string candidate_name(std::string_view item, std::string_view id);
std::string backup_name(std::string_view item, std::string_view id);

// What a swap or removal killed part-way left beside `leaf`: when the leaf is missing and a backup
// sibling of it exists, that backup goes back in its place; every other candidate and backup
// sibling of this leaf (exactly ".{name}.{id}.kestro-candidate" and ".{name}.{id}.kestro-backup"
// with a 32-digit identifier, nobody else's names) is removed. A failed restore is the answer; a
// sibling that cannot be removed stays for the next run. A folder that cannot be listed holds
// nothing to repair.
Status recover_leaf_siblings(const fs::path& leaf, const LeafFileOps& ops = system_leaf_file_ops());

// Copies a tree of real folders and regular files; each copy gets its source's permission bits,
// a folder after its contents, and is flushed to stable storage once complete (a file after its
// bytes and mode, a folder after its entries), so that the rename making the copy live never
// makes an empty or partial item live after a power loss. The destination must not exist. What
// was written stays on failure.
Status copy_regular_tree(const fs::path& source, const fs::path& destination,
                         const LeafFileOps& ops = system_leaf_file_ops());
// Absent is success; a real folder goes with its contents (links inside are not followed);
// anything else, a link included, is unlinked itself.
Status remove_file_or_directory(const fs::path& path);

class PreparedLeafSwap {
 public:
  // Checks the destination's parent, the source and any existing destination (same kind as the
  // source, never a link), then copies the source to the candidate sibling. Nothing moves yet.
  static Result<PreparedLeafSwap> prepare(const fs::path& source, const fs::path& destination,
                                          const LeafFileOps& ops = system_leaf_file_ops());

  PreparedLeafSwap(PreparedLeafSwap&& other) noexcept;
  PreparedLeafSwap& operator=(PreparedLeafSwap&&) = delete;
  PreparedLeafSwap(const PreparedLeafSwap&) = delete;
  PreparedLeafSwap& operator=(const PreparedLeafSwap&) = delete;
  ~PreparedLeafSwap();

  // Moves the old item to the backup, then the candidate onto the destination, then flushes the
  // folder that holds them so the renames survive a power loss; when the second rename fails the
  // old item is put back. A failed flush is answered with the new item in place (a rollback
  // takes it out again).
  Status activate();
  // Removes the new item, puts the old one back, removes the candidate. A failed step keeps the
  // flags, so a second call resumes where the first stopped.
  Status rollback();
  // Finished; the backup and the candidate are removed, outcomes ignored.
  void commit();

  const fs::path& backup() const { return backup_; }
  const fs::path& candidate() const { return candidate_; }
  const fs::path& destination() const { return destination_; }
  bool activated() const { return activated_; }
  bool backed_up() const { return backed_up_; }
  bool existed() const { return existed_; }
  bool finished() const { return finished_; }

 private:
  PreparedLeafSwap(fs::path backup, fs::path candidate, fs::path destination, bool existed,
                   LeafFileOps ops);

  fs::path backup_;
  fs::path candidate_;
  fs::path destination_;
  bool activated_ = false;
  bool backed_up_ = false;
  bool existed_ = false;
  bool finished_ = false;
  LeafFileOps ops_;
};

class PreparedLeafRemoval {
 public:
  PreparedLeafRemoval(fs::path target, fs::path backup,
                      const LeafFileOps& ops = system_leaf_file_ops());
  PreparedLeafRemoval(PreparedLeafRemoval&& other) noexcept;
  PreparedLeafRemoval& operator=(PreparedLeafRemoval&&) = delete;
  PreparedLeafRemoval(const PreparedLeafRemoval&) = delete;
  PreparedLeafRemoval& operator=(const PreparedLeafRemoval&) = delete;
  ~PreparedLeafRemoval();

  // Renames the target to the backup.
  Status move_aside();
  // Puts the backup back when it was moved; a failed rename keeps the flags.
  Status rollback();
  // Finished; the backup is removed, outcome ignored.
  void commit();

  const fs::path& backup() const { return backup_; }
  const fs::path& target() const { return target_; }
  bool moved() const { return moved_; }
  bool finished() const { return finished_; }

 private:
  fs::path backup_;
  fs::path target_;
  bool moved_ = false;
  bool finished_ = false;
  LeafFileOps ops_;
};

}  // namespace vessa::host_setup_resources::aeft_transaction
