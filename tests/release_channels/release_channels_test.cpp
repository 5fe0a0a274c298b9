// The user's release channels: the file read key by key, the once-set value, the exact bytes
// written, failed writes that keep the old file, and the page's form of the record.
#include "release_channels/release_channels.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "support/temp_dir.hpp"

namespace vessa::release_channels {
namespace {

constexpr auto kStable = UserReleaseChannel::stable;
constexpr auto kBeta = UserReleaseChannel::beta;

// Each row is written to disk and read back through read_user_channels_at, which hands back
// channels and no error: a value it cannot use becomes stable. The two keys are judged apart, so a
// bad release-channel still leaves a good app-resource-channel at beta, while text that does not
// parse as a whole loses both.
TEST(ReleaseChannelFile, EachKeyIsBetaOnlyWhenItHoldsExactlyBeta) {
  test::TempDir dir;
  struct Row {
    const char* what;
    std::string content;
    UserChannels expected;
  };
  // The two padded rows pin the size limit. The object itself is 26 bytes, so 65,536 - 26 spaces
  // make exactly 65,536 bytes, which is still read; one space more gives 65,537 and the defaults.
  // Trailing spaces are valid JSON, so size alone separates the two.
  const Row rows[] = {
      {"both beta", R"({"release-channel":"beta","app-resource-channel":"beta"})", {kBeta, kBeta}},
      {"release only", R"({"release-channel": "beta"})", {kBeta, kStable}},
      {"resources only", R"({"app-resource-channel":"beta","other":1})", {kStable, kBeta}},
      {"capitals", R"({"release-channel":"BETA","app-resource-channel":"beta"})", {kStable, kBeta}},
      {"trailing space",
       R"({"release-channel":"beta ","app-resource-channel":"beta"})",
       {kStable, kBeta}},
      {"boolean", R"({"release-channel":true,"app-resource-channel":"beta"})", {kStable, kBeta}},
      {"null value", R"({"release-channel":null})", {kStable, kStable}},
      {"repeated key, the last wins",
       R"({"release-channel":"stable","release-channel":"beta"})",
       {kBeta, kStable}},
      {"array", R"(["beta","beta"])", {kStable, kStable}},
      {"null", "null", {kStable, kStable}},
      {"empty", "", {kStable, kStable}},
      {"trailing garbage", R"({"release-channel":"beta"} x)", {kStable, kStable}},
      {"invalid UTF-8", "{\"release-channel\":\"beta\",\"x\":\"\xff\"}", {kStable, kStable}},
      {"64 KiB", R"({"release-channel":"beta"})" + std::string(65'536 - 26, ' '), {kBeta, kStable}},
      {"64 KiB + 1",
       R"({"release-channel":"beta"})" + std::string(65'536 - 25, ' '),
       {kStable, kStable}},
  };
  for (const auto& row : rows) {
    auto path = dir.write("release-channel.json", row.content);
    EXPECT_EQ(read_user_channels_at(path), row.expected) << row.what;
  }
  // The last row left a regular file under this name. It has to go before the absent case, and the
  // name must be free again for create_directory and mkfifo.
  std::filesystem::remove(dir / "release-channel.json");
  EXPECT_EQ(read_user_channels_at(dir / "release-channel.json"), UserChannels{}) << "absent";
  std::filesystem::create_directory(dir / "release-channel.json");
  EXPECT_EQ(read_user_channels_at(dir / "release-channel.json"), UserChannels{}) << "directory";
  std::filesystem::remove(dir / "release-channel.json");
  // Opening a FIFO for reading normally blocks until a writer opens it, so a reader that treated
  // this path as a plain file would hang the test here.
  ASSERT_EQ(::mkfifo((dir / "release-channel.json").c_str(), 0600), 0);
  EXPECT_EQ(read_user_channels_at(dir / "release-channel.json"), UserChannels{})
      << "a FIFO without a writer is neither waited for nor read";
}

// SELECTED_USER_CHANNELS is shared state that this test does not reset, so its first expectations
// need a process in which nothing has called initialize_user_channels yet. Until then
// selected_or_default gives stable for both channels.
TEST(SelectedUserChannels, FilledOnceFromTheFileAndKeptAfterward) {
  test::TempDir dir;
  EXPECT_FALSE(SELECTED_USER_CHANNELS.get());
  EXPECT_EQ(selected_or_default(), UserChannels{});
  (void)dir.write("release-channel.json", R"({"release-channel":"beta"})");
  initialize_user_channels(dir.path());
  ASSERT_TRUE(SELECTED_USER_CHANNELS.get());
  EXPECT_EQ(*SELECTED_USER_CHANNELS.get(), (UserChannels{kBeta, kStable}));
  (void)dir.write("release-channel.json", R"({"app-resource-channel":"beta"})");
  // The file now says the opposite, so a second read would give {stable, beta}. Getting {beta,
  // stable} shows that a later call leaves the stored value alone.
  initialize_user_channels(dir.path());
  EXPECT_EQ(selected_or_default(), (UserChannels{kBeta, kStable})) << "the first value stays";
}

TEST(PersistUserChannels, WritesTheCompactTwoKeyObjectAndKeepsTheOldFileOnFailure) {
  test::TempDir dir;
  // The folder "user" does not exist yet, so the first write also has to create the parent
  // directory.
  auto destination = dir / "user" / "release-channel.json";
  ASSERT_TRUE(persist_user_channels_at(destination, {kBeta, kStable}));
  EXPECT_EQ(test::read_file(destination),
            R"({"release-channel":"beta","app-resource-channel":"stable"})");
  // The second write goes over an existing file with both values swapped, which shows that each
  // value lands under its own key and that nothing of the first text remains.
  ASSERT_TRUE(persist_user_channels_at(destination, {kStable, kBeta}));
  EXPECT_EQ(test::read_file(destination),
            R"({"release-channel":"stable","app-resource-channel":"beta"})");
  // Lists the destination's folder, so that a temporary file left behind by a write shows up as a
  // second name.
  auto entries = [&] {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(destination.parent_path()))
      names.push_back(e.path().filename().string());
    return names;
  };
  EXPECT_EQ(entries(), std::vector<std::string>{"release-channel.json"});

  // Root is not held back by permission bits, so the refused write can be provoked only under
  // another user.
  if (::geteuid() != 0) {
    // A folder nobody may write to: the temporary file cannot be created.
    std::filesystem::permissions(destination.parent_path(), std::filesystem::perms::owner_read |
                                                                std::filesystem::perms::owner_exec);
    auto refused = persist_user_channels_at(destination, {kBeta, kBeta});
    // The permissions come back before the first ASSERT, because a failing ASSERT leaves the test
    // at once and the folder would stay unwritable. The file checks below and the removal of the
    // folder need it writable.
    std::filesystem::permissions(destination.parent_path(), std::filesystem::perms::owner_all);
    ASSERT_FALSE(refused);
    // rfind with position 0 yields 0 only when the text starts with the given prefix. What follows
    // ".release-channel.json." in the message is left uncompared.
    EXPECT_EQ(
        refused.error().rfind("failed to create temporary release-channel file " +
                                  (destination.parent_path() / ".release-channel.json.").string(),
                              0),
        0u)
        << refused.error();
    EXPECT_EQ(test::read_file(destination),
              R"({"release-channel":"stable","app-resource-channel":"beta"})");
  }

  // A directory in the file's place: the rename fails and the temporary file goes.
  auto blocked = dir / "blocked" / "release-channel.json";
  // Creating "child" makes release-channel.json itself a non-empty directory, which a rename of a
  // regular file cannot replace.
  std::filesystem::create_directories(blocked / "child");
  auto failed = persist_user_channels_at(blocked, {kBeta, kBeta});
  ASSERT_FALSE(failed);
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(blocked.parent_path()))
    left.push_back(e.path().filename().string());
  // One name is left, the directory that was there before; a temporary file not cleaned up after
  // the failed rename would be a second.
  EXPECT_EQ(left, std::vector<std::string>{"release-channel.json"});
  EXPECT_TRUE(std::filesystem::is_directory(blocked / "child"));

  // A bare file name has an empty parent path, so there is no folder to create or to put a
  // temporary file in.
  EXPECT_EQ(persist_user_channels_at("release-channel.json", {}).error(),
            "release-channel path has no parent directory");
}

// persist_user_channels and configured_user_channels take no path and find the folder through
// KESTRO_USER_DATA_DIR. Without it both return the same error and do not fall back to stable. With
// it, what one writes the other reads back.
TEST(PersistUserChannels, NeedsTheInitialisedUserDataDirectory) {
  base::env::remove("KESTRO_USER_DATA_DIR");
  EXPECT_EQ(persist_user_channels({}).error(),
            "Kestro user-data directory has not been initialized");
  EXPECT_EQ(configured_user_channels().error(),
            "Kestro user-data directory has not been initialized");
  test::TempDir dir;
  base::env::set("KESTRO_USER_DATA_DIR", dir.path().string());
  ASSERT_TRUE(persist_user_channels({kBeta, kStable}));
  EXPECT_EQ(*configured_user_channels(), (UserChannels{kBeta, kStable}));
  // Removed again so that later tests in this process do not find a path to a deleted temporary
  // folder.
  base::env::remove("KESTRO_USER_DATA_DIR");
}

// This reader is strict where the file reader is lenient: "alpha" is an error here, not stable,
// and both fields are required. An unknown extra field is ignored, and an array of exactly two
// values is accepted in the order release, resources.
TEST(CommandChannels, ThePageFormWithTheReaderTexts) {
  using nlohmann::json;
  struct Row {
    std::string text;
    std::string answer;  // "release/resources" or the error
  };
  const Row rows[] = {
      {R"({"releaseChannel":"beta","appResourceChannel":"stable"})", "beta/stable"},
      {R"({"releaseChannel":"stable","appResourceChannel":"beta","other":1})", "stable/beta"},
      {R"(["beta","beta"])", "beta/beta"},
      {R"({"releaseChannel":"beta"})", "missing field `appResourceChannel`"},
      {R"({"appResourceChannel":"beta"})", "missing field `releaseChannel`"},
      {R"({"releaseChannel":"beta","releaseChannel":"beta","appResourceChannel":"beta"})",
       "duplicate field `releaseChannel`"},
      {R"({"releaseChannel":"alpha","appResourceChannel":"beta"})",
       "unknown variant `alpha`, expected `stable` or `beta`"},
      {R"(["beta"])", "invalid length 1, expected struct UserChannels with 2 elements"},
      {R"(["beta","beta","beta"])", "invalid length 3, expected fewer elements in array"},
      {R"("beta")", R"(invalid type: string "beta", expected struct UserChannels)"},
      {"null", "invalid type: null, expected struct UserChannels"},
  };
  for (const auto& row : rows) {
    // The raw text goes in beside the parsed value because json::parse merges repeated keys into
    // one. The duplicate row could not be told from a correct object by the parsed value alone.
    auto read = read_command_channels(json::parse(row.text), row.text);
    std::string got = read ? std::string(to_wire(read->release_channel)) + "/" +
                                 std::string(to_wire(read->app_resource_channel))
                           : read.error();
    EXPECT_EQ(got, row.answer) << row.text;
  }
  // The dump keeps releaseChannel first; an object with sorted keys would put appResourceChannel
  // before it.
  EXPECT_EQ(to_json({kBeta, kStable}).dump(),
            R"({"releaseChannel":"beta","appResourceChannel":"stable"})");
}

}  // namespace
}  // namespace vessa::release_channels
