/*
 * Checks where the runtime folders, the log file and the user-data directory land for given
 * environment variables, and what creating those folders accepts, refuses and leaves on disk.
 * Tests that depend on variables hold a ScopedOverride, clear the whole set first and then set the
 * few under test, so the caller's own environment can't sway a result. Pure path derivations use
 * invented roots such as /sys-tmp that need not exist; tests that touch the disk work inside a
 * TempDir. A refusal is checked by its text and often by a second look at the disk, to show that
 * nothing was made or changed.
 */
#include "runtime_paths/runtime_paths.hpp"

#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "base/env.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;
using vessa::base::env::ScopedOverride;
namespace rp = vessa::runtime_paths;

namespace {

// Every variable the paths read, cleared, with TMPDIR pointed at `tmp`.
void clear_all(ScopedOverride& env, const std::string& tmp) {
  // Unset, not emptied: an empty TEMP_FOLDER_PATH counts as a path and an empty
  // KESTRO_USER_DATA_DIR is an error, so clearing with "" would change the answers.
  for (const char* name : {"TEMP_FOLDER_PATH", "LOG_FOLDER_PATH", "LOG_FILE_PATH", "APP_ID",
                           "APP_BUNDLE_ID", "CURRENT_ENV", "KESTRO_LEGACY_ELECTRON_BUNDLE_ID",
                           "KESTRO_USER_DATA_DIR", "KESTRO_MIGRATION_SOURCE_USER_DATA_DIR"})
    env.set(name, std::nullopt);
  // TMPDIR isn't in the list above because it must have a value: without one the paths would start
  // at /tmp.
  env.set("TMPDIR", tmp);
}

}  // namespace

// The word matches in upper or lower case but isn't trimmed, so " production" with its leading
// space is unknown. An unknown word, a word with a stray byte and an unset variable all give the
// "-dev" bundle. The legacy name has just two forms here, so development shares the staging one.
TEST(RuntimePaths, FallbackLayoutFollowsTheEnvironmentWord) {
  struct Case {
    std::optional<std::string> current_env;
    const char* bundle;
    const char* legacy;
  } cases[] = {
      {"PRODUCTION", "io.kestro.vessa", "io.kestro.ea"},
      {"prod", "io.kestro.vessa", "io.kestro.ea"},
      {"Stage", "io.kestro.vessa-staging", "io.kestro-staging.ea"},
      {"staging", "io.kestro.vessa-staging", "io.kestro-staging.ea"},
      {"development", "io.kestro.vessa-dev", "io.kestro-staging.ea"},
      {" production", "io.kestro.vessa-dev", "io.kestro-staging.ea"},
      {std::string("prod\xff"), "io.kestro.vessa-dev", "io.kestro-staging.ea"},
      {std::nullopt, "io.kestro.vessa-dev", "io.kestro-staging.ea"},
  };
  for (const auto& c : cases) {
    // Made anew for each row, so a row starts from cleared variables and the unset row doesn't
    // inherit the word before it.
    ScopedOverride env;
    clear_all(env, "/sys-tmp");
    env.set("CURRENT_ENV", c.current_env);
    SCOPED_TRACE(c.current_env.value_or("<unset>"));
    // For "Stage" the root is /sys-tmp/io.kestro/io.kestro.vessa-staging and the log is
    // logs/io.kestro.log below it. The legacy folder is a sibling of that root, not a child.
    fs::path root = fs::path("/sys-tmp/io.kestro") / c.bundle;
    EXPECT_EQ(rp::temp_directory(), root);
    EXPECT_EQ(rp::log_directory(), root / "logs");
    EXPECT_EQ(rp::main_log_path(), root / "logs" / "io.kestro.log");
    EXPECT_EQ(rp::legacy_external_app_temp_directory(), fs::path("/sys-tmp/io.kestro") / c.legacy);
  }
}

