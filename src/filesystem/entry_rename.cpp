/*
 * Thin wrappers that turn the system's -1-and-errno convention into a returned error number, so a
 * caller can pass a failed exchange to the classifier and tell an absent operation from a real
 * failure.
 */
#include "filesystem/entry_rename.hpp"

#include <cerrno>
#include <cstdio>

#include <fcntl.h>

namespace vessa::filesystem {

int rename_entry(const std::filesystem::path& from, const std::filesystem::path& to) {
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

int exchange_entries(const std::filesystem::path& first, const std::filesystem::path& second) {
#if defined(__APPLE__)
  return ::renamex_np(first.c_str(), second.c_str(), RENAME_SWAP) == 0 ? 0 : errno;
#elif defined(__linux__)
  // AT_FDCWD resolves relative paths against the working directory, as plain rename does.
  return ::renameat2(AT_FDCWD, first.c_str(), AT_FDCWD, second.c_str(), RENAME_EXCHANGE) == 0
             ? 0
             : errno;
#else
  (void)first;
  (void)second;
  return ENOSYS;
#endif
}

bool exchange_unsupported(int error) {
  return error == ENOSYS || error == EINVAL || error == ENOTSUP || error == EOPNOTSUPP;
}

}  // namespace vessa::filesystem
