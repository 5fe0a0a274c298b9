/*
 * Exercises moving a finished temporary file over a destination: the flushes around the rename,
 * the resulting bytes and mode, and what each failing step leaves on disk. Most tests run the real
 * system calls in a fresh TempDir. Where a flush or an open has to fail on demand, they take a
 * FileOps table from ScriptedFlush and hand it to replace_file_with. ScriptedFlush keeps its
 * script and its records in static members, so a test calls ops() first, which clears them, and
 * assigns the script afterwards.
 */
#include "filesystem/replace_file.hpp"

#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.hpp"
#include "filesystem/file_ops.hpp"
#include "filesystem/temporary_file.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vessa::base::os_error;
using vessa::filesystem::create_temporary_sibling;
using vessa::filesystem::FileOps;
using vessa::filesystem::replace_file;
using vessa::filesystem::replace_file_with;
using vessa::test::read_file;
using vessa::test::TempDir;

namespace {

// Masks off the file type bits so the result compares directly with an octal mode; 07777 keeps the
// set-id and sticky bits as well as the permissions. A failing stat is recorded without ending the
// test.
mode_t mode_of(const fs::path& path) {
  struct stat info {};
  EXPECT_EQ(::stat(path.c_str(), &info), 0);
  return info.st_mode & 07777;
}

// The real system calls, with the flush answered by a script: one error number per call (0 lets
// the real flush run), and every flushed path noted.
struct ScriptedFlush {
  // Static so that the lambdas in ops(), which capture nothing, can reach it. Entries are used up
  // from the front, and once it is empty each further flush is the real one.
  static inline std::vector<int> script;
  // Paths as the kernel resolves them at the moment of the flush, so a file flushed before the
  // rename appears under its temporary name.
  static inline std::vector<std::string> flushed;
  static inline int closes = 0;

  // Starts from the real table and swaps only the flush and the close; a test may override a
  // further entry on the returned copy.
  static FileOps ops() {
    script.clear();
    flushed.clear();
    closes = 0;
    FileOps ops = vessa::filesystem::system_file_ops();
    ops.full_flush = [](int fd) {
      char link[64];
      // readlink writes no terminating zero. The zeroed buffer together with the size less one
      // guarantees that a string ends inside it.
      char target[4096] = {};
      std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
      if (::readlink(link, target, sizeof target - 1) > 0) flushed.emplace_back(target);
      // An entry is removed before its result is given, so a retry meets the next one. With {0,
      // EIO} the first call really flushes and the second returns -1 with errno set to EIO.
      if (!script.empty()) {
        int error = script.front();
        script.erase(script.begin());
        if (error != 0) {
          errno = error;
          return -1;
        }
      }
      return ::fsync(fd);
    };
    // Counts the call and still closes for real, so the tests leak no descriptors.
    ops.close = [](int fd) {
      ++closes;
      return ::close(fd);
    };
    return ops;
  }
};

}  // namespace

TEST(ReplaceFile, MovesTheTemporaryOverTheDestinationKeepingItsBytesAndMode) {
  TempDir dir;
  // The destination starts as 0600 and the temporary gets 0640, so the mode found afterwards tells
  // which of the two files it came from.
  auto destination = dir.write("state.json", "old", fs::perms::owner_read | fs::perms::owner_write);
  auto temporary = dir.write("state.json.tmp", "new content");
  ::chmod(temporary.c_str(), 0640);

  ASSERT_TRUE(replace_file(temporary, destination));
  EXPECT_EQ(read_file(destination), "new content");
  EXPECT_EQ(mode_of(destination), 0640u);
  EXPECT_FALSE(fs::exists(temporary));
}