// A relative TMPDIR is treated like an unset one, since following it would make the folders depend
// on the working directory.
TEST(RuntimePaths, SystemTempDirectoryNeedsAnAbsoluteTmpdir) {
  ScopedOverride env;
  clear_all(env, "relative/tmp");
  EXPECT_EQ(rp::system_temp_directory(), fs::path("/tmp"));
  env.set("TMPDIR", std::nullopt);
  EXPECT_EQ(rp::system_temp_directory(), fs::path("/tmp"));
  env.set("TMPDIR", "/var/t");
  EXPECT_EQ(rp::system_temp_directory(), fs::path("/var/t"));
}

// A segment must stay one path component: separators of either kind, "." and "..", an empty value
// and an absent one give the fallback. "..." is an ordinary file name and passes, as do spaces and
// bytes outside ASCII.
TEST(RuntimePaths, UnsafeSegmentsFallBack) {
  struct Case {
    std::optional<std::string> value;
    const char* answer;
  } cases[] = {{"a/b", "fb"},
               {"x\\y", "fb"},
               {".", "fb"},
               {"..", "fb"},
               {"", "fb"},
               {std::nullopt, "fb"},
               {"...", "..."},
               {"with space", "with space"},
               {"\xc3\xa9t\xc3\xa9", "\xc3\xa9t\xc3\xa9"}};
  for (const auto& c : cases) EXPECT_EQ(rp::safe_segment(c.value, "fb"), c.answer);

  ScopedOverride env;
  clear_all(env, "/t");
  // Each rejected segment has its own fallback: APP_ID becomes io.kestro, APP_BUNDLE_ID the bundle
  // chosen by the cleared CURRENT_ENV.
  env.set("APP_ID", "..").set("APP_BUNDLE_ID", "a/b");
  EXPECT_EQ(rp::main_log_path(), fs::path("/t/io.kestro/io.kestro.vessa-dev/logs/io.kestro.log"));
  // The app id is used twice, as the folder under the temporary directory and as the stem of the
  // log file, so both change together.
  env.set("APP_ID", "my app");
  EXPECT_EQ(rp::main_log_path(), fs::path("/t/my app/io.kestro.vessa-dev/logs/my app.log"));
}

// Overrides are taken as written, even empty or relative. The narrower one wins: LOG_FILE_PATH
// over LOG_FOLDER_PATH, and that over TEMP_FOLDER_PATH.
TEST(RuntimePaths, RawOverridesAreUsedUnchanged) {
  ScopedOverride env;
  clear_all(env, "/t");
  env.set("TEMP_FOLDER_PATH", "");
  EXPECT_EQ(rp::temp_directory(), fs::path(""));
  // Joining "logs" to an empty path adds no separator, so the result is relative and not "/logs".
  EXPECT_EQ(rp::log_directory(), fs::path("logs"));
  // The legacy folder ignores TEMP_FOLDER_PATH and still hangs off TMPDIR.
  EXPECT_EQ(rp::legacy_external_app_temp_directory(),
            fs::path("/t/io.kestro/io.kestro-staging.ea"));
  env.set("TEMP_FOLDER_PATH", "rel/root");
  EXPECT_EQ(rp::log_directory(), fs::path("rel/root/logs"));
  // This replaces only the folder; the file name still comes from the app id.
  env.set("LOG_FOLDER_PATH", "/logs/here");
  EXPECT_EQ(rp::main_log_path(), fs::path("/logs/here/io.kestro.log"));
  env.set("LOG_FILE_PATH", "/x/y.txt");
  EXPECT_EQ(rp::main_log_path(), fs::path("/x/y.txt"));
}

