// The first window for every launcher kind, with the front online and offline.
#include "app_lifecycle/startup_windows.hpp"

#include <gtest/gtest.h>

#include "app_lifecycle/doubles.hpp"
#include "app_lifecycle/reveal.hpp"
#include "base/env.hpp"
#include "launch_flags/launch_flags.hpp"
#include "launcher/sim_shell.hpp"
#include "runtime_resource_commands/runtime_resource_commands.hpp"
#include "splash/splash.hpp"
#include "support/temp_dir.hpp"

namespace vessa::app_lifecycle {
namespace {

namespace fw = framework;
using launcher::LauncherKind;

// Opens the first windows for a launcher kind and checks which exist, what they load and which of
// them can be seen. A table runs each kind in a shell of its own, then a login launch checks the
// hidden variant. The last test carries one start-up through to the end of the resource phase.
// Start-up and that later phase communicate only through process-wide launch flags and the ring
// gate, so the tests reset the flags around themselves.
constexpr const char* kFront = "https://app.kestro.example/io.kestro/";

TEST(StartupWindows, EveryKindOnlineAndOffline) {
  // NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table laid out for reading
  struct Row {
    LauncherKind kind;
    bool online;
    // True in one row only, the main launcher with the front online; that is also the one row in
    // which a resource splash holds the main window back.
    bool result;
    // The whole set is compared, so a window too many fails as well. The ring window appears in
    // the online rows only.
    std::vector<std::string> labels;  // sorted
    std::string first_url;            // of the first window that is not a splash or the ring
    // False means that the gate was not touched at all, not that it was opened.
    bool gate_closed;
    // Seen only when the front was online: an announcement replaced by the offline page must
    // remain unmarked.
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
    // A fresh data directory for each row keeps an announcement marked in one row from being found
    // in the next. The front URL ends in a slash, so `migration-setup` is added below
    // `/io.kestro/` and does not replace it.
    env.set("FRONT_URL", kFront).set("KESTRO_USER_DATA_DIR", dir.path().string());
    launch_flags::REVEAL_MAIN_AFTER_RESOURCES.store(false);
    auto ring = std::make_shared<test::RingDouble>();
    test::SimShell shell([&](fw::Builder& builder) {
      builder.manage<ChoiceRingController>(ring);
      builder.manage(test::window_builders());
    });
    // The splash is there before start-up, as in a real launch. It is missing from the labels of
    // the online main row, where the resource splash has taken its place.
    shell.open_page("splash", "splash.html");
    auto result = open_startup_windows(*shell.app, row.kind, row.online, true);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, row.result);
    auto labels = shell.app->window_labels();
    // Sorted because the table lists the labels alphabetically and not in the order they were
    // opened.
    std::sort(labels.begin(), labels.end());
    EXPECT_EQ(labels, row.labels);
    for (const auto& label : labels) {
      if (label == "splash" || label == "choice-ring" || label == "resource-splash") continue;
      EXPECT_EQ(shell.driver->window(label)->url, row.first_url) << label;
      // The main window is exempt, since it may be waiting behind the resource splash; the other
      // content windows have to be visible at once.
      EXPECT_TRUE(shell.driver->window(label)->visible || label == "main") << label;
    }
    // Compares the whole history: exactly one closing, or no call.
    EXPECT_EQ(ring->gate(), row.gate_closed ? std::vector<bool>{false} : std::vector<bool>{});
    EXPECT_EQ(launcher::announcement_seen(launcher::read_state(), "choice-ring-migration"),
              row.announcement_marked);
    if (row.kind == LauncherKind::Main && row.online) {
      // This flag is the promise that goes with the hidden main window: without it, the end of the
      // resource phase would not know that a reveal is due.
      EXPECT_TRUE(launch_flags::REVEAL_MAIN_AFTER_RESOURCES.load());
      EXPECT_TRUE(shell.driver->window("resource-splash")->visible);
      EXPECT_FALSE(shell.driver->window("main")->visible);
    }
  }
  // The login test below expects the flag to be false without clearing it first.
  launch_flags::REVEAL_MAIN_AFTER_RESOURCES.store(false);
}

TEST(StartupWindows, LaunchedAtLoginTheResourceSplashStaysHidden) {
  base::env::ScopedOverride env("FRONT_URL", kFront);
  // Only the exact argument marks a login launch; a value after it or a single dash does not
  // count.
  EXPECT_FALSE(show_startup_windows({"/app/kestro", "--autostart"}));
  EXPECT_TRUE(show_startup_windows({"/app/kestro", "--autostart=1", "-autostart"}));
  test::SimShell shell([&](fw::Builder& builder) { builder.manage(test::window_builders()); });
  // The last argument says not to show. The windows are still created, but no reveal is promised,
  // so the app stays in the background. No ring controller is registered here, and start-up has to
  // succeed without one.
  ASSERT_TRUE(open_startup_windows(*shell.app, LauncherKind::Main, true, false));
  EXPECT_FALSE(launch_flags::REVEAL_MAIN_AFTER_RESOURCES.load());
  EXPECT_FALSE(shell.driver->window("resource-splash")->visible);
  EXPECT_EQ(shell.driver->window("resource-splash")->url,
            "https://app.kestro.example/io.kestro/preparing?kestro-renderer=resources");
}

// The end of the resource phase as the shell wires it: the splashes and the ring gate, and the
// launch lifecycle's own reveals.
class LifecycleResourceHost final : public runtime_resource_commands::ResourcePhaseHost {
 public:
  // Holds references only, so the shell and the ring double must outlive the host.
  LifecycleResourceHost(fw::App& app, test::RingDouble& ring) : app_(app), ring_(ring) {}
  Status create_resource_splash(const std::string&) override {
    return fail("the start-up windows open the resource splash");
  }
  void close_resource_splash() override { splash::close_resource(app_); }
  void close_startup_splash() override { splash::close(app_); }
  // Sent through the double, so the opening lands in the same gate history as the closing done by
  // start-up.
  void set_ring_activation_ready(bool ready) override {
    ring_.set_ring_activation_ready(app_, ready);
  }
  Status open_ring_after_launcher() override { return fail("the ring was not asked for"); }
  // Qualified because the member hides the free function of the same name; unqualified, the name
  // would find only this member.
  Status show_main_window() override { return app_lifecycle::show_main_window(app_); }

