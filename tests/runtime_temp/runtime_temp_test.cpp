/*
 * Checks the runtime temp library against the real file system: path layout, environment
 * variables, the lock between processes, and the archiving and pruning of earlier sessions. The
 * fixture points TMPDIR at a fresh directory, so the paths the library derives land inside it. The
 * usual path is prepare, then acquire, then initialize_environment, which needs the acquired lock
 * and a time in milliseconds. That last step moves a root containing logs aside under a numbered
 * name, creates a new root and prunes older archives. Contention is tested with a separate helper
 * process, and messages are compared as text, including the Linux error strings.
 */
#include "runtime_temp/runtime_temp.hpp"

#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <future>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "support/tmpfs.hpp"

namespace vessa::runtime_temp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Also the name of the root directory and the stem of its siblings: the lock file adds
// ".runtime.lock", and an archive adds "-" and a number.
constexpr std::string_view kBundle = "io.kestro.vessa";

class RuntimeTempTest : public ::testing::Test {
 protected:
  // The override has to be in place before the first library call, because the layout is computed
  // from TMPDIR.
  RuntimeTempTest() { env_.set("TMPDIR", tmp_.path().string()); }

  fs::path parent() const { return tmp_.path() / "io.kestro"; }
  fs::path root() const { return parent() / kBundle; }

  // Runs both lock steps with the default wait. The lock lasts only as long as the returned
  // object's lock_file, so callers keep the result in a local for the whole test.
  RuntimeDirectoryLock take_lock() {
    auto prepared = prepare_runtime_directory_lock(kBundle);
    EXPECT_TRUE(prepared) << prepared.error();
    auto lock = acquire_runtime_directory_lock(std::move(*prepared));
    EXPECT_TRUE(lock) << lock.error();
    return std::move(*lock);
  }

  // Names directly under the parent, including the root and the lock file. A set makes comparisons
  // independent of the order in which the directory is read. The iterator throws if the parent
  // does not exist yet.
  std::set<std::string> entries() const {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(parent())) names.insert(e.path().filename());
    return names;
  }

  // Declared before env_, so it is destroyed after it: the directory outlives the override that
  // refers to it.
  test::TempDir tmp_;
  base::env::ScopedOverride env_;
};

TEST_F(RuntimeTempTest, LayoutFollowsOnlyTmpdirAndRefusesUnsafeBundleIds) {
  // These are decoys. If the layout read any of them, the paths below would no longer sit under
  // the fixture's TMPDIR.
  env_.set("TEMP_FOLDER_PATH", "/elsewhere").set("APP_ID", "other").set("CURRENT_ENV", "dev");
  auto layout = runtime_directory_layout(kBundle);
  ASSERT_TRUE(layout) << layout.error();
  EXPECT_EQ(layout->temp_root, root());
  EXPECT_EQ(layout->log_directory, root() / "logs");
  EXPECT_EQ(layout->main_log_file, root() / "logs" / "io.kestro.log");

  // Each of these would name no directory, the parent or something above it, or a nested path. The
  // backslash is refused too, although POSIX allows it in a file name.
  for (std::string bad : {"", ".", "..", "a/b", "a\\b"}) {
    auto refused = runtime_directory_layout(bad);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error(), "Kestro bundle id must be a non-empty path segment") << bad;
  }
}

TEST_F(RuntimeTempTest, ConfigureEnvironmentReplacesInheritedValues) {
  // Filled beforehand so that the test tells overwriting apart from setting only what is missing.
  env_.set("APP_ID", "inherited")
      .set("APP_BUNDLE_ID", "inherited")
      .set("TEMP_FOLDER_PATH", "/inherited")
      .set("LOG_FOLDER_PATH", "/inherited")
      .set("LOG_FILE_PATH", "/inherited");
  ASSERT_TRUE(configure_environment(kBundle));
  EXPECT_EQ(base::env::get("APP_ID"), "io.kestro");
  EXPECT_EQ(base::env::get("APP_BUNDLE_ID"), std::string(kBundle));
  EXPECT_EQ(base::env::get("TEMP_FOLDER_PATH"), root().string());
  EXPECT_EQ(base::env::get("LOG_FOLDER_PATH"), (root() / "logs").string());
  EXPECT_EQ(base::env::get("LOG_FILE_PATH"), (root() / "logs" / "io.kestro.log").string());

  // A refused id must leave the environment as it was, so APP_BUNDLE_ID still has the value from
  // the successful call.
  auto refused = configure_environment("a/b");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Kestro bundle id must be a non-empty path segment");
  EXPECT_EQ(base::env::get("APP_BUNDLE_ID"), std::string(kBundle));
}

