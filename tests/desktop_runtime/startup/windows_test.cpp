// The start-up windows' order against the launcher: the Choice Ring window comes first.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "app_lifecycle/doubles.hpp"
#include "base/env.hpp"
#include "build_config/build_config.hpp"
#include "desktop_runtime/startup/desktop.hpp"
#include "launcher/sim_shell.hpp"
#include "migration_flow/finished_state.hpp"
#include "migration_flow/gate.hpp"
#include "migration_flow/state.hpp"
#include "native/desktop/sim.hpp"
#include "support/temp_dir.hpp"

namespace vessa::desktop_runtime {
namespace {

TEST(StartupWindowsOrder, RingWindowFailureEndsTheStepBeforeTheLauncherIsAsked) {
  test::TempDir dir;
  base::env::ScopedOverride env;
  env.set("FRONT_URL", "https://app.kestro.example/io.kestro/")
      .set("KESTRO_USER_DATA_DIR", dir.path().string())
      .set("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR", std::nullopt);
  // A finished migration setup without its Accessibility check file on a trusted desktop: asking
  // the launcher which window comes first records the check file.
  ASSERT_TRUE(migration_flow::write_state(dir.path(), migration_flow::finished_state()));
  auto desktop = std::make_shared<native::desktop::SimDesktop>();
  desktop->set_trusted(true);
  native::desktop::install_process_desktop(desktop);
  const auto check = dir.path() / std::string(migration_flow::kCheckFileName);

  std::optional<std::string> ring_error = "failed to create Choice Ring window: refused";
  auto ring = std::make_shared<test::RingDouble>();
  test::SimShell shell([&](framework::Builder& builder) {
    builder.manage<app_lifecycle::ChoiceRingController>(ring);
    builder.manage(test::window_builders(nullptr, &ring_error));
  });
  startup::StartupSnapshot online;
  online.front_online = true;
  auto refused = create_startup_windows(*shell.app, online, build_config::compiled_settings());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "failed to create Choice Ring window: refused");
  EXPECT_FALSE(std::filesystem::exists(check)) << "the launcher was asked before the ring window";
  EXPECT_FALSE(shell.app->get_window("main"));

  // With the ring window in place the launcher is asked: the check file is recorded and the
  // onboarding window (no onboarding done yet) comes first.
  ring_error.reset();
  auto opened = create_startup_windows(*shell.app, online, build_config::compiled_settings());
  ASSERT_TRUE(opened) << opened.error();
  EXPECT_TRUE(std::filesystem::exists(check));
  EXPECT_TRUE(shell.app->get_window("onboarding"));
  native::desktop::install_process_desktop(nullptr);
}

}  // namespace
}  // namespace vessa::desktop_runtime