TEST(RuntimePaths, ResolveUserDataDirectoryCreatesTheNormalisedCandidate) {
  vessa::test::TempDir tmp;
  ScopedOverride env;
  clear_all(env, tmp.path());
  // The folder a/x exists so that "a/x/.." can be followed on disk too; the candidate then comes
  // down to a/y/z.
  fs::create_directories(tmp / "a/x");
  auto got = rp::resolve_user_data_directory(tmp.path() / "a/x/../y/./z");
  ASSERT_TRUE(got) << got.error();
  // canonical() needs an existing path and also resolves links in the temporary directory's own
  // path, so the answer must be the resolved name.
  EXPECT_EQ(*got, fs::canonical(tmp.path() / "a/y/z"));
  EXPECT_TRUE(fs::is_directory(tmp / "a/y/z"));

  // The variable takes precedence over the argument even when it is bad: the usable candidate "d"
  // is neither a fallback nor created.
  env.set("KESTRO_USER_DATA_DIR", "");
  EXPECT_EQ(rp::resolve_user_data_directory(tmp / "d").error(),
            "Kestro user-data directory must be a non-empty absolute path");
  EXPECT_FALSE(fs::exists(tmp / "d"));
  env.set("KESTRO_USER_DATA_DIR", "relative/dir");
  EXPECT_EQ(rp::resolve_user_data_directory(tmp / "d").error(),
            "Kestro user-data directory must be a non-empty absolute path");
}

TEST(RuntimePaths, ResolveUserDataDirectoryKeepsApartFromTheMigrationSource) {
  vessa::test::TempDir tmp;
  ScopedOverride env;
  clear_all(env, tmp.path());
  fs::create_directories(tmp / "src/data");
  fs::create_directories(tmp / "other");
  // Gives the source a second name, so link/data and src/data are the same folder under different
  // text.
  fs::create_symlink(tmp / "src", tmp / "link");
  env.set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", (tmp / "src/data").string());

  const std::string overlap =
      "Kestro Vessa user-data directory must not overlap the Electron migration source";
  // The source itself, a folder inside it, a folder that contains it, the source through a link,
  // and a path that reaches it only once ".." is resolved.
  for (const char* candidate :
       {"src/data", "src/data/inner/new", "src", "link/data", "other/../src/data/x"}) {
    SCOPED_TRACE(candidate);
    auto got = rp::resolve_user_data_directory(tmp.path() / candidate);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error(), overlap);
  }
  // The overlap is found before any folder is made, so a refused candidate leaves no trace inside
  // the source.
  EXPECT_FALSE(fs::exists(tmp / "src/data/inner"));
  // "src/data2" begins with the text "src/data" but is a separate folder, so the comparison has to
  // go by path components, not by string prefix.
  auto sibling = rp::resolve_user_data_directory(tmp / "src/data2");
  ASSERT_TRUE(sibling) << sibling.error();

  const std::string bad_source =
      "Kestro migration source user-data directory must be an existing regular directory";
  // The first source is a link to a real directory and is refused all the same. The candidate "ud"
  // overlaps none of them, so the error can only be about the source.
  for (std::string source :
       {(tmp / "link").string(), std::string(""), (tmp / "missing").string(), std::string("rel")}) {
    env.set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", source);
    EXPECT_EQ(rp::resolve_user_data_directory(tmp / "ud").error(), bad_source) << source;
  }
}

TEST(RuntimePaths, InitializedUserDataDirectory) {
  vessa::test::TempDir tmp;
  ScopedOverride env;
  clear_all(env, tmp.path());
  EXPECT_EQ(rp::initialized_user_data_directory().error(),
            "Kestro user-data directory has not been initialized");
  env.set("KESTRO_USER_DATA_DIR", "x");
  EXPECT_EQ(rp::initialized_user_data_directory().error(),
            "Kestro user-data directory must be a non-empty absolute path");
  fs::create_directories(tmp / "ud");
  env.set("KESTRO_USER_DATA_DIR", (tmp / "ud").string());
  EXPECT_EQ(*rp::initialized_user_data_directory(), fs::canonical(tmp / "ud"));
  // The folder is looked up again on each call: once it is gone, the earlier success no longer
  // counts.
  fs::remove(tmp / "ud");
  auto gone = rp::initialized_user_data_directory();
  ASSERT_FALSE(gone);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own text after it open.
  EXPECT_EQ(gone.error().rfind("failed to resolve initialized Kestro user-data directory " +
                                   (tmp / "ud").string() + ": ",
                               0),
            0u)
      << gone.error();
}