TEST(RuntimeTempSplit, ParentAndName) {
  struct Row {
    const char* root;
    const char* error;  // nullptr: accepted
  };
  // The error depends on which check fails first: "/" is reported for its missing parent, while
  // "/a/" has a parent but an empty last component, and "/a/.." ends in a component that is not a
  // name.
  const Row rows[] = {
      {"", "Kestro runtime temp directory must be a non-empty absolute path"},
      {"relative/x", "Kestro runtime temp directory must be a non-empty absolute path"},
      {"/", "Kestro runtime temp directory must have a parent"},
      {"/a/..", "Kestro runtime temp directory must have a final component"},
      {"/a/", "Kestro runtime temp directory must have a final component"},
      {"/tmp/io.kestro/x", nullptr},
  };
  for (const auto& row : rows) {
    auto split = temp_root_parent_and_name(row.root);
    // Accepted rows share one expected split, so another accepted path would need its own expected
    // values in Row.
    if (row.error) {
      ASSERT_FALSE(split) << row.root;
      EXPECT_EQ(split.error(), row.error) << row.root;
    } else {
      ASSERT_TRUE(split) << row.root;
      EXPECT_EQ(split->first, "/tmp/io.kestro");
      EXPECT_EQ(split->second, "x");
    }
  }
}

