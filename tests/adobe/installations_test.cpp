/*
 * Checks how installed Adobe hosts are found by building small application trees in temporary
 * folders and scanning them. ScopedApplicationsRoot directs the scan to such a tree, and the tests
 * compare the executable chosen, the JSON body and the list of skipped folders. A second group of
 * code swaps in a folder lister that fails partway, to show that the scan resumes after a broken
 * listing.
 */
#include "adobe/installations.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <functional>

#include "adobe/paths.hpp"
#include "base/os_error.hpp"
#include "support/temp_dir.hpp"

namespace vessa::adobe::installations {
namespace {

namespace fs = std::filesystem;

struct Row {
  const char* name;
  std::vector<std::string> files;  // relative to the applications folder; "a -> b" is a link
  const char* host;
  std::string executable;  // relative; "" when nothing is installed
};

TEST(AdobeInstallations, FindsTheNewestQualifyingInstallation) {
  const std::string pp = "Adobe Premiere Pro 2025/Adobe Premiere Pro 2025.app/Contents/MacOS/";
  const std::string ae = "Adobe After Effects 2025/Adobe After Effects 2025.app/Contents/MacOS/";
  // What follows the host prefix must be a number as a whole: "+02026" counts, "2026-1" and an
  // empty rest do not. A bundle inside a folder must share the folder's name. Links are ignored at
  // the top level but followed for the executable, where "0" sorts before "a" and would win if a
  // dangling link counted. Byte order puts ".a" before "B" and "B" before "b".
  const std::vector<Row> rows = {
      {"After Effects 2024 is below the minimum",
       {"Adobe After Effects 2024/Adobe After Effects 2024.app/Contents/MacOS/After Effects",
        ae + "After Effects"},
       "aeft",
       ae + "After Effects"},
      {"the newer Premiere Pro",
       {"Adobe Premiere Pro 2024/Adobe Premiere Pro 2024.app/Contents/MacOS/p", pp + "p"},
       "ppro",
       pp + "p"},
      {"odd rests are ignored",
       {"Adobe Premiere Pro 2026 (Beta)/x.app/Contents/MacOS/p", "Adobe Premiere Pro Beta/x",
        "Adobe Premiere Pro 2026-1/x", "Adobe Premiere Pro /x", pp + "p"},
       "ppro",
       pp + "p"},
      {"+ and leading zeros count",
       {"Adobe Premiere Pro +02026/Adobe Premiere Pro +02026.app/Contents/MacOS/p"},
       "ppro",
       "Adobe Premiere Pro +02026/Adobe Premiere Pro +02026.app/Contents/MacOS/p"},
      {"a bundle directly in the folder",
       {"Adobe Premiere Pro 2025.app/Contents/MacOS/p"},
       "ppro",
       "Adobe Premiere Pro 2025.app/Contents/MacOS/p"},
      {"a bundle of another name in the folder",
       {"Adobe Premiere Pro 2025/Premiere.app/Contents/MacOS/p"},
       "ppro",
       ""},
      {"a link in the applications folder",
       {"real/Adobe Premiere Pro 2025.app/Contents/MacOS/p",
        "Adobe Premiere Pro 2025.app -> real/Adobe Premiere Pro 2025.app"},
       "ppro",
       ""},
      {"the first name in byte order",
       {pp + "b", pp + "B", pp + ".a", pp + "sub/x"},
       "ppro",
       pp + ".a"},
      {"a linked executable counts, a dangling one does not",
       {pp + "target", pp + "a -> " + pp + "target", pp + "0 -> missing"},
       "ppro",
       pp + "a"},
      {"empty MacOS folder",
       {"Adobe Premiere Pro 2025/Adobe Premiere Pro 2025.app/Contents/MacOS/sub/x"},
       "ppro",
       ""},
      {"nothing", {}, "aeft", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    for (const auto& file : row.files) {
      // The separator is four characters long, which is why the target starts at arrow + 4. Both
      // sides are taken relative to the temporary folder.
      auto arrow = file.find(" -> ");
      if (arrow == std::string::npos) {
        dir.write(file, "#!/bin/sh\n");
        continue;
      }
      auto link = dir / file.substr(0, arrow);
      // Creating a link does not create its parent folders. The target need not exist, which is
      // how the dangling case is made.
      fs::create_directories(link.parent_path());
      fs::create_symlink(dir / file.substr(arrow + 4), link);
    }
    ScopedApplicationsRoot root(dir.path());
    auto status = host_installation_status(row.host);
    ASSERT_TRUE(status);
    if (row.executable.empty()) {
      EXPECT_FALSE(status->installed);
      EXPECT_EQ(body(*status), R"({"installed":false})");
      continue;
    }
    // Stops this test before the dereference below if no installation was reported.
    ASSERT_TRUE(status->installation);
    EXPECT_EQ(status->installation->executable_path, (dir / row.executable).string());
  }
}

TEST(AdobeInstallations, AnswerShapeAndHostWords) {
  test::TempDir dir;
  dir.write("Adobe After Effects 2025/Adobe After Effects 2025.app/Contents/MacOS/After Effects",
            "");
  ScopedApplicationsRoot root(dir.path());
  auto status = host_installation_status("aeft");
  ASSERT_TRUE(status);
  // Only the executable is written, so both "25.0" and 2025 come from the year in the name. The
  // path is pasted in unescaped, which matches as long as it holds no character that JSON escapes.
  EXPECT_EQ(
      body(*status),
      R"({"installation":{"executablePath":")" + dir.path().string() +
          R"(/Adobe After Effects 2025/Adobe After Effects 2025.app/Contents/MacOS/After Effects","version":"25.0","year":2025},"installed":true})");
  // Host words are matched exactly, so another case, a product word and an empty string are all
  // refused.
  for (const char* word : {"PPRO", "premiere", ""}) {
    EXPECT_EQ(host_installation_status(word).error(), "unsupported Adobe directory access target");
  }
}

}  // namespace
}  // namespace vessa::adobe::installations