 private:
  fw::App& app_;
  test::RingDouble& ring_;
};

// The start-up windows hold the main window back behind the resource splash; the end of the
// resource phase then reveals it, because both read the same reveal flags.
TEST(StartupWindows, TheEndOfTheResourcePhaseRevealsTheMainWindowHeldBack) {
  test::TempDir dir;
  base::env::ScopedOverride env;
  env.set("FRONT_URL", kFront).set("KESTRO_USER_DATA_DIR", dir.path().string());
  for (auto* flag :
       {&launch_flags::RUNTIME_RESOURCES_READY, &launch_flags::REVEAL_MAIN_AFTER_RESOURCES,
        &launch_flags::OPEN_RING_AFTER_RESOURCES, &launch_flags::SECOND_INSTANCE_REVEAL_PENDING}) {
    flag->store(false);
  }
  auto ring = std::make_shared<test::RingDouble>();
  test::SimShell shell([&](fw::Builder& builder) {
    builder.manage<ChoiceRingController>(ring);
    builder.manage(test::window_builders());
  });
  ASSERT_TRUE(open_startup_windows(*shell.app, LauncherKind::Main, true, true));
  // Succeeds by bringing the resource splash forward, so a true result alone does not mean that
  // the main window is visible.
  ASSERT_TRUE(show_main_window(*shell.app));  // still the resource splash's turn
  EXPECT_FALSE(shell.driver->window("main")->visible);

  LifecycleResourceHost host(*shell.app, *ring);
  // The ready flag has to be set before the host is asked to show the main window; otherwise
  // `show_main_window` would choose the splash again, as it did above.
  ASSERT_TRUE(runtime_resource_commands::finish_runtime_resource_splash(host));
  EXPECT_TRUE(shell.driver->window("main")->visible);
  EXPECT_FALSE(shell.app->get_window("resource-splash"));
  // Closed by start-up and opened once at the end of the phase, in that order.
  EXPECT_EQ(ring->gate(), (std::vector<bool>{false, true}));
  // The promise is used up, so a later end of the phase does not reveal the window again.
  EXPECT_FALSE(launch_flags::REVEAL_MAIN_AFTER_RESOURCES.load());
  launch_flags::RUNTIME_RESOURCES_READY.store(false);
}

}  // namespace
}  // namespace vessa::app_lifecycle
