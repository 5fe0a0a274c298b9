/*
 * Runs the install, signing and filesystem code on real directories in a temporary folder, with
 * shell scripts in place of the system tools. An attempt checks the source, copies it to a staging
 * directory beside the target, moves it into place, verifies it again and starts it; the tests
 * break this chain at chosen points and inspect what is left on disk. Faults come in through
 * control files read by the scripts, through files inside a bundle, or through replaced functions
 * in install::Operations. Scripts find their control folder and the installed path through
 * environment variables, so the fixture sets the target before an attempt runs. The last tests
 * call the signing and filesystem helpers directly.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "macos_install/fake_tools.hpp"
#include "macos_install/filesystem/filesystem.hpp"
#include "macos_install/install/install.hpp"
#include "macos_install/signing/signing.hpp"
#include "support/temp_dir.hpp"

namespace vessa::macos_install {
namespace {

namespace fs = std::filesystem;
using test_tools::FakeTools;

// The team and authority that an accepted bundle must carry beside its identifier. They are also
// the defaults of signature_for, so a test can change one part and keep the others valid.
const signing::ExpectedIdentity kIdentity{"TEAM123456",
                                          "Developer ID Application: Kestro Example (TEAM123456)"};
constexpr const char* kId = "io.kestro.vessa";

// Builds the text that the codesign script prints for a bundle. Several Authority lines follow one
// another, as in a certificate chain, so the parser has to collect a list under that key and not a
// single value.
std::string signature_for(const std::string& id,
                          const std::string& team = kIdentity.team_identifier,
                          const std::string& authority = kIdentity.signing_authority) {
  return "Identifier=" + id + "\nFormat=app bundle with Mach-O universal\nAuthority=" + authority +
         "\nAuthority=Developer ID Certification Authority\nAuthority=Apple Root "
         "CA\nTeamIdentifier=" +
         team + "\n";
}

void write_text(const fs::path& path, const std::string& content) {
  // Lets callers name a file deep in a bundle that does not exist yet; opening the stream alone
  // would not create the folders.
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

// A file that cannot be opened reads as an empty string, so a missing version file shows up as a
// mismatch with "old" or "new" and not as an exception.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// A bundle whose "version" file tells the copies apart.
void make_bundle(const fs::path& bundle, const std::string& version,
                 const std::string& signature = signature_for(kId)) {
  write_text(bundle / "Contents" / "MacOS" / "Kestro Vessa", "binary " + version);
  write_text(bundle / "Contents" / "version", version);
  // An empty signature leaves the file out, and the codesign script then reports the bundle as not
  // signed at all.
  if (!signature.empty()) write_text(bundle / "Contents" / "signature", signature);
}

// Finds staging directories by the ".install-" part of their names. The target's own name lacks it
// and is not counted. The folder must exist, because directory_iterator throws otherwise.
std::vector<std::string> leftovers(const fs::path& folder) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(folder)) {
    auto name = e.path().filename().string();
    if (name.find(".install-") != std::string::npos) names.push_back(name);
  }
  return names;
}

// Starts each test with a correctly signed source of version "new" and an empty applications
// folder. Tests that need a previous copy plant it themselves.
class InstallTest : public ::testing::Test {
 protected:
  InstallTest() : tools_(dir_) {
    make_bundle(source_, "new");
    fs::create_directories(apps_);
    // The codesign script compares a bundle's path with this one, which lets a check pass on the
    // staged copy and fail on the same files once installed.
    tools_.target(target_);
  }

  // Default operations do the real renames and removals. The arguments include a space and bytes
  // that are not UTF-8, and false means the applications folder must already exist.
  InstallStatus attempt(const install::Operations& ops = {}) {
    return install::install_and_relaunch(kId, source_, target_, {"--flag", "\xff\xfe raw"}, false,
                                         kIdentity, ops);
  }

  std::string target_version() const { return read_text(target_ / "Contents" / "version"); }

  // Comes before tools_ and the paths because they are built from it; members are destroyed in
  // reverse order, so it also outlives them.
  test::TempDir dir_;
  FakeTools tools_;
  fs::path source_ = dir_.path() / "Downloads" / "Kestro Vessa.app";
  fs::path apps_ = dir_.path() / "Applications";
  fs::path target_ = apps_ / "Kestro Vessa.app";
};

TEST_F(InstallTest, FreshInstallCopiesVerifiesAndStartsTheInstalledCopy) {
  auto done = attempt();
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(target_version(), "new");
  EXPECT_TRUE(leftovers(apps_).empty());
  // The open script writes one argument per line. The last line shows that the blank did not split
  // the argument and that its raw bytes survived.
  EXPECT_EQ(read_text(tools_.control() / "open-args"),
            "-n\n" + target_.string() + "\n--args\n--flag\n\xff\xfe raw\n");
}

TEST_F(InstallTest, PreviousCopyIsReplacedAndRemoved) {
  make_bundle(target_, "old");
  auto done = attempt();
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(target_version(), "new");
  // The exchange puts the old copy at the staging path, so an empty list means that it was deleted
  // after the new one took its place.
  EXPECT_TRUE(leftovers(apps_).empty());
}

// A failure injected at each step of the promotion: the target holds the previous bundle or the
// new one, whole, never neither; the staging directory is gone unless it must keep the previous
// copy.
TEST_F(InstallTest, FailureAtEachStepLeavesOneWholeBundle) {
  struct Row {
    std::string what;
    // Selects the way of promotion: a free target is filled by an exclusive move, an existing copy
    // is exchanged with the staged one.
    bool replacement;
    std::string control;     // a control file for the fake tools
    // Calls are counted from 1, so 0 lets each of them through.
    int fail_swap_call = 0;  // 1: the exchange, 2: its undo
    // Plants another application at the target directly before the move; the check after the
    // attempt then expects "other" there.
    bool fail_exclusive = false;
    // Only the beginning is compared, since the rest can hold a staging path or a system error
    // text that the table does not know in advance.
    std::string error_prefix;
    std::string target_after;  // "old", "new" or "" (nothing there)
    std::size_t leftovers = 0;
  };
  const std::string t = target_.string();
  // Rows follow the order of the steps: copying, checking the copy, promoting, checking the
  // installed copy, starting it, undoing. In the last row exchange 1 succeeds, the start fails and
  // exchange 2 fails as well, so "new" stays at the target and "old" stays in the one staging
  // directory.
  const std::vector<Row> rows = {
      {"copy fails", false, "ditto-fail", 0, false,
       "ditto macOS app copy failed with exit status: 1: ditto: No space left on device", "", 0},
      {"copy fails over a previous copy", true, "ditto-fail", 0, false,
       "ditto macOS app copy failed with exit status: 1", "old", 0},
      {"copy has no signature", true, "ditto-drop-signature", 0, false,
       "codesign inspection failed with exit status: 1: ", "old", 0},
      {"another application turns up at a free target", false, "ditto-plant-other", 0, false,
       "macOS installation target changed to another application before promotion: " + t, "other",
       0},
      {"an entry turns up before the exclusive move", false, "", 0, true,
       "cannot atomically install macOS app bundle: ", "", 0},
      {"the exchange fails", true, "", 1, false,
       "cannot atomically replace macOS app bundle: ", "old", 0},
      {"installed copy fails its check, fresh", false, "ditto-mark-installed-fail", 0, false,
       "installed macOS app failed verification: codesign verification failed with exit status: "
       "1: " +
           t + ": a sealed resource is missing or invalid",
       "", 0},
      {"installed copy fails its check, replacement", true, "ditto-mark-installed-fail", 0, false,
       "installed macOS app failed verification: codesign verification failed", "old", 0},
      {"installed copy does not start, fresh", false, "open-fail", 0, false,
       "installed macOS app could not relaunch: open failed to relaunch installed macOS app: exit "
       "status: 3",
       "", 0},
      {"installed copy does not start, replacement", true, "open-fail", 0, false,
       "installed macOS app could not relaunch: open failed to relaunch installed macOS app: exit "
       "status: 3",
       "old", 0},
      {"the undo of the exchange fails too", true, "open-fail", 2, false,
       "installed macOS app could not relaunch (open failed to relaunch installed macOS app: exit "
       "status: 3); atomic rollback also failed: cannot atomically replace macOS app bundle: ",
       "new", 1},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    // Control files persist until they are deleted, so one left from the previous row would inject
    // its fault into this one too. The folder is recreated at the same path, which the scripts
    // already know.
    fs::remove_all(apps_);
    fs::remove_all(tools_.control());
    fs::create_directories(apps_);
    fs::create_directories(tools_.control());
    fs::path other = dir_.path() / "Other.app";
    fs::remove_all(other);
    // Signed with a different identifier, so that it counts as another application if it turns up
    // at the target.
    make_bundle(other, "other", signature_for("com.other.app"));
    if (row.replacement) make_bundle(target_, "old");
    // The content matters to ditto-plant-other alone, which reads the path of the bundle to plant
    // from it; for the other control files their existence is enough.
    if (!row.control.empty()) tools_.set(row.control, other.string());

    install::Operations ops;
    int swaps = 0;
    ops.rename_swap = [&](const fs::path& a, const fs::path& b) -> Status {
      // The chosen call returns before any rename, so both directories stay where they were, as
      // after a real failure.
      if (++swaps == row.fail_swap_call) {
        return Error(std::string("cannot atomically replace macOS app bundle: injected"));
      }
      return filesystem::rename_swap(a, b);
    };
    ops.rename_exclusive = [&](const fs::path& a, const fs::path& b) -> Status {
      // Here the target becomes occupied after the last look at it, later than in the
      // ditto-plant-other row. The real exclusive rename that follows must refuse by itself and
      // leave the planted bundle alone.
      if (row.fail_exclusive) make_bundle(b, "other", signature_for("com.other.app"));
      return filesystem::rename_exclusive(a, b);
    };
    auto done = attempt(ops);
    ASSERT_FALSE(done);
    // None of these faults is reported as unavailable, the kind that makes bootstrap() go on to
    // the user's folder.
    EXPECT_EQ(done.error().kind, InstallError::Kind::failed);
    // rfind with start position 0 can match only at the beginning, so this is a prefix test.
    EXPECT_EQ(done.error().text.rfind(row.error_prefix, 0), 0u) << done.error().text;

    std::string expected_target = row.target_after;
    if (row.fail_exclusive) expected_target = "other";
    if (expected_target.empty()) {
      // symlink_status looks at the entry itself, so even a dangling link left at the target would
      // be noticed.
      EXPECT_FALSE(fs::exists(fs::symlink_status(target_)));
    } else {
      EXPECT_EQ(target_version(), expected_target);
      // The version file alone would not prove a whole bundle; the signature and the executable
      // have to be there too.
      EXPECT_TRUE(fs::exists(target_ / "Contents" / "signature"));
      EXPECT_TRUE(fs::exists(target_ / "Contents" / "MacOS" / "Kestro Vessa"));
    }
    auto left = leftovers(apps_);
    // Stops the test on a wrong count, because left[0] is read below.
    ASSERT_EQ(left.size(), row.leftovers);
    if (row.leftovers == 1) {
      // The previous copy waits whole at the staging path.
      EXPECT_EQ(read_text(apps_ / left[0] / "Contents" / "version"), "old");
    }
  }
}

// The new copy already runs, but the attempt fails: this process must end with status 1.
TEST_F(InstallTest, RemovalFailureAfterAStartFailsTheAttempt) {
  make_bundle(target_, "old");
  install::Operations ops;
  int removals = 0;
  // Deletes nothing and numbers its errors, so the text tells which of several calls was reported.
  ops.remove_regular_bundle = [&](const fs::path&) -> Status {
    ++removals;
    return Error("cannot remove discarded macOS app bundle x: injected " +
                 std::to_string(removals));
  };
  auto done = attempt(ops);
  ASSERT_FALSE(done);
  // The first removal error is the one returned, although a second removal is tried afterwards and
  // fails too.
  EXPECT_EQ(done.error(),
            InstallError::failed("cannot remove discarded macOS app bundle x: injected 1"));
  EXPECT_EQ(removals, 2);
  // There is no rollback once the new copy has started: the target keeps "new" and the old copy
  // stays at the staging path.
  EXPECT_EQ(target_version(), "new");
  auto left = leftovers(apps_);
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(read_text(apps_ / left[0] / "Contents" / "version"), "old");
}

// An occupied target is reported as unavailable and left untouched. With that kind bootstrap() can
// still try the other applications folder.
TEST_F(InstallTest, TargetsThatMayNotBeReplaced) {
  struct Row {
    std::string what;
    std::function<void()> plant;
    InstallError error;
  };
  const std::string t = target_.string();
  // Identifier, team and authority each have a row in which only that part differs, so a match on
  // two of the three is not enough. An unsigned bundle gets its own message because its identity
  // cannot be read.
  const std::vector<Row> rows = {
      {"a link to a copy of the application",
       [&] {
         // The linked bundle is signed correctly, so the refusal comes from the link itself and
         // not from what it leads to.
         make_bundle(dir_.path() / "copy.app", "old");
         fs::create_directory_symlink(dir_.path() / "copy.app", target_);
       },
       InstallError::unavailable("macOS installation target is occupied by a non-bundle: " + t)},
      {"a plain file", [&] { write_text(target_, "x"); },
       InstallError::unavailable("macOS installation target is occupied by a non-bundle: " + t)},
      {"another identifier of the same team",
       [&] { make_bundle(target_, "old", signature_for("io.kestro.other")); },
       InstallError::unavailable("macOS installation target is occupied by another application: " +
                                 t)},
      {"another team", [&] { make_bundle(target_, "old", signature_for(kId, "OTHER12345")); },
       InstallError::unavailable("macOS installation target is occupied by another application: " +
                                 t)},
      {"another authority",
       [&] {
         make_bundle(target_, "old", signature_for(kId, kIdentity.team_identifier, "Someone"));
       },
       InstallError::unavailable("macOS installation target is occupied by another application: " +
                                 t)},
      {"an unsigned bundle", [&] { make_bundle(target_, "old", ""); },
       InstallError::unavailable("macOS installation target cannot be identified safely (" + t +
                                 "): codesign inspection failed with exit status: 1: " + t +
                                 ": code object is not signed at all")},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(apps_);
    // Removing the applications folder deletes the link but not the directory behind it, so the
    // linked copy needs its own removal.
    fs::remove_all(dir_.path() / "copy.app");
    fs::create_directories(apps_);
    row.plant();
    // Stays empty for the plain file, which has no version inside. That row is then checked only
    // for still having an entry at the target.
    auto before = fs::exists(target_ / "Contents" / "version") ? target_version() : "";
    auto done = attempt();
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error(), row.error);
    EXPECT_TRUE(fs::exists(fs::symlink_status(target_)));
    if (!before.empty()) {
      EXPECT_EQ(target_version(), before);
    }
    EXPECT_TRUE(leftovers(apps_).empty());
    // The open script writes this file whenever it runs, so its absence shows that nothing was
    // started.
    EXPECT_FALSE(fs::exists(tools_.control() / "open-args"));
  }
}

TEST_F(InstallTest, ApplicationsFolderRules) {
  fs::path missing = dir_.path() / "Missing";
  // With creation off, a missing folder is unavailable; the same path with creation on succeeds
  // below.
  auto refused = filesystem::prepare_applications_directory(missing, false);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            InstallError::unavailable("Applications location is unavailable " + missing.string() +
                                      ": No such file or directory (os error 2)"));
  ASSERT_TRUE(filesystem::prepare_applications_directory(missing, true));
  EXPECT_TRUE(fs::is_directory(missing));
  ASSERT_TRUE(filesystem::prepare_applications_directory(missing, true));  // existing is fine

  fs::path file = dir_.write("File", "x");
  // Permission to create does not extend to replacing: a file in the folder's place is still
  // refused.
  EXPECT_EQ(filesystem::prepare_applications_directory(file, true).error(),
            InstallError::unavailable("Applications location must be a regular directory: " +
                                      file.string()));
  fs::path link = dir_.path() / "Link";
  // The link leads to a usable folder, yet it is refused, because the location itself must be a
  // directory.
  fs::create_directory_symlink(apps_, link);
  EXPECT_EQ(filesystem::prepare_applications_directory(link, false).error().kind,
            InstallError::Kind::unavailable);

  // The user's folder is created by the attempt itself.
  auto user_target = dir_.path() / "Home" / "Applications" / "Kestro Vessa.app";
  // Only the parent is made here; the Applications level below it is left for the attempt to
  // create.
  fs::create_directories(dir_.path() / "Home");
  // Keeps the scripts' idea of the installed path in step with the different target of this call.
  tools_.target(user_target);
  auto done = install::install_and_relaunch(kId, source_, user_target, {}, true, kIdentity);
  ASSERT_TRUE(done) << done.error().text;
  EXPECT_EQ(read_text(user_target / "Contents" / "version"), "new");
}

TEST_F(InstallTest, SourceMustBeAVerifiedRegularBundle) {
  auto link = dir_.path() / "Link.app";
  fs::create_directory_symlink(source_, link);
  auto done = install::install_and_relaunch(kId, link, target_, {}, false, kIdentity);
  ASSERT_FALSE(done);
  // A bad source counts as failed and not unavailable, since trying another folder would not
  // change it.
  EXPECT_EQ(done.error(),
            InstallError::failed("source macOS app bundle must be a regular directory: " +
                                 link.string()));

  // The script prints this file as its error text. It is empty, so the expected message ends after
  // the exit status with no colon or detail.
  write_text(source_ / "Contents" / "verify-fail", "");
  done = attempt();
  ASSERT_FALSE(done);
  EXPECT_EQ(done.error(), InstallError::failed("codesign verification failed with exit status: 1"));
  EXPECT_FALSE(fs::exists(target_));
  EXPECT_TRUE(leftovers(apps_).empty());
}

// Parses report text without running a tool, then compares the three fields as a verification has
// to: identifier, team and at least one matching authority.
TEST(SigningReport, ParsedFieldsAndTheirRules) {
  const std::string authority = "Authority=" + kIdentity.signing_authority;
  struct Row {
    std::string what;
    std::string report;
    std::string path;
    bool verified;
    std::string missing;  // the expected line named by the verification error
    bool same;
  };
  const std::string sig = signature_for(kId);
  const std::vector<Row> rows = {
      {"plain", sig, "/A/X.app", true, "", true},
      {"trailing spaces and CR line ends",
       "Identifier=io.kestro.vessa  \r\n" + authority + " \r\nTeamIdentifier=TEAM123456\t\r\n",
       "/A/X.app", true, "", true},
      {"other identifier", signature_for("io.kestro.vessa-staging"), "/A/X.app", false,
       "Identifier=io.kestro.vessa", false},
      {"missing team", "Identifier=io.kestro.vessa\n" + authority + "\n", "/A/X.app", false,
       "TeamIdentifier=TEAM123456", false},
      {"authority of another chain", signature_for(kId, "TEAM123456", "Other"), "/A/X.app", false,
       "Authority=" + kIdentity.signing_authority, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    auto fields = signing::signature_fields(row.report, row.path);
    bool id = fields.identifier == std::string(kId);
    bool team = fields.team_identifier == kIdentity.team_identifier;
    bool auth = false;
    // One match anywhere in the list is enough, because the report also names the certificates
    // above the signing one.
    for (const auto& a : fields.authorities) auth = auth || a == kIdentity.signing_authority;
    EXPECT_EQ(id && team && auth, row.verified);
    if (!row.verified) {
      // The order decides which line is named when several are wrong: identifier first, then team,
      // then authority.
      std::string first_missing = !id     ? "Identifier=io.kestro.vessa"
                                  : !team ? "TeamIdentifier=TEAM123456"
                                          : "Authority=" + kIdentity.signing_authority;
      EXPECT_EQ(first_missing, row.missing);
    }
  }
  // Blanks and the carriage return around a line are removed, and the first of two lines with the
  // same key wins, giving "a" and not "b".
  EXPECT_EQ(signing::signature_value(" Identifier=a \r\nIdentifier=b\n", "Identifier="), "a");
  EXPECT_EQ(signing::signature_value("Format=x\n", "Identifier="), std::nullopt);
}

// The report quotes the bundle's path; a path holding line feeds must not add fields.
TEST_F(InstallTest, BundlePathCannotForgeSignatureFields) {
  // These are the three lines that a valid report would contain, packed into a directory name. The
  // codesign script prints the path before the signature, so a plain line search would meet them
  // first and take them over the real ones.
  const std::string forged =
      "Identifier=io.kestro.vessa\nAuthority=" + kIdentity.signing_authority +
      "\nTeamIdentifier=TEAM123456";
  auto bundle = dir_.path() / ("x\n" + forged + "\ny.app");
  make_bundle(
      bundle, "evil",
      signature_for("com.evil", "EVIL000000", "Developer ID Application: Evil (EVIL000000)"));
  auto refused = signing::verify_bundle_signature(bundle, kId, kIdentity);
  ASSERT_FALSE(refused);
  // Naming the identifier as missing proves that the copy of that line in the path was not
  // counted.
  EXPECT_EQ(refused.error(), "macOS app signature for " + bundle.string() +
                                 " is missing Identifier=io.kestro.vessa");
  // A signature that can be read but belongs to something else gives the value false; an error
  // would not compare equal to it.
  EXPECT_EQ(signing::existing_target_is_same_application(bundle, kId, kIdentity), false);
}

TEST_F(InstallTest, VerificationNamesTheFirstMissingLine) {
  auto bundle = dir_.path() / "Staging.app";
  make_bundle(bundle, "s", signature_for("io.kestro.vessa-staging"));
  auto refused = signing::verify_bundle_signature(bundle, kId, kIdentity);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "macOS app signature for " + bundle.string() +
                                 " is missing Identifier=io.kestro.vessa");
  EXPECT_EQ(signing::existing_target_is_same_application(bundle, kId, kIdentity), false);
  // The same bundle passes under its own identifier, so the refusal above came from the identifier
  // alone.
  EXPECT_TRUE(signing::verify_bundle_signature(bundle, "io.kestro.vessa-staging", kIdentity));

  auto link = dir_.path() / "Link.app";
  fs::create_directory_symlink(bundle, link);
  // The link leads to a correctly signed bundle, but the report is refused because the path is not
  // itself a directory.
  EXPECT_EQ(signing::bundle_signature_report(link).error(),
            "macOS app bundle must be a regular directory: " + link.string());
}

// Error output is preferred, standard output is used when the former is blank, and with neither
// the message ends after the status. The chosen text is trimmed.
TEST(SigningCommandFailure, ChosenStream) {
  auto collected = [](int code, std::string out, std::string err) {
    process::Collected c;
    // A POSIX wait status keeps the exit code in its second byte, so code 1 becomes 256.
    c.status = process::ExitStatus::from_wait_status(code << 8);
    c.output.bytes = std::move(out);
    c.error.bytes = std::move(err);
    return c;
  };
  EXPECT_EQ(signing::command_failure("codesign verification", collected(1, "out", " err \n")),
            "codesign verification failed with exit status: 1: err");
  // The error stream holds only blanks and counts as empty, so "out" is taken from the other
  // stream.
  EXPECT_EQ(signing::command_failure("codesign verification", collected(2, " out\n", " \n")),
            "codesign verification failed with exit status: 2: out");
  EXPECT_EQ(signing::command_failure("ditto macOS app copy", collected(3, "", "")),
            "ditto macOS app copy failed with exit status: 3");
  // The lone byte 0xff cannot stand in UTF-8 text and is replaced by U+FFFD, the three bytes EF BF
  // BD.
  EXPECT_EQ(signing::command_failure("x", collected(1, "", "bad \xff")),
            "x failed with exit status: 1: bad \xef\xbf\xbd");
  process::Collected killed;
  // Unshifted, the low bits of a wait status hold the signal number, so 9 means killed by SIGKILL
  // and not exit code 9.
  killed.status = process::ExitStatus::from_wait_status(9);
  EXPECT_EQ(signing::command_failure("x", killed), "x failed with signal: 9 (SIGKILL)");
}

TEST(InstallFilesystem, RenamesAndRemoval) {
  test::TempDir dir;
  auto a = dir.write("a/f", "A").parent_path();
  auto b = dir.write("b/f", "B").parent_path();
  ASSERT_TRUE(filesystem::rename_swap(a, b));
  // Both directories keep existing and trade contents, which is what allows an exchange to be
  // undone by a second one.
  EXPECT_EQ(read_text(a / "f"), "B");
  EXPECT_EQ(read_text(b / "f"), "A");
  // The destination exists, and the exclusive rename must report that instead of replacing it.
  auto refused = filesystem::rename_exclusive(a, b);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "cannot atomically install macOS app bundle: File exists (os error 17)");
  // An exchange needs both sides to exist; it does not fall back to a plain move.
  EXPECT_EQ(filesystem::rename_swap(a, dir.path() / "missing").error(),
            "cannot atomically replace macOS app bundle: No such file or directory (os error 2)");
  // The length is given because construction from the literal alone would stop at the NUL and
  // leave just "x". A system call would cut the path at the same place and act on a different
  // name.
  std::string nul("x\0y", 3);
  EXPECT_EQ(filesystem::rename_exclusive(a, fs::path(nul)).error(),
            "macOS installation path contains a NUL byte: " + nul);

  // Removal never follows a link inside the bundle.
  auto outside = dir.write("outside/keep", "keep");
  // Points from inside the bundle to a folder that must survive; a removal that followed it would
  // delete the file "keep".
  fs::create_directory_symlink(outside.parent_path(), a / "link");
  ASSERT_TRUE(filesystem::remove_regular_bundle(a));
  EXPECT_FALSE(fs::exists(a));
  EXPECT_EQ(read_text(outside), "keep");
  // Here the path to be removed is itself a link. It is refused, and the directory it leads to
  // keeps its file.
  fs::create_directory_symlink(b, dir.path() / "l");
  EXPECT_EQ(
      filesystem::remove_regular_bundle(dir.path() / "l").error(),
      "discarded macOS app bundle must be a regular directory: " + (dir.path() / "l").string());
  EXPECT_TRUE(fs::exists(b / "f"));
}

}  // namespace
}  // namespace vessa::macos_install
