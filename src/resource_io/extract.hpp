#pragma once
// Zip archive to directory tree, all or nothing: every entry is held to the limits and path
// rules before any byte is written, the tree is written into a hidden staging folder beside the
// destination, flushed, and swapped in whole through a backup name. The written tree is flushed
// to stable storage in one pass (syncfs on the staging folder's file system) before the swap,
// not file by file: one journal commit instead of one per file, the same guarantee at the swap.
#include <cstdint>
#include <filesystem>

#include "base/result.hpp"
#include "resource_io/renderer_policy.hpp"

namespace vessa::resource_io {

inline constexpr std::uint64_t kMaxArchiveEntries = 4096;
inline constexpr std::uint64_t kMaxArchiveEntryBytes = 536'870'912;    // 512 MiB
inline constexpr std::uint64_t kMaxArchiveTotalBytes = 2'147'483'648;  // 2 GiB
inline constexpr std::uint64_t kArchiveRatioFactor = 200;
inline constexpr std::uint64_t kArchiveRatioAllowance = 16'777'216;  // 16 MiB

struct ExtractOptions {
  // Null: no renderer policy. Otherwise every entry's final location must pass its change check.
  const RendererFilePolicy* renderer_policy = nullptr;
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

// Rename staging over destination (through `backup` when the destination exists), remove the
// backup, flush the parent ("failed to flush {}: {}").
Status promote_directory(const std::filesystem::path& staging,
                         const std::filesystem::path& destination,
                         const std::filesystem::path& backup);

// Whether an entry name stays inside the destination: no NUL, not absolute (no leading slash
// or backslash, no drive prefix), no ".." climbing above the top ("/" and "\" both separate).
bool enclosed_name(std::string_view name);

}  // namespace vessa::resource_io
