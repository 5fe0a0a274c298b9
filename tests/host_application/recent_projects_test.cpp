/*
 * Checks how project paths are pulled out of preference files and turned into a list ordered
 * newest first. The lowest layer, the text scanners, is compared with regular expressions on
 * random input and then probed at its length bounds. The helpers for prefixes, duplicates, folder
 * listings and file reading are tested alone with their limits. The fixture tests run the whole
 * path: preference files written under a temporary home are scanned, their references resolved to
 * real files, and the results merged and sorted.
 */
#include "host_application/recent_projects.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <fstream>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "support/temp_dir.hpp"

namespace vessa::host_application {
namespace {

namespace fs = std::filesystem;
using adobe::AdobeHost;

// Copies each reference into a string before returning, as the visitor receives only a view.
// Returning true asks the scanner to go on, so the result holds every match.
std::vector<std::string> captures(void (*scan)(std::string_view, const ReferenceVisitor&),
                                  std::string_view text) {
  std::vector<std::string> found;
  scan(text, [&](std::string_view reference) {
    found.emplace_back(reference);
    return true;
  });
  return found;
}

// Collects the first group of each match, from left to right without overlap, which is the order
// and the restart rule the scanners have to reproduce.
std::vector<std::string> regex_captures(const std::regex& pattern, const std::string& text) {
  std::vector<std::string> found;
  for (std::sregex_iterator it(text.begin(), text.end(), pattern), end; it != end; ++it) {
    found.push_back((*it)[1].str());
  }
  return found;
}

// Random texts made of the patterns' own pieces, compared with a backtracking engine's matches.
TEST(ReferenceScanners, FindWhatThePatternsFind) {
  // The numbers in the opening and closing tags need not agree, and the body may hold anything but
  // "<", line breaks included.
  const std::regex premiere(
      R"(<BE\.Prefs\.MRU\.Document\.\d+>([^<]{1,4096})</BE\.Prefs\.MRU\.Document\.\d+>)");
  // Case is ignored, so ".AeP" matches as well. A body cannot cross a quote or a line break, and
  // needs at least one character before the extension.
  const std::regex after_effects("\"([^\"\\r\\n]{1,4096}\\.aep)\"", std::regex::icase);
  // Besides whole tags the pieces include a lone "<" and a tag start without its last dot, so near
  // misses and restarts in mid-tag come up often.
  const std::vector<std::string> premiere_pieces = {"<BE.Prefs.MRU.Document.",
                                                    "</BE.Prefs.MRU.Document.",
                                                    "1",
                                                    "23",
                                                    ">",
                                                    "<",
                                                    "a",
                                                    "/x.prproj",
                                                    "<BE.Prefs.MRU.Document",
                                                    "."};
  const std::vector<std::string> ae_pieces = {"\"", "a", ".aep", ".AeP", "\r", "\n", "/p", ".ae"};
  // The fixed seed gives the same texts on each run with a given standard library, so a mismatch
  // can be repeated.
  std::mt19937 random(7);
  for (int round = 0; round < 4000; ++round) {
    // Even rounds test one scanner and odd rounds the other, 2000 texts each.
    const bool is_premiere = round % 2 == 0;
    const auto& pieces = is_premiere ? premiere_pieces : ae_pieces;
    std::string text;
    // A count of zero is possible and gives the empty text.
    const auto count = std::uniform_int_distribution<int>(0, 14)(random);
    for (int i = 0; i < count; ++i) {
      text += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(random)];
    }
    if (is_premiere) {
      ASSERT_EQ(captures(premiere_references, text), regex_captures(premiere, text)) << text;
    } else {
      ASSERT_EQ(captures(after_effects_references, text), regex_captures(after_effects, text))
          << text;
    }
  }
}

TEST(ReferenceScanners, CountCharactersUpToTheBound) {
  const std::string wide = "\xC3\xA9";  // one character, two bytes
  std::string at_bound, over;
  // 4096 characters but 8192 bytes. The byte-based regular expressions above would count this
  // differently, so the bound is checked here by hand.
  for (int i = 0; i < 4096; ++i) at_bound += wide;
  over = at_bound + "a";
  auto tag = [](const std::string& body) {
    return "<BE.Prefs.MRU.Document.1>" + body + "</BE.Prefs.MRU.Document.2>";
  };
  EXPECT_EQ(captures(premiere_references, tag(at_bound)), std::vector<std::string>{at_bound});
  EXPECT_TRUE(captures(premiere_references, tag(over)).empty());
  EXPECT_TRUE(captures(premiere_references, tag("")).empty());
  auto quoted = [](const std::string& body) { return "\"" + body + ".aep\""; };
  // The bound covers the part before the extension: 4096 characters plus ".aep" still match, and
  // one more character does not.
  EXPECT_EQ(captures(after_effects_references, quoted(at_bound)),
            std::vector<std::string>{at_bound + ".aep"});
  EXPECT_TRUE(captures(after_effects_references, quoted(over)).empty());
  EXPECT_TRUE(captures(after_effects_references, "\".aep\"").empty());
  // The scan stops when asked.
  int seen = 0;
  // The first visit raises seen to 1, and 1 < 1 is false, so the second tag must not be visited.
  premiere_references(tag("a") + tag("b"), [&](std::string_view) { return ++seen < 1; });
  EXPECT_EQ(seen, 1);
}

TEST(RecentProjectParts, PrefixDedupeAndListings) {
  // The UNC form keeps its two leading backslashes when the prefix goes. A bare prefix without its
  // last backslash is not a prefix and stays as it is.
  const std::vector<std::pair<std::string, std::string>> prefixes = {
      {R"(\\?\UNC\server\share\a.prproj)", R"(\\server\share\a.prproj)"},
      {R"(\\?\/Users/a/b.prproj)", "/Users/a/b.prproj"},
      {R"(\\?)", R"(\\?)"},
      {"/plain", "/plain"},
  };
  for (const auto& [in, out] : prefixes) EXPECT_EQ(strip_extended_prefix(in), out) << in;

  // First-seen order; a later entry wins only with a newer time.
  std::vector<Project> projects = {
      {5, "/b", "25.0"}, {3, "/a", "25.0"}, {5, "/b", "24.0"}, {9, "/a", "24.0"}, {1, "/c", "x"}};
  // "/b" keeps version 25.0 because its second entry has the same time, 5. "/a" goes from 3 to 9
  // and takes version 24.0 with it, yet stays in second place, where it was first seen.
  EXPECT_EQ(dedupe_projects(projects),
            (std::vector<Project>{{5, "/b", "25.0"}, {9, "/a", "24.0"}, {1, "/c", "x"}}));

  test::TempDir dir;
  // A folder that does not exist counts as empty, not as an error.
  EXPECT_EQ(bounded_directories(dir / "missing").value(), std::vector<std::string>{});
  for (const char* name : {"25.0", "+25.0", "24.9", "25.1", "23.0", "25", "25.0.1", "v25.0",
                           "26.+1", "4294967296.0", "30.x", "Profile-1"}) {
    fs::create_directory(dir / name);
  }
  // Neither a symlink to a version folder nor a plain file with a version name may be listed, or
  // 28.0 and 27.0 would head the result.
  fs::create_directory_symlink(dir / "25.0", dir / "27.0");
  dir.write("28.0", "a file");
  // Ordered by number, highest first, with a plus allowed on either part. "+25.0" and "25.0" are
  // equal as numbers, so both stay. Names without exactly two numeric parts drop out, as do 23.0,
  // below the minimum, and 4294967296.0, one more than 32 unsigned bits can hold.
  EXPECT_EQ(version_folders(dir.path(), 24).value(),
            (std::vector<std::string>{"26.+1", "25.1", "+25.0", "25.0", "24.9"}));
  EXPECT_EQ(version_folders(dir.path(), 25).value(),
            (std::vector<std::string>{"26.+1", "25.1", "+25.0", "25.0"}));

  test::TempDir many;
  // The folders run from 100.0 to 249.0. The cap of 100 must keep the highest ones, hence 249 down
  // to 150.
  for (int i = 0; i < 150; ++i) fs::create_directory(many / (std::to_string(100 + i) + ".0"));
  auto versions = version_folders(many.path(), 24).value();
  ASSERT_EQ(versions.size(), 100u);
  EXPECT_EQ(versions.front(), "249.0");
  EXPECT_EQ(versions.back(), "150.0");

  test::TempDir crowded;
  // More folders than the limit of 2048 shorten the listing instead of failing it.
  for (int i = 0; i < 3000; ++i) fs::create_directory(crowded / std::to_string(i));
  EXPECT_EQ(bounded_directories(crowded.path()).value().size(), 2048u);
}

TEST(RecentProjectParts, PreferenceFilesAreBounded) {
  test::TempDir dir;
  EXPECT_EQ(bounded_text_file(dir / "missing").value(), std::nullopt);
  // A directory in place of the file is treated like a missing file: no text and no error.
  EXPECT_EQ(bounded_text_file(dir.path()).value(), std::nullopt);
  auto exact = dir.write("exact", std::string(kMaxFileBytes, 'a'));
  EXPECT_EQ(bounded_text_file(exact).value()->size(), kMaxFileBytes);
  // One byte above the bound makes the file count as absent; it is not cut to size. Text that is
  // not UTF-8, by contrast, is an error.
  auto over = dir.write("over", std::string(kMaxFileBytes + 1, 'a'));
  EXPECT_EQ(bounded_text_file(over).value(), std::nullopt);
  auto invalid = dir.write("invalid", "a\xFF");
  EXPECT_FALSE(bounded_text_file(invalid));
}

class RecentProjects : public ::testing::Test {
 protected:
  RecentProjects() { env.set("HOME", home.string()).set("USERPROFILE", std::nullopt); }

