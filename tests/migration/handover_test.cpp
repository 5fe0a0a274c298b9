// The hand-over of a migration source on real folders: which argument lists and markers are
// accepted, and that neither the token nor an inherited source survives the first step.

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "base/env.hpp"
#include "migration/migration.hpp"
#include "support/child.hpp"
#include "support/temp_dir.hpp"

namespace fs = std::filesystem;

namespace vessa {
namespace {

// Feeds argument lists and marker files to set_migration_source_from_args, and app-data paths to
// set_default_migration_source_from_app_data, then reads the outcome back from the environment.
// The fixture starts with both migration variables unset and a source folder in a temporary
// directory. A test puts a marker in that folder, builds an argument list naming the folder and
// the token, makes the call and compares the source variable with the value it expects. The
// environment is process-wide state, so each case sets its starting values before the call.
constexpr const char* kToken = "3f2c1a9e-7b4d-4e8a-9c1f-2d3e4f5a6b7c";
// The same digits as kToken in capitals. As UUIDs the two are equal, so the refusal expected for
// this one shows that the token is compared as text.
constexpr const char* kUpperToken = "3F2C1A9E-7B4D-4E8A-9C1F-2D3E4F5A6B7C";

// The token is pasted in without JSON escaping, so a quote or backslash in it would break the
// marker.
std::string marker(const std::string& token) {
  return std::string(R"({"token":")") + token + R"("})";
}

// `{"token": kToken}` padded with blanks to exactly `size` bytes.
std::string padded_marker(std::size_t size) {
  std::string text = marker(kToken);
  // `size` must be at least the marker's own length, because the subtraction is unsigned and would
  // wrap. The marker is 48 bytes (10 before the token, 36 of token, 2 after), so 65,536 adds
  // 65,488 blanks. JSON allows blanks after the value, so the text stays valid and differs in
  // length alone.
  text.append(size - text.size(), ' ');
  return text;
}

class Handover : public ::testing::Test {
 protected:
  void SetUp() override {
    // Cleared first, so that a value exported in the shell that runs the tests cannot be mistaken
    // for an accepted source.
    env_.set(migration::kSourceVariable, std::nullopt).set(migration::kTokenVariable, std::nullopt);
    // The tests write the marker under the relative name "Electron/", so this folder name and
    // theirs have to stay the same.
    source_ = dir_.path() / "Electron";
    fs::create_directories(source_);
  }

  // Option and value are joined with nothing between them, so the option constants have to bring
  // their own separator.
  std::vector<std::string> args(const std::string& directory, const std::string& token) {
    return {"/Applications/Kestro Vessa.app/Contents/MacOS/vessa",
            std::string(migration::kUserDataDirOption) + directory,
            std::string(migration::kTokenOption) + token};
  }

  base::env::ScopedOverride env_;
  test::TempDir dir_;
  fs::path source_;
};

// Each row starts from an empty source folder and an inherited source value. A refused row expects
// nullopt, which also shows that the refusal removed the inherited value instead of leaving it in
// force.
TEST_F(Handover, AcceptsOnlyAVouchedForSource) {
  const std::string src = source_.string();
  struct Row {
    std::string name;
    // Prepares the folders; answers the argument list.
    std::function<std::vector<std::string>()> arrange;
    std::optional<std::string> source;
  };
  auto with_marker = [&](const std::string& content) {
    dir_.write("Electron/" + std::string(migration::kMarkerFileName), content);
  };
  // The lambdas run in the loop below, not while the table is built: the loop empties the folder
  // before each row, so a marker written any earlier would be lost.
  const std::vector<Row> rows = {
      {"match, the text kept with its trailing separator",
       [&] {
         with_marker(marker(kToken));
         return args(src + "/", kToken);
       },
       src + "/"},
      {"a further member beside the token",
       [&] {
         // Unknown members are tolerated, in contrast to the row further down that repeats the
         // token member itself.
         with_marker(R"({"token":")" + std::string(kToken) + R"(","createdAt":1})");
         return args(src, kToken);
       },
       src},
      {"repeated directory option with the same value",
       [&] {
         with_marker(marker(kToken));
         auto list = args(src, kToken);
         // Both options carry the same path, so the refusal is for the repetition and not for a
         // conflict between two values.
         list.push_back(std::string(migration::kUserDataDirOption) + src);
         return list;
       },
       std::nullopt},
      {"repeated token option",
       [&] {
         with_marker(marker(kToken));
         auto list = args(src, kToken);
         list.push_back(std::string(migration::kTokenOption) + kToken);
         return list;
       },
       std::nullopt},
      {"directory option without '=' and the path as the next argument",
       [&] {
         with_marker(marker(kToken));
         // The option is spelled out by hand to leave out the '='. Marker and token are valid, so
         // the split form alone causes the refusal.
         return std::vector<std::string>{"vessa", "--kestro-user-data-dir", src,
                                         std::string(migration::kTokenOption) + kToken};
       },
       std::nullopt},
      {"relative directory",
       [&] {
         with_marker(marker(kToken));
         return args("Electron", kToken);
       },
       std::nullopt},
      {"empty directory", [&] { return args("", kToken); }, std::nullopt},
      {"missing directory", [&] { return args(src + "-gone", kToken); }, std::nullopt},
      {"file in place of the directory",
       [&] {
         // The file holds a valid marker text, which must not help when the path is no directory.
         dir_.write("plain", marker(kToken));
         return args((dir_.path() / "plain").string(), kToken);
       },
       std::nullopt},
      {"linked folder",
       [&] {
         with_marker(marker(kToken));
         // The link leads to a folder whose marker matches, so code that simply followed it would
         // accept the path.
         fs::create_directory_symlink(source_, dir_.path() / "linked");
         return args((dir_.path() / "linked").string(), kToken);
       },
       std::nullopt},
      {"token that is no UUID, whatever the marker holds",
       [&] {
         // Marker and argument agree here: equality is not enough, the token must also have the
         // form of a UUID.
         with_marker(marker("not-a-uuid"));
         return args(src, "not-a-uuid");
       },
       std::nullopt},
      {"no token option",
       [&] {
         with_marker(marker(kToken));
         return std::vector<std::string>{"vessa", std::string(migration::kUserDataDirOption) + src};
       },
       std::nullopt},
      {"marker of exactly 65,536 bytes",
       [&] {
         // The largest accepted size; the next row is one byte longer and is refused.
         with_marker(padded_marker(65'536));
         return args(src, kToken);
       },
       src},
      {"marker of 65,537 bytes",
       [&] {
         with_marker(padded_marker(65'537));
         return args(src, kToken);
       },
       std::nullopt},
      {"marker that is a link to a valid file",
       [&] {
         dir_.write("real-marker.json", marker(kToken));
         // The target would be accepted as a regular file, so the link itself is the reason for
         // the refusal.
         fs::create_symlink(dir_.path() / "real-marker.json",
                            source_ / std::string(migration::kMarkerFileName));
         return args(src, kToken);
       },
       std::nullopt},
      {"marker that is a FIFO (refused without blocking)",
       [&] {
         auto path = source_ / std::string(migration::kMarkerFileName);
         // Nobody opens the FIFO for writing, so an ordinary blocking open for reading would wait
         // here and hang the test.
         EXPECT_EQ(::mkfifo(path.c_str(), 0600), 0);
         return args(src, kToken);
       },
       std::nullopt},
      {"marker with the token twice",
       [&] {
         // Both members hold the right token. A parser that keeps one of two equal keys would
         // report a match, so the duplicate has to be noticed during parsing.
         with_marker(R"({"token":")" + std::string(kToken) + R"(","token":")" + kToken + R"("})");
         return args(src, kToken);
       },
       std::nullopt},
      {"marker that is not JSON",
       [&] {
         // The token is in the text, so a plain search for it would wrongly accept this marker.
         with_marker("token=" + std::string(kToken));
         return args(src, kToken);
       },
       std::nullopt},
      {"token in other letter case",
       [&] {
         with_marker(marker(kToken));
         return args(src, kUpperToken);
       },
       std::nullopt},
      {"the same UUID without hyphens",
       [&] {
         with_marker(marker(kToken));
         return args(src, "3f2c1a9e7b4d4e8a9c1f2d3e4f5a6b7c");
       },
       std::nullopt},
      {"no marker", [&] { return args(src, kToken); }, std::nullopt},
  };
  for (const auto& row : rows) {
    // Removing the folder also removes the marker, link or FIFO of the row before. For "linked",
    // remove_all deletes the link and not what it points to.
    fs::remove_all(source_);
    fs::remove_all(dir_.path() / "linked");
    fs::create_directories(source_);
    // An inherited value never survives, whether or not a source is accepted.
    base::env::set(migration::kSourceVariable, "/inherited");
    auto list = row.arrange();
    migration::set_migration_source_from_args(list);
    EXPECT_EQ(base::env::get(migration::kSourceVariable), row.source) << row.name;
  }
}

// The token is planted in three places: `environ`, the environment map and the argument list. The
// map is set directly as well, so the test does not depend on when the map was seeded.
TEST_F(Handover, TheTokenReachesNoEnvironmentAndNoChild) {
  dir_.write("Electron/" + std::string(migration::kMarkerFileName), marker(kToken));
  // Inherited from the parent: in `environ` and in the map seeded from it.
  // NOLINTBEGIN(concurrency-mt-unsafe): the test's own threads do not read the environment.
  ::setenv(std::string(migration::kTokenVariable).c_str(), "inherited-token", 1);
  ::setenv(std::string(migration::kSourceVariable).c_str(), "/inherited", 1);
  // NOLINTEND(concurrency-mt-unsafe)
  base::env::set(migration::kTokenVariable, "inherited-token");

  migration::set_migration_source_from_args(args(source_.string(), kToken));

  EXPECT_EQ(base::env::get(migration::kSourceVariable), source_.string());
  EXPECT_EQ(base::env::get(migration::kTokenVariable), std::nullopt);
  EXPECT_EQ(std::getenv(std::string(migration::kTokenVariable).c_str()), nullptr);
  // `environ` keeps no stale source either: only the map holds the accepted one.
  EXPECT_EQ(std::getenv(std::string(migration::kSourceVariable).c_str()), nullptr);

  // A child given the map's environment, and one that inherits `environ` as a web view's helper
  // does: neither sees a token.
  for (const auto& envp :
       {std::optional(base::env::snapshot_entries()), std::optional<std::vector<std::string>>()}) {
    // /usr/bin/env prints its own environment, so the output is exactly what a child sees. An
    // empty envp stands for inheriting `environ`.
    auto child = test::run_child({"/usr/bin/env"}, envp);
    ASSERT_EQ(child.exit_code, 0);
    EXPECT_EQ(child.out.find(kToken), std::string::npos);
    EXPECT_EQ(child.out.find("inherited-token"), std::string::npos);
    // The variable's name is searched for too, which catches a variable left behind with an empty
    // or different value.
    EXPECT_EQ(child.out.find(std::string(migration::kTokenVariable)), std::string::npos);
  }
}

// The default is a sibling of the app-data folder: its parent joined with kPreviousAppFolderName.
TEST_F(Handover, DefaultSourceBesideTheAppData) {
  const fs::path app_data = dir_.path() / "io.kestro.vessa";
  fs::create_directories(app_data);
  const fs::path previous = dir_.path() / std::string(migration::kPreviousAppFolderName);
  fs::create_directories(previous);
  struct Row {
    std::string name;
    bool packaged;
    // The variable's value before the call, and below it the value expected afterwards; nullopt
    // means unset.
    std::optional<std::string> before;
    std::optional<std::string> after;
  };
  const Row rows[] = {
      {"packaged, no hand-over", true, std::nullopt, previous.string()},
      {"unpackaged", false, std::nullopt, std::nullopt},
      {"packaged with an accepted hand-over", true, "/handed/over", "/handed/over"},
  };
  for (const auto& row : rows) {
    base::env::ScopedOverride scoped(migration::kSourceVariable, row.before);
    // Success does not mean that a source was set: the unpackaged row succeeds and leaves the
    // variable unset, and the handed-over row keeps the value it had.
    ASSERT_TRUE(migration::set_default_migration_source_from_app_data(app_data, row.packaged))
        << row.name;
    EXPECT_EQ(base::env::get(migration::kSourceVariable), row.after) << row.name;
  }
  // The parent path of "/" is "/" itself and not an empty path, so a check for an empty parent
  // alone would miss this case.
  auto rootless = migration::set_default_migration_source_from_app_data("/", true);
  ASSERT_FALSE(rootless);
  EXPECT_EQ(rootless.error(), "Vessa app-data directory has no parent for Electron storage import");
}

}  // namespace
}  // namespace vessa
