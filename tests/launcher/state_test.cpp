// onboarding.json: what the marks write, what every reader counts as set, that the file is never
// torn or lost, and that one that cannot be read starts over.
#include "launcher/state.hpp"

#include <thread>
#include <vector>

#include <signal.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vessa::launcher {
namespace {

using nlohmann::json;

// Plants exact bytes without going through the marks, so a test can start from documents that no
// mark would write. The parent directory comes first because fopen creates only the file. A failed
// ASSERT_NE ends this helper alone, and the calling test carries on.
void write_raw(const std::filesystem::path& path, const std::string& bytes) {
  std::filesystem::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

class StateFile : public ::testing::Test {
 protected:
  // Only the variable is set here; the "user" directory is not created, so a test's first mark has
  // to create it. dir_ is declared before env_, so the path is ready here and the directory
  // outlives the override that names it.
  StateFile() { env_.set("KESTRO_USER_DATA_DIR", (dir_.path() / "user").string()); }
  // Spelled out without state_path(), so a mark that wrote elsewhere would fail the content
  // checks.
  std::filesystem::path file() const { return dir_.path() / "user" / "onboarding.json"; }
  std::string contents() const { return test::read_file(file()); }

  test::TempDir dir_;
  base::env::ScopedOverride env_;
};

TEST_F(StateFile, MarksWriteCompactSortedDocumentsAndKeepUnknownKeys) {
  ASSERT_TRUE(mark_onboarding_complete());
  EXPECT_EQ(contents(), R"({"onboarded":true,"ringOnboarded":true})");

  // The planted keys are out of order, one value is nested and unknown, and "onboarded" is a
  // string that the mark must overwrite with the literal true. Sorting is by byte, which puts
  // "Alpha" ahead of the lowercase keys.
  write_raw(file(), R"({"zeta":{"deep":[1,{"b":null}]},"onboarded":"true","Alpha":2.5})");
  ASSERT_TRUE(mark_auto_launch_initialized(false));
  ASSERT_TRUE(mark_startup_announcement_seen());
  ASSERT_TRUE(mark_onboarding_complete());
  EXPECT_EQ(
      contents(),
      R"({"Alpha":2.5,"autoLaunchEnabled":false,"autoLaunchInitialized":true,)"
      R"("onboarded":true,"ringOnboarded":true,"seenAnnouncements":["choice-ring-migration"],)"
      R"("zeta":{"deep":[1,{"b":null}]}})");
}

TEST_F(StateFile, SeenAnnouncementsGainTheMigrationEntryOnce) {
  // before is the whole document, while after is only the array under "seenAnnouncements". An
  // entry counts as present on an exact, case-sensitive match. Foreign elements such as 3 stay in
  // place, and a value that is no array, such as 7, is replaced by a new one.
  struct Row {
    const char* before;
    const char* after;
  } rows[] = {
      {R"({"seenAnnouncements":["other"]})", R"(["other","choice-ring-migration"])"},
      {R"({"seenAnnouncements":["other","choice-ring-migration"]})",
       R"(["other","choice-ring-migration"])"},
      {R"({"seenAnnouncements":7})", R"(["choice-ring-migration"])"},
      {R"({"seenAnnouncements":[3,"choice-ring-migration"]})", R"([3,"choice-ring-migration"])"},
      {R"({"seenAnnouncements":["Choice-Ring-Migration"]})",
       R"(["Choice-Ring-Migration","choice-ring-migration"])"},
      {R"({})", R"(["choice-ring-migration"])"},
  };
  for (const auto& row : rows) {
    write_raw(file(), row.before);
    ASSERT_TRUE(mark_startup_announcement_seen()) << row.before;
    auto document = read_state();
    EXPECT_EQ(document["seenAnnouncements"].dump(), row.after) << row.before;
    EXPECT_EQ(document["ringOnboarded"], json(true)) << row.before;
  }
}

TEST_F(StateFile, OnlyTheLiteralTrueCountsAsSet) {
  struct Row {
    const char* document;
    bool onboarded;
    // Three answers are possible: nullopt means no usable choice is stored, while false is a
    // stored choice of off. A value comes back only if "autoLaunchInitialized" is the literal true
    // and "autoLaunchEnabled" is a boolean, so either key alone gives nullopt.
    std::optional<bool> preference;
  } rows[] = {
      {R"({"onboarded":true})", true, std::nullopt},
      {R"({"onboarded":"true"})", false, std::nullopt},
      {R"({"onboarded":1})", false, std::nullopt},
      {R"({"onboarded":null})", false, std::nullopt},
      {R"({"autoLaunchEnabled":true})", false, std::nullopt},
      {R"({"autoLaunchInitialized":true})", false, std::nullopt},
      {R"({"autoLaunchEnabled":false,"autoLaunchInitialized":true})", false, false},
      {R"({"autoLaunchEnabled":true,"autoLaunchInitialized":true})", false, true},
      {R"({"autoLaunchEnabled":"yes","autoLaunchInitialized":true})", false, std::nullopt},
      {R"({"autoLaunchEnabled":true,"autoLaunchInitialized":"true"})", false, std::nullopt},
  };
  for (const auto& row : rows) {
    write_raw(file(), row.document);
    EXPECT_EQ(flag_set(read_state(), "onboarded"), row.onboarded) << row.document;
    EXPECT_EQ(stored_auto_launch_preference(), row.preference) << row.document;
  }
}

// A file that cannot be read as a JSON object reads as a new user's empty document, and the next
// mark replaces it by a fresh document holding only the keys it sets, so the user gets out of
// the first-run flow.
TEST_F(StateFile, UnreadableContentReadsEmptyAndTheNextMarkWritesAFreshDocument) {
  // A lambda without captures converts to a plain function pointer, which lets the mark that takes
  // an argument share the table with the two that take none.
  struct Mark {
    Status (*run)();
    const char* written;
  } marks[] = {
      {[] { return mark_auto_launch_initialized(false); },
       R"({"autoLaunchEnabled":false,"autoLaunchInitialized":true})"},
      {mark_onboarding_complete, R"({"onboarded":true,"ringOnboarded":true})"},
      {mark_startup_announcement_seen,
       R"({"ringOnboarded":true,"seenAnnouncements":["choice-ring-migration"]})"},
  };
  // Deeper than any outside JSON is taken: the next mark would recurse once per level.
  const std::string deep = "{\"onboarded\":" + std::string(200, '[') + std::string(200, ']') + "}";
  // The first four are valid JSON of the wrong kind; the others are not JSON, cut short, empty or
  // nested too deeply.
  for (const char* bytes : {"[true]", "\"onboarded\"", "7", "null", "not json",
                            "{\"onboarded\":true", "", deep.c_str()}) {
    for (const auto& mark : marks) {
      // Planted again for each mark, because the mark before it has already replaced the bad bytes
      // with a good document.
      write_raw(file(), bytes);
      EXPECT_TRUE(read_state().empty()) << bytes;
      // The same bytes go through both readers: read_state hides the failure behind an empty
      // document, load_state reports it.
      auto loaded = load_state();
      ASSERT_FALSE(loaded) << bytes;
      // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
      // parser's own wording open.
      EXPECT_EQ(loaded.error().rfind("failed to parse " + file().string() + ": ", 0), 0u)
          << loaded.error();
      auto marked = mark.run();
      ASSERT_TRUE(marked) << bytes << ": " << marked.error();
      EXPECT_EQ(contents(), mark.written) << bytes;
    }
  }

  // A directory where the file should be reads as empty too; the mark cannot replace it and
  // answers the system's text, and the directory stays.
  std::filesystem::remove(file());
  // The regular file had to be removed first, since a directory cannot be created over it. The
  // child keeps the directory from being empty.
  std::filesystem::create_directories(file() / "inside");
  EXPECT_TRUE(read_state().empty());
  auto marked = mark_onboarding_complete();
  ASSERT_FALSE(marked);
  EXPECT_FALSE(marked.error().empty());
  EXPECT_TRUE(std::filesystem::is_directory(file() / "inside"));
}

TEST_F(StateFile, AFailedWriteReportsTheSystemTextAndKeepsTheOldFile) {
  // The user-data directory's parent is a regular file: the directory cannot be created.
  write_raw(dir_.path() / "blocker", "x");
  // Takes over from the fixture's value until the test ends.
  base::env::ScopedOverride blocked("KESTRO_USER_DATA_DIR",
                                    (dir_.path() / "blocker/user").string());
  auto marked = mark_onboarding_complete();
  ASSERT_FALSE(marked);
  EXPECT_FALSE(marked.error().empty());
  EXPECT_EQ(test::read_file(dir_.path() / "blocker"), "x");
}

TEST_F(StateFile, WithoutAUserDataDirectoryTheFileIsInTheSystemTemporaryKestroFolder) {
  base::env::ScopedOverride env;
  // TMPDIR points into the test's own directory, so the fallback file never touches the machine's
  // real temporary folder.
  env.set("KESTRO_USER_DATA_DIR", std::nullopt).set("TMPDIR", dir_.path().string());
  EXPECT_EQ(state_path(), dir_.path() / "Kestro" / "onboarding.json");
  ASSERT_TRUE(mark_onboarding_complete());
  EXPECT_EQ(test::read_file(dir_.path() / "Kestro" / "onboarding.json"),
            R"({"onboarded":true,"ringOnboarded":true})");
}

TEST_F(StateFile, ConcurrentMarksLoseNoKey) {
  // No mark writes "kept", so if one thread overwrote the file from a stale copy without it,
  // nothing would bring the key back.
  write_raw(file(), R"({"kept":"yes"})");
  std::vector<std::thread> threads;
  threads.reserve(6);
  std::atomic<int> failures{0};
  for (int t = 0; t < 6; ++t) {
    threads.emplace_back([t, &failures] {
      for (int i = 0; i < 15; ++i) {
        // Six threads over three marks give two threads to each mark, and 15 rounds each make 90
        // writes in all.
        Status result = t % 3 == 0   ? mark_onboarding_complete()
                        : t % 3 == 1 ? mark_auto_launch_initialized(true)
                                     : mark_startup_announcement_seen();
        // Failures are only counted here and are checked once the threads have been joined.
        if (!result) ++failures;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(
      contents(),
      R"({"autoLaunchEnabled":true,"autoLaunchInitialized":true,"kept":"yes",)"
      R"("onboarded":true,"ringOnboarded":true,"seenAnnouncements":["choice-ring-migration"]})");
  // No temporary sibling is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator(file().parent_path())) {
    ++entries;
  }
  EXPECT_EQ(entries, 1u);
}

TEST_F(StateFile, AWriterKilledMidWriteLeavesAWholeDocument) {
  ASSERT_TRUE(mark_onboarding_complete());
  // The sequence number found after the previous kill; the next child has to get clearly past it.
  long last = 0;
  for (int kill_number = 0; kill_number < 12; ++kill_number) {
    pid_t child = test::spawn_child(
        {test::test_program("onboarding_state_victim").string(), file().parent_path().string()});
    ASSERT_GT(child, 0);
    // The lambda has to return a bool, so it cannot use ASSERT. It notes the torn read here and
    // returns true to stop the polling at once.
    bool torn = false;
    bool progressed = test::eventually(
        [&] {
          auto loaded = load_state();
          if (!loaded) {
            torn = true;
            return true;
          }
          auto it = loaded->find("sequence");
          // A document left by the previous child still holds last and does not count. In the
          // first round last is 0, so the wait ends at sequence 4 or higher, when the child is
          // known to be writing steadily.
          return it != loaded->end() && it->second.get<long>() > last + 3;
        },
        test::kHangGuard, std::chrono::microseconds(300));
    ASSERT_FALSE(torn) << "a reader saw a torn onboarding.json";
    ASSERT_TRUE(progressed);
    // The delay grows from 0 to 7,700 microseconds over the twelve rounds, so the kill lands at
    // different points of the child's write cycle.
    std::this_thread::sleep_for(std::chrono::microseconds(700 * kill_number));
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    // Reaping the child before reading guarantees that the document checked next is the last one
    // it left.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    auto loaded = load_state();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_EQ((*loaded)["onboarded"], json(true));
    last = (*loaded)["sequence"].get<long>();
  }
}

}  // namespace
}  // namespace vessa::launcher
