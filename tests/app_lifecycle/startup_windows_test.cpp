// The first window for every launcher kind, with the front online and offline.
#include "app_lifecycle/startup_windows.hpp"

#include <gtest/gtest.h>

#include "app_lifecycle/doubles.hpp"
#include "app_lifecycle/flags.hpp"
#include "base/env.hpp"
#include "launcher/sim_shell.hpp"
#include "support/temp_dir.hpp"

namespace vessa::app_lifecycle {
namespace {

namespace fw = framework;
using launcher::LauncherKind;

constexpr const char* kFront = "https://app.kestro.example/io.kestro/";

TEST(StartupWindows, EveryKindOnlineAndOffline) {
  struct Row {
    LauncherKind kind;
    bool online;
    bool result;
    std::vector<std::string> labels;  // sorted
    std::string first_url;            // of the first window that is not a splash or the ring
    bool gate_closed;
    bool announcement_marked;
  } rows[] = {
      {LauncherKind::Main,
       true,
       true,
       {"choice-ring", "main", "resource-splash"},
       "vessa://localhost/index.html",
       true,
       false},
      {LauncherKind::Main,
       false,
       false,
       {"main", "splash"},
       "vessa://localhost/offline.html",
       false,
       false},
      {LauncherKind::MigrationSetup,
       true,
       false,
       {"choice-ring", "migration-setup", "splash"},
       "https://app.kestro.example/io.kestro/migration-setup",
       true,
       false},
      {LauncherKind::MigrationSetup,
       false,
       false,
       {"main", "splash"},
       "vessa://localhost/offline.html",
       true,
       false},
      {LauncherKind::Onboarding,
       true,
       false,
       {"choice-ring", "onboarding", "splash"},
       "vessa://localhost/offline.onboarding.html",
       true,
       false},
      {LauncherKind::Onboarding,
       false,
       false,
       {"onboarding", "splash"},
       "vessa://localhost/offline.onboarding.html",
       true,
       false},
      {LauncherKind::Announcement,
       true,
       false,
       {"announcement", "choice-ring", "splash"},
       "https://app.kestro.example/io.kestro/announcement/new",
       true,
       true},
      {LauncherKind::Announcement,
       false,
       false,
       {"announcement", "splash"},
       "vessa://localhost/offline.html",
       true,
       false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(::testing::Message()
                 << "kind " << static_cast<int>(row.kind) << " online " << row.online);
    test::TempDir dir;
    base::env::ScopedOverride env;
    env.set("FRONT_URL", kFront).set("KESTRO_USER_DATA_DIR", dir.path().string());
    REVEAL_MAIN_AFTER_RESOURCES.store(false);
    auto ring = std::make_shared<test::RingDouble>();
    test::SimShell shell([&](fw::Builder& builder) {
      builder.manage<ChoiceRingController>(ring);
      builder.manage(test::window_builders());
    });
    shell.open_page("splash", "splash.html");
    auto result = open_startup_windows(*shell.app, row.kind, row.online, true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, row.result);
    auto labels = shell.app->window_labels();
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, row.labels);
    for (const auto& label : labels) {
      if (label == "splash" || label == "choice-ring" || label == "resource-splash") continue;
      EXPECT_EQ(shell.driver->window(label)->url, row.first_url) << label;
      EXPECT_TRUE(shell.driver->window(label)->visible || label == "main") << label;
    }
    EXPECT_EQ(ring->gate(), row.gate_closed ? std::vector<bool>{false} : std::vector<bool>{});
    EXPECT_EQ(launcher::announcement_seen(launcher::read_state(), "choice-ring-migration"),
              row.announcement_marked);
    if (row.kind == LauncherKind::Main && row.online) {
      EXPECT_TRUE(REVEAL_MAIN_AFTER_RESOURCES.load());
      EXPECT_TRUE(shell.driver->window("resource-splash")->visible);
      EXPECT_FALSE(shell.driver->window("main")->visible);
    }
  }
  REVEAL_MAIN_AFTER_RESOURCES.store(false);
}

TEST(StartupWindows, LaunchedAtLoginTheResourceSplashStaysHidden) {
  base::env::ScopedOverride env("FRONT_URL", kFront);
  EXPECT_FALSE(show_startup_windows({"/app/kestro", "--autostart"}));
  EXPECT_TRUE(show_startup_windows({"/app/kestro", "--autostart=1", "-autostart"}));
  test::SimShell shell([&](fw::Builder& builder) { builder.manage(test::window_builders()); });
  ASSERT_TRUE(open_startup_windows(*shell.app, LauncherKind::Main, true, false));
  EXPECT_FALSE(REVEAL_MAIN_AFTER_RESOURCES.load());
  EXPECT_FALSE(shell.driver->window("resource-splash")->visible);
  EXPECT_EQ(shell.driver->window("resource-splash")->url,
            "https://app.kestro.example/io.kestro/preparing?kestro-renderer=resources");
}

}  // namespace
}  // namespace vessa::app_lifecycle
