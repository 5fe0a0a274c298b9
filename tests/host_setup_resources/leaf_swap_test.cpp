/*
 * Tests how a file or bundle folder is put in another's place so that the old one can come back. A
 * swap goes through prepare, which checks both paths and makes a candidate beside the destination,
 * then activate, which renames the old item to a backup and the candidate into place, and ends in
 * commit, which drops the backup, or rollback, which restores it. The tests follow these steps
 * through directory listings and version markers, and through replaced file operations that fail a
 * rename or record flushes. The fixture supplies a new bundle, a new library and an empty
 * destination folder.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "aeft_fixture.hpp"
#include "base/os_error.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vessa::test::aeft;
using tx::PreparedLeafSwap;

// lstat reads the entry itself and not a link's target. The mask keeps the set-id and sticky bits
// along with the permissions.
mode_t mode_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

class LeafSwap : public ::testing::Test {
 protected:
  LeafSwap() {
    write_bundle(dir / "new.plugin", "2");
    put(dir / "new.dylib", "2");
    fs::create_directory(place);
  }
  vessa::test::TempDir dir;
  // Built from dir, so it has to stay declared after it: members are initialised in that order,
  // before the constructor body uses both.
  fs::path place = dir / "place";
};

// Refused before anything is written: no candidate appears beside the destination.
TEST_F(LeafSwap, PreparationRefusesUnsafeSourcesAndDestinations) {
  put(place / "file.plugin", "1");
  // The link leads to a proper bundle, so following it would let the destination pass; it must be
  // refused as a link.
  fs::create_symlink(dir / "new.plugin", place / "link.plugin");
  fs::create_symlink(dir / "new.dylib", dir / "link.dylib");
  put(dir / "plain", "x");
  struct Row {
    const char* name;
    fs::path source, destination;
    std::string error;
  };
  const Row rows[] = {
      {"a file where the bundle goes", dir / "new.plugin", place / "file.plugin",
       "existing After Effects install destination is unsafe"},
      {"a link where the bundle goes", dir / "new.plugin", place / "link.plugin",
       "existing After Effects install destination is unsafe"},
      {"a link as the source", dir / "link.dylib", place / "lib.dylib",
       "After Effects install source is unsafe"},
      {"a file as the parent", dir / "new.dylib", dir / "plain" / "lib.dylib",
       "After Effects install destination is unsafe"},
      {"a missing parent", dir / "new.dylib", dir / "absent" / "lib.dylib",
       vessa::base::os_error(ENOENT)},
      {"a missing source", dir / "absent.dylib", place / "lib.dylib",
       vessa::base::os_error(ENOENT)},
  };
  const auto before = listing(place);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto swap = PreparedLeafSwap::prepare(row.source, row.destination);
    ASSERT_FALSE(swap);
    EXPECT_EQ(swap.error(), row.error);
    EXPECT_EQ(listing(place), before);
  }
}

TEST_F(LeafSwap, ACopyKeepsEveryModeAndALinkInsideFailsWithoutACandidate) {
  fs::create_directories(dir / "tree" / "sub");
  put(dir / "tree" / "sub" / "tool", "x");
  ::chmod((dir / "tree" / "sub" / "tool").c_str(), 0750);
  ::chmod((dir / "tree" / "sub").c_str(), 0555);  // set after its contents, or the copy could not
  ::chmod((dir / "tree").c_str(), 0711);
  ASSERT_TRUE(tx::copy_regular_tree(dir / "tree", dir / "copy"));
  EXPECT_EQ(mode_of(dir / "copy"), 0711u);
  EXPECT_EQ(mode_of(dir / "copy" / "sub"), 0555u);
  EXPECT_EQ(mode_of(dir / "copy" / "sub" / "tool"), 0750u);
  ::chmod((dir / "tree" / "sub").c_str(), 0755);
  ::chmod((dir / "copy" / "sub").c_str(), 0755);

  // The bundle's top is an ordinary folder, so the link shows up only below it. The failure must
  // then leave no partial candidate in the destination.
  fs::create_symlink("/etc", dir / "new.plugin" / "Contents" / "etc");
  auto swap = PreparedLeafSwap::prepare(dir / "new.plugin", place / "x.plugin");
  ASSERT_FALSE(swap);
  EXPECT_EQ(swap.error(), "After Effects install source contains a symbolic link");
  EXPECT_TRUE(listing(place).empty());
}

TEST_F(LeafSwap, ASwapWithoutAnOldItemRollsBackToNothing) {
  auto swap = PreparedLeafSwap::prepare(dir / "new.plugin", place / "x.plugin");
  ASSERT_TRUE(swap) << swap.error();
  // With no old item there is no backup, so the rollback below only has to take the new one away.
  EXPECT_FALSE(swap->existed());
  ASSERT_TRUE(swap->activate());
  EXPECT_EQ(listing(place), std::set<std::string>{"x.plugin"});
  EXPECT_EQ(bundle_version(place / "x.plugin"), "2");
  ASSERT_TRUE(swap->rollback());
  EXPECT_TRUE(listing(place).empty());
}

TEST_F(LeafSwap, ADiscardedSwapPutsTheOldItemBackAndACommitKeepsTheNewOne) {
  write_bundle(place / "x.plugin", "1");
  {
    // The inner block ends the swap's life after activate() without a commit; its destructor does
    // the rollback that is checked after the block.
    auto swap = PreparedLeafSwap::prepare(dir / "new.plugin", place / "x.plugin");
    ASSERT_TRUE(swap && swap->activate());
    EXPECT_EQ(bundle_version(place / "x.plugin"), "2");
    EXPECT_EQ(listing(place).size(), 2u);  // the item and its backup
  }
  EXPECT_EQ(listing(place), std::set<std::string>{"x.plugin"});
  EXPECT_EQ(bundle_version(place / "x.plugin"), "1");

  auto swap = PreparedLeafSwap::prepare(dir / "new.plugin", place / "x.plugin");
  ASSERT_TRUE(swap && swap->activate());
  swap->commit();
  EXPECT_EQ(listing(place), std::set<std::string>{"x.plugin"});
  EXPECT_EQ(bundle_version(place / "x.plugin"), "2");
}

// A rollback that fails keeps its flags; called again it finishes the remaining steps.
TEST_F(LeafSwap, AFailedRollbackResumesWhereItStopped) {
  put(place / "lib.dylib", "1");
  int failures_left = 1;
  const auto& real = tx::system_leaf_file_ops();
  tx::LeafFileOps ops{[&](const fs::path& from, const fs::path& to) {
                        // activate() renames to the backup name and rollback() from it, so testing
                        // the source name singles out the restoring rename.
                        bool restoring = from.filename().string().ends_with("kestro-backup");
                        // The counter is touched only for restoring renames: the first sees 1 > 0
                        // and fails with EACCES, the second sees 0 > 0 and goes through to the
                        // real rename.
                        if (restoring && failures_left-- > 0) return EACCES;
                        return real.rename(from, to);
                      },
                      real.remove, real.flush};
  auto swap = PreparedLeafSwap::prepare(dir / "new.dylib", place / "lib.dylib", ops);
  ASSERT_TRUE(swap && swap->activate());
  auto first = swap->rollback();
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error(), vessa::base::os_error(EACCES));
  // The first rollback took the new item away and stopped at the restore: activated is cleared,
  // backed_up still set. The second call therefore has just the backup to put back.
  EXPECT_TRUE(swap->backed_up());
  EXPECT_FALSE(swap->activated());
  ASSERT_TRUE(swap->rollback());
  EXPECT_TRUE(swap->finished());
  EXPECT_EQ(listing(place), std::set<std::string>{"lib.dylib"});
  EXPECT_EQ(slurp(place / "lib.dylib"), "1");
}

TEST_F(LeafSwap, RemovalTakesAMissingPathAsDoneAndALinkAsItself) {
  EXPECT_TRUE(tx::remove_file_or_directory(dir / "absent"));
  // The link leads to a folder with contents; removal must drop the link and leave that bundle
  // whole.
  fs::create_symlink(dir / "new.plugin", place / "link");
  ASSERT_TRUE(tx::remove_file_or_directory(place / "link"));
  EXPECT_TRUE(listing(place).empty());
  EXPECT_EQ(bundle_version(dir / "new.plugin"), "2");
  ASSERT_TRUE(tx::remove_file_or_directory(dir / "new.plugin"));
  EXPECT_FALSE(fs::exists(dir / "new.plugin"));
}

}  // namespace

namespace {

// Every item of the candidate, file or folder, reaches stable storage before the rename that
// makes it live, and the folder holding the renames right after it: a power loss never leaves an
// empty manifest or a partial bundle in place.
TEST_F(LeafSwap, TheCopyIsFlushedBeforeTheSwapMakesItLiveAndTheFolderAfter) {
  struct Row {
    const char* source;
    const char* destination;
  };
  const Row rows[] = {{"new.dylib", "lib.dylib"}, {"new.plugin", "x.plugin"}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.source);
    vessa::test::TempDir run;
    const fs::path folder = run / "place";
    fs::create_directory(folder);
    fs::copy(dir / row.source, folder / row.destination, fs::copy_options::recursive);
    std::set<fs::path> flushed;
    std::vector<fs::path> unflushed_at_swap;
    bool folder_flushed_after_swap = false;
    bool swapped = false;
    const auto& real = tx::system_leaf_file_ops();
    tx::LeafFileOps ops{[&](const fs::path& from, const fs::path& to) {
                          // Only the activating rename starts from a candidate name; the one that
                          // makes the backup of the old item is passed over.
                          if (from.filename().string().ends_with(".kestro-candidate")) {
                            unflushed_at_swap.clear();
                            if (!flushed.contains(from)) unflushed_at_swap.push_back(from);
                            if (fs::is_directory(from)) {
                              // Checked before the real rename, while the candidate's items can
                              // still be walked under the paths that were flushed.
                              for (const auto& entry : fs::recursive_directory_iterator(from)) {
                                if (!flushed.contains(entry.path()))
                                  unflushed_at_swap.push_back(entry.path());
                              }
                            }
                            swapped = true;
                          }
                          return real.rename(from, to);
                        },
                        real.remove,
                        [&](const fs::path& path) {
                          flushed.insert(path);
                          // Flushes of the folder before the swap do not count, because swapped is
                          // set only at the candidate's rename.
                          if (swapped && path == folder) folder_flushed_after_swap = true;
                          return real.flush(path);
                        }};
    auto swap = PreparedLeafSwap::prepare(dir / row.source, folder / row.destination, ops);
    ASSERT_TRUE(swap) << swap.error();
    ASSERT_TRUE(swap->activate());
    swap->commit();
    // Without this, a candidate that was never renamed would leave the list empty and pass the
    // next check.
    EXPECT_TRUE(swapped);
    EXPECT_EQ(unflushed_at_swap, std::vector<fs::path>{});
    EXPECT_TRUE(folder_flushed_after_swap);
  }
}

}  // namespace