TEST(ReplaceFile, FlushesTheFileThenTheDirectoryAndRetriesInterruptedFlushes) {
  TempDir dir;
  auto destination = dir / "doc.json";
  auto temporary = dir.write("doc.json.tmp", "{}");
  FileOps ops = ScriptedFlush::ops();
  // Must follow ops(), which would empty it again.
  ScriptedFlush::script = {EINTR, EINTR, 0, EINTR, 0};
  ASSERT_TRUE(replace_file_with(ops, temporary, destination));
  EXPECT_EQ(read_file(destination), "{}");
  // Three tries of the file (the first two interrupted), two of the directory.
  ASSERT_EQ(ScriptedFlush::flushed.size(), 5u);
  EXPECT_EQ(ScriptedFlush::flushed[0], temporary.string());
  EXPECT_EQ(ScriptedFlush::flushed[2], temporary.string());
  // The recorded path has its symbolic links resolved, so the expected one needs canonical() in
  // case the temporary root is reached through a link.
  EXPECT_EQ(ScriptedFlush::flushed[4], fs::canonical(dir.path()).string());
  // One descriptor for the file and one for the directory: a retried flush reuses the descriptor
  // instead of opening again.
  EXPECT_EQ(ScriptedFlush::closes, 2);
}

// Renaming a path onto itself succeeds in POSIX and changes nothing, so the file must survive and
// both flushes must still happen.
TEST(ReplaceFile, ATemporaryEqualToTheDestinationSucceedsAndStillFlushesTheDirectory) {
  TempDir dir;
  auto path = dir.write("same.json", "same");
  FileOps ops = ScriptedFlush::ops();
  ASSERT_TRUE(replace_file_with(ops, path, path));
  EXPECT_EQ(read_file(path), "same");
  ASSERT_EQ(ScriptedFlush::flushed.size(), 2u);
  EXPECT_EQ(ScriptedFlush::flushed[1], fs::canonical(dir.path()).string());
}

// Each failing step: its text, and what it leaves of the temporary file and the destination.
TEST(ReplaceFile, EachFailingStepReportsItsTextAndLeavesTheFilesAsDocumented) {
  // The cases share this directory and destination, and their order matters: the destination holds
  // "old" until the last two cases rename "newer" and then "newest" over it.
  TempDir dir;
  auto destination = dir.write("dest.json", "old");

  {  // The temporary file cannot be opened: it does not exist.
    auto missing = dir / "missing.tmp";
    auto status = replace_file(missing, destination);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(),
              "failed to flush " + missing.string() + ": No such file or directory (os error 2)");
    EXPECT_EQ(read_file(destination), "old");
    EXPECT_FALSE(fs::exists(missing));
  }
  {  // The temporary path names a directory, which cannot be opened for writing, even by root.
    auto directory = dir / "a-directory";
    fs::create_directory(directory);
    auto status = replace_file(directory, destination);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "failed to flush " + directory.string() + ": " + os_error(EISDIR));
    EXPECT_EQ(read_file(destination), "old");
    EXPECT_TRUE(fs::is_directory(directory));
  }
  {  // The flush of the temporary file fails.
    auto temporary = dir.write("flush.tmp", "new");
    FileOps ops = ScriptedFlush::ops();
    // Unlike EINTR, EIO is not retried: the single entry is enough to make the whole call fail.
    ScriptedFlush::script = {EIO};
    auto status = replace_file_with(ops, temporary, destination);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(),
              "failed to flush " + temporary.string() + ": Input/output error (os error 5)");
    EXPECT_EQ(ScriptedFlush::closes, 1) << "the descriptor is closed before the result is examined";
    EXPECT_EQ(read_file(temporary), "new");
    EXPECT_EQ(read_file(destination), "old");
  }
  {  // The rename fails: the destination is a directory that holds something.
    auto temporary = dir.write("onto-dir.tmp", "new");
    auto occupied = dir / "occupied";
    fs::create_directory(occupied);
    dir.write("occupied/inside", "x");
    auto status = replace_file(temporary, occupied);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), os_error(EISDIR)) << "the rename's text carries no prefix";
    EXPECT_EQ(read_file(temporary), "new");
    EXPECT_EQ(read_file(occupied / "inside"), "x");
  }
  {  // The rename fails: the destination's folder does not exist.
    auto temporary = dir.write("no-parent.tmp", "new");
    // The temporary file opens and flushes normally here, so ENOENT comes from the rename and
    // again has no prefix.
    auto status = replace_file(temporary, dir / "absent" / "dest.json");
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "No such file or directory (os error 2)");
    EXPECT_EQ(read_file(temporary), "new");
  }
  {  // The flush of the directory fails after the rename.
    auto temporary = dir.write("dir-flush.tmp", "newer");
    FileOps ops = ScriptedFlush::ops();
    // The 0 lets the file's flush through and EIO hits the directory's. By then the rename has
    // happened, so a caller that gets this error finds the new content in place, not the old.
    ScriptedFlush::script = {0, EIO};
    auto status = replace_file_with(ops, temporary, destination);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "failed to flush " + dir.path().string() + ": " + os_error(EIO));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(read_file(destination), "newer");
  }
  {  // The directory cannot be opened after the rename.
    auto temporary = dir.write("dir-open.tmp", "newest");
    FileOps ops = ScriptedFlush::ops();
    ops.open = [](const char* path, int flags) {
      // O_RDONLY is zero on Linux and cannot be tested as a bit, hence the mask. The directory is
      // opened read-only and fails; the temporary file is opened for writing and reaches the real
      // open.
      if ((flags & O_ACCMODE) == O_RDONLY) {
        errno = EMFILE;
        return -1;
      }
      return ::open(path, flags);
    };
    auto status = replace_file_with(ops, temporary, destination);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), "failed to flush " + dir.path().string() + ": " + os_error(EMFILE));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_EQ(read_file(destination), "newest");
  }
}

