/*
 * Feeds bootstrap() hand-built inputs and checks which of three ways it goes: continue in place,
 * install and relaunch, or refuse with an exact message. The fixture's inputs() supplies a
 * callback that stands where an installer would: each call is recorded in attempts_ and answered
 * from the queue answers_. Both last for a whole test, so a test fills answers_ before calling
 * bootstrap() and clears attempts_ before counting again. The application bundles named here are
 * not created on disk; the home and system folders are.
 */
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "macos_install/macos_install.hpp"
#include "support/temp_dir.hpp"

namespace vessa::macos_install {
namespace {

namespace fs = std::filesystem;
// Held as a std::string so that it can be placed in argument vectors and compared with the
// forwarded ones.
const std::string kMarker(kPostInstallMarker);

// One call of the install callback. The identifier arrives as a string_view and is copied, so the
// record does not depend on the caller's buffer.
struct Attempt {
  std::string id;
  fs::path source, target;
  std::vector<std::string> args;
  bool create_missing;
};

class BootstrapTest : public ::testing::Test {
 protected:
  // The path members have default initialisers, so they are ready before this body runs.
  BootstrapTest() {
    fs::create_directories(home_ / "Applications");
    fs::create_directories(system_);
  }

  // Gives inputs that pass as they stand for a production build when exe lies in an installed
  // place; tests then alter single fields. The callback captures this, so the result must not
  // outlive the fixture.
  BootstrapInputs inputs(const fs::path& exe, std::vector<std::string> args = {}) {
    BootstrapInputs in{exe, home_.string(), std::move(args), "production", system_, {}};
    in.install = [this](std::string_view id, const fs::path& source, const fs::path& target,
                        const std::vector<std::string>& forwarded, bool create) -> InstallStatus {
      attempts_.push_back({std::string(id), source, target, forwarded, create});
      // With no answer queued the callback reports success, because a default InstallStatus holds
      // a value. A test therefore queues only the failures it wants.
      auto answer = answers_.empty() ? InstallStatus{} : answers_.front();
      // Taking the answer off the front gives the next call the next one: with only "r1" queued,
      // the first call fails and the second succeeds.
      if (!answers_.empty()) answers_.erase(answers_.begin());
      return answer;
    };
    return in;
  }
  // Puts the executable three levels below the bundle, the layout from which bootstrap() has to
  // work back to the bundle path.
  static fs::path exe_in(const fs::path& bundle) {
    return bundle / "Contents" / "MacOS" / "Kestro Vessa";
  }

