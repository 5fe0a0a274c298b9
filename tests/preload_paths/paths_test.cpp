/*
 * Checks how path texts from a page become absolute paths, and how such paths are compared and
 * opened, mostly by running tables of inputs in a loop. The two intake functions are tested side
 * by side: secure_path resolves a final link, while secure_path_preserving_leaf keeps the last
 * name as written. LookupCount hooks into the resolver to count its metadata requests, and Tree
 * supplies real links on disk.
 */
#include "preload/paths/paths.hpp"

#include <climits>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <utility>

#include "base/env.hpp"
#include "support/temp_dir.hpp"

namespace vessa::preload::paths {
namespace {

TEST(SecurePath, RefusesEmptyAndRelativeTexts) {
  struct Row {
    std::string text;
    std::string error;
  };
  // Text made only of white space counts as empty, including the wide space U+3000. Leading spaces
  // are not trimmed otherwise, so " /tmp/a.txt" starts with a space instead of a slash and is
  // relative.
  const Row rows[] = {
      {"", "path cannot be empty"},
      {"   ", "path cannot be empty"},
      {"\u3000", "path cannot be empty"},
      {"docs/a.txt", "relative paths are not accepted"},
      {" /tmp/a.txt", "relative paths are not accepted"},
  };
  for (const auto& row : rows) {
    auto plain = secure_path(row.text);
    auto leaf = secure_path_preserving_leaf(row.text);
    ASSERT_FALSE(plain) << row.text;
    ASSERT_FALSE(leaf) << row.text;
    EXPECT_EQ(plain.error(), row.error) << row.text;
    EXPECT_EQ(leaf.error(), row.error) << row.text;
  }
}

// Counts the metadata requests resolutions make on this thread while it lives.
class LookupCount {
 public:
  // The probe captures this object, which is why copying is deleted: a copy's destructor would
  // remove the probe while the original still counts. The destructor clears the probe and does not
  // bring back an earlier one, so these objects must not be nested.
  LookupCount() {
    set_resolution_probe_for_testing([this](const std::filesystem::path&, bool) { ++count_; });
  }
  ~LookupCount() { set_resolution_probe_for_testing(nullptr); }
  LookupCount(const LookupCount&) = delete;
  LookupCount& operator=(const LookupCount&) = delete;
  // Reading also sets the count back to zero, so each row is counted on its own.
  int take() { return std::exchange(count_, 0); }

