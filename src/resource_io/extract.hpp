#pragma once
// Zip archive to directory tree, all or nothing: every entry is held to the limits and path
// rules before any byte is written, the tree is written into a hidden staging folder beside the
// destination, flushed, and swapped in whole (see `promote_directory`). The written tree is flushed
// to stable storage in one pass (syncfs on the staging folder's file system) before the swap,
// not file by file: one journal commit instead of one per file, the same guarantee at the swap.
// Each extraction first repairs what a killed earlier one left beside the destination, unless
// another extraction into the same folder is running at that moment (a shared advisory lock on
// the parent folder tells; the repair needs it exclusively and otherwise waits for the next run).
#include <cstdint>
#include <filesystem>
#include <functional>
#include <system_error>

#include "base/result.hpp"
#include "resource_io/renderer_policy.hpp"

namespace vessa::resource_io {

inline constexpr std::uint64_t kMaxArchiveEntries = 4096;
inline constexpr std::uint64_t kMaxArchiveEntryBytes = 536'870'912;    // 512 MiB
inline constexpr std::uint64_t kMaxArchiveTotalBytes = 2'147'483'648;  // 2 GiB
inline constexpr std::uint64_t kArchiveRatioFactor = 200;
inline constexpr std::uint64_t kArchiveRatioAllowance = 16'777'216;  // 16 MiB

// The name changes and removals of a promotion, behind a table so tests can make any one of them
// fail or stop the process there. `exchange` and `rename` answer 0 or the system error number.
struct PromoteOps {
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> exchange;
  std::function<int(const std::filesystem::path&, const std::filesystem::path&)> rename;
  std::function<void(const std::filesystem::path&, std::error_code&)> remove_tree;
};
const PromoteOps& system_promote_ops();

struct ExtractOptions {
  // Null: no renderer policy. Otherwise every entry's final location must pass its change check.
  const RendererFilePolicy* renderer_policy = nullptr;
  // Null: the system's calls.
  const PromoteOps* promote_ops = nullptr;
};

// Texts: "resource extraction destination has no parent", "... exists and is not a directory",
// "... has no valid name", "resource archive contains more than 4096 entries", "resource archive
// symbolic links are forbidden", "resource archive special files are forbidden" (devices, FIFOs,
// sockets), "resource archive contains an unsafe path", "resource archive entry exceeds the 512
// MiB limit", "resource archive expanded size overflow", "resource archive expands beyond the 2
// GiB limit", "resource archive entry has a suspicious compression ratio", the zip reader's,
// the renderer policy's and the system's texts. Encrypted entries fail with the reader's text.
Status extract_archive(const std::filesystem::path& archive,
                       const std::filesystem::path& destination, const ExtractOptions& options);

// The same from an archive the caller holds open for reading: the bytes extracted are those of
// the file behind `archive_fd`, whatever its name has come to hold since. The descriptor stays
// the caller's and open.
Status extract_archive_from_descriptor(int archive_fd, const std::filesystem::path& destination,
                                       const ExtractOptions& options);

// The renderer policy flag form the callers name: policy on requires `policy`.
Status extract_archive_with_renderer_policy(const std::filesystem::path& archive,
                                            const std::filesystem::path& destination,
                                            const RendererFilePolicy* policy);

// Puts staging in the destination's place and flushes the parent ("failed to flush {}: {}"). An
// existing destination is exchanged with staging in one step where the file system can, so the
// destination name is never missing, and the previous tree is removed from the staging name
// afterwards; elsewhere it goes through `backup`: destination to backup, staging to destination,
// backup removed.
Status promote_directory(const std::filesystem::path& staging,
                         const std::filesystem::path& destination,
                         const std::filesystem::path& backup,
                         const PromoteOps& ops = system_promote_ops());

// What a promotion killed part-way left beside `destination`: when the destination is missing and
// a backup of it exists, the backup goes back in its place; every other staging and backup
// sibling of this destination (".{name}.extract-{uuid}", ".{name}.backup-{uuid}", exact names
// only) is removed. Best effort: what cannot be repaired now is left for the next run. The caller
// makes sure no extraction into this destination is under way (the extraction does, before it
// starts its own).
void recover_interrupted_promotion(const std::filesystem::path& destination,
                                   const PromoteOps& ops = system_promote_ops());

// Whether an entry name stays inside the destination: no NUL, not absolute (no leading slash
// or backslash, no drive prefix), no ".." climbing above the top ("/" and "\" both separate).
bool enclosed_name(std::string_view name);

}  // namespace vessa::resource_io