TEST(ReplaceFile, ADestinationOnAnotherFileSystemFailsAtTheRename) {
  if (!fs::is_directory("/dev/shm")) GTEST_SKIP() << "no second file system at /dev/shm";
  TempDir dir;
  auto temporary = dir.write("cross.tmp", "new");
  // The process id keeps test programs running at the same time from sharing a name outside the
  // TempDir.
  auto destination = fs::path("/dev/shm") / ("vessa-cross-" + std::to_string(::getpid()));
  auto status = replace_file(temporary, destination);
  // A success means both paths lie on one file system, so the file now sits in /dev/shm and has to
  // be removed before skipping.
  if (status) {
    fs::remove(destination);
    GTEST_SKIP() << "/dev/shm is on the same file system here";
  }
  EXPECT_EQ(status.error(), os_error(EXDEV));
  EXPECT_EQ(read_file(temporary), "new");
  EXPECT_FALSE(fs::exists(destination));
}

TEST(TemporarySibling, CreatesAFreshFileBesideTheDestinationWithTheAskedMode) {
  TempDir dir;
  auto destination = dir / "settings.json";
  ::umask(077);
  // Under the umask of 077 a file created with 0644 would end up as 0600. Only an explicit mode
  // change afterwards gives the second file its 0644; the first shows the default of 0600.
  auto first = create_temporary_sibling(destination);
  auto second = create_temporary_sibling(destination, 0644);
  ::umask(022);
  ASSERT_TRUE(first) << first.error();
  ASSERT_TRUE(second) << second.error();
  EXPECT_NE(first->path(), second->path());
  EXPECT_EQ(first->path().parent_path(), dir.path());
  // rfind with position 0 can match only at the start, which makes this a prefix test.
  EXPECT_EQ(first->path().filename().string().rfind("settings.json.", 0), 0u);
  EXPECT_EQ(mode_of(first->path()), 0600u);
  EXPECT_EQ(mode_of(second->path()), 0644u) << "the final mode is set after the umask applied";

  ASSERT_TRUE(first->write_all("payload"));
  ASSERT_TRUE(first->close());
  ASSERT_TRUE(replace_file(first->path(), destination));
  EXPECT_EQ(read_file(destination), "payload");

  auto nowhere = create_temporary_sibling(dir / "absent" / "x.json");
  ASSERT_FALSE(nowhere);
  EXPECT_EQ(nowhere.error(), "failed to create a temporary file for " +
                                 (dir / "absent" / "x.json").string() +
                                 ": No such file or directory (os error 2)");
}
