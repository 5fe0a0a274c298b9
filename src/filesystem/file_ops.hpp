#pragma once

// The system calls `replace_file` makes, behind a small table so tests can make one of them fail
// (a flush reporting EIO, a flush interrupted by a signal) without a broken disk.

#include <filesystem>

#include "base/result.hpp"

namespace vessa::filesystem {

struct FileOps {
  int (*open)(const char* path, int flags);
  // A full flush of the descriptor to stable storage.
  int (*full_flush)(int fd);
  int (*close)(int fd);
  int (*rename)(const char* from, const char* to);
};

// The real calls; `fsync` stands in for the macOS F_FULLFSYNC.
const FileOps& system_file_ops();

// `replace_file` with the given system calls.
Status replace_file_with(const FileOps& ops, const std::filesystem::path& temporary,
                         const std::filesystem::path& destination);

}  // namespace vessa::filesystem