TEST(RuntimePaths, PrivateDirectoriesAreCreatedOwnerOnlyAndLinksRefused) {
  vessa::test::TempDir tmp;
  auto made = rp::ensure_private_directory(tmp / "a/b");
  ASSERT_TRUE(made) << made.error();
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "a/b").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((tmp / "a").c_str(), &st), 0);
  // The parent made on the way is closed to others as well, not just the last folder.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(rp::ensure_private_directory(tmp / "a/b"));  // an existing folder of ours is fine

  fs::create_directories(tmp / "elsewhere");
  fs::create_symlink(tmp / "elsewhere", tmp / "planted");
  // The link leads to an ordinary folder, yet a link as the runtime folder itself is refused;
  // links higher up are judged by their owner.
  auto refused = rp::ensure_private_directory(tmp / "planted");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("symbolic link"), std::string::npos);
}

// Who may rearrange the folders above a runtime folder: each row lays out a folder `base` (its
// owner and mode) with the runtime folder somewhere below it, and says what making it answers.
TEST(RuntimePaths, PrivateDirectoriesNeedFoldersOnTheWayThatOnlyThisUserOrRootMayRearrange) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand folders and links to another user";
  constexpr uid_t kOther = 65534;
  vessa::test::TempDir tmp;
  struct Row {
    const char* name;
    uid_t owner;
    mode_t mode;
    const char* below;  // the runtime folder, relative to base
    // "{dir}": the runtime folder, "{base}": base; empty when the folder is made.
    const char* refusal;
  };
  // Past the skip above this is 0, so "this user" and root are the same user in these rows.
  const uid_t self = ::geteuid();
  // The sticky bit keeps users from renaming entries they don't own, which is why root's 01777
  // folder passes. It doesn't bind the folder's own owner, so the same mode under another user is
  // refused. Group write without the sticky bit counts as writable by others.
  const std::vector<Row> rows = {
      {"this user's folder", self, 0755, "run", ""},
      {"a shared folder with the sticky bit", 0, 01777, "run", ""},
      {"another user's folder", kOther, 0755, "run",
       "refusing runtime directory {dir}: the folder {base} above it is owned by another user"},
      {"another user's folder, sticky", kOther, 01777, "run",
       "refusing runtime directory {dir}: the folder {base} above it is owned by another user"},
      {"another user's folder two levels up", kOther, 0755, "mid/run",
       "refusing runtime directory {dir}: the folder {base} above it is owned by another user"},
      {"open to all without the sticky bit", self, 0777, "run",
       "refusing runtime directory {dir}: the folder {base} above it is writable by other users "
       "and not sticky"},
      {"open to the group without the sticky bit", self, 0770, "mid/run",
       "refusing runtime directory {dir}: the folder {base} above it is writable by other users "
       "and not sticky"},
  };
  int n = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::path base = tmp / ("base" + std::to_string(n++));
    // "mid" stays with the caller, so in the "mid/run" rows the direct parent is acceptable and
    // only the folder above it can cause the refusal.
    fs::create_directories(base / "mid");
    // Set explicitly, because the umask cuts the mode a folder is created with.
    ASSERT_EQ(::chmod(base.c_str(), row.mode), 0);
    ASSERT_EQ(::chown(base.c_str(), row.owner, row.owner), 0);
    fs::path dir = base / row.below;
    auto made = rp::ensure_private_directory(dir);
    if (*row.refusal == '\0') {
      ASSERT_TRUE(made) << made.error();
      // symlink_status doesn't follow links, so a link in the folder's place would fail here.
      EXPECT_TRUE(fs::is_directory(fs::symlink_status(dir)));
    } else {
      std::string expected = row.refusal;
      expected.replace(expected.find("{dir}"), 5, dir.string());
      expected.replace(expected.find("{base}"), 6, base.string());
      ASSERT_FALSE(made);
      EXPECT_EQ(made.error(), expected);
      EXPECT_FALSE(fs::exists(fs::symlink_status(dir))) << "nothing is made below a refused folder";
    }
  }

  // Links on the way: followed when they are this user's, refused when they are another's.
  fs::create_directories(tmp / "real");
  fs::create_directory_symlink(tmp / "real", tmp / "ours");
  ASSERT_TRUE(rp::ensure_private_directory(tmp / "ours/run"));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(tmp / "real/run")));
  fs::create_directory_symlink(tmp / "real", tmp / "theirs");
  // lchown changes the link itself. chown would follow it and hand over "real", and the refusal
  // would then concern a folder and not the link.
  ASSERT_EQ(::lchown((tmp / "theirs").c_str(), kOther, kOther), 0);
  EXPECT_EQ(rp::ensure_private_directory(tmp / "theirs/run").error(),
            "refusing runtime directory " + (tmp / "theirs/run").string() + ": the link " +
                (tmp / "theirs").string() + " on its way is owned by another user");

  // The folder itself: ours is closed to others, another user's is refused as it is.
  fs::create_directories(tmp / "open");
  ASSERT_EQ(::chmod((tmp / "open").c_str(), 0755), 0);
  ASSERT_TRUE(rp::ensure_private_directory(tmp / "open"));
  struct stat st {};
  ASSERT_EQ(::stat((tmp / "open").c_str(), &st), 0);
  // The mask 07777 takes in the sticky and set-id bits, which 0777 would hide.
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // Refused, and left with the mode it had: another user's folder, and a shared sticky folder of
  // ours (the system's temporary folder when running as root, say a log file named straight
  // inside it), which stays open to its other users.
  struct Refused {
    const char* name;
    bool another_users;
    mode_t mode;
    const char* reason;
  };
  // "shared" belongs to the caller, as "open" did; its sticky bit alone turns tightening to 0700
  // into a refusal.
  for (const Refused& row : {Refused{"planted", true, 0755, "it is owned by another user"},
                             Refused{"shared", false, 01777, "it is a shared sticky folder"}}) {
    SCOPED_TRACE(row.name);
    const fs::path folder = tmp / row.name;
    fs::create_directories(folder);
    if (row.another_users) ASSERT_EQ(::chown(folder.c_str(), kOther, kOther), 0);
    ASSERT_EQ(::chmod(folder.c_str(), row.mode), 0);
    EXPECT_EQ(rp::ensure_private_directory(folder).error(),
              "refusing runtime directory " + folder.string() + ": " + row.reason);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, row.mode) << "a refused folder keeps its mode";
  }
}

