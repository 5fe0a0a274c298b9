/*
 * Gives a test its own directory, writes files of a chosen mode into it and reads files back
 * whole. Failures to create, write or open throw, while a failed removal stays silent.
 */
#include "support/temp_dir.hpp"

#include <stdlib.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "base/env.hpp"
#include "base/os_error.hpp"

namespace vessa::test {

TempDir::TempDir() {
  std::string root = base::env::get_or_empty("TMPDIR");
  // A relative TMPDIR would tie path_ to the working directory, so it is passed over like an unset
  // one.
  if (root.empty() || root.front() != '/') root = "/tmp";
  std::string pattern = root + "/vessa-test-XXXXXX";
  // The system's reason goes with it: a full disk on a shared machine must read as such.
  if (mkdtemp(pattern.data()) == nullptr)
    throw std::runtime_error("mkdtemp failed for " + pattern + ": " + base::os_error(errno));
  // mkdtemp has replaced the X's in place, so pattern now names the new directory.
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

std::filesystem::path TempDir::write(const std::string& name, const std::string& content,
                                     std::filesystem::perms mode) const {
  auto full = path_ / name;
  std::filesystem::create_directories(full.parent_path());
  {
    std::ofstream out(full, std::ios::binary | std::ios::trunc);
    out << content;
    if (!out) throw std::runtime_error("cannot write " + full.string());
  }
  // Set after the stream is closed, so even a read-only mode such as 0400 lets the content in
  // first.
  std::filesystem::permissions(full, mode);
  return full;
}

std::string read_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

}  // namespace vessa::test
