#pragma once
// Acting on a resolved path through directory descriptors. A resolved path's existing prefix is
// canonical, so it holds no symbolic link: every directory on the way is opened with O_NOFOLLOW
// and a link that appears between resolution and action makes the operation fail instead of
// letting it land elsewhere.
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.hpp"

namespace vessa::preload::paths {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd();
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_ = -1;
};

// "{} (os error {})" of errno.
std::string last_os_error();

// Opens the absolute directory `dir` component by component without following links. With
// `create_missing`, missing components are made (mode 0777 before the mask) on the way.
Result<UniqueFd> open_directory_nofollow(const std::filesystem::path& dir, bool create_missing);

// The parent of `path` opened as above, with the last component's name. The root itself has no
// name: "path has no parent directory".
struct ParentAndName {
  UniqueFd parent;
  std::string name;
};
Result<ParentAndName> open_parent_nofollow(const std::filesystem::path& path, bool create_missing);

// Removes the entry `name` of the directory `dir_fd`: a directory with everything below it, any
// other entry (a symbolic link included) by itself. Links are never followed; a missing entry
// is success.
Status remove_tree_at(int dir_fd, const std::string& name);

// The names in the directory open at `dir_fd`, without "." and "..".
Result<std::vector<std::string>> list_names(int dir_fd);

// One entry met by walk_tree_nofollow: the directory it was listed in (open), its name, and that
// directory's path below the start ("" for the start itself, components joined with "/").
struct TreeEntry {
  int dir_fd;
  const std::string& name;
  const std::string& directory;
};
// What the visitor makes of an entry: go on; walk into it later (a directory, as the visitor
// looked at it without following links); or end the walk.
struct TreeStep {
  enum class Kind { next, descend, stop };
  Kind kind = Kind::next;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  static TreeStep descend_into(const struct stat& info) {
    return {Kind::descend, static_cast<std::uint64_t>(info.st_dev),
            static_cast<std::uint64_t>(info.st_ino)};
  }
  static TreeStep stop() { return {Kind::stop}; }
};
using TreeVisitor = std::function<Result<TreeStep>(const TreeEntry&)>;

// Walks the tree below the directory open at `start` depth first, as a stack of directories
// would: a directory is listed whole, every entry shown to `visit` in listing order, and the
// directory scheduled last is listed next. Only the chain of directories that still have
// children to visit is held open, one descriptor a level, whatever the width of the tree: a
// child is opened from its parent by name when its turn comes, without following a link, and
// must still be the directory that was listed ("No such file or directory" when it is not).
// Answers true when `visit` ended the walk, false when the whole tree was visited; a failure of
// a listing, an open or `visit` is answered as it is.
Result<bool> walk_tree_nofollow(UniqueFd start, const TreeVisitor& visit);

// Copies everything `from` still holds to `to`: by the kernel where it can, else in 1 MiB reads.
Status copy_contents(int from, int to);

}  // namespace vessa::preload::paths
