#include <csignal>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "filesystem/entry_rename.hpp"
#include "resource_io/extract.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace vessa::resource_io {
namespace {
namespace fs = std::filesystem;

std::string whole_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// An installation of one version: two files that must agree.
void write_installation_archive(const fs::path& archive, const std::string& version) {
  test::ZipEntrySpec top;
  top.name = "a";
  top.content = version;
  test::ZipEntrySpec nested;
  nested.name = "sub/b";
  nested.content = version;
  test::write_zip(archive, {top, nested});
}

// The version a folder holds whole, "torn" when its files disagree, "" when it is absent.
std::string installed_version(const fs::path& folder) {
  if (!fs::exists(folder)) return "";
  auto a = whole_file(folder / "a");
  return a == whole_file(folder / "sub" / "b") ? a : "torn";
}

std::set<std::string> folder_names(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename());
  return names;
}

bool folder_exchange_works_in(const fs::path& folder) {
  fs::create_directories(folder / "x");
  fs::create_directories(folder / "y");
  int error = filesystem::exchange_entries(folder / "x", folder / "y");
  fs::remove_all(folder / "x");
  fs::remove_all(folder / "y");
  return !filesystem::exchange_unsupported(error);
}

// A process killed before each step of a promotion over an installed version loses nothing: the
// old or the new version stays whole, and the next extraction into that folder, even one that
// fails, first puts a lone backup back and clears the staging and backup siblings.
TEST(PromoteCrash, AKillAtEachStepLosesNoInstallation) {
  struct Row {
    const char* way;
    int kill_before;
    std::string after_repair;
  };
  const Row rows[] = {
      {"exchange", 0, "1"}, {"exchange", 1, "2"},  // exchange, remove the old tree
      {"renames", 0, "1"},  {"renames", 1, "1"},   // to the backup, staging in place,
      {"renames", 2, "2"},                         // remove the backup
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.way) + ", killed before step " + std::to_string(row.kill_before));
    test::TempDir dir;
    const auto parent = dir / "plugins";
    const auto destination = parent / "app";
    if (std::string(row.way) == "exchange" && !folder_exchange_works_in(dir.path())) {
      std::printf("this file system cannot exchange folders; row left out\n");
      continue;
    }
    write_installation_archive(dir / "one.zip", "1");
    write_installation_archive(dir / "two.zip", "2");
    ASSERT_TRUE(extract_archive(dir / "one.zip", destination, {}));

    auto outcome =
        test::run_child({test::test_program("promote_victim").string(), (dir / "two.zip").string(),
                         destination.string(), std::to_string(row.kill_before), row.way});
    ASSERT_EQ(outcome.term_signal, SIGKILL) << outcome.err;
    for (const auto& name : folder_names(parent))
      EXPECT_NE(installed_version(parent / name), "torn") << name;

    dir.write("broken.zip", "not a zip archive");
    EXPECT_FALSE(extract_archive(dir / "broken.zip", destination, {}));
    EXPECT_EQ(installed_version(destination), row.after_repair);
    EXPECT_EQ(folder_names(parent), std::set<std::string>{"app"});
  }
}

// The repair never takes the staging folder of an extraction that is still running for a
// leftover: while another extraction into the same folder holds its shared lock, the siblings
// stay, and the next extraction after it has ended clears them.
TEST(PromoteCrash, ARunningExtractionsStagingIsNotALeftover) {
  test::TempDir dir;
  const auto parent = dir / "plugins";
  const auto destination = parent / "app";
  write_installation_archive(dir / "one.zip", "1");
  ASSERT_TRUE(extract_archive(dir / "one.zip", destination, {}));
  const std::string running = ".app.extract-0b5e3a52-8f0c-4d5e-9a61-2f3c4d5e6f70";
  fs::create_directory(parent / running);
  {
    int fd = ::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::flock(fd, LOCK_SH), 0);
    ASSERT_TRUE(extract_archive(dir / "one.zip", destination, {}));
    ::close(fd);
  }
  EXPECT_EQ(folder_names(parent), (std::set<std::string>{"app", running}));
  ASSERT_TRUE(extract_archive(dir / "one.zip", destination, {}));
  EXPECT_EQ(folder_names(parent), std::set<std::string>{"app"});
  EXPECT_EQ(installed_version(destination), "1");
}

}  // namespace
}  // namespace vessa::resource_io
