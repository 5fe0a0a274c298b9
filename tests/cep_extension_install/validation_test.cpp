#include <gtest/gtest.h>

#include <functional>
#include <string>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "cep_extension_install/cep_extension_install.hpp"
#include "cep_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace cei = vessa::cep_extension_install;
namespace fs = std::filesystem;
using vessa::test::TempDir;
using vessa::test::cep::write_extension;
using vessa::test::cep::write_text;

struct ValidationCase {
  std::string name;
  std::function<void(const fs::path& dir, const fs::path& candidate)> arrange;
  std::string error;  // empty: valid
};

TEST(CepValidation, CandidateShapes) {
  const ValidationCase cases[] = {
      {"whole extension", [](auto&, auto& c) { write_extension(c, "1"); }, ""},
      {"no candidate", [](auto&, auto&) {},
       "staged CEP extension is missing a valid extension directory"},
      {"candidate is a link",
       [](auto& d, auto& c) {
         write_extension(d / "real", "1");
         fs::create_directory_symlink(d / "real", c);
       },
       "staged CEP extension is missing a valid extension directory"},
      {"candidate is a file", [](auto&, auto& c) { write_text(c, "x"); },
       "staged CEP extension is missing a valid extension directory"},
      {"no CSXS", [](auto&, auto& c) { write_text(c / "index.js", "x"); },
       "staged CEP extension is missing a valid CSXS directory"},
      {"CSXS is a link",
       [](auto& d, auto& c) {
         write_text(d / "csxs" / "manifest.xml", "<m/>");
         fs::create_directories(c);
         fs::create_directory_symlink(d / "csxs", c / "CSXS");
       },
       "staged CEP extension is missing a valid CSXS directory"},
      {"empty manifest", [](auto&, auto& c) { write_text(c / "CSXS" / "manifest.xml", ""); },
       "staged CEP extension is missing a valid CSXS/manifest.xml"},
      {"manifest is a folder",
       [](auto&, auto& c) { fs::create_directories(c / "CSXS" / "manifest.xml"); },
       "staged CEP extension is missing a valid CSXS/manifest.xml"},
      {"manifest links to a valid file",
       [](auto& d, auto& c) {
         write_text(d / "manifest.xml", "<m/>");
         fs::create_directories(c / "CSXS");
         fs::create_symlink(d / "manifest.xml", c / "CSXS" / "manifest.xml");
       },
       "staged CEP extension is missing a valid CSXS/manifest.xml"},
      {"link pointing inside the candidate",
       [](auto&, auto& c) {
         write_extension(c, "1");
         fs::create_symlink(c / "index.js", c / "assets" / "deep" / "alias.js");
       },
       "staged CEP extension contains a symbolic link"},
      {"dangling link",
       [](auto&, auto& c) {
         write_extension(c, "1");
         fs::create_symlink("nowhere", c / "gone");
       },
       "staged CEP extension contains a symbolic link"},
      {"FIFO",
       [](auto&, auto& c) {
         write_extension(c, "1");
         ASSERT_EQ(::mkfifo((c / "assets" / "pipe").c_str(), 0600), 0);
       },
       "staged CEP extension contains a non-regular filesystem entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto candidate = dir / "candidate";
    c.arrange(dir.path(), candidate);
    auto checked = cei::assert_staged_extension_is_valid(candidate);
    EXPECT_EQ(checked ? "" : checked.error(), c.error);
  }
}

// Empty files spread over folders of 1,000, so that `entries` counts everything below the
// candidate: the CSXS folder and its manifest included.
void fill_entries(const fs::path& candidate, std::size_t entries) {
  write_text(candidate / "CSXS" / "manifest.xml", "<m/>");
  std::size_t made = 2;
  for (std::size_t folder = 0; made < entries; ++folder) {
    auto dir = candidate / ("d" + std::to_string(folder));
    fs::create_directory(dir);
    ++made;
    for (std::size_t i = 0; i < 999 && made < entries; ++i, ++made) {
      int fd = ::open((dir / std::to_string(i)).c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
      ASSERT_GE(fd, 0);
      ::close(fd);
    }
  }
}

TEST(CepValidation, AtMostOneHundredThousandEntries) {
  TempDir dir;
  auto candidate = dir / "candidate";
  fill_entries(candidate, cei::kMaxStagedEntries);
  auto at_limit = cei::assert_staged_extension_is_valid(candidate);
  EXPECT_TRUE(at_limit) << at_limit.error();
  write_text(candidate / "one-more", "");
  auto over = cei::assert_staged_extension_is_valid(candidate);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error(), "staged CEP extension contains too many entries");
}

// The walk sees the tree change under it through the listing hook.
struct RaceCase {
  std::string name;
  std::function<void(const fs::path& candidate)> during_listing_of_assets;
  std::string error;
};

TEST(CepValidation, ATreeChangingDuringTheWalk) {
  const RaceCase cases[] = {
      {"folder swapped for a link",
       [](const fs::path& c) {
         fs::remove_all(c / "assets");
         fs::create_directory_symlink(c / "CSXS", c / "assets");
       },
       "staged CEP extension is missing a valid candidate directory"},
      {"entry removed", [](const fs::path& c) { fs::remove_all(c / "assets" / "deep"); },
       "staged CEP extension changed during validation"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto candidate = dir / "candidate";
    write_extension(candidate, "1");
    auto ops = cei::system_file_ops();
    auto real_list = ops.list_directory;
    ops.list_directory = [&](const fs::path& path, std::vector<cei::DirectoryEntry>& entries) {
      int error = real_list(path, entries);
      if (path == candidate / "assets") c.during_listing_of_assets(candidate);
      return error;
    };
    auto checked = cei::assert_staged_extension_is_valid(candidate, ops);
    EXPECT_EQ(checked ? "" : checked.error(), c.error);
  }

  TempDir dir;
  write_extension(dir / "candidate", "1");
  auto ops = cei::system_file_ops();
  ops.list_directory = [](const fs::path&, std::vector<cei::DirectoryEntry>&) { return EACCES; };
  EXPECT_EQ(cei::assert_staged_extension_is_valid(dir / "candidate", ops).error(),
            "staged CEP extension directory cannot be read");
}

}  // namespace
