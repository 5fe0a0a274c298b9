/*
 * Checks the path rules on which resource installs rest, calling the model functions directly
 * instead of going through a command. A relative path is first split and judged as text, then
 * joined to the root and judged against the links and files on disk. The smaller helpers follow:
 * removing a candidate, matching a request's keys and telling whether two targets overlap. Later
 * steps in the target test change the same tree, so their order matters.
 */
#include "preload/paths/install_model.hpp"

#include <gtest/gtest.h>

#include "world.hpp"

namespace vessa::preload::resource_install::model {
namespace {

using test_world::World;

TEST(ResourceModel, RelativeResourcePaths) {
  // A component may have 128 characters; 129 are refused.
  const std::string c128(128, 'c');
  struct Row {
    std::string text;
    std::string answer;  // components joined by "|", or the error
  };
  // The whole text is judged before its components. A backslash, a NUL or 1025 characters give the
  // "normalized" message, and that last row would also break the limit of 128 had the components
  // been looked at first. Empty, "..", overlong or badly spelled components give the "inside"
  // message. An empty text is valid and has no components, and "..." is an ordinary name.
  const std::vector<Row> rows = {
      {"", ""},
      {"a/b", "a|b"},
      {"...", "..."},
      {".hidden", ".hidden"},
      {c128, c128},
      {std::string(129, 'c'),
       "error: projectId must stay inside the configured resources directory"},
      {"a//b", "error: projectId must stay inside the configured resources directory"},
      {"/a", "error: projectId must stay inside the configured resources directory"},
      {"a/", "error: projectId must stay inside the configured resources directory"},
      {"a/../b", "error: projectId must stay inside the configured resources directory"},
      {"a b", "error: projectId must stay inside the configured resources directory"},
      {"a\\b", "error: projectId must be a normalized relative resource path"},
      {std::string("a\0b", 3), "error: projectId must be a normalized relative resource path"},
      {std::string(1025, 'a'), "error: projectId must be a normalized relative resource path"},
  };
  for (const auto& row : rows) {
    auto parts = parse_resource_relative_path(row.text, "projectId");
    std::string got;
    if (!parts) {
      got = "error: " + parts.error();
    } else {
      for (const auto& p : *parts) got += (got.empty() ? "" : "|") + p;
    }
    EXPECT_EQ(got, row.answer) << row.text.substr(0, 40);
  }
}

TEST(ResourceModel, TargetsAndTheirAncestors) {
  World w;
  auto target = [&](const std::string& project, const std::string& sub) {
    auto path = resource_target_path(w.root, {project, sub});
    return path ? path->string() : "error: " + path.error();
  };
  // The root does not exist yet: the ancestor check passes.
  EXPECT_EQ(target("a/b", ""), (w.root / "a" / "b").string());
  EXPECT_EQ(target("", ""), "error: A resource install must target a descendant of RESOURCES_PATH");
  fs::create_directories(w.root / "p");
  World::write(w.root / "p" / "file", "x");
  fs::create_symlink(w.base, w.root / "p" / "link");
  const std::string unsafe =
      "error: Resource install target contains an unsafe symbolic link or non-directory ancestor";
  // The rule covers the last component as well as its ancestors: an existing regular file cannot
  // be a target, since an install puts a folder there.
  EXPECT_EQ(target("p", "file"), unsafe);
  EXPECT_EQ(target("p/link", "x"), unsafe);
  // Components that do not exist yet pass, because there is nothing on disk to judge.
  EXPECT_EQ(target("p", "new/x"), (w.root / "p" / "new" / "x").string());
  const std::string candidate = "error: Resource install target may not name a staging candidate";
  // A candidate name is refused anywhere in the path, here in the project part and next as the
  // last component. Case is ignored, but the suffix has to end the name: one more "s" makes it an
  // ordinary folder.
  EXPECT_EQ(target("p/.x.kestro-staging-resource-candidate", "a"), candidate);
  EXPECT_EQ(target("p", ".x.KESTRO-STAGING-RESOURCE-CANDIDATE"), candidate);
  EXPECT_EQ(target("p", ".x.kestro-staging-resource-candidates"),
            (w.root / "p" / ".x.kestro-staging-resource-candidates").string());
  // remove_all deletes the tree without following the link inside it, so w.base is still there to
  // be linked to. The root itself may not be a link, even one that leads to a real directory.
  fs::remove_all(w.root);
  fs::create_symlink(w.base, w.root);
  EXPECT_EQ(target("p", ""), "error: RESOURCES_PATH must be a non-symbolic-link directory");
}

TEST(ResourceModel, CandidateRemovalAndKeysAndOverlap) {
  World w;
  fs::create_directories(w.base / "dir" / "x");
  fs::create_symlink(w.base / "dir", w.base / "link");
  // Removal refuses a link and leaves both the link's target and its content alone. A real
  // directory goes with all it holds, and removing one that is already gone succeeds, so cleanup
  // can be repeated.
  EXPECT_EQ(remove_resource_install_candidate(w.base / "link").error(),
            "Staged resource candidate is not a safe directory");
  EXPECT_TRUE(fs::exists(w.base / "dir" / "x"));
  EXPECT_TRUE(remove_resource_install_candidate(w.base / "dir"));
  EXPECT_FALSE(fs::exists(w.base / "dir"));
  EXPECT_TRUE(remove_resource_install_candidate(w.base / "dir"));

  EXPECT_TRUE(has_only_keys({{"transactionId", "x"}}, {"transactionId"}));
  // The keys must match exactly: a missing key fails just as an extra one does.
  EXPECT_FALSE(has_only_keys(nlohmann::json::object(), {"transactionId"}));
  EXPECT_FALSE(has_only_keys({{"transactionId", "x"}, {"more", 1}}, {"transactionId"}));

  // Overlap works in both directions and includes equality. It compares whole components, so
  // /r/p/ab does not lie under /r/p/a although its text starts the same.
  EXPECT_TRUE(targets_overlap("/r/p/a", "/r/p/a/b"));
  EXPECT_TRUE(targets_overlap("/r/p/a/b", "/r/p/a"));
  EXPECT_TRUE(targets_overlap("/r/p/a", "/r/p/a"));
  EXPECT_FALSE(targets_overlap("/r/p/a", "/r/p/ab"));
}

}  // namespace
}  // namespace vessa::preload::resource_install::model
