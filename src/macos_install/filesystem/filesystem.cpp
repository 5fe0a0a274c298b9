/*
 * Prepares the Applications folder, decides whether a target may be overwritten, and carries out
 * the copy, moves, removal and launch of an install attempt. The first two steps sort failures
 * into `unavailable`, which lets the caller try another folder, and `failed`, which stops it; the
 * remaining steps return a plain text. Nothing is remembered between calls, so each answer about
 * the disk holds only for the moment it was taken. The moves therefore use rename flags that make
 * the kernel enforce the expected state itself.
 */
#include "macos_install/filesystem/filesystem.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "process/process.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::macos_install::filesystem {
namespace {

namespace fs = std::filesystem;
using base::os_error;

// c_str() ends at the first NUL, so a path such as "/a\0b" would reach the rename as "/a" and move
// a different entry.
Status no_nul(const fs::path& path) {
  if (path.native().find('\0') != std::string::npos) {
    return Error(fmt::format("macOS installation path contains a NUL byte: {}", path.string()));
  }
  return ok();
}

// renameat2 is the Linux spelling of the exchange and the exclusive move.
int rename_with(const fs::path& from, const fs::path& to, unsigned int flags) {
  // AT_FDCWD resolves relative paths against the working directory. The result is nonzero on
  // failure with the cause in errno, which callers must read before another call changes it.
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), flags);
}

}  // namespace

InstallStatus prepare_applications_directory(const fs::path& folder, bool create_missing) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return tl::unexpected(InstallError::unavailable(
        fmt::format("Applications location must be a regular directory: {}", folder.string())));
  }
  // Saved at once, because formatting or a later system call may overwrite errno.
  int error = errno;
  if (error == ENOENT && create_missing) {
    // The umask reduces 0777, so the folder gets the user's usual permissions.
    if (::mkdir(folder.c_str(), 0777) == 0) return {};
    int made = errno;
    // Something appeared between lstat and mkdir. It is judged again, since it may be a file or a
    // link; passing false rules out a second mkdir, so the recursion ends after one step.
    if (made == EEXIST) return prepare_applications_directory(folder, false);
    return tl::unexpected(InstallError::unavailable(fmt::format(
        "cannot create Applications location {}: {}", folder.string(), os_error(made))));
  }
  // Only these two causes leave another folder worth trying. Others, such as ENOTDIR, fall through
  // to `failed` and end the whole bootstrap.
  if (error == ENOENT || error == EACCES) {
    return tl::unexpected(InstallError::unavailable(fmt::format(
        "Applications location is unavailable {}: {}", folder.string(), os_error(error))));
  }
  return tl::unexpected(InstallError::failed(fmt::format(
      "cannot inspect Applications location {}: {}", folder.string(), os_error(error))));
}

// This is an early check made before the costly copy. The target can still change afterwards, so
// install_and_relaunch inspects it again just before the move.
InstallStatus ensure_target_is_replaceable(const fs::path& target,
                                           std::string_view expected_identifier,
                                           const signing::ExpectedIdentity& identity) {
  struct stat st {};
  if (::lstat(target.c_str(), &st) != 0) {
    int error = errno;
    if (error == ENOENT) return {};
    if (error == EACCES) {
      return tl::unexpected(InstallError::unavailable(fmt::format(
          "macOS installation target is not accessible {}: {}", target.string(), os_error(error))));
    }
    return tl::unexpected(InstallError::failed(fmt::format(
        "cannot inspect macOS installation target {}: {}", target.string(), os_error(error))));
  }
  if (!S_ISDIR(st.st_mode)) {
    return tl::unexpected(InstallError::unavailable(
        fmt::format("macOS installation target is occupied by a non-bundle: {}", target.string())));
  }
  // An error means the signature could not be checked, as with an unsigned bundle; false means it
  // is valid but belongs to another application. Both leave the target untouched.
  auto same = signing::existing_target_is_same_application(target, expected_identifier, identity);
  if (!same) {
    return tl::unexpected(InstallError::unavailable(
        fmt::format("macOS installation target cannot be identified safely ({}): {}",
                    target.string(), same.error())));
  }
  if (!*same) {
    return tl::unexpected(InstallError::unavailable(fmt::format(
        "macOS installation target is occupied by another application: {}", target.string())));
  }
  return {};
}

Status copy_bundle(const fs::path& source, const fs::path& destination) {
  // ditto puts the contents of the source into the destination, so an already created staging
  // directory becomes the bundle itself instead of holding it one level down.
  auto copied = system_tools::run(system_tools::Tool::ditto,
                                  {"--rsrc", "--extattr", "--acl", "--preserveHFSCompression",
                                   source.string(), destination.string()});
  if (!copied) {
    return Error(fmt::format("cannot execute ditto for macOS installation: {}", copied.error()));
  }
  if (!copied->status.success()) {
    return Error(signing::command_failure("ditto macOS app copy", *copied));
  }
  return ok();
}

Status rename_swap(const fs::path& first, const fs::path& second) {
  if (auto s = no_nul(first); !s) return s;
  if (auto s = no_nul(second); !s) return s;
  // The exchange needs both entries to exist on one filesystem. It is symmetric, so repeating it
  // with the same two paths undoes it.
  if (rename_with(first, second, RENAME_EXCHANGE) != 0) {
    return Error(fmt::format("cannot atomically replace macOS app bundle: {}", os_error(errno)));
  }
  return ok();
}

Status rename_exclusive(const fs::path& from, const fs::path& to) {
  if (auto s = no_nul(from); !s) return s;
  if (auto s = no_nul(to); !s) return s;
  // An entry created at `to` after the caller's check makes this fail with EEXIST, whereas a plain
  // rename would silently replace an empty directory.
  if (rename_with(from, to, RENAME_NOREPLACE) != 0) {
    return Error(fmt::format("cannot atomically install macOS app bundle: {}", os_error(errno)));
  }
  return ok();
}

Status remove_regular_bundle(const fs::path& path) {
  // remove_all reports success for a missing path and would delete a plain file, so anything but a
  // real directory is refused first.
  if (auto regular = signing::require_regular_bundle(path, "discarded macOS app bundle");
      !regular) {
    return regular;
  }
  std::error_code ec;
  // A failure can leave the tree partly removed.
  fs::remove_all(path, ec);
  if (ec) {
    return Error(fmt::format("cannot remove discarded macOS app bundle {}: {}", path.string(),
                             os_error(ec.value())));
  }
  return ok();
}

Status launch_installed_bundle(const fs::path& bundle, const std::vector<std::string>& arguments) {
  // -n asks for a new instance even if the application is already running. Everything after --args
  // goes to the application: for the argument "x" the list is -n, the bundle, --args, x.
  std::vector<std::string> args{"-n", bundle.string(), "--args"};
  args.insert(args.end(), arguments.begin(), arguments.end());
  auto command = system_tools::command(system_tools::Tool::open, std::move(args));
  command.input = process::Redirect::inherit();
  command.output = process::Redirect::inherit();
  command.error = process::Redirect::inherit();
  auto child = system_tools::spawn(std::move(command));
  if (!child) return Error(fmt::format("cannot relaunch installed macOS app: {}", child.error()));
  // This waits for `open`, which returns once the launch is requested, so success says nothing
  // about how the application later exits.
  auto status = child->wait();
  if (!status) return Error(fmt::format("cannot relaunch installed macOS app: {}", status.error()));
  if (!status->success()) {
    return Error(
        fmt::format("open failed to relaunch installed macOS app: {}", status->to_string()));
  }
  return ok();
}

}  // namespace vessa::macos_install::filesystem