  // A project file with a given modification time in seconds.
  fs::path project(const std::string& name, std::int64_t seconds) {
    auto path = dir.write("projects/" + name, "project");
    // The quarter second shows that times are kept in milliseconds: 1000 seconds becomes 1000250.
    struct timespec times[2] = {{seconds, 0}, {seconds, 250000000}};
    EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    // Expected paths have to be canonical because that is the form the scan reports.
    return fs::canonical(path);
  }
  void premiere_prefs(const std::string& version, const std::string& profile,
                      const std::vector<std::string>& references) {
    std::string text = "<?xml?>\n";
    // Numbers the entries from 0 in list order, with the same number in both tags.
    int n = 0;
    for (const auto& reference : references) {
      text += "<BE.Prefs.MRU.Document." + std::to_string(n) + ">" + reference +
              "</BE.Prefs.MRU.Document." + std::to_string(n) + ">\n";
      ++n;
    }
    dir.write("home/Documents/Adobe/Premiere Pro/" + version + "/" + profile +
                  "/Adobe Premiere Pro Prefs",
              text);
  }

  test::TempDir dir;
  fs::path home = dir / "home";
  base::env::ScopedOverride env;
};

TEST_F(RecentProjects, PremiereReferencesBecomeProjectsNewestFirst) {
  EXPECT_EQ(recent_projects(AdobeHost::premiere_pro).value(), std::vector<Project>{});
  auto a = project("a.prproj", 1000);
  auto b = project("b.PRPROJ", 3000);
  auto c = project("c.prproj", 2000);
  auto bak = project("d.prproj.bak", 5000);
  auto old = project("old.prproj", 9000);
  // The link leads to a project that is also listed directly, so both references resolve to one
  // canonical path and must yield one entry.
  fs::create_symlink(a, dir / "projects/link.prproj");
  // Of these five only the first two survive: the second loses its extended prefix and has an
  // upper-case extension. The third ends in ".bak", and the last two name no existing file.
  premiere_prefs("25.1", "Profile-1",
                 {a.string(), "\\\\?\\" + b.string(), bak.string(),
                  (dir / "projects/missing.prproj").string(), "a &amp; b.prproj"});
  premiere_prefs("24.0", "Profile-2", {c.string(), (dir / "projects/link.prproj").string()});
  // This project would be the newest at 9000 seconds, but it is listed only under a lower-case
  // profile folder and under version 23.0, and neither is read.
  premiere_prefs("24.0", "profile-3", {old.string()});
  premiere_prefs("23.0", "Profile-1", {old.string()});
  auto found = recent_projects(AdobeHost::premiere_pro).value();
  // The link's entry under 24.0 has the same time as the direct one under 25.1, so the first seen
  // keeps its place and "a" is reported with 25.1.
  EXPECT_EQ(found, (std::vector<Project>{
                       {3000250, b, "25.1"}, {2000250, c, "24.0"}, {1000250, a, "25.1"}}));

  // A preference file that is not UTF-8 fails the whole scan.
  dir.write("home/Documents/Adobe/Premiere Pro/24.0/Profile-2/Adobe Premiere Pro Prefs", "\xFF");
  EXPECT_FALSE(recent_projects(AdobeHost::premiere_pro));

  // A relative home is refused just like an unset one, rather than resolved against the working
  // directory.
  env.set("HOME", "relative/home");
  EXPECT_EQ(recent_projects(AdobeHost::premiere_pro).error(), "home directory is unavailable");
  env.set("HOME", std::nullopt);
  EXPECT_EQ(recent_projects(AdobeHost::premiere_pro).error(), "home directory is unavailable");
}

TEST_F(RecentProjects, AfterEffectsRootsAndTheCandidateStop) {
  auto x = project("x.aep", 100);
  auto y = project("y.AEP", 200);
  dir.write("home/Library/Preferences/Adobe/After Effects/25.0/Adobe After Effects Prefs.txt",
            "\"Recent\" = \"" + x.string() + "\"\r\n");
  dir.write("home/Documents/Adobe/After Effects/26.0/Adobe After Effects Prefs",
            "\"" + y.string() + "\" \"" + x.string() + "\"");
  dir.write("home/Documents/Adobe/After Effects/24.0/Adobe After Effects Prefs",
            "\"" + y.string() + "\"");
  // The project "x" is named under both roots with one file time. It is reported with 25.0, so the
  // Library root is read before the Documents root, although 26.0 is the higher version.
  EXPECT_EQ(recent_projects(AdobeHost::after_effects).value(),
            (std::vector<Project>{{200250, y, "26.0"}, {100250, x, "25.0"}}));

  // 300 references: the scan stops at the 256th candidate.
  std::string many;
  for (int i = 0; i < 300; ++i) {
    // Times rise with the index, so the newest project of all, p299, lies beyond the stop and must
    // be missing from the result.
    many += "\"" + project("p" + std::to_string(i) + ".aep", 1000 + i).string() + "\"\n";
  }
  dir.write("home/Library/Preferences/Adobe/After Effects/25.0/Adobe After Effects Prefs.txt",
            many);
  auto found = recent_projects(AdobeHost::after_effects).value();
  // The stop also keeps the Documents files from adding anything: "x" and "y" are older than p0
  // and would otherwise come last.
  ASSERT_EQ(found.size(), 256u);
  EXPECT_EQ(found.front().canonical_path, fs::canonical(dir / "projects/p255.aep"));
  EXPECT_EQ(found.back().canonical_path, fs::canonical(dir / "projects/p0.aep"));
}

}  // namespace
}  // namespace vessa::host_application
