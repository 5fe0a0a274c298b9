/*
 * Drives the resource-file commands and the native installers against a temporary World, comparing
 * each answer as text and then looking at the disk. Requests enter through
 * zerka_resource_files_command by method name, and outcome turns a result into "null", dumped JSON
 * or "error: ...", so a refusal and its wording are checked together. The library tests build on
 * one rule: a path that names an install candidate is open to changes only while the matching
 * install is open, and even then nothing leaves it by a move. The last tests cover the helper's
 * execute bits and installs that run begin, fill and commit in one call. The expected helper and
 * the table of installs are process-wide, so a test that changes them has to leave them as it
 * found them.
 */
#include "preload/resource_install/commands.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "crypto/crypto.hpp"
#include "preload/resource_install/native.hpp"
#include "support/zip_builder.hpp"
#include "world.hpp"

namespace vessa::preload::resource_install::commands {
namespace {

using test_world::kSuffix;
using test_world::one;
using test_world::outcome;
using test_world::World;
namespace fs = std::filesystem;

TEST(ZerkaResourceFiles, ResolveResourcePath) {
  World w;
  auto resolve = [](nlohmann::json args) {
    return outcome(zerka_resource_files_command("resolveResourcePath", args));
  };
  EXPECT_EQ(resolve(one({{"projectId", "p"}, {"resourceSubPath", "a/b"}})),
            "\"" + (w.root / "p" / "a" / "b").string() + "\"");
  // The answer is computed without touching the disk: the resources root did not exist before the
  // call and still does not, so resolving a path must not create folders.
  EXPECT_FALSE(fs::exists(w.root));
  // A begin request may carry requiredBytes, but a resolve request may not: one key too many
  // refuses the whole request. An empty resourceSubPath is not the reason, because the project
  // alone can be a target.
  EXPECT_EQ(resolve(one({{"projectId", "p"}, {"resourceSubPath", ""}, {"requiredBytes", 1}})),
            "error: Invalid resource resolve request");
  // The same object without one() around it is refused, so the shape of the argument list counts
  // as well as the keys inside it.
  EXPECT_EQ(resolve({{"projectId", "p"}, {"resourceSubPath", ""}}),
            "error: Invalid resource resolve request");
  EXPECT_EQ(resolve(one({{"projectId", ""}, {"resourceSubPath", ""}})),
            "error: A resource install must target a descendant of RESOURCES_PATH");
  // Method names are matched with their case: a capital R already makes this an unknown method,
  // and that is answered before the empty argument list is looked at.
  EXPECT_EQ(outcome(zerka_resource_files_command("ResolveResourcePath", nlohmann::json::array())),
            "error: zerkaResourceFiles.ResolveResourcePath is not allowlisted");
}

TEST(ZerkaResourceFiles, SfxEntriesStayInTheLibrary) {
  World w;
  fs::path library = w.root / std::string(kSfxToolId) / "sfx-assets";
  const std::string outside = "SFX library entry must stay within the SFX library root";
  // Two messages divide the bad entries. Text that is empty or holds a NUL is no usable path at
  // all; the others are paths whose form is refused, even "a/../b.wav", which would normalize to a
  // place inside the library. The NUL row gives its length, 3, because a plain literal would end
  // at "a".
  const std::pair<std::string, std::string> rows[] = {
      {"/a.wav", outside},
      {"a//b.wav", outside},
      {"a/", outside},
      {"./a.wav", outside},
      {"a/../b.wav", outside},
      {"a\\b.wav", outside},
      {"c:a.wav", outside},
      {"", "SFX library entry must be a non-empty relative path"},
      {std::string("a\0b", 3), "SFX library entry must be a non-empty relative path"},
  };
  for (const auto& [entry, error] : rows) {
    auto scoped = scoped_sfx_library_entry_path(w.root, entry);
    EXPECT_EQ(scoped ? "" : scoped.error(), error) << entry;
  }
  // The library folder has not been created yet, so a well-formed entry resolves without its
  // parents being on disk.
  EXPECT_EQ(*scoped_sfx_library_entry_path(w.root, "drums/kick.wav"),
            library / "drums" / "kick.wav");
  fs::create_directories(library);
  // The text "escape/x.wav" passes every check on form; only following the link on disk shows that
  // it leaves the library. The file x.wav need not exist for the refusal.
  fs::create_symlink(w.base, library / "escape");
  EXPECT_EQ(scoped_sfx_library_entry_path(w.root, "escape/x.wav").error(), outside);
}

TEST(ZerkaResourceFiles, MovesSfxEntries) {
  World w;
  fs::path library = w.root / std::string(kSfxToolId) / "sfx-assets";
  World::write(library / "a.wav", "a");
  // The folder "full" holds a child and "empty" holds none, because a rename may replace an empty
  // folder but fails on one with content. Both cases are used below.
  fs::create_directories(library / "full" / "x");
  fs::create_directories(library / "empty");
  fs::create_directories(library / "folder" / "in");
  auto move = [](nlohmann::json args) {
    return outcome(zerka_resource_files_command("moveSfxLibraryEntry", args));
  };
  auto request = [](const std::string& s, const std::string& d) {
    return nlohmann::json{{"sourceRelativePath", s}, {"destinationRelativePath", d}};
  };
  EXPECT_EQ(move(one(request("a.wav", "a.wav"))),
            "error: Cannot move an SFX library entry onto itself");
  // A move does not create the destination's parent. "new" is missing, so the system's own error
  // comes back and a.wav stays where it was.
  EXPECT_NE(move(one(request("a.wav", "new/a.wav"))).find("No such file or directory"),
            std::string::npos);
  EXPECT_TRUE(fs::exists(library / "a.wav"));
  // Changing only the case is a real rename, not a move onto itself: the two names are compared
  // exactly.
  EXPECT_EQ(move(one(request("a.wav", "A.wav"))), "null");
  EXPECT_EQ(World::read(library / "A.wav"), "a");
  // The request may also arrive as an object under the key "request". Here "folder" takes the
  // place of the empty folder, so its child "in" ends up below "empty".
  EXPECT_EQ(move({{"request", request("folder", "empty")}}), "null");
  EXPECT_TRUE(fs::exists(library / "empty" / "in"));
  // By now "empty" holds "in" and "full" holds "x", so the rename fails. Only "os error" is
  // matched because POSIX lets a system report either of two error codes for a destination folder
  // that is not empty.
  EXPECT_NE(move(one(request("empty", "full"))).find("os error"), std::string::npos);
  const std::string invalid = "error: Invalid SFX library move request";
  EXPECT_EQ(move(nlohmann::json::array()), invalid);
  EXPECT_EQ(move({{"other", 1}}), invalid);
  // The request must have exactly its two keys, both strings. The third key refuses it although
  // the two needed ones are valid.
  nlohmann::json three = request("A.wav", "b.wav");
  three["extra"] = 1;
  EXPECT_EQ(move(one(three)), invalid);
  EXPECT_EQ(move(one({{"sourceRelativePath", "A.wav"}, {"destinationRelativePath", 1}})), invalid);
}

TEST(ZerkaResourceFiles, SfxMovesKeepTheCandidateRule) {
  World w;
  const fs::path library = w.root / std::string(kSfxToolId) / "sfx-assets";
  // A candidate sits beside its target and is named "." plus the target's name plus kSuffix, so
  // this is the candidate of sfx-assets/kit. No install is open yet, which makes it a left-over.
  const std::string candidate = ".kit" + kSuffix;
  World::write(library / candidate / "kick.wav", "k");
  World::write(library / "folder" / candidate / "snare.wav", "s");
  World::write(library / "a.wav", "a");
  auto move = [](const std::string& source, const std::string& destination) {
    return outcome(zerka_resource_files_command(
        "moveSfxLibraryEntry",
        one({{"sourceRelativePath", source}, {"destinationRelativePath", destination}})));
  };
  const std::string closed =
      "error: Resource install candidates require an active native transaction";
  const std::string ancestor =
      "error: Resource install candidates cannot be mutated through an ancestor path";
  // The answer depends on where the candidate is found. If the source or the destination names
  // one, or a path inside one, the move needs an open install. If the source is a plain folder
  // with a candidate somewhere below it, as "folder" is here, the ancestor rule answers instead.
  struct Row {
    std::string source, destination, answer;
  } rows[] = {
      {candidate, "kit", closed},                     // a candidate moved out
      {candidate + "/kick.wav", "kick.wav", closed},  // a file taken from a candidate
      {"a.wav", candidate + "/a.wav", closed},        // a file put into a candidate
      {"a.wav", ".a" + kSuffix, closed},              // a name made a candidate
      {"folder", "moved", ancestor},                  // a tree holding a candidate
      {"a.wav", "folder/" + candidate + "/a.wav", closed},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(move(row.source, row.destination), row.answer)
        << row.source << " -> " << row.destination;
  }
  // The refusals come before any change on disk: the files still have their content and none of
  // the destinations appeared.
  EXPECT_EQ(World::read(library / candidate / "kick.wav"), "k");
  EXPECT_EQ(World::read(library / "folder" / candidate / "snare.wav"), "s");
  EXPECT_EQ(World::read(library / "a.wav"), "a");
  EXPECT_FALSE(fs::exists(library / "kit"));
  EXPECT_FALSE(fs::exists(library / "moved"));
  EXPECT_FALSE(fs::exists(library / (".a" + kSuffix)));

  // Inside the candidate of an open install the page may arrange its files.
  auto begun = zerka_resource_files_command(
      "beginResourceInstall",
      one({{"projectId", std::string(kSfxToolId)}, {"resourceSubPath", "sfx-assets/kit"}}));
  ASSERT_TRUE(begun) << begun.error();
  fs::create_directories(library / candidate);  // begin cleared the left-over candidate
  // This is the third row's move again, refused there and accepted here. The open install for
  // sfx-assets/kit is what makes the difference.
  EXPECT_EQ(move("a.wav", candidate + "/a.wav"), "null");
  EXPECT_EQ(World::read(library / candidate / "a.wav"), "a");
}

// An open install's candidate admits the page's changes, but what it holds goes live only
// through the install's commit: no move takes the candidate or anything in it out, and no move
// lands on the candidate itself.
TEST(ZerkaResourceFiles, SfxMovesLeaveAnOpenCandidateInStaging) {
  World w;
  const fs::path library = w.root / std::string(kSfxToolId) / "sfx-assets";
  const std::string candidate = ".kit" + kSuffix;
  auto begun = zerka_resource_files_command(
      "beginResourceInstall",
      one({{"projectId", std::string(kSfxToolId)}, {"resourceSubPath", "sfx-assets/kit"}}));
  ASSERT_TRUE(begun) << begun.error();
  // Begin only names the candidate's path; writing this file is what creates the folder.
  World::write(library / candidate / "kick.wav", "k");
  World::write(library / "a.wav", "a");
  fs::create_directories(library / "empty");
  auto move = [](const std::string& source, const std::string& destination) {
    return outcome(zerka_resource_files_command(
        "moveSfxLibraryEntry",
        one({{"sourceRelativePath", source}, {"destinationRelativePath", destination}})));
  };
  const std::string staged =
      "error: Resource install candidates leave staging only through their install's commit";
  // The rows share one tree and run in order. The fifth row brings a.wav into the candidate and
  // the sixth renames that same file inside it, so swapping the two would leave the rename without
  // a source.
  struct Row {
    std::string source, destination, answer;
  } rows[] = {
      {candidate, "kit", staged},                     // the candidate made the live target
      {candidate, "elsewhere", staged},               // the candidate taken from its install
      {candidate + "/kick.wav", "kick.wav", staged},  // a staged file made live
      {"empty", candidate, staged},                   // the candidate replaced
      {"a.wav", candidate + "/a.wav", "null"},        // brought in: the commit judges it
      {candidate + "/a.wav", candidate + "/b.wav", "null"},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(move(row.source, row.destination), row.answer)
        << row.source << " -> " << row.destination;
  }
  EXPECT_EQ(World::read(library / candidate / "kick.wav"), "k");
  // The content "a" under the name b.wav shows that both accepted moves took place, one into the
  // candidate and one within it.
  EXPECT_EQ(World::read(library / candidate / "b.wav"), "a");
  EXPECT_FALSE(fs::exists(library / "kit"));
  EXPECT_FALSE(fs::exists(library / "elsewhere"));
  EXPECT_FALSE(fs::exists(library / "kick.wav"));
  EXPECT_TRUE(fs::is_directory(library / "empty"));
}

TEST(ZerkaResourceFiles, PasteToolHelperGetsItsExecuteBitsOnce) {
  World w;
  fs::path program = w.root / std::string(kPasteToolId) / "yt-dlp" / "yt-dlp";
  auto ensure = [] {
    return outcome(
        zerka_resource_files_command(kEnsurePasteToolYtDlpExecutable, nlohmann::json::array()));
  };
  // symlink_status reads the entry itself, so a link put at this path would not report the mode of
  // the file it points to.
  auto mode = [&] { return fs::symlink_status(program).permissions() & fs::perms::mask; };
  EXPECT_EQ(ensure(), "null");  // absent
  World::write(program, "#!/bin/sh\n");
  fs::permissions(program, fs::perms(0640));
  // With the document naming another digest, nothing changes.
  set_paste_tool_helper_expectation([] { return ExpectedHelper{10, std::string(64, '0')}; });
  EXPECT_EQ(ensure(), "null");
  EXPECT_EQ(mode(), fs::perms(0640));
  // Both expectations give the size 10, the byte length of "#!/bin/sh\n", so between the two calls
  // the digest alone decides. With the matching digest, 0640 gains an execute bit for owner, group
  // and others: 0640 | 0111 = 0751.
  set_paste_tool_helper_expectation([] {
    return ExpectedHelper{10, crypto::sha256_hex("#!/bin/sh\n")};
  });
  EXPECT_EQ(ensure(), "null");
  EXPECT_EQ(mode(), fs::perms(0751));
  // The expectation is process-wide, so it is cleared here rather than left for later tests.
  set_paste_tool_helper_expectation(nullptr);
  fs::permissions(program, fs::perms(0740));
  EXPECT_EQ(ensure(), "null");
  EXPECT_EQ(mode(), fs::perms(0740));  // one execute bit already: left alone
  fs::remove(program);
  // Changing a mode by path follows links, which here would reach the system's shell. The command
  // answers "null" and leaves the link in place.
  fs::create_symlink("/bin/sh", program);
  EXPECT_EQ(ensure(), "null");
  EXPECT_TRUE(fs::is_symlink(program));
}

TEST(NativeResourceInstalls, FileAndArchive) {
  World w;
  World::write(w.base / "source.bin", "one");
  using transaction::install_native_archive_resource_impl;
  using transaction::install_native_file_resource_impl;
  ASSERT_TRUE(install_native_file_resource_impl("", "core/a", w.base / "source.bin", "a.bin"));
  World::write(w.base / "source.bin", "two");
  // The second install to the same target finds content there and replaces it, so "two" is read
  // back. The source file is copied, not moved, and can be used again.
  ASSERT_TRUE(install_native_file_resource_impl("", "core/a", w.base / "source.bin", "a.bin"));
  EXPECT_EQ(World::read(w.root / "core" / "a" / "a.bin"), "two");
  EXPECT_TRUE(fs::exists(w.base / "source.bin"));

  auto missing = install_native_file_resource_impl("", "core/b", w.base / "absent", "b.bin");
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");
  // When filling fails, the installer also removes the candidate, so no half-made folder stays
  // beside the target.
  EXPECT_FALSE(fs::exists(w.root / "core" / (".b" + kSuffix)));

  test::write_zip(w.base / "pack.zip", {{"lib/x.dat", "xx"}});
  ASSERT_TRUE(
      install_native_archive_resource_impl("", "core/c", w.base / "pack.zip", {"lib/x.dat"}));
  EXPECT_EQ(World::read(w.root / "core" / "c" / "lib" / "x.dat"), "xx");
  // The archive unpacks, but y.dat is not in it, so the commit's check of expected files refuses
  // the candidate and the installer clears it away.
  auto lacking = install_native_archive_resource_impl("", "core/d", w.base / "pack.zip", {"y.dat"});
  EXPECT_EQ(lacking.error(), "Staged resource candidate is missing y.dat");
  EXPECT_FALSE(fs::exists(w.root / "core" / (".d" + kSuffix)));
  // After two failed installs and three good ones the table must be empty. An entry left behind
  // would make later begins on an overlapping target answer that an install is in progress.
  auto installs = model::resource_installs().lock("poisoned");
  EXPECT_TRUE((*installs)->empty());
}

}  // namespace
}  // namespace vessa::preload::resource_install::commands