namespace vessa::adobe::installations {
namespace {

// Lists a folder in name order; the first pass over `folder` breaks off with EIO after `after`
// entries, later passes list it whole.
struct BreakingFolderPass {
  std::filesystem::path folder;
  std::size_t after = 0;
  // Counts only passes over `folder`: the && below short-circuits, so listing any other folder
  // leaves it untouched.
  int passes = 0;
  std::error_code operator()(
      const std::filesystem::path& listed,
      const std::function<void(const std::filesystem::directory_entry&)>& visit) {
    std::error_code ec;
    std::vector<std::filesystem::directory_entry> entries;
    // Entries are gathered in full before any is visited, so a genuine listing error is returned
    // without a partial visit.
    for (std::filesystem::directory_iterator it(listed, ec), end; !ec && it != end;
         it.increment(ec))
      entries.push_back(*it);
    if (ec) return ec;
    // Directory iteration order is unspecified; sorting makes `after` always break at the same
    // entry.
    std::sort(entries.begin(), entries.end());
    const bool breaking = listed == folder && passes++ == 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
      // With `after` at 1, entry 0 is visited and the error is returned in place of entry 1. A
      // folder with no more than `after` entries never breaks.
      if (breaking && i == after) return std::make_error_code(std::errc::io_error);
      visit(entries[i]);
    }
    return {};
  }
};

// A listing that breaks off at one entry costs that scan nothing but the entry it broke at: the
// break is recorded and the listing taken up again past the entries already seen.
TEST(AdobeInstallations, AListingThatBreaksOffIsRecordedAndTheScanGoesOn) {
  const std::string pp = "Adobe Premiere Pro 2025/Adobe Premiere Pro 2025.app/Contents/MacOS/";
  struct Row {
    const char* name;
    std::string breaking;  // relative to the applications folder; "" is the folder itself
    std::size_t after;
  };
  // The trailing slash is cut because it would give the path an empty last element, and the
  // comparison with the listed folder would then fail.
  const Row rows[] = {
      {"the applications folder", "", 1},
      {"a bundle's executables", pp.substr(0, pp.size() - 1), 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    test::TempDir dir;
    dir.write("Adobe Premiere Pro 2024/x", "");  // sorts first, no bundle
    dir.write(pp + "b", "#!/bin/sh\n");
    std::filesystem::create_directories(dir / (pp + "a"));  // sorts first, not an executable
    // Joining an empty string would add a trailing separator, so the folder itself is taken from
    // path() directly.
    const auto breaking = row.breaking.empty() ? dir.path() : dir / row.breaking;
    ScopedApplicationsRoot root(dir.path());
    ScopedFolderPass pass(BreakingFolderPass{breaking, row.after});
    // In the first row the listing breaks after the 2024 folder, in the second after the directory
    // "a". Either way the wanted entry is reached only if the scan lists the folder again.
    auto scan = scan_host_installations("Adobe Premiere Pro ", 2024);
    // Exactly one result also shows that resuming does not report an installation twice.
    ASSERT_EQ(scan.installations.size(), 1U);
    EXPECT_EQ(scan.installations.front().executable_path, (dir / (pp + "b")).string());
    // One break leaves one record, made of the folder's path and the system's text for EIO.
    EXPECT_EQ(scan.skipped,
              std::vector<std::string>{breaking.string() + ": " + base::os_error(EIO)});
  }
}

}  // namespace
}  // namespace vessa::adobe::installations