  // Must stay first: members are initialised in declaration order, and the paths below are built
  // from it.
  test::TempDir dir_;
  fs::path home_ = dir_.path() / "home";
  fs::path system_ = dir_.path() / "Applications";
  fs::path downloads_ = dir_.path() / "Downloads" / "Kestro Vessa.app";
  std::vector<Attempt> attempts_;
  std::vector<InstallStatus> answers_;
};

// Covers the cases that end without an install: a start from an installed place continues, and a
// wrong use of the marker is refused. A marked process outside those places gets an error and not
// another install, which rules out a relaunch loop.
TEST_F(BootstrapTest, Decisions) {
  struct Row {
    std::string what;
    fs::path bundle;
    std::vector<std::string> args;
    std::string error;  // empty: continue without installing
  };
  const std::vector<Row> rows = {
      {"system folder, primary name", system_ / "Kestro Vessa.app", {}, ""},
      {"system folder with one marker", system_ / "Kestro Vessa.app", {"a", kMarker}, ""},
      {"user folder, primary name", home_ / "Applications" / "Kestro Vessa.app", {}, ""},
      {"system folder, alternative name", system_ / "kestro vessa.app", {}, ""},
      {"user folder, alternative name", home_ / "Applications" / "kestro vessa.app", {}, ""},
      {"repeated separators", fs::path(system_.string() + "//Kestro Vessa.app"), {}, ""},
      {"repeated marker",
       system_ / "Kestro Vessa.app",
       {kMarker, kMarker},
       "macOS post-install relaunch marker was repeated"},
      {"marker outside the installed places",
       downloads_,
       {kMarker},
       "macOS post-install relaunch did not start from the installed app bundle"},
      {"other letter case is another place",
       system_ / "KESTRO VESSA.app",
       {kMarker},
       "macOS post-install relaunch did not start from the installed app bundle"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Without this, a call recorded for one row would also fail the rows after it.
    attempts_.clear();
    auto outcome = bootstrap(inputs(exe_in(row.bundle), row.args));
    if (row.error.empty()) {
      // ASSERT rather than EXPECT, since the next line reads the value, which an error result does
      // not have.
      ASSERT_TRUE(outcome) << outcome.error();
      EXPECT_FALSE(outcome->relaunched);
    } else {
      ASSERT_FALSE(outcome);
      EXPECT_EQ(outcome.error(), row.error);
    }
    // Checked for accepted and refused rows alike: neither may reach the callback.
    EXPECT_TRUE(attempts_.empty());
  }
}

TEST_F(BootstrapTest, HomeWithTrailingSlashStillMatches) {
  auto in = inputs(exe_in(home_ / "Applications" / "Kestro Vessa.app"));
  // Replaces the plain home path, so the bundle still has to be recognised when HOME ends in a
  // separator.
  in.home = home_.string() + "/";
  auto outcome = bootstrap(in);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->relaunched);
}

TEST_F(BootstrapTest, InstallsIntoTheSystemFolderFirstThenTheUsersOwn) {
  // The byte 0xff is not valid UTF-8 on its own; it checks that arguments pass through as raw
  // bytes and not as converted text.
  auto outcome = bootstrap(inputs(exe_in(downloads_), {"--x", "\xff"}));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->relaunched);
  ASSERT_EQ(attempts_.size(), 1u);
  EXPECT_EQ(attempts_[0].id, "io.kestro.vessa");
  EXPECT_EQ(attempts_[0].source, downloads_);
  EXPECT_EQ(attempts_[0].target, system_ / "Kestro Vessa.app");
  // The marker goes after the user's own arguments, which keep their order.
  EXPECT_EQ(attempts_[0].args, (std::vector<std::string>{"--x", "\xff", kMarker}));
  // The system folder has to exist already; only the attempt in the user's folder below may create
  // it.
  EXPECT_FALSE(attempts_[0].create_missing);

  attempts_.clear();
  // One queued answer for two expected calls: the system folder is unavailable, then the user's
  // folder gets the default success.
  answers_ = {tl::unexpected(InstallError::unavailable("r1"))};
  outcome = bootstrap(inputs(exe_in(downloads_)));
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_TRUE(outcome->relaunched);
  ASSERT_EQ(attempts_.size(), 2u);
  // The home part is expected with links resolved. A temporary directory on macOS may itself be
  // reached through a link, so comparing with plain home_ could fail there.
  EXPECT_EQ(attempts_[1].target, fs::canonical(home_) / "Applications" / "Kestro Vessa.app");
  EXPECT_TRUE(attempts_[1].create_missing);

  attempts_.clear();
  // When both places are unavailable, the message keeps both reasons in the order tried.
  answers_ = {tl::unexpected(InstallError::unavailable("r1")),
              tl::unexpected(InstallError::unavailable("r2"))};
  outcome = bootstrap(inputs(exe_in(downloads_)));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "no safe macOS Applications location is available: r1; r2");

  attempts_.clear();
  // Only unavailable leads on to the second folder. A failed attempt ends the search at once,
  // hence the single call below.
  answers_ = {tl::unexpected(InstallError::failed("broken"))};
  outcome = bootstrap(inputs(exe_in(downloads_)));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "broken");
  EXPECT_EQ(attempts_.size(), 1u);

  attempts_.clear();
  // If the second attempt fails outright, its text stands alone and the earlier "r1" is dropped.
  answers_ = {tl::unexpected(InstallError::unavailable("r1")),
              tl::unexpected(InstallError::failed("second broke"))};
  outcome = bootstrap(inputs(exe_in(downloads_)));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "second broke");
}