 private:
  int count_ = 0;
};

// A page text as long as the system takes a path resolves like any other, one metadata request
// per missing component plus one; a text the system could never take is refused at intake with
// the system's own text before anything is looked up, however many components it has (the
// preload command's 1 MiB bound admits half a million). Resolution itself, which callers reach
// with paths of their own, stops asking the system about prefixes too long to name.
TEST(SecurePath, TextsUpToTheSystemsPathLimit) {
  test::TempDir dir;
  const std::filesystem::path base = std::filesystem::canonical(dir.path());
  const std::size_t room = PATH_MAX - 1 - base.native().size();
  // Fills the room with two-byte components, then lengthens the last name if one byte is left
  // over. With room for 5 bytes, the tail becomes "/a/a" and then "/a/ab", which adds no
  // component.
  std::string tail;
  while (tail.size() + 2 <= room) tail += "/a";
  if (tail.size() < room) tail += "b";
  const std::string longest = base.native() + tail;  // PATH_MAX - 1 bytes, every component missing
  ASSERT_EQ(longest.size(), static_cast<std::size_t>(PATH_MAX - 1));
  std::string many = base.native();
  for (int i = 0; i < 20000; ++i) many += "/a";
  const auto missing = static_cast<int>(std::count(tail.begin(), tail.end(), '/'));
  const std::string too_long = "File name too long (os error 36)";

  struct Row {
    std::string label;
    std::string text;
    std::string error;  // "" resolves to the text itself
    int lookups;        // secure_path's; keeping the leaf resolves one missing component fewer
  };
  // The last row is both relative and too long, and the relative error wins. The refused rows need
  // no lookups because they fail before resolution starts.
  const Row rows[] = {
      {"PATH_MAX - 1 bytes", longest, "", missing + 1},
      {"PATH_MAX bytes", longest + "c", too_long, 0},
      {"20000 components", many, too_long, 0},
      {"relative and too long", many.substr(1), "relative paths are not accepted", 0},
  };
  LookupCount lookups;
  for (const auto& row : rows) {
    for (bool keep_leaf : {false, true}) {
      auto resolved = keep_leaf ? secure_path_preserving_leaf(row.text) : secure_path(row.text);
      const std::string label = row.label + (keep_leaf ? ", leaf kept" : "");
      EXPECT_EQ(resolved ? "" : resolved.error(), row.error) << label;
      if (resolved) EXPECT_EQ(resolved->native(), row.text) << label;
      // Keeping the leaf resolves only the parent, which saves one request. A row refused at
      // intake stays at zero in both modes.
      EXPECT_EQ(lookups.take(), keep_leaf && row.lookups > 0 ? row.lookups - 1 : row.lookups)
          << label;
    }
  }

  // This call goes past the intake and its length check, so the long text is resolved and comes
  // back unchanged. At two bytes a component, about PATH_MAX / 2 prefixes are short enough to ask
  // about, which bounds the count well below 20000.
  auto resolved = canonicalize_with_missing_tail(many);
  ASSERT_TRUE(resolved) << resolved.error();
  EXPECT_EQ(resolved->native(), many);
  EXPECT_LE(lookups.take(), PATH_MAX / 2 + 1);
}

TEST(NormalizePath, IsPurelyLexical) {
  // A ".." at the root stays at the root, while a relative text that climbs above its start
  // becomes empty. The "l" in "/a/l/.." is dropped by name, without asking whether it is a link.
  const std::pair<std::string, std::string> rows[] = {
      {"/a/./b//c/", "/a/b/c"}, {"/../../x", "/x"}, {"/a/l/..", "/a"},
      {"a/../..", ""},          {"/", "/"},         {"a/./b/", "a/b"},
  };
  for (const auto& [in, out] : rows) EXPECT_EQ(normalize_path(in).string(), out) << in;
}

class Tree : public ::testing::Test {
 protected:
  void SetUp() override {
    root = std::filesystem::canonical(dir.path());
    std::filesystem::create_directories(root / "r");
    std::filesystem::create_directories(root / "t");
    // One link leads to an existing folder and the other to nothing, since the resolver follows
    // the first and treats the second as a missing name.
    std::filesystem::create_symlink(root / "t", root / "r" / "l");
    std::filesystem::create_symlink(root / "missing", root / "r" / "dangling");
  }
  test::TempDir dir;
  std::filesystem::path root;
};

TEST_F(Tree, ResolvesTheExistingPrefixAndKeepsTheMissingTail) {
  struct Row {
    std::string text;
    std::string plain;  // relative to root
    std::string leaf;
  };
  // A link in the middle of a path is followed in both modes, so "/r/l/new/sub/file" lands under
  // t, and only a link in last place differs. A trailing space belongs to the name and is kept.
  const Row rows[] = {
      {"/r/l", "t", "r/l"},
      {"/r/l/new/sub/file", "t/new/sub/file", "t/new/sub/file"},
      {"/r/dangling", "r/dangling", "r/dangling"},
      {"/r/dangling/x", "r/dangling/x", "r/dangling/x"},
      {"/r/l/..", "r", "r"},  // lexical: ".." removes the link's name
      {"/r/./l/../l", "t", "r/l"},
      {"/r/a.txt ", "r/a.txt ", "r/a.txt "},
  };
  for (const auto& row : rows) {
    std::string text = root.string() + row.text;
    auto plain = secure_path(text);
    auto leaf = secure_path_preserving_leaf(text);
    ASSERT_TRUE(plain) << row.text << ": " << plain.error();
    ASSERT_TRUE(leaf) << row.text << ": " << leaf.error();
    EXPECT_EQ(*plain, root / row.plain) << row.text;
    EXPECT_EQ(*leaf, root / row.leaf) << row.text;
  }
  // The root has no last name to keep, so it resolves to itself.
  EXPECT_EQ(*secure_path_preserving_leaf("/"), "/");
}

TEST(CandidateName, FollowsTheNamingRule) {
  const std::string suffix = ".kestro-staging-resource-candidate";
  // A name needs a dot, then 1 to 128 permitted characters, then the suffix in any letter case and
  // nothing after it. The rows with 128 and 129 characters stand on either side of the limit.
  const std::pair<std::string, bool> rows[] = {
      {".a" + suffix, true},
      {".A.KESTRO-STAGING-RESOURCE-CANDIDATE", true},
      {"a" + suffix, false},
      {suffix, false},
      {"." + std::string(128, 'x') + suffix, true},
      {"." + std::string(129, 'x') + suffix, false},
      {".a b" + suffix, false},
      {".my-pack_1.2" + suffix, true},
      {".a" + suffix + "x", false},
  };
  for (const auto& [name, expected] : rows) {
    EXPECT_EQ(is_resource_install_candidate_name(name), expected) << name;
  }
}

TEST(Comparisons, NamespaceIgnoresAsciiCaseExactContainmentDoesNot) {
  EXPECT_EQ(resource_namespace_relative_path("/Users/A/x", "/users/a"), std::filesystem::path("x"));
  // Equal paths give an empty relative path, which is a match, unlike the missing value for a path
  // outside. Whole components are compared, so "/users/ab" is not inside "/users/a".
  EXPECT_EQ(resource_namespace_relative_path("/users/a", "/users/a"), std::filesystem::path());
  EXPECT_FALSE(resource_namespace_relative_path("/users", "/users/a"));
  EXPECT_FALSE(resource_namespace_relative_path("/users/ab", "/users/a"));
  EXPECT_FALSE(path_is_within_root("/Users/A/x", "/users/a"));
  EXPECT_TRUE(path_is_within_root("/users/a/x", "/users/a"));
  EXPECT_FALSE(path_is_within_root("/users/ab", "/users/a"));
}

TEST_F(Tree, OpensOnlyRegularFilesWithoutFollowingAFinalLink) {
  auto file = dir.write("t/f.txt", "hello");
  std::filesystem::create_symlink(file, root / "r" / "to_file");
  auto opened = open_regular_file_for_read(root / "t" / "f.txt");
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_EQ(opened->size, 5u);
  auto directory = open_regular_file_for_read(root / "t");
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error(), "filesystem source must be a regular file");
  auto link = open_regular_file_for_read(root / "r" / "to_file");
  ASSERT_FALSE(link);
  // Error 40 is Linux's answer when an open that must not follow links meets one as the last name.
  EXPECT_NE(link.error().find("(os error 40)"), std::string::npos) << link.error();
  EXPECT_EQ(*read_regular_file_base64(root / "t" / "f.txt"), "aGVsbG8=");
}

TEST(WellKnownPaths, HomeAndApplicationData) {
  base::env::ScopedOverride env;
  env.set("HOME", "/home/u").set("USERPROFILE", std::nullopt).set("APP_NAME", std::nullopt);
  EXPECT_EQ(*app_data_path(), "/home/u/Library/Application Support/Kestro");
  // An unset APP_NAME falls back to Kestro, but an empty one is used as it is, which leaves the
  // path ending in a slash.
  env.set("APP_NAME", "");
  EXPECT_EQ(*app_data_path(), "/home/u/Library/Application Support/");
  env.set("HOME", std::nullopt).set("USERPROFILE", "/profile");
  EXPECT_EQ(*home_path(), "/profile");
  env.set("USERPROFILE", std::nullopt).set("KESTRO_USER_DATA_DIR", std::nullopt);
  EXPECT_FALSE(home_path());
  auto broken = app_data_path();
  ASSERT_FALSE(broken);
  EXPECT_EQ(broken.error(),
            "Vessa setup invariant violated: Kestro user-data directory has not been initialized");
}

}  // namespace
}  // namespace vessa::preload::paths