TEST_F(RuntimeTempTest, PrepareCreatesPrivateFolderAndLockFileWithoutLocking) {
  auto prepared = prepare_runtime_directory_lock(kBundle);
  ASSERT_TRUE(prepared) << prepared.error();
  EXPECT_EQ(prepared->lock_path, parent() / "io.kestro.vessa.runtime.lock");
  EXPECT_EQ(prepared->temp_root, root());
  struct stat st {};
  ASSERT_EQ(::stat(parent().c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(prepared->lock_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(st.st_size, 0);
  // Not locked yet: a second preparation takes the lock at once.
  auto second = prepare_runtime_directory_lock(kBundle);
  ASSERT_TRUE(second);
  // The first value is the longest wait. With zero, the call succeeds only if the lock is free
  // now, even though the first preparation still has the file open.
  auto lock = acquire_runtime_directory_lock(std::move(*second), {0ms, 1ms});
  EXPECT_TRUE(lock) << lock.error();
}

TEST_F(RuntimeTempTest, PlantedLinksAreRefused) {
  test::TempDir elsewhere;
  // The link leads to a real directory, so a check that follows links would accept it. The refusal
  // shows that the link itself is examined.
  fs::create_symlink(elsewhere.path(), parent());
  auto refused = prepare_runtime_directory_lock(kBundle);
  ASSERT_FALSE(refused);
  // rfind with position 0 can match only at the start, so this is a prefix test. The system's
  // reason after the colon is left open.
  EXPECT_EQ(refused.error().rfind(
                "failed to create runtime lock directory " + parent().string() + ": ", 0),
            0u)
      << refused.error();
  // Removes the link itself, not the directory it points to, so the second half can put a real
  // directory there.
  fs::remove(parent());

  fs::create_directory(parent());
  // The parent gets mode 0700, as the library itself would create it, so the refusal that follows
  // comes from the lock file and not from the directory.
  fs::permissions(parent(), fs::perms::owner_all);
  // A dangling link: opening it with O_CREAT while following links would create the target. The
  // last check of this test proves that nothing was created there.
  fs::create_symlink(elsewhere.path() / "target", parent() / "io.kestro.vessa.runtime.lock");
  refused = prepare_runtime_directory_lock(kBundle);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().rfind("failed to open runtime temp directory lock " +
                                      (parent() / "io.kestro.vessa.runtime.lock").string() + ": ",
                                  0),
            0u)
      << refused.error();
  EXPECT_FALSE(fs::exists(elsewhere.path() / "target"));
}

// Another process of the same bundle id holds the lock until it is killed.
class Holder {
 public:
  // The helper creates the marker only after its flock call has succeeded, so a visible marker
  // means the lock is held. The marker must not exist beforehand, or the holder would count as
  // ready too early. If it never appears, ready() stays false.
  Holder(const fs::path& lock, const fs::path& marker) {
    pid_ = test::spawn_child(
        {test::test_program("runtime_temp_lock_holder").string(), lock.string(), marker.string()});
    ready_ = test::eventually([&] { return fs::exists(marker); });
  }
  ~Holder() { kill(); }
  bool ready() const { return ready_; }
  // Waiting for the child matters as much as the signal: once waitpid returns, the process is gone
  // and the kernel has dropped its lock. Resetting pid_ makes a second call, such as the one from
  // the destructor, do nothing. The guard also keeps -1 away from ::kill, where it would mean
  // every process we may signal.
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  bool ready_ = false;
};

TEST_F(RuntimeTempTest, HeldLockFailsAfterTheWaitWithTheExactText) {
  auto prepared = prepare_runtime_directory_lock(kBundle);
  ASSERT_TRUE(prepared);
  // Copied now because prepared is moved into the acquire call, while the expected message still
  // needs the path.
  auto lock_path = prepared->lock_path;
  Holder holder(lock_path, tmp_.path() / "ready");
  ASSERT_TRUE(holder.ready());

  // A steady clock is used so that a change of the system time cannot distort the measured wait.
  auto started = std::chrono::steady_clock::now();
  auto refused = acquire_runtime_directory_lock(std::move(*prepared));
  auto waited = std::chrono::steady_clock::now() - started;
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Kestro runtime temp directory is already owned by another process (" +
                                 lock_path.string() +
                                 "): Resource temporarily unavailable (os error 11)");
  // No wait is passed above, so this pins the default: at least five seconds of trying before
  // giving up.
  EXPECT_GE(waited, 5s);
}

TEST_F(RuntimeTempTest, KilledHolderLeavesNoStaleLockAndAWaiterTakesIt) {
  auto prepared = prepare_runtime_directory_lock(kBundle);
  ASSERT_TRUE(prepared);
  Holder holder(prepared->lock_path, tmp_.path() / "ready");
  ASSERT_TRUE(holder.ready());

  // A waiter that starts while the holder lives gets the lock once it dies.
  auto waiter = std::async(std::launch::async, [p = std::move(*prepared)]() mutable {
    // The long limit only stops a broken test from hanging. The waiter is expected to succeed soon
    // after the holder dies.
    return acquire_runtime_directory_lock(std::move(p), {test::kHangGuard, 50ms});
  });
  // A timeout here shows that the waiter is still blocked, so its later success must come from the
  // kill and not from a lock that was free all along.
  EXPECT_EQ(waiter.wait_for(100ms), std::future_status::timeout);
  holder.kill();
  auto lock = waiter.get();
  ASSERT_TRUE(lock) << lock.error();
  EXPECT_EQ(lock->temp_root, root());

  // While we hold it, a further attempt is refused; dropping ours releases it.
  auto again = prepare_runtime_directory_lock(kBundle);
  ASSERT_TRUE(again);
  // The refusal happens within one process, because each preparation opens the file anew and a
  // flock lock belongs to the open file, not to the process.
  EXPECT_FALSE(acquire_runtime_directory_lock(std::move(*again), {0ms, 1ms}));
  lock->lock_file.reset();
  auto after = prepare_runtime_directory_lock(kBundle);
  ASSERT_TRUE(after);
  EXPECT_TRUE(acquire_runtime_directory_lock(std::move(*after), {0ms, 1ms}));
}

TEST_F(RuntimeTempTest, FirstStartCreatesRootAndLogsQuietly) {
  auto lock = take_lock();
  ::testing::internal::CaptureStderr();
  // The last argument is the current time in milliseconds. It would become the archive number, but
  // a first start has nothing to archive.
  auto summary = initialize_environment(lock, kBundle, 1000);
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->pruned_archive_count, 0u);
  EXPECT_EQ(summary->cleanup_warning_count, 0u);
  EXPECT_FALSE(summary->archived_previous_session);
  EXPECT_TRUE(fs::is_directory(root() / "logs"));
  struct stat st {};
  ASSERT_EQ(::stat(root().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(err, "");
}

TEST_F(RuntimeTempTest, RootWithoutLogsIsReusedInPlace) {
  auto lock = take_lock();
  fs::create_directories(root());
  // The root exists but has no logs directory, which is what marks a previous session. It is
  // therefore kept in place, and the file inside survives.
  tmp_.write("io.kestro/io.kestro.vessa/keep", "x");
  auto summary = initialize_environment(lock, kBundle, 1000);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_FALSE(summary->archived_previous_session);
  EXPECT_TRUE(fs::exists(root() / "keep"));
  EXPECT_TRUE(fs::is_directory(root() / "logs"));
}

TEST_F(RuntimeTempTest, LockOfAnotherRootIsRefused) {
  auto lock = take_lock();
  // The lock file is still held. Only the recorded root differs, so the refusal comes from
  // comparing that path with the one derived from the bundle id.
  lock.temp_root = parent() / "io.kestro.vessa-staging";
  auto refused = initialize_environment(lock, kBundle, 1000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "runtime temp directory lock does not match the canonical Vessa root");
}

// The archive and prune order: the fresh archive first, then by number (largest first), equal
// numbers by path; entries that only look like archives are never touched.
TEST_F(RuntimeTempTest, ArchiveAndPruneOrder) {
  struct Row {
    const char* what;
    std::vector<std::string> before;  // entries of the shared parent besides root and lock
    Millis now;
    std::string fresh;  // the name the root is archived as
    std::set<std::string> removed;
  };
  const std::string b(kBundle);
  // Three archives remain at most, the fresh one included. In the first row 1000 is fresh, 400 and
  // 300 fill the other two places, and 200 and 100 go. With the clock set back, 1000 is the
  // smallest number but still keeps its place, so 7000 and 6000 stay and 5000 goes. For equal
  // numbers the paths are compared as text: "-0050" sorts before "-050" and "-50", so it is the
  // one removed.
  const std::vector<Row> rows = {
      {"four older archives: the two largest stay with the fresh one",
       {b + "-100", b + "-200", b + "-300", b + "-400"},
       1000,
       b + "-1000",
       {b + "-100", b + "-200"}},
      {"numeric, not textual order",
       {b + "-9", b + "-10", b + "-11"},
       1000,
       b + "-1000",
       {b + "-9"}},
      {"the fresh archive survives when the clock went back",
       {b + "-5000", b + "-6000", b + "-7000"},
       1000,
       b + "-1000",
       {b + "-5000"}},
      {"a taken millisecond moves to the next one",
       {b + "-1000", b + "-1001"},
       1000,
       b + "-1002",
       {}},
      {"equal numbers: the greater path is kept",
       {b + "-0050", b + "-050", b + "-50"},
       1000,
       b + "-1000",
       {b + "-0050"}},
      {"a plain file named like an archive is an archive",
       {b + "-1", b + "-2", b + "-3"},
       1000,
       b + "-1000",
       {b + "-1"}},
      {"look-alikes and other bundles are left alone",
       {b + "-12a4", b + "-", b + "-+12", b + "-x", b + "staging-1", "io.kestro.vessa-staging-1",
        "io.kestro.vessa-staging", "other-1", b + "-1", b + "-2", b + "-3", b + "-4"},
       1000,
       b + "-1000",
       {b + "-1", b + "-2"}},
      {"too large for 128 bits is not an archive",
       {b + "-340282366920938463463374607431768211456", b + "-1", b + "-2", b + "-3"},
       1000,
       b + "-1000",
       {b + "-1"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Each row starts from nothing. This deletes the lock file as well, so the lock has to be
    // taken again afterwards, which also recreates the parent.
    fs::remove_all(parent());
    auto lock = take_lock();
    // The logs directory makes the root count as a previous session, and the text lets the test
    // recognise the same file inside the archive later.
    tmp_.write("io.kestro/io.kestro.vessa/logs/io.kestro.log", "previous session");
    // The row is recognised by its title, so rewording that title means changing the literal below
    // too.
    for (const auto& name : row.before) {
      // Files for the "plain file" row, folders with content otherwise.
      if (row.what == std::string("a plain file named like an archive is an archive")) {
        tmp_.write("io.kestro/" + name, "f");
      } else {
        tmp_.write("io.kestro/" + name + "/content", "c");
      }
    }
    auto before = entries();

    ::testing::internal::CaptureStderr();
    auto summary = initialize_environment(lock, kBundle, row.now);
    auto err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(summary) << summary.error();
    EXPECT_TRUE(summary->archived_previous_session);
    EXPECT_EQ(summary->pruned_archive_count, row.removed.size());
    EXPECT_EQ(summary->cleanup_warning_count, 0u);
    // The whole output is compared, so successful pruning must print nothing.
    EXPECT_EQ(err, "[runtime-paths] archived previous temp directory as " +
                       (parent() / row.fresh).string() + "\n");
    EXPECT_EQ(test::read_file(parent() / row.fresh / "logs" / "io.kestro.log"), "previous session");
    EXPECT_TRUE(fs::is_directory(root() / "logs"));
    EXPECT_TRUE(fs::is_empty(root() / "logs"));

    // The root's name is in both listings, since it is moved away and then created again. The only
    // differences are the pruned names and the fresh archive.
    auto expected = before;
    for (const auto& gone : row.removed) expected.erase(gone);
    expected.insert(row.fresh);
    EXPECT_EQ(entries(), expected);
  }
}

TEST_F(RuntimeTempTest, ArchiveLinksAreRemovedNotFollowed) {
  auto lock = take_lock();
  const std::string b(kBundle);
  tmp_.write("io.kestro/io.kestro.vessa/logs/x", "x");
  test::TempDir outside;
  outside.write("precious", "keep me");
  for (auto n : {"-1", "-2", "-3"}) fs::create_directories(parent() / (b + n));
  // Number 0 is the lowest, so the link is sure to be pruned: 1000, 3 and 2 stay, while 1 and the
  // link go, giving a count of two.
  fs::create_directory_symlink(outside.path(), parent() / (b + "-0"));
  auto summary = initialize_environment(lock, kBundle, 1000);
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->pruned_archive_count, 2u);
  // symlink_status looks at the link itself. A plain exists would follow it and report on the
  // target instead.
  EXPECT_FALSE(fs::exists(fs::symlink_status(parent() / (b + "-0"))));
  EXPECT_EQ(test::read_file(outside.path() / "precious"), "keep me");
}

// An old archive that cannot be removed (here: a mount point, which even root cannot remove) is
// reported and left; start-up goes on and the other old archives are still pruned.
TEST_F(RuntimeTempTest, ArchiveThatCannotBeRemovedIsWarnedAndLeft) {
  auto lock = take_lock();
  const std::string b(kBundle);
  tmp_.write("io.kestro/io.kestro.vessa/logs/x", "x");
  for (auto n : {"-1", "-2", "-3", "-4"}) tmp_.write("io.kestro/" + b + n + "/content", "c");
  const auto stuck = parent() / (b + "-1");
  // Of the four old archives, 4 and 3 stay beside the fresh one, so 2 and 1 are due for removal.
  // Mounting over 1 makes its removal fail with "busy", which leaves one pruned archive and one
  // warning.
  test::ScopedTmpfs mount(stuck, "size=16k,mode=0700");
  if (!mount.mounted()) GTEST_SKIP() << "no permission to mount a tmpfs here";

  ::testing::internal::CaptureStderr();
  auto summary = initialize_environment(lock, kBundle, 1000);
  auto err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(summary) << summary.error();
  EXPECT_EQ(summary->pruned_archive_count, 1u);
  EXPECT_EQ(summary->cleanup_warning_count, 1u);
  EXPECT_NE(err.find("[runtime-paths] failed to remove old runtime temp archive " + stuck.string() +
                     ": Device or resource busy (os error 16)\n"),
            std::string::npos)
      << err;
  EXPECT_TRUE(fs::is_directory(stuck));
  EXPECT_FALSE(fs::exists(parent() / (b + "-2")));
  EXPECT_TRUE(fs::is_directory(root() / "logs"));
}

// An entry of the listing that cannot be read is reported, and the entries after it are still
// judged and pruned.
TEST_F(RuntimeTempTest, AnUnreadableEntryIsWarnedAndTheWalkGoesOn) {
  const std::string b(kBundle);
  for (auto n : {"-1", "-2", "-3", "-4", "-1000"}) fs::create_directories(parent() / (b + n));
  // Stands in for the real directory listing so that an error can be placed between entries. The
  // names are unsorted, so the result cannot depend on listing order.
  auto listing = [&](const fs::path& directory) -> Result<DirectoryEntries> {
    EXPECT_EQ(directory, parent());
    return DirectoryEntries{b + "-3", Error(std::string("Input/output error (os error 5)")),
                            b + "-1", b + "-2",
                            b + "-4", b + "-1000"};
  };
  // Called directly, without a lock or a root, which is why the parent holds nothing but archives
  // at the end.
  auto pruned = prune_temp_archives(root(), parent() / (b + "-1000"), listing);
  EXPECT_EQ(pruned.warnings, std::vector<std::string>{"failed to inspect a runtime temp archive "
                                                      "entry: Input/output error (os error 5)"});
  // A vector, not a set, because the order counts: removal goes from the larger number to the
  // smaller.
  EXPECT_EQ(pruned.removed_archives,
            (std::vector<fs::path>{parent() / (b + "-2"), parent() / (b + "-1")}));
  EXPECT_EQ(entries(), (std::set<std::string>{b + "-3", b + "-4", b + "-1000"}));
}

TEST_F(RuntimeTempTest, AllArchiveNamesTakenFails) {
  auto lock = take_lock();
  tmp_.write("io.kestro/io.kestro.vessa/logs/x", "x");
  // Occupies 7000 to 7999, which is every name tried when starting from 7000. Empty files are
  // enough, since a name is taken whatever is behind it.
  for (int k = 0; k < 1000; ++k)
    tmp_.write("io.kestro/io.kestro.vessa-" + std::to_string(7000 + k), "");
  auto refused = initialize_environment(lock, kBundle, 7000);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to allocate a runtime temp archive after 1000 collisions");
  // When no name is free, the old root must stay where it was with its logs intact.
  EXPECT_TRUE(fs::exists(root() / "logs" / "x"));
}

TEST(RuntimeTempArchiveNumber, Rule) {
  EXPECT_EQ(archive_number("r-0", "r"), Millis{0});
  // This is 2 to the power of 64, one more than a 64-bit unsigned number can hold, so parsing must
  // use the full width of Millis.
  EXPECT_EQ(archive_number("r-18446744073709551616", "r"), Millis{1} << 64);
  // The name must be the exact prefix, one dash and then nothing but digits, at least one: signs,
  // a trailing space and a longer prefix all fail.
  for (const char* name : {"r", "r-", "r-1a", "r-+1", "r--1", "rr-1", "x-1", "r-1 "}) {
    EXPECT_FALSE(archive_number(name, "r")) << name;
  }
  // The prefix matches byte for byte here, yet the name is refused: 0xff never occurs in valid
  // UTF-8.
  EXPECT_FALSE(archive_number("r\xff-1", "r\xff"));
}

}  // namespace
}  // namespace vessa::runtime_temp
