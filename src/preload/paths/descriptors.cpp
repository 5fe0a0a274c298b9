/*
 * Opens, lists, walks, removes and copies files through descriptors rather than full paths. A
 * directory is reached from "/" one name at a time, each opened relative to the one before and
 * without following links, so renaming a parent midway cannot redirect the work. Removal and
 * walking build on the same flags and on list_names. UniqueFd owns the descriptors and closes them
 * on early returns.
 */
#include "preload/paths/descriptors.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "base/os_error.hpp"

namespace vessa::preload::paths {

namespace fs = std::filesystem;

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

// Closes the descriptor held so far, then leaves the source at -1 so that its destructor closes
// nothing. Without the self test, a self-move would close the descriptor and keep its number.
UniqueFd& UniqueFd::operator=(UniqueFd&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// Has to be called straight after the failing call, since a later one may overwrite errno.
std::string last_os_error() {
  return base::os_error(errno);
}

namespace {

// O_NOFOLLOW guards just the last component of a path, which is why these flags are used with one
// name at a time.
constexpr int kDirectoryFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The second attempt opens what the first one created. EEXIST from mkdirat means someone else made
// the name in between, so that is also settled by opening it again.
Result<UniqueFd> open_child_directory(int parent, const std::string& name, bool create_missing,
                                      bool last) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    int fd = ::openat(parent, name.c_str(), kDirectoryFlags);
    if (fd >= 0) return UniqueFd(fd);
    // Creating a folder where a file stands is "exists", as mkdir -p says it.
    if (errno == ENOTDIR && create_missing && last) return fail(base::os_error(EEXIST));
    if (errno != ENOENT || !create_missing) return fail(last_os_error());
    if (::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
      return fail(last_os_error());
    }
  }
  return fail(last_os_error());
}

}  // namespace

Result<UniqueFd> open_directory_nofollow(const fs::path& dir, bool create_missing) {
  if (!dir.is_absolute()) return fail(std::string("relative paths are not accepted"));
  UniqueFd current(::open("/", kDirectoryFlags));
  if (!current) return fail(last_os_error());
  fs::path relative = dir.relative_path();
  std::vector<std::string> names;
  // All names are collected before the first one is opened, so a ".." anywhere fails the call
  // before any folder is created.
  for (const auto& part : relative) {
    std::string name = part.string();
    if (name.empty() || name == ".") continue;
    if (name == "..") return fail(base::os_error(EINVAL));
    names.push_back(std::move(name));
  }
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    auto next = open_child_directory(current.get(), name, create_missing, i + 1 == names.size());
    if (!next) return fail(next.error());
    // The assignment closes the parent, so a deep path holds no more than two descriptors at a
    // time.
    current = std::move(*next);
  }
  return current;
}

// Only the parent is opened; the last name is neither opened nor checked. "/a/b.txt" gives a
// descriptor for "/a" and the name "b.txt".
Result<ParentAndName> open_parent_nofollow(const fs::path& path, bool create_missing) {
  if (!path.has_relative_path()) return fail(std::string("path has no parent directory"));
  auto parent = open_directory_nofollow(path.parent_path(), create_missing);
  if (!parent) return fail(parent.error());
  return ParentAndName{std::move(*parent), path.filename().string()};
}

namespace {

// Empties the directory open at `fd`; every entry is judged by its own lstat-like look.
Status empty_directory(int fd) {
  // The names are read in full before anything is removed, so removals cannot disturb the listing.
  // The first failure stops the work and leaves the remaining entries.
  auto names = list_names(fd);
  if (!names) return fail(names.error());
  for (const auto& name : *names) {
    if (auto removed = remove_tree_at(fd, name); !removed) return removed;
  }
  return ok();
}

}  // namespace

// Calls itself through empty_directory for each nested folder, keeping one descriptor open per
// depth. A link is removed itself and its target left alone. A name that is already gone counts as
// removed.
Status remove_tree_at(int dir_fd, const std::string& name) {
  struct stat info {};
  if (::fstatat(dir_fd, name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return ok();
    return fail(last_os_error());
  }
  if (!S_ISDIR(info.st_mode)) {
    if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT) return fail(last_os_error());
    return ok();
  }
  // O_NOFOLLOW: a directory swapped for a link after the look above is not entered.
  UniqueFd child(::openat(dir_fd, name.c_str(), kDirectoryFlags));
  if (!child) return fail(last_os_error());
  if (auto emptied = empty_directory(child.get()); !emptied) return emptied;
  // Works only on an empty directory, so an entry added after the listing makes this fail.
  if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    return fail(last_os_error());
  }
  return ok();
}

