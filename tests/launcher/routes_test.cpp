// The first-window choice, the window size rule and the routes joined to the front.
#include <gtest/gtest.h>

#include "base/env.hpp"
#include "launcher/launcher.hpp"
#include "support/temp_dir.hpp"

namespace vessa::launcher {
namespace {

// Writes the bytes unchecked, so a test can store text that is not JSON. A failed ASSERT_NE
// returns only from this helper; the calling test goes on.
void write_state_text(const std::filesystem::path& dir, const std::string& bytes) {
  std::filesystem::create_directories(dir);
  FILE* f = std::fopen((dir / "onboarding.json").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  std::fwrite(bytes.data(), 1, bytes.size(), f);
  std::fclose(f);
}

TEST(StartupLauncher, ChoosesTheFirstWindowFromTheMigrationAnswerAndTheStateFile) {
  test::TempDir dir;
  // Declared after dir, so the override is undone before dir is destroyed.
  base::env::ScopedOverride env("KESTRO_USER_DATA_DIR", dir.path().string());
  // Answers that no migration is pending, which leaves the choice to the state file alone.
  const MigrationCheck none = [] { return Result<bool>(false); };
  // Without "onboarded" set to true the answer is Onboarding, even if "ringOnboarded" is true.
  // Once onboarded, Main needs either "ringOnboarded" as a boolean true, so the string "true" does
  // not count, or "choice-ring-migration" among the seen announcements; otherwise Announcement is
  // expected.
  struct Row {
    const char* state;  // nullptr: no file
    LauncherKind kind;
  } rows[] = {
      {nullptr, LauncherKind::Onboarding},
      {"garbage", LauncherKind::Onboarding},
      {R"({"onboarded":true})", LauncherKind::Announcement},
      {R"({"onboarded":true,"ringOnboarded":true})", LauncherKind::Main},
      {R"({"onboarded":true,"seenAnnouncements":["choice-ring-migration"]})", LauncherKind::Main},
      {R"({"onboarded":true,"seenAnnouncements":["other"]})", LauncherKind::Announcement},
      {R"({"onboarded":true,"ringOnboarded":false})", LauncherKind::Announcement},
      {R"({"onboarded":true,"ringOnboarded":"true"})", LauncherKind::Announcement},
      {R"({"ringOnboarded":true})", LauncherKind::Onboarding},
  };
  for (const auto& row : rows) {
    // Clears the previous row's file, so a nullptr row really runs without one. Removing a file
    // that does not exist is not an error here.
    std::filesystem::remove(dir.path() / "onboarding.json");
    if (row.state) write_state_text(dir.path(), row.state);
    EXPECT_EQ(startup_launcher(none), row.kind) << (row.state ? row.state : "no file");
  }

  // This state alone would give Main, so the MigrationSetup results below show that the migration
  // answer takes precedence.
  write_state_text(dir.path(), R"({"onboarded":true,"ringOnboarded":true})");
  EXPECT_EQ(startup_launcher([] { return Result<bool>(true); }), LauncherKind::MigrationSetup);
  ::testing::internal::CaptureStderr();
  // A check that fails is treated like a pending migration, with the reason reported on stderr.
  EXPECT_EQ(startup_launcher([] { return Result<bool>(fail("migration.json is unreadable")); }),
            LauncherKind::MigrationSetup);
  // Compares the whole captured text, so any additional stderr output during the call fails the
  // test.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[migration-setup] cannot read durable state: migration.json is unreadable\n");
}

TEST(LauncherWindowSize, EightyPercentOfTheWorkAreaWithinTheBounds) {
  // Monitor sizes are divided by the scale first: 2560x1415 at scale 2 is 1280x707.5, and 80% of
  // that is 1024x566, with the width capped to 1000. An 800x300 monitor gives 640x240, and the
  // height is raised to 320. With no monitor the size is the upper bound, 1000x800.
  struct Row {
    std::optional<Monitor> monitor;
    double width, height;
  } rows[] = {
      {Monitor{2560, 1415, 2}, 1000, 566}, {Monitor{800, 300, 1}, 640, 320},
      {Monitor{3000, 3000, 1}, 1000, 800}, {Monitor{200, 200, 1}, 320, 320},
      {std::nullopt, 1000, 800},
  };
  for (const auto& row : rows) {
    auto [width, height] = initial_inner_size(row.monitor);
    EXPECT_DOUBLE_EQ(width, row.width);
    EXPECT_NEAR(height, row.height, 0.5);
  }
}

// Leading slashes are dropped from the route, so "//evil.example/x" becomes path segments under
// the front's host. A front path ending in a slash is kept whole, while in "/io" the last segment
// is replaced, as in relative URL resolution. The front's query and fragment disappear; the
// route's own query stays.
TEST(RouteUrl, JoinsRoutesBelowTheFrontAndNeverToAnotherHost) {
  struct Row {
    const char* front;
    const char* route;
    const char* url;
  } rows[] = {
      {"https://app.kestro.example/io/", "/announcement/new",
       "https://app.kestro.example/io/announcement/new"},
      {"https://app.kestro.example/io/", "//announcement/new",
       "https://app.kestro.example/io/announcement/new"},
      {"https://app.kestro.example/io/", "//evil.example/x",
       "https://app.kestro.example/io/evil.example/x"},
      {"https://app.kestro.example/io", "/migration-setup",
       "https://app.kestro.example/migration-setup"},
      {"https://app.kestro.example/io/?q=1#f", "/migration-setup?kestro-setup-preview=quick-action",
       "https://app.kestro.example/io/migration-setup?kestro-setup-preview=quick-action"},
  };
  for (const auto& row : rows) {
    auto url = route_url(row.front, row.route);
    ASSERT_TRUE(url) << url.error();
    EXPECT_EQ(*url, row.url) << row.front << " + " << row.route;
  }
  auto bad = route_url("not a url", "/x");
  ASSERT_FALSE(bad);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // detail after it free.
  EXPECT_EQ(bad.error().rfind("invalid launcher FRONT_URL: ", 0), 0u) << bad.error();
}

// Outer whitespace is trimmed, including U+3000, and inner tabs and newlines vanish. "." and ".."
// yield the bare route, since URL parsing treats them as dot segments, while "..." is an ordinary
// name. An id of 256 characters is accepted and 257 refused.
TEST(SafeCelebrationRoute, OneBoundedEncodedSegment) {
  const std::string refused = "questUnlock.show requires a bounded celebrationId";
  struct Row {
    std::string id;
    std::string route;  // empty: refused
  } rows[] = {
      {"quest-42", "/announcement/quest-unlock/quest-42"},
      {"  quest-42\u3000", "/announcement/quest-unlock/quest-42"},
      {"a/b", "/announcement/quest-unlock/a%2Fb"},
      {"a%b\\c", "/announcement/quest-unlock/a%25b%5Cc"},
      {"a b?#", "/announcement/quest-unlock/a%20b%3F%23"},
      {"é", "/announcement/quest-unlock/%C3%A9"},
      {"a\tb\nc", "/announcement/quest-unlock/abc"},
      {".", "/announcement/quest-unlock"},
      {"..", "/announcement/quest-unlock"},
      {"...", "/announcement/quest-unlock/..."},
      {std::string(256, 'q'), "/announcement/quest-unlock/" + std::string(256, 'q')},
      {std::string(257, 'q'), ""},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& row : rows) {
    auto route = safe_celebration_route(row.id);
    if (row.route.empty()) {
      // Stops the test here on an unexpected success, because the next line reads the error, which
      // only a failed result holds.
      ASSERT_FALSE(route) << row.id;
      EXPECT_EQ(route.error(), refused);
    } else {
      ASSERT_TRUE(route) << row.id;
      EXPECT_EQ(*route, row.route) << row.id;
    }
  }
}

}  // namespace
}  // namespace vessa::launcher
