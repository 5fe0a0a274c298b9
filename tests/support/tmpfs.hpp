#pragma once

#include <sys/mount.h>

#include <filesystem>
#include <string>
#include <utility>

namespace vessa::test {

// A small tmpfs mounted on an existing folder for the life of the object, where the machine lets
// the tests mount one (root with the right to mount); `mounted()` says whether it is.
class ScopedTmpfs {
 public:
  ScopedTmpfs(std::filesystem::path at, const std::string& options) : at_(std::move(at)) {
    mounted_ = ::mount("tmpfs", at_.c_str(), "tmpfs", 0, options.c_str()) == 0;
  }
  ~ScopedTmpfs() {
    if (mounted_) ::umount(at_.c_str());
  }
  ScopedTmpfs(const ScopedTmpfs&) = delete;
  ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;

  [[nodiscard]] bool mounted() const { return mounted_; }

 private:
  std::filesystem::path at_;
  bool mounted_ = false;
};

}  // namespace vessa::test