TEST_F(BootstrapTest, RefusedInputs) {
  auto file = dir_.write("file", "x");
  auto linked = dir_.path() / "linked-home";
  fs::create_directory_symlink(home_, linked);
  auto dangling = dir_.path() / "dangling";
  // The link itself exists but its destination does not. It is refused as not being a regular
  // directory, while a path with nothing at it gives the "cannot inspect" error.
  fs::create_symlink(dir_.path() / "nowhere", dangling);
  struct Row {
    std::string what;
    // Receives a fresh set of valid inputs and spoils one field of it.
    std::function<void(BootstrapInputs&)> change;
    std::string error;
  };
  // The environment rows fix how the value is read: " \t" counts as absent, and " prod " is
  // reported as "prod", so outer blanks are removed but the short form is still not accepted.
  const std::vector<Row> rows = {
      {"executable unknown",
       [](auto& in) {
         // The executable field can carry an error instead of a path; its text is appended to the
         // message.
         in.executable = Error(std::string("No such file or directory (os error 2)"));
       },
       "cannot resolve current macOS executable: No such file or directory (os error 2)"},
      {"HOME unset", [](auto& in) { in.home.reset(); },
       "HOME is required to resolve the user Applications directory"},
      {"HOME relative", [](auto& in) { in.home = "home"; },
       "HOME must be absolute to resolve the user Applications directory"},
      {"HOME missing", [&](auto& in) { in.home = (dir_.path() / "none").string(); },
       "cannot inspect HOME " + (dir_.path() / "none").string() +
           ": No such file or directory (os error 2)"},
      {"HOME a file", [&](auto& in) { in.home = file.string(); },
       "HOME must be a regular directory: " + file.string()},
      {"HOME a dangling link", [&](auto& in) { in.home = dangling.string(); },
       "HOME must be a regular directory: " + dangling.string()},
      {"HOME a link to a directory", [&](auto& in) { in.home = linked.string(); },
       "HOME must be a regular directory: " + linked.string()},
      {"no compiled environment", [](auto& in) { in.compiled_env.reset(); },
       "compiled CURRENT_ENV is required for macOS installation"},
      {"blank compiled environment", [](auto& in) { in.compiled_env = " \t"; },
       "compiled CURRENT_ENV is required for macOS installation"},
      {"development build", [](auto& in) { in.compiled_env = "development"; },
       "unsupported compiled CURRENT_ENV for macOS installation: development"},
      {"alias prod", [](auto& in) { in.compiled_env = " prod "; },
       "unsupported compiled CURRENT_ENV for macOS installation: prod"},
      {"relative executable", [](auto& in) { in.executable = fs::path("Contents/MacOS/x"); },
       "packaged macOS executable path must be absolute"},
      {"not in MacOS", [](auto& in) { in.executable = fs::path("/opt/vessa/bin/vessa"); },
       "packaged macOS executable is not inside Contents/MacOS"},
      {"no Contents", [](auto& in) { in.executable = fs::path("/opt/X.app/MacOS/x"); },
       "packaged macOS executable has no Contents directory"},
      {"not an app bundle", [](auto& in) { in.executable = fs::path("/opt/X/Contents/MacOS/x"); },
       "packaged macOS executable is not inside an app bundle"},
      {"bundle extension other case",
       [](auto& in) { in.executable = fs::path("/opt/X.APP/Contents/MacOS/x"); },
       "packaged macOS executable is not inside an app bundle"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Unchanged, these inputs would be accepted, as the first row of Decisions shows, so a refusal
    // comes from the row's change.
    auto in = inputs(exe_in(system_ / "Kestro Vessa.app"));
    row.change(in);
    auto outcome = bootstrap(in);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error(), row.error);
  }
  // Checked once after the loop because no row clears the record: a single install call in any row
  // would show here.
  EXPECT_TRUE(attempts_.empty());
}

TEST_F(BootstrapTest, StagingBuildUsesItsOwnIdentifierAndNames) {
  // This bundle name differs from the install target checked below, so a staging build also
  // accepts more than one name as installed.
  auto in = inputs(exe_in(system_ / "Vessa Staging.app"));
  in.compiled_env = "staging";
  auto outcome = bootstrap(in);
  ASSERT_TRUE(outcome) << outcome.error();
  EXPECT_FALSE(outcome->relaunched);

  in = inputs(exe_in(downloads_));
  in.compiled_env = "staging";
  ASSERT_TRUE(bootstrap(in));
  // A count of one also shows that the first bootstrap() call, from the system folder, installed
  // nothing.
  ASSERT_EQ(attempts_.size(), 1u);
  EXPECT_EQ(attempts_[0].id, "io.kestro.vessa-staging");
  // The source is still called "Kestro Vessa.app", so the target name follows the compiled
  // environment and not the name of the downloaded bundle.
  EXPECT_EQ(attempts_[0].target, system_ / "Kestro Vessa Staging.app");
}

}  // namespace
}  // namespace vessa::macos_install
