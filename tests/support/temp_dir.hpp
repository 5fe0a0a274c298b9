#pragma once

#include <filesystem>
#include <string>

namespace vessa::test {

// A fresh private directory under the system temporary directory, removed with its contents
// when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  [[nodiscard]] const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Writes `content` to `name` (parents created) and returns the full path; callers may use it
  // for its effect alone.
  std::filesystem::path write(  // NOLINT(modernize-use-nodiscard)
      const std::string& name, const std::string& content,
      std::filesystem::perms mode = std::filesystem::perms::owner_read |
                                    std::filesystem::perms::owner_write) const;

 private:
  std::filesystem::path path_;
};

std::string read_file(const std::filesystem::path& path);

}  // namespace vessa::test
