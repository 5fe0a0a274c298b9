/*
 * Makes the root changes below the working folder by recursion: an entry is changed, its names are
 * listed, and each name that passes the checks is opened and becomes an entry in turn. Failures do
 * not stop the walk; they gather in one text that repair_working_folder returns as its error. A
 * name that vanishes or no longer matches is passed over without a failure. The command line
 * parser gives the request all of this works from.
 */
#include "adobe/repair_walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "adobe/repair_attributes.hpp"
#include "base/os_error.hpp"
#include "process/fd.hpp"

namespace vessa::adobe::macos_repair {
namespace {

using process::Fd;

// Inode numbers repeat between file systems, so the device has to match too.
bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Link counts matter for files alone, since a folder's own subfolders can raise its count.
bool changeable(const struct stat& st) {
  return S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && st.st_nlink == 1);
}

class Walk {
 public:
  explicit Walk(const WorkingFolderRepair& request) : request_(request) {}

  // Changes the open entry `fd` (at `path`) and, for a folder of a tree, what is below it.
  void entry(int fd, const std::string& path, bool folder) {
    change(fd, path, folder);
    // A failed change does not keep the walk from what is below.
    if (folder && request_.recursive) below(fd, path);
  }

  [[nodiscard]] const std::string& failures() const { return failures_; }

 private:
  void failed(const std::string& path, int code) {
    failures_ += fmt::format("{}: {}\n", path, base::os_error(code));
  }

  void change(int fd, const std::string& path, bool folder) {
    // The immutable flag goes first, as it makes the system refuse the changes that follow; the
    // first failure ends the work on this entry.
    if (int code = clear_immutable_flags(fd); code != 0) return failed(path, code);
    if (int code = remove_access_lists(fd, folder); code != 0) return failed(path, code);
    if (::fchown(fd, request_.user, request_.group) != 0) return failed(path, errno);
    // The mode as the change of owner left it (it may have cleared set-id bits).
    struct stat st {};
    if (::fstat(fd, &st) != 0) return failed(path, errno);
    // In a tree a file of mode 0444 becomes 0644 and one of 0555 becomes 0755, while set-id bits
    // that are still there are kept.
    mode_t mode = (st.st_mode & 07777) | S_IRUSR | S_IWUSR;
    if (folder || !request_.recursive || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0)
      mode |= S_IXUSR;
    if (::fchmod(fd, mode) != 0) return failed(path, errno);
  }

  void below(int folder_fd, const std::string& path) {
    // A second descriptor is needed because closedir closes the one it was given, and folder_fd
    // still has to serve the lookups by name.
    int listing_fd = ::openat(folder_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listing_fd < 0) return failed(path, errno);
    DIR* listing = ::fdopendir(listing_fd);
    if (listing == nullptr) {
      const int code = errno;
      ::close(listing_fd);
      return failed(path, code);
    }
    // The names are collected and the listing closed before the first child is opened, so a level
    // holds one descriptor open during the descent.
    std::vector<std::string> names;
    // readdir(3) returns null at the end and on error alike; errno tells them apart.
    errno = 0;
    while (const dirent* e = ::readdir(listing)) {
      std::string_view name = e->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
    const int read_error = errno;
    ::closedir(listing);
    // Names read before the error are still walked.
    if (read_error != 0) failed(path, read_error);
    for (const auto& name : names) {
      std::string below_path = path;
      below_path += '/';
      below_path += name;
      child(folder_fd, below_path, name);
    }
  }

  // The name is looked at, opened without following a link and without waiting (a fifo put in
  // its place), and the descriptor must be the file the name showed, with a single link for a
  // plain file; the name must still show that file with that one link once it is open.
  void child(int folder_fd, const std::string& path, const std::string& name) {
    struct stat seen {};
    if (::fstatat(folder_fd, name.c_str(), &seen, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!changeable(seen)) return;
    const bool folder = S_ISDIR(seen.st_mode);
    Fd fd(::openat(folder_fd, name.c_str(),
                   O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (folder ? O_DIRECTORY : 0)));
    if (fd.get() < 0) return;  // gone or replaced by a link meanwhile
    struct stat opened {};
    if (::fstat(fd.get(), &opened) != 0) return failed(path, errno);
    if (!same_file(opened, seen) || !changeable(opened) || opened.st_uid != seen.st_uid ||
        (opened.st_mode & S_IFMT) != (seen.st_mode & S_IFMT))
      return;
    struct stat again {};
    if (::fstatat(folder_fd, name.c_str(), &again, AT_SYMLINK_NOFOLLOW) != 0 ||
        !same_file(again, opened) || !changeable(again))
      return;
    entry(fd.get(), path, folder);
  }

  const WorkingFolderRepair& request_;
  std::string failures_;
};

Result<std::uint32_t> number(std::string_view text) {
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A sign, a space, trailing text as in 12x or a value above 4294967295 is refused.
  if (error != std::errc() || end != text.data() + text.size() || text.empty())
    return fail(std::string("not a number"));
  return value;
}

}  // namespace

Status repair_working_folder(const WorkingFolderRepair& request) {
  Fd folder(::open(".", O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  struct stat st {};
  if (folder.get() < 0 || ::fstat(folder.get(), &st) != 0 || !S_ISDIR(st.st_mode) ||
      st.st_uid != request.owner)
    return fail(std::string("the working folder is not the folder the repair checked"));
  Walk walk(request);
  walk.entry(folder.get(), ".", true);
  if (!walk.failures().empty()) {
    std::string text = walk.failures();
    // failed() ends each line with a newline; the last is dropped because main adds its own.
    text.pop_back();
    return fail(text);
  }
  return ok();
}

Result<WorkingFolderRepair> parse_repair_arguments(int argc, const char* const* argv) {
  const auto usage = std::string("usage: kestro-adobe-repair <user> <group> <owner> tree|folder");
  if (argc != 5) return fail(usage);
  auto user = number(argv[1]);
  auto group = number(argv[2]);
  auto owner = number(argv[3]);
  const std::string_view kind = argv[4];
  if (!user || !group || !owner || (kind != "tree" && kind != "folder")) return fail(usage);
  return WorkingFolderRepair{*user, *group, *owner, kind == "tree"};
}

}  // namespace vessa::adobe::macos_repair
