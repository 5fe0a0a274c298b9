/*
 * Runs the page's file commands, and the guard functions behind them, against a PolicyWorld and
 * compares each answer with the exact refusal text. Three rules meet here: the resources root and
 * its ancestors may not be changed, staging candidates need an open transaction, and CEP files
 * need a permit. Further tests bound what the checks cost in entries scanned, lookups made and
 * descriptors held. Each test builds its own world, because the policy reads process-wide state
 * that the world sets and clears.
 */
#include "preload/paths/policy.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "fixture.hpp"
#include "preload/filesystem/filesystem.hpp"
#include "preload/paths/paths.hpp"
#include "support/descriptor_limit.hpp"

namespace vessa::preload::paths {
namespace {

using test_fixture::kSuffix;
using test_fixture::PolicyWorld;

// This text is for the root itself and the folders above it. A folder below the root that contains
// a candidate is refused with kAncestor instead.
constexpr const char* kRoot =
    "Renderer filesystem access may not mutate the resource root or one of its ancestors";
constexpr const char* kNeedsTxn =
    "Resource install candidates require an active native transaction";
constexpr const char* kAncestor =
    "Resource install candidates cannot be mutated through an ancestor path";
// Removing the CEP root or a folder above it gives this text. Writing to the CEP root, or any
// change to a file inside it without a permit, gives kCepFile.
constexpr const char* kCepTree =
    "Recursive mutations may not target the PPro CEP root or an ancestor";
constexpr const char* kCepFile =
    "PPro CEP files may only be changed inside an active native install candidate";
constexpr const char* kRelative = "relative paths are not accepted";

// Drops the value of a successful answer, so an empty string for existsSync means only that the
// policy let the question through, not that the path exists.
std::string outcome(const Result<nlohmann::json>& result) {
  return result ? std::string() : result.error();
}

// Each path form against the page's reads, single-path changes (writeFileSync, mkdirSync) and
// removals (rmSync): "" is allowed, anything else the exact refusal.
TEST(RendererFilePolicy, TableOfPathFormsAndOperations) {
  PolicyWorld w;
  // The two adjacent literals join before the suffix is added, so the folder is named ".x"
  // followed by kSuffix. It never gets an install, which makes it the candidate without a
  // transaction.
  fs::create_directories(w.root / "p" /
                         ("."
                          "x" +
                          kSuffix));
  fs::create_directories(w.root / "q" / (".y" + kSuffix) / (".z" + kSuffix));
  fs::create_directories(w.root / "p" / (".open" + kSuffix));
  // Gives the rows a second way to reach the root, so that the policy has to judge the resolved
  // path and not the text it was given.
  fs::create_symlink(w.root, w.outside / "to_root");
  w.open_install(w.root / "p" / (".open" + kSuffix));
  w.open_install(w.root / "q" / (".y" + kSuffix) / (".z" + kSuffix), "test-transaction-0002");

  struct Row {
    std::string label;
    std::string path;
    std::string read, change, remove;
    // Making a folder normally has the same outcome as writing a file. The home directory is the
    // exception: writing to it fails because it is a folder, while mkdirSync accepts a folder that
    // is already there.
    std::string make = "same as change";
  };
  const std::string R = w.root.string(), C = w.cep_root.string();
  const std::vector<Row> rows = {
      {"inside the root", R + "/p/f.txt", "", "", ""},
      {"the root", R, "", kRoot, kRoot},
      {"the user-data directory", w.user_data.string(), "", kRoot, kRoot},
      {"the file-system root", "/", "", kRoot, kRoot},
      {"a candidate without a transaction", R + "/p/.x" + kSuffix + "/f", kNeedsTxn, kNeedsTxn,
       kNeedsTxn},
      {"a candidate of an open transaction", R + "/p/.open" + kSuffix + "/f", "", "", ""},
      {"an ancestor of candidates", R + "/p", "", kAncestor, kAncestor},
      {"two nested candidates, both open", R + "/q/.y" + kSuffix + "/.z" + kSuffix + "/f",
       kNeedsTxn, kNeedsTxn, kNeedsTxn},
      {"the CEP root", C, "", kCepFile, kCepTree},
      {"the CEP root in upper case", w.cep_root.parent_path().string() + "/EXTENSIONS/f", "",
       kCepFile, kCepFile},
      {"inside the CEP root", C + "/ext/f", "", kCepFile, kCepFile},
      // Allowed by the policy; the write itself then fails on the folder.
      {"the home directory", w.home.string(), "", "Is a directory (os error 21)", kCepTree, ""},
      {"beside the CEP root", w.cep_root.parent_path().string() + "/f.txt", "", "", ""},
      {"a pending CEP candidate", w.cep_stage.string() + "/f.txt", "", "", ""},
      {"outside", w.outside.string() + "/f.txt", "", "", ""},
      {"through a symbolic link to the root", w.outside.string() + "/to_root", "", kRoot, kRoot},
      {"through a link into a candidate", w.outside.string() + "/to_root/p/.x" + kSuffix + "/f",
       kNeedsTxn, kNeedsTxn, kNeedsTxn},
      {"with .. up to the root", R + "/p/../../resources", "", kRoot, kRoot},
      {"with .. staying inside", R + "/p/../p/g.txt", "", "", ""},
      {"relative", "resources/p", kRelative, kRelative, kRelative},
  };
  for (const auto& row : rows) {
    nlohmann::json path_only = nlohmann::json::array({row.path});
    EXPECT_EQ(outcome(filesystem::fs_command("existsSync", path_only)), row.read) << row.label;
    // The order of the commands matters: the write creates a file, rmSync removes it, and only
    // then can mkdirSync make a folder of the same name.
    EXPECT_EQ(outcome(filesystem::fs_command("writeFileSync", {row.path, "x"})), row.change)
        << row.label;
    EXPECT_EQ(outcome(filesystem::fs_command("rmSync", path_only)), row.remove) << row.label;
    EXPECT_EQ(outcome(filesystem::fs_command("mkdirSync", path_only)),
              row.make == "same as change" ? row.change : row.make)
        << row.label;
    // Removes the folder that mkdirSync has just made, so no row leaves anything behind for the
    // next. Rows whose removal is refused are left alone.
    if (row.remove.empty()) {
      EXPECT_EQ(outcome(filesystem::fs_command("rmSync", path_only)), "") << row.label;
    }
  }
  // The root, its ancestors and the CEP root are untouched; permits were taken and all dropped.
  EXPECT_TRUE(fs::is_directory(w.root / "p" /
                               ("."
                                "x" +
                                kSuffix)));
  EXPECT_TRUE(fs::is_directory(w.cep_root / "ext"));
  // The pending CEP candidate row is the one that obtains permits. A live count of zero shows that
  // each was released by the time its command had finished.
  EXPECT_GT(w.permits->granted.load(), 0);
  EXPECT_EQ(w.permits->live.load(), 0);
}

TEST(RendererFilePolicy, CandidateIsReachableOnlyWhileItsTransactionIsOpen) {
  PolicyWorld w;
  fs::path candidate = w.root / "p" / (".c" + kSuffix);
  fs::create_directories(candidate);
  std::ofstream(candidate / "f") << "x";
  using resource_install::model::ResourceInstallPhase;
  // The check runs afresh at each call, so the same path can be asked about again after the
  // install has changed its phase.
  auto read = [&] { return assert_renderer_resource_read_access(candidate / "f"); };
  EXPECT_EQ(read().error(), kNeedsTxn);
  w.open_install(candidate);
  EXPECT_TRUE(read());
  // The entry and its folder stay the same and only the phase changes, so being listed is not
  // enough: the install must be in the Open phase.
  for (auto phase : {ResourceInstallPhase::Validating, ResourceInstallPhase::Activating,
                     ResourceInstallPhase::Aborting}) {
    w.set_phase("test-transaction-0001", phase);
    EXPECT_EQ(read().error(), kNeedsTxn);
  }
  // An install under another resources root does not admit this one's candidate.
  w.set_phase("test-transaction-0001", ResourceInstallPhase::Open);
  // The phase was set back to Open first, so this refusal cannot be blamed on it. The root passed
  // in differs from the root the install was opened for.
  EXPECT_EQ(assert_renderer_resource_install_access_at(
                w.outside, w.outside / (".c" + kSuffix) / "f", RendererResourceAccess::Read)
                .error(),
            kNeedsTxn);
}

TEST(RendererFilePolicy, CandidateScanIsBoundedTo4096Entries) {
  PolicyWorld w;
  fs::path tree = w.root / "big";
  fs::create_directories(tree / "sub");
  for (int i = 0; i < 4095; ++i) std::ofstream(tree / "sub" / std::to_string(i));
  // "sub" and its 4095 files: exactly 4096 entries.
  EXPECT_TRUE(assert_renderer_resource_mutation_access(tree));
  // This makes 4097 entries, one over the bound. A scan that cannot finish refuses the change
  // instead of assuming that no candidate is there.
  std::ofstream(tree / "one-more").close();
  EXPECT_EQ(assert_renderer_resource_mutation_access(tree).error(),
            "resource candidate scan exceeds its safety bound");
  // Brings the count back to the bound: sub, its remaining 4094 files and the new candidate make
  // 4096. The scan can then finish and report the candidate, not its own limit.
  fs::remove(tree / "one-more");
  fs::remove(tree / "sub" / "0");
  fs::create_directory(tree / (".late" + kSuffix));
  EXPECT_EQ(assert_renderer_resource_mutation_access(tree).error(), kAncestor);
}

// The guard resolves its root and its path once a call, whatever it goes on to test (the
// candidates along the path, the scan below it, the open installs): resolution is one metadata
// request per missing component plus one, so the requests counted say how often each was resolved.
TEST(RendererFilePolicy, ResolvesEachPathOncePerCall) {
  PolicyWorld w;
  fs::path candidate = w.root / "p" / (".c" + kSuffix);
  fs::create_directories(candidate);
  w.open_install(candidate);
  struct Row {
    std::string label;
    fs::path path;
    RendererResourceAccess access;
    int lookups;
  };
  const Row rows[] = {
      // The root (1) and the path: f, sub and new missing, p found (4).
      {"read, three components missing", w.root / "p" / "new" / "sub" / "f",
       RendererResourceAccess::Read, 5},
      {"change, three components missing", w.root / "p" / "new" / "sub" / "f",
       RendererResourceAccess::Mutate, 5},
      // The root (1), the path (2), the open install's root (1) and staging path (1).
      {"read inside an open candidate", candidate / "f", RendererResourceAccess::Read, 5},
      {"change inside an open candidate", candidate / "f", RendererResourceAccess::Mutate, 5},
  };
  int lookups = 0;
  // Set only after the world and its install are ready, so their own lookups are not counted. The
  // probe refers to a local variable and must be cleared before the test returns, which is why the
  // loop uses EXPECT and not ASSERT.
  set_resolution_probe_for_testing([&](const fs::path&, bool) { ++lookups; });
  for (const auto& row : rows) {
    lookups = 0;
    auto allowed = assert_renderer_resource_install_access_at(w.root, row.path, row.access);
    EXPECT_TRUE(allowed) << row.label << ": " << allowed.error();
    EXPECT_EQ(lookups, row.lookups) << row.label;
  }
  set_resolution_probe_for_testing(nullptr);
}

// The scan keeps one descriptor per level of the tree, never one per folder waiting to be
// listed: 300 sibling folders are scanned with 16 descriptors to spare, with and without a
// candidate at the bottom of the last one listed.
TEST(RendererFilePolicy, CandidateScanHoldsADescriptorPerLevelNotPerFolder) {
  PolicyWorld w;
  fs::path tree = w.root / "wide";
  for (int i = 0; i < 300; ++i) fs::create_directories(tree / std::to_string(i) / "x");
  struct Row {
    std::string label;
    std::string error;
  };
  const Row rows[] = {
      {"no candidate", ""},
      {"a candidate two levels down", kAncestor},
  };
  // The rows depend on their order: the first scans the tree without a candidate, and the second
  // adds one before scanning again.
  for (const auto& row : rows) {
    if (!row.error.empty()) fs::create_directories(tree / "0" / "x" / (".c" + kSuffix));
    EXPECT_TRUE(test::runs_with_few_descriptors(16, [&] {
      auto allowed = assert_renderer_resource_mutation_access(tree);
      std::string answer = allowed ? "" : allowed.error();
      // Only true or false comes back from the limited run, so the unexpected text is printed here
      // or it would be lost.
      if (answer != row.error) std::fprintf(stderr, "%s: %s\n", row.label.c_str(), answer.c_str());
      return answer == row.error;
    })) << row.label;
  }
}

TEST(RendererFilePolicy, ListingsInsideTheRootHideCandidates) {
  PolicyWorld w;
  // Both folders get the same two names, so a difference between the listings can come only from
  // where the folder lies.
  for (const auto& d : {w.root / "p", w.outside}) {
    fs::create_directories(d / (".c" + kSuffix));
    fs::create_directories(d / "plain");
  }
  auto inside = filesystem::fs_command("readdirSync", {(w.root / "p").string()});
  auto outside = filesystem::fs_command("readdirSync", {w.outside.string()});
  ASSERT_TRUE(inside) << inside.error();
  ASSERT_TRUE(outside) << outside.error();
  EXPECT_EQ(*inside, nlohmann::json::array({"plain"}));
  auto names = outside->get<std::vector<std::string>>();
  // The system lists a folder in no fixed order, so the names are sorted before they are compared.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".c" + kSuffix, "plain"}));
}

TEST(RendererFilePolicy, WithoutAHomeTheCepRulesGrantNoPermitAndRefuseNothing) {
  PolicyWorld w;
  // The CEP root is found through the home directory. With both variables unset there is no such
  // root to protect, and the two checks succeed with an empty permit.
  w.env.set("HOME", std::nullopt).set("USERPROFILE", std::nullopt);
  auto single = reject_ppro_cep_mutation(w.cep_root / "ext" / "f");
  auto tree = reject_ppro_cep_tree_mutation(w.cep_root);
  ASSERT_TRUE(single);
  ASSERT_TRUE(tree);
  EXPECT_FALSE(*single);
  EXPECT_FALSE(*tree);
}

TEST(RendererFilePolicy, DataUrls) {
  PolicyWorld w;
  std::ofstream(w.outside / "photo.PNG") << "png!";
  std::ofstream(w.outside / "noext").close();
  std::ofstream(w.outside / ".mov").close();
  fs::create_symlink(w.outside / "photo.PNG", w.outside / "link.gif");
  // The type follows the extension in any letter case. The name ".mov" is a dot file without an
  // extension, so it gets the general type, and an empty file gives a URL with nothing after the
  // comma. The link takes its type from photo.PNG, not from its own ".gif".
  const std::pair<std::string, std::string> rows[] = {
      {"photo.PNG", "data:image/png;base64,cG5nIQ=="},
      {"noext", "data:application/octet-stream;base64,"},
      {".mov", "data:application/octet-stream;base64,"},
      {"link.gif", "data:image/png;base64,cG5nIQ=="},  // intake resolves the link
  };
  for (const auto& [name, url] : rows) {
    auto answer = path_as_data_url((w.outside / name).string());
    ASSERT_TRUE(answer) << name << ": " << answer.error();
    EXPECT_EQ(*answer, url) << name;
  }
  EXPECT_EQ(path_as_data_url(w.outside.string()).error(),
            "filesystem source must be a regular file");
}

TEST(RendererFilePolicy, ServesResourceIoThroughItsInterface) {
  PolicyWorld w;
  RendererPolicy policy;
  EXPECT_EQ(policy.resources_root(), w.root);
  // The same folder above the root is refused for a change and accepted for a read on the next
  // line.
  EXPECT_EQ(policy.assert_resource_mutation_access(w.user_data).error(), kRoot);
  EXPECT_TRUE(policy.assert_resource_read_access(w.user_data));
  EXPECT_EQ(policy.reject_ppro_cep_tree_mutation(w.home).error(), kCepTree);
  auto permit = policy.reject_ppro_cep_mutation(w.cep_stage / "f");
  ASSERT_TRUE(permit);
  EXPECT_TRUE(*permit);
  // The permit is still held by the local variable, so one is live. It stays in force until its
  // holder destroys it.
  EXPECT_EQ(w.permits->live.load(), 1);
}

}  // namespace
}  // namespace vessa::preload::paths
