// Archives come from servers and pages: whatever the bytes, extraction must not crash and must
// leave nothing outside its destination. Each input is written as an archive beside a scratch
// folder and extracted into it; afterwards the whole work folder may hold only the archive, the
// scratch folder and what lies below the destination: no staging or backup folder left over, no
// link, no set-id bit.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <sys/stat.h>
#include <unistd.h>

#include "resource_io/extract.hpp"

namespace {
namespace fs = std::filesystem;

// The work folder of this process, removed when it exits.
struct WorkRoot {
  fs::path path;
  WorkRoot() {
    std::string pattern = (fs::temp_directory_path() / "vessa-zip-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    path = pattern;
  }
  ~WorkRoot() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

const fs::path& work_root() {
  static const WorkRoot root;
  return root.path;
}

void check_tree(const fs::path& root, const fs::path& destination) {
  const fs::path archive = root / "input.zip";
  const fs::path scratch = root / "scratch";
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
       ++it) {
    const fs::path& p = it->path();
    if (p == archive || p == scratch || p == destination) continue;
    auto rel = p.lexically_relative(destination);
    if (rel.empty() || *rel.begin() == "..") __builtin_trap();  // outside the destination
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0) __builtin_trap();
    if (S_ISLNK(st.st_mode) || (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode))) __builtin_trap();
    if ((st.st_mode & (S_ISUID | S_ISGID)) != 0) __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path& root = work_root();
  const fs::path archive = root / "input.zip";
  const fs::path destination = root / "scratch" / "out";
  std::error_code ec;
  fs::remove_all(root / "scratch", ec);
  fs::create_directories(root / "scratch", ec);
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  auto result = vessa::resource_io::extract_archive(archive, destination, {});
  if (!result && fs::exists(destination, ec) && !fs::is_empty(destination, ec)) {
    __builtin_trap();  // a refused archive writes nothing
  }
  check_tree(root, destination);
  return 0;
}