// The system's text and number end the message: a file used as a folder gives 20, a missing path
// gives 2.
TEST(RuntimePaths, UserDataErrorsCarryTheSystemErrorText) {
  vessa::test::TempDir tmp;
  ScopedOverride env;
  clear_all(env, tmp.path());
  auto file = tmp.write("plain", "x");
  EXPECT_EQ(rp::resolve_user_data_directory(file / "ud").error(),
            "failed to create Kestro user-data directory " + (file / "ud").string() +
                ": Not a directory (os error 20)");
  env.set("KESTRO_USER_DATA_DIR", (tmp / "missing").string());
  EXPECT_EQ(rp::initialized_user_data_directory().error(),
            "failed to resolve initialized Kestro user-data directory " +
                (tmp / "missing").string() + ": No such file or directory (os error 2)");
}

TEST(RuntimePaths, AFileWhereAFolderShouldBeIsRefused) {
  vessa::test::TempDir tmp;
  auto file = tmp.write("plain", "x");
  // These errors are the bare system text, without the "refusing runtime directory" opening that
  // the ownership checks use.
  EXPECT_EQ(rp::create_private_directories(file).error(), "Not a directory (os error 20)");
  EXPECT_EQ(rp::ensure_private_directory(file).error(), "Not a directory (os error 20)");
  EXPECT_EQ(rp::ensure_private_directory(file / "below").error(), "Not a directory (os error 20)");
}
