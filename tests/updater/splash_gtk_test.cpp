// The updater's start-up observers on the real desktop backend: each state the check and the
// install pass through shows its line in the built-in splash page, and the failures turn the page
// to its error look.
#include <gtest/gtest.h>

#include "framework/conformance/gtk_harness.hpp"
#include "framework/conformance/splash_page.hpp"
#include "splash/splash.hpp"
#include "updater/runtime.hpp"

namespace vessa::test::conformance {
namespace {

using updater::UpdateState;

TEST(GtkUpdaterSplash, TheStartupObserversWriteTheirLinesIntoTheSplashPage) {
  GtkHarness harness;
  AppRun run;
  run_app(
      harness, nullptr,
      [&](App& app) {
        ASSERT_TRUE(open_splash_page(app, harness));
        auto seen = [&] { return splash_step(harness); };
        const auto check = updater::runtime::startup_check_observer(app);
        const auto install = updater::runtime::startup_install_observer(app);
        struct Row {
          const updater::runtime::Observer* observer;
          UpdateState state;
          const char* shown;
        } rows[] = {
            {&check, UpdateState::Checking, R"(["Checking the app version and updates…", false])"},
            // A state the check has no line for leaves the last one standing.
            {&check, UpdateState::NoUpdate, R"(["Checking the app version and updates…", false])"},
            {&check, UpdateState::Downloading, R"(["Downloading the app update…", false])"},
            {&check, UpdateState::ReadyToInstall, R"(["Preparing the app update…", false])"},
            {&check, UpdateState::FailedOpenInstalled,
             R"(["The app update could not continue…", true])"},
            {&install, UpdateState::Installing, R"(["Installing the app update…", false])"},
            {&install, UpdateState::Relaunching, R"(["Restarting Kestro…", false])"},
            {&install, UpdateState::Checking, R"(["Restarting Kestro…", false])"},
            {&install, UpdateState::FailedOpenInstalled,
             R"(["The app update could not be installed…", true])"},
        };
        for (const auto& row : rows) {
          (*row.observer)(row.state);
          EXPECT_EQ(seen(), std::optional<json>(json::parse(row.shown)))
              << updater::to_wire(row.state);
        }
      },
      run, {}, /*built_in_pages=*/true);
}

}  // namespace
}  // namespace vessa::test::conformance
