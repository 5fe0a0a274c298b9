#pragma once

#include <filesystem>
#include <string_view>

#include <sys/types.h>

#include "base/result.hpp"
#include "filesystem/file_ops.hpp"

namespace vessa::filesystem {

// Writes all of `bytes` to `fd` at its current offset, repeating short and interrupted writes;
// the error is the system error text.
Status write_all(int fd, std::string_view bytes);

// A freshly created, open temporary file. Closes its descriptor when it goes away; it never
// removes the file (what happens to a left-over temporary is the owner's choice).
class TemporaryFile {
 public:
  TemporaryFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&& other) noexcept;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  ~TemporaryFile();

  int fd() const { return fd_; }
  const std::filesystem::path& path() const { return path_; }

  // Writes all of `bytes` at the current offset; the error is the system error text.
  Status write_all(std::string_view bytes);
  // Closes the descriptor; the error is the system error text of a failed close.
  Status close();

 private:
  int fd_ = -1;
  std::filesystem::path path_;
};

// Creates a new file beside `destination`, named "<destination name>.<random>.tmp", with
// O_CREAT|O_EXCL (never an existing file, never through a link) and gives it `mode` with fchmod,
// so the umask does not change it. Every durable write starts here unless its temporary name is
// fixed. The error is "failed to create a temporary file for {}: {}" (the destination, the
// system error text).
Result<TemporaryFile> create_temporary_sibling(const std::filesystem::path& destination,
                                               mode_t mode = 0600);

// Writes `bytes` to a new temporary sibling and replaces `destination` with it. A failure before
// the replace removes the temporary file again; a failed replace leaves it as `replace_file` says.
Status write_file_durably(const std::filesystem::path& destination, std::string_view bytes,
                          mode_t mode = 0600);
// The same with the given system calls for the replace.
Status write_file_durably_with(const FileOps& ops, const std::filesystem::path& destination,
                               std::string_view bytes, mode_t mode = 0600);

}  // namespace vessa::filesystem
