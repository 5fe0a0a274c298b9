#pragma once

// Whole-entry renames within one file system, for folders as well as files: the plain rename
// and the exchange of two names in one step. `replace_file` stays the way to replace a file's
// content durably; these only move names, and neither flushes the folder that holds them.

#include <filesystem>

namespace vessa::filesystem {

// rename(2): 0, or the system error number.
int rename_entry(const std::filesystem::path& from, const std::filesystem::path& to);

// Swaps two existing entries of one file system in one step, so that at no moment is either name
// missing: renameat2 with RENAME_EXCHANGE on Linux, renamex_np with RENAME_SWAP on macOS. 0, or
// the system error number; a platform or a file system without the operation answers one of the
// numbers that `exchange_unsupported` recognises, and nothing has changed then.
int exchange_entries(const std::filesystem::path& first, const std::filesystem::path& second);

// Whether an error of `exchange_entries` means the operation does not exist here (ENOSYS, EINVAL,
// ENOTSUP and its twin EOPNOTSUPP) rather than that it failed.
bool exchange_unsupported(int error);

}  // namespace vessa::filesystem
