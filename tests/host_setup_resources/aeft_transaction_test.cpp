/*
 * Runs AeftInstall's stage and activate on real files in a temporary home folder and checks what
 * stands in the host's folders afterwards. The fixture points HOME and the user-data directory at
 * that folder, and the install finds its targets through them, so the environment has to be set
 * before an install is used. Failures come in two ways: wrapped leaf file operations that return
 * EIO at chosen calls, and a child program that kills itself between two renames. The tests
 * compare folder listings as well as contents, so a leftover sibling shows up just as a torn item
 * does.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <set>
#include <string>
#include <vector>

#include "aeft_fixture.hpp"
#include "base/env.hpp"
#include "base/os_error.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vessa::test::aeft;

// Fails the numbered calls (renames and removals counted together, from 1) with EIO.
struct FaultyOps {
  // Call numbers, not paths: {2, 3} fails the second and third calls and lets the first and fourth
  // through. Each number hits once, so a step that is tried again gets a new number and can
  // succeed.
  std::set<int> failing;
  int calls = 0;
  // Both functions returned here point back at this object and share its counter, so it must
  // outlive the install that uses them. Flushes go straight to the real operation and take no
  // number.
  tx::LeafFileOps ops() {
    const auto& real = tx::system_leaf_file_ops();
    return {[this, &real](const fs::path& from, const fs::path& to) {
              return failing.contains(++calls) ? EIO : real.rename(from, to);
            },
            [this, &real](const fs::path& path) -> vessa::Status {
              // Returns before the real removal runs, so the item is still on disk after the
              // reported failure.
              if (failing.contains(++calls)) return vessa::fail(vessa::base::os_error(EIO));
              return real.remove(path);
            },
            real.flush};
  }
};

class AeftInstallTest : public ::testing::Test {
 protected:
  // CURRENT_ENV is cleared because it picks the production or staging names; without it the
  // staging ones apply, which are those in kBundle and kLibrary.
  AeftInstallTest() : world(dir.path()) {
    env.set("HOME", world.home.string())
        .set("KESTRO_USER_DATA_DIR", world.data.string())
        .set("CURRENT_ENV", std::nullopt);
  }
  [[nodiscard]] fs::path validated() const {
    return world.data / "host-setup-resources" / "aeft" / "validated";
  }
  // A missing folder counts as no staging roots; listing it would throw, because
  // directory_iterator fails on a path that does not exist.
  [[nodiscard]] std::set<std::string> staging_roots() const {
    return fs::exists(validated()) ? listing(validated()) : std::set<std::string>{};
  }

  // Declared before world because members are built in this order and world takes its paths from
  // dir.
  vessa::test::TempDir dir;
  AeftWorld world;
  vessa::base::env::ScopedOverride env;
};

// A failure at any rename of the activation, and at any step of the rollback after it, leaves
// every item as it was and no sibling behind; the answer names each rollback that failed.
TEST_F(AeftInstallTest, AFailedActivationOrRollbackStepPutsEveryItemBack) {
  const std::string e = vessa::base::os_error(EIO);
  struct Row {
    const char* step;
    std::set<int> failing;
    std::string error;
  };
  // The seven renames of a full activation are calls 1 to 7: library out and in, bundle out and
  // in, legacy aside, manifest out and in. Later calls undo them. With {2, 3}, call 2 refuses the
  // new library and call 3 refuses to move the old one back, so the error carries both texts. With
  // {7, 10}, the manifest candidate fails at 7 and the return of the legacy bundle at 10. A rename
  // or removal added before one of these steps shifts the numbers, and the rows must follow.
  const Row rows[] = {
      {"library to its backup", {1}, e},
      {"library candidate into place", {2}, e},
      {"library candidate and its restore",
       {2, 3},
       e + "; failed to restore After Effects backup: " + e},
      {"bundle to its backup", {3}, e},
      {"bundle candidate into place", {4}, e},
      {"legacy bundle aside", {5}, e},
      {"manifest to its backup", {6}, e},
      {"manifest candidate into place", {7}, e},
      {"legacy bundle back",
       {7, 10},
       e + "; After Effects activation rollback failed: legacy manager: " + e},
      {"manifest candidate, bundle backup and library removal",
       {7, 9, 12, 13},
       e + "; After Effects activation rollback failed: manifest: " + e + ", manager: " + e +
           ", main extension: " + e},
  };
  // Planted once for the whole table: each row starts from what the rollback of the row before
  // left behind.
  world.install("1");
  world.plant_legacy();
  // Parsed and dumped again, so a change in spacing alone would not count as a difference.
  const auto manifest_before = manifest_text(world.manifest);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.step);
    // Counting starts again at 1 for each row. Call 1 is already the library's move to its backup,
    // so any counted call during staging would throw the table off.
    FaultyOps faults{row.failing};
    tx::AeftInstall install(file_manifest(), faults.ops());
    ASSERT_TRUE(install.stage(world.archives_of("2")));
    auto activated = install.activate();
    ASSERT_FALSE(activated);
    EXPECT_EQ(activated.error(), row.error);

    // The fixture does not create plug-ins; the install does, and the folder stays after a
    // rollback.
    EXPECT_EQ(listing(world.root),
              (std::set<std::string>{kBundle, kLegacy, "extensions", "plug-ins"}));
    EXPECT_EQ(listing(world.root / "extensions"), std::set<std::string>{kLibrary});
    EXPECT_EQ(listing(world.manifest.parent_path()), std::set<std::string>{"manifest.json"});
    EXPECT_EQ(bundle_version(world.bundle()), "1");
    EXPECT_EQ(slurp(world.library()), "1");
    EXPECT_EQ(bundle_version(world.legacy()), "legacy");
    EXPECT_EQ(manifest_text(world.manifest), manifest_before);
    // Still pending, its staged files kept for the next attempt.
    ASSERT_TRUE(install.pending());
    EXPECT_TRUE(fs::exists(install.pending()->staging_root));
  }
}

TEST_F(AeftInstallTest, AnUpdateReplacesTheItemsRetiresTheLegacyBundleAndKeepsForeignMembers) {
  world.install("1");
  world.plant_legacy();
  tx::AeftInstall install(file_manifest());
  ASSERT_TRUE(install.stage(world.archives_of("2")));
  // Copied while the install is still pending: after a successful activation pending() is empty
  // and the path could no longer be read from it.
  const auto staged = install.pending()->staging_root;
  ASSERT_TRUE(install.activate());

  EXPECT_EQ(listing(world.root), (std::set<std::string>{kBundle, "extensions", "plug-ins"}));
  EXPECT_EQ(listing(world.root / "extensions"), std::set<std::string>{kLibrary});
  EXPECT_EQ(listing(world.manifest.parent_path()), std::set<std::string>{"manifest.json"});
  EXPECT_EQ(bundle_version(world.bundle()), "2");
  EXPECT_EQ(slurp(world.library()), "2");
  EXPECT_EQ(manifest_text(world.manifest),
            R"({"aeft-main-extension":"2","aeft-manager-aegp":"2","ffmpeg":"6.1"})");
  EXPECT_FALSE(fs::exists(staged));
  EXPECT_FALSE(install.pending());

  // Activated: a second activation changes nothing, even with the bundle changed meanwhile.
  write_bundle(world.bundle(), "by hand");
  ASSERT_TRUE(install.activate());
  EXPECT_EQ(bundle_version(world.bundle()), "by hand");
}

TEST_F(AeftInstallTest, StagingTwiceKeepsOnlyTheSecondAndAFirstInstallCreatesEveryItem) {
  tx::AeftInstall install(file_manifest());
  // An install that was never staged answers with an error, unlike one already activated, which
  // answers success. The refusal must not create the root folder either.
  auto unstaged = install.activate();
  ASSERT_FALSE(unstaged);
  EXPECT_EQ(unstaged.error(), "After Effects resources were not staged for activation");
  EXPECT_FALSE(fs::exists(world.root));

  ASSERT_TRUE(install.stage(world.archives_of("2")));
  // The second staging takes the place of the first: one root remains, and version 3 is what gets
  // activated.
  ASSERT_TRUE(install.stage(world.archives_of("3")));
  EXPECT_EQ(staging_roots().size(), 1u);
  ASSERT_TRUE(install.activate());
  EXPECT_EQ(listing(world.root), (std::set<std::string>{kBundle, "extensions", "plug-ins"}));
  EXPECT_EQ(listing(world.root / "extensions"), std::set<std::string>{kLibrary});
  EXPECT_EQ(bundle_version(world.bundle()), "3");
  EXPECT_EQ(slurp(world.library()), "3");
  EXPECT_EQ(manifest_text(world.manifest),
            R"({"aeft-main-extension":"3","aeft-manager-aegp":"3"})");
  EXPECT_TRUE(staging_roots().empty());
}

TEST_F(AeftInstallTest, StagingRefusesArchivesThatHoldAnythingButTheExpectedItem) {
  const std::string bundle = kBundle;
  struct Row {
    const char* name;
    std::vector<vessa::test::ZipEntrySpec> manager;
    std::vector<vessa::test::ZipEntrySpec> main;
    std::string manager_id, manager_version;
    std::string error;
  };
  const std::vector<vessa::test::ZipEntrySpec> good_manager = {{bundle + "/Contents/core", "2"}};
  const std::vector<vessa::test::ZipEntrySpec> good_main = {{kLibrary, "2"}};
  // Each row has one thing wrong, so its error comes from that rule. The library becomes a folder
  // through its entry name alone: a file x below the library's name makes the top-level item a
  // directory. In the last row the lookup by the expected id finds nothing, and the message names
  // that expected id, not the one given.
  const Row rows[] = {
      {"a second top-level entry",
       {{bundle + "/Contents/core", "2"}, {"README", "x"}},
       good_main,
       std::string(tx::kManagerResourceId),
       "2",
       "After Effects archive must contain only " + bundle},
      {"another name",
       {{"Other.plugin/core", "2"}},
       good_main,
       std::string(tx::kManagerResourceId),
       "2",
       "After Effects archive must contain only " + bundle},
      {"the bundle as a file",
       {{bundle, "2"}},
       good_main,
       std::string(tx::kManagerResourceId),
       "2",
       "After Effects archive entry " + bundle + " has the wrong type"},
      {"the library as a folder",
       good_manager,
       {{std::string(kLibrary) + "/x", "2"}},
       std::string(tx::kManagerResourceId),
       "2",
       std::string("After Effects archive entry ") + kLibrary + " has the wrong type"},
      {"an empty version", good_manager, good_main, std::string(tx::kManagerResourceId), "",
       "After Effects resource versions are unavailable"},
      {"no manager resource", good_manager, good_main, "io.kestro.manager-aegp.win32", "2",
       "prepared io.kestro.manager-aegp.macos-universal resource is unavailable"},
  };
  // One install serves all rows, so a refused staging must leave nothing pending for the next row
  // to pick up.
  tx::AeftInstall install(file_manifest());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    vessa::test::write_zip(world.archives / "m.zip", row.manager);
    vessa::test::write_zip(world.archives / "l.zip", row.main);
    // The zips must be written before this point, because prepared hashes the file as it stands;
    // earlier, the digest would belong to the bytes of the previous row.
    const std::vector<PreparedResource> archives = {
        prepared(row.manager_id, world.archives / "m.zip", row.manager_version),
        prepared(std::string(tx::kMainResourceId), world.archives / "l.zip", "2")};
    auto staged = install.stage(archives);
    ASSERT_FALSE(staged);
    EXPECT_EQ(staged.error(), row.error);
    EXPECT_TRUE(staging_roots().empty());
    EXPECT_FALSE(install.pending());
  }
}

TEST_F(AeftInstallTest, ALinkPlacedInTheStagedBundleFailsActivationWithoutLeavingACandidate) {
  world.install("1");
  tx::AeftInstall install(file_manifest());
  ASSERT_TRUE(install.stage(world.archives_of("2")));
  // The link is added after staging has accepted the archives, so the activation itself has to
  // look through the staged tree to notice it.
  fs::create_symlink("/etc", install.pending()->manager_plugin / "Contents" / "link");
  auto activated = install.activate();
  ASSERT_FALSE(activated);
  EXPECT_EQ(activated.error(), "After Effects install source contains a symbolic link");
  EXPECT_EQ(listing(world.root), (std::set<std::string>{kBundle, "extensions", "plug-ins"}));
  EXPECT_EQ(listing(world.root / "extensions"), std::set<std::string>{kLibrary});
  EXPECT_EQ(bundle_version(world.bundle()), "1");
}

// The marker is found wherever it lies, also across the boundary of two 65,536-byte blocks; a
// bundle counts as the legacy manager only with every part real and the marker in its library.
TEST_F(AeftInstallTest, TheLegacyMarkerIsFoundAcrossBlockBoundaries) {
  // The length is given because the text holds zero bytes: built from the bare literal, the string
  // would be empty. It is 1 + 7 + 1 = 9 bytes.
  const std::string marker("\0staging\0", 9);
  struct Row {
    std::size_t offset;
    std::string bytes;
    bool found;
  };
  // At 65,536 - 9 the marker just fits in the first block; at - 8 only its closing zero falls into
  // the second; at - 1 only its opening zero is in the first. At 131,072 - 4 it is split 4 and 5
  // between the second and third blocks. The last two rows lack one or both zeros and must not
  // match.
  const Row rows[] = {
      {0, marker, true},
      {65'536 - 9, marker, true},
      {65'536 - 8, marker, true},
      {65'536 - 1, marker, true},
      {65'536, marker, true},
      {131'072 - 4, marker, true},
      {65'536 - 4, marker.substr(0, 8), false},
      {70'000, "staging", false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.offset);
    std::string content(200'000, 'x');
    content.replace(row.offset, row.bytes.size(), row.bytes);
    // Ends the file right after the fragment. At 65,536 - 4 the eight bytes fill 65,532 to 65,539
    // and the file is 65,540 bytes long, so a search that ran on into old buffer contents could
    // wrongly find the closing zero.
    if (!row.found) content.resize(row.offset + row.bytes.size());
    put(dir / "lib", content);
    EXPECT_EQ(tx::contains_legacy_marker(dir / "lib"), row.found);
  }

  world.plant_legacy();
  EXPECT_TRUE(tx::is_legacy_manager(world.legacy()));
  const auto library = world.legacy() / "Contents" / "Frameworks" / "libaeft_manager_core.dylib";
  put(library, "no marker");
  EXPECT_FALSE(tx::is_legacy_manager(world.legacy()));
  fs::remove(library);
  EXPECT_FALSE(tx::is_legacy_manager(world.legacy()));
  // The link's target does hold the marker, so the refusal below comes from the library being a
  // link. The old library has to be gone first, as create_symlink fails on an existing name.
  put(dir / "real.dylib", marker);
  fs::create_symlink(dir / "real.dylib", library);
  EXPECT_FALSE(tx::is_legacy_manager(world.legacy()));
}

// A process killed at each rename of an activation leaves every item whole at its place or at its
// backup sibling; a new process then stages and activates the next version whole.
TEST_F(AeftInstallTest, ANewProcessInstallsWholeAfterAKillAtEachRename) {
  // The victim dies just before rename number renames + 1: 0 stops it before anything has moved, 6
  // just before the manifest candidate goes into place. With 7 the activation would finish without
  // a kill.
  for (int renames = 0; renames < 7; ++renames) {
    SCOPED_TRACE("killed after " + std::to_string(renames) + " renames");
    // A folder of its own for each round, since a kill leaves siblings and version 2 items that
    // would change where the next round starts.
    vessa::test::TempDir run;
    AeftWorld killed(run.path());
    killed.install("1");
    killed.plant_legacy();
    auto outcome =
        vessa::test::run_child({vessa::test::test_program("aeft_activation_victim").string(),
                                run.path().string(), std::to_string(renames)},
                               killed.environment());
    // A victim that cannot stage exits with 1 and one that runs to the end with 3; either way the
    // round would prove nothing, so it stops here and prints the child's message.
    ASSERT_EQ(outcome.term_signal, SIGKILL) << outcome.err;
    for (const auto& name : listing(killed.root)) {
      // Matches the bundles and their siblings, but not plug-ins, which is spelled with a hyphen.
      if (name.find("plugin") != std::string::npos) {
        EXPECT_NE(bundle_version(killed.root / name), "torn") << name;
      }
    }

    // The fixture's environment still names its own world; this one turns the install in this
    // process to the folders the victim used.
    vessa::base::env::ScopedOverride here;
    here.set("HOME", killed.home.string()).set("KESTRO_USER_DATA_DIR", killed.data.string());
    tx::AeftInstall install(file_manifest());
    ASSERT_TRUE(install.stage(killed.archives_of("3")));
    auto activated = install.activate();
    ASSERT_TRUE(activated) << activated.error();
    EXPECT_EQ(bundle_version(killed.bundle()), "3");
    EXPECT_EQ(slurp(killed.library()), "3");
    auto manifest = vessa::base::json::Json::parse(slurp(killed.manifest));
    EXPECT_EQ(manifest["aeft-manager-aegp"], "3");
    EXPECT_EQ(manifest["aeft-main-extension"], "3");
  }
}

}  // namespace

namespace {

// The candidate and backup siblings of the leaf swaps, and manifest sources, in the folders that
// After Effects and the Core resources read.
std::vector<std::string> leftover_siblings(const AeftWorld& world) {
  // Full paths are collected, so a failed comparison shows which folder holds the leftover. A
  // missing folder is skipped, because listing it would throw.
  std::vector<std::string> found;
  for (const auto& folder : {world.root, world.root / "extensions", world.manifest.parent_path()}) {
    if (!fs::exists(folder)) continue;
    for (const auto& name : listing(folder)) {
      if (name.ends_with(".kestro-candidate") || name.ends_with(".kestro-backup") ||
          name.ends_with(".kestro-aeft-source"))
        found.push_back((folder / name).string());
    }
  }
  return found;
}

// A process killed at each rename of an activation leaves nothing for good: the next activation,
// even one that then fails and rolls back, first puts every item moved aside back in its place
// and clears the siblings the killed one left in the host's folders.
TEST_F(AeftInstallTest, TheNextActivationPutsBackWhatAKillMovedAsideAndClearsItsSiblings) {
  // The kill point decides what is missing from its place: the library after 1 rename, the bundle
  // after 3, the legacy bundle after 5 and 6, the manifest after 6.
  for (int renames = 0; renames < 7; ++renames) {
    SCOPED_TRACE("killed after " + std::to_string(renames) + " renames");
    vessa::test::TempDir run;
    AeftWorld killed(run.path());
    killed.install("1");
    killed.plant_legacy();
    auto outcome =
        vessa::test::run_child({vessa::test::test_program("aeft_activation_victim").string(),
                                run.path().string(), std::to_string(renames)},
                               killed.environment());
    ASSERT_EQ(outcome.term_signal, SIGKILL) << outcome.err;

    vessa::base::env::ScopedOverride here;
    here.set("HOME", killed.home.string()).set("KESTRO_USER_DATA_DIR", killed.data.string());
    // Every new item fails to go in place, so this activation only repairs and rolls back.
    const auto& real = tx::system_leaf_file_ops();
    // Decides by the name of the source, so moves to a backup and back still work while no
    // candidate can go into place.
    tx::LeafFileOps refusing{[&real](const fs::path& from, const fs::path& to) {
                               if (from.filename().string().ends_with(".kestro-candidate"))
                                 return EIO;
                               return real.rename(from, to);
                             },
                             real.remove, real.flush};
    tx::AeftInstall install(file_manifest(), refusing);
    ASSERT_TRUE(install.stage(killed.archives_of("3")));
    EXPECT_FALSE(install.activate());

    // The version may be 1 or 2, depending on how far the victim came, so the checks ask only for
    // an item that is present and whole. The legacy bundle has one version and is compared
    // exactly.
    EXPECT_NE(bundle_version(killed.bundle()), "");
    EXPECT_NE(bundle_version(killed.bundle()), "torn");
    EXPECT_NE(slurp(killed.library()), "");
    EXPECT_NE(manifest_text(killed.manifest), "");
    EXPECT_EQ(bundle_version(killed.legacy()), "legacy");
    EXPECT_EQ(leftover_siblings(killed), std::vector<std::string>{});
  }
}

}  // namespace