Result<std::vector<std::string>> list_names(int dir_fd) {
  // closedir closes the descriptor it was given, so it gets a duplicate and the caller's stays
  // open.
  int listing_fd = ::dup(dir_fd);
  if (listing_fd < 0) return fail(last_os_error());
  DIR* listing = ::fdopendir(listing_fd);
  if (listing == nullptr) {
    ::close(listing_fd);
    return fail(last_os_error());
  }
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; only errno tells them apart, so it is
  // cleared before each call.
  errno = 0;
  while (dirent* entry = ::readdir(listing)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
    errno = 0;
  }
  // Saved here because closedir may change errno.
  int error = errno;
  ::closedir(listing);
  if (error != 0) return fail(base::os_error(error));
  return names;
}

// Answers true when the visitor stopped the walk and false when the tree was walked to its end. A
// level is visited in full before any of its folders is entered, and folders are taken from the
// back: if a and b are both to be entered, b comes first. An explicit stack replaces recursion.
Result<bool> walk_tree_nofollow(UniqueFd start, const TreeVisitor& visit) {
  struct Child {
    std::string name;
    std::uint64_t device;
    std::uint64_t inode;
  };
  struct Level {
    UniqueFd dir;
    std::string path;
    std::vector<Child> pending;
  };
  // Lists a level, keeping the names of the directories to walk into rather than descriptors.
  auto list_level = [&visit](Level& level) -> Result<bool> {
    auto names = list_names(level.dir.get());
    if (!names) return fail(names.error());
    for (const auto& name : *names) {
      auto step = visit(TreeEntry{level.dir.get(), name, level.path});
      if (!step) return fail(step.error());
      if (step->kind == TreeStep::Kind::stop) return true;
      if (step->kind == TreeStep::Kind::descend) {
        level.pending.push_back({name, step->device, step->inode});
      }
    }
    return false;
  };
  std::vector<Level> levels;
  levels.push_back({std::move(start), std::string(), {}});
  auto stopped = list_level(levels.back());
  while (stopped && !*stopped && !levels.empty()) {
    if (levels.back().pending.empty()) {
      levels.pop_back();
      continue;
    }
    Level& parent = levels.back();
    Child child = std::move(parent.pending.back());
    parent.pending.pop_back();
    UniqueFd dir(::openat(parent.dir.get(), child.name.c_str(), kDirectoryFlags));
    if (!dir) return fail(last_os_error());
    struct stat info {};
    if (::fstat(dir.get(), &info) != 0) return fail(last_os_error());
    // The opened folder must be the one the visitor judged. Another one put under the same name
    // has a different device or inode and ends the walk as not found.
    if (static_cast<std::uint64_t>(info.st_dev) != child.device ||
        static_cast<std::uint64_t>(info.st_ino) != child.inode) {
      return fail(base::os_error(ENOENT));
    }
    // Built before the stack changes, because popping or pushing a level invalidates the parent
    // reference.
    std::string path = parent.path.empty() ? child.name : parent.path + "/" + child.name;
    // A level with nothing left to walk into needs its descriptor no more.
    if (parent.pending.empty()) levels.pop_back();
    levels.push_back({std::move(dir), std::move(path), {}});
    stopped = list_level(levels.back());
  }
  return stopped;
}

Status copy_contents(int from_fd, int to_fd) {
  // The kernel copies without a trip through user memory where the file systems allow it.
  bool kernel_copy = true;
  while (kernel_copy) {
    // Null offsets make the kernel advance both descriptors' own positions, so if a later round
    // has to fall back, the loop below carries on from there.
    ssize_t copied = ::copy_file_range(from_fd, nullptr, to_fd, nullptr, 1 << 30, 0);
    if (copied > 0) continue;
    if (copied == 0) return ok();
    if (errno == EINTR) continue;
    if (errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP) {
      return fail(last_os_error());
    }
    kernel_copy = false;
  }
  std::vector<char> buffer(1 << 20);
  while (true) {
    ssize_t got = ::read(from_fd, buffer.data(), buffer.size());
    if (got < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    if (got == 0) return ok();
    std::size_t done = 0;
    // write may take less than it was given: after 600 of 1000 bytes, the next round sends the
    // other 400.
    while (done < static_cast<std::size_t>(got)) {
      ssize_t written = ::write(to_fd, buffer.data() + done, static_cast<std::size_t>(got) - done);
      if (written < 0) {
        if (errno == EINTR) continue;
        return fail(last_os_error());
      }
      done += static_cast<std::size_t>(written);
    }
  }
}

}  // namespace vessa::preload::paths
