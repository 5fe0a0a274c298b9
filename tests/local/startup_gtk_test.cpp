// The real start-up in this process on the GTK backend, against the loopback world with the
// trust the options record gives: the windows as a watcher sees them, and the front's own view of
// the shell (its `health` answer through the page interface, the preload bridge).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/options.hpp"
#include "app_config/app_config.hpp"
#include "base/env.hpp"
#include "framework/gtk/gtk_backend.hpp"
#include "framework/window.hpp"
#include "local/local_world.hpp"
#include "local/window_record.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vessa::test::local {
namespace {

using namespace std::chrono_literals;
using Kind = WindowStep::Kind;

// A start-up on a busy machine downloads, installs and starts two services first.

class StartupGtk : public ::testing::Test {
 protected:
  StartupGtk() {
    // A returning user: onboarding and the ring announcement are behind them.
    std::ofstream(data.path() / "onboarding.json")
        << R"({"onboarded":true,"ringOnboarded":true,"seenAnnouncements":["choice-ring-migration"]})";
    // An earlier start synchronised: this shell, which no update framework installed, skips its
    // update check and starts from that verified cache.
    std::ofstream(data.path() / "app-resource-v2.json") << world.document().dump(2);
  }

  // Runs the shell until `script` (on its own thread) returns, then quits it from the main page.
  int run_shell(const std::function<void()>& script) {
    app::Options options;
    options.args = {"kestro-vessa"};
    options.gtk = true;
    options.net = world.net_settings();
    options.resources = world.resources_settings();
    // Past the bound the process would end under the test with status 0, which reads as a pass;
    // a shell that does not end is caught below instead.
    options.exit_job_bound = std::chrono::hours(1);
    framework::gtk::WebTrust trust{world.proxy_uri(), world.certificate(), {kFrontHost}};
    options.backend = [&]() -> Result<std::unique_ptr<framework::Backend>> {
      auto identity = app_config::identity();
      auto made = framework::gtk::make_gtk_backend({std::string(identity.identifier),
                                                    std::string(identity.product_name),
                                                    options.args, trust});
      if (made) record.install();
      return made;
    };
    std::atomic<bool> returned{false};
    std::thread driver([&] {
      script();
      // Quit as the page would; a shell that does not stop fails the test instead of hanging.
      (void)evaluate_in_window("main", "window.__VESSA__.core.invoke('app_quit')");
      if (!eventually([&] { return returned.load(); })) {
        ADD_FAILURE() << "the shell did not quit";
        std::abort();
      }
    });
    int status = app::run(options);
    returned = true;
    driver.join();
    return status;
  }

  // Waits until a step like `wanted` was recorded.
  bool saw(const WindowStep& wanted) {
    return eventually(
        [&] {
          auto steps = record.steps();
          return std::find(steps.begin(), steps.end(), wanted) != steps.end();
        },
        kHangGuard, 10ms);
  }
  // The position of the first step like `wanted`, or the number of steps.
  std::size_t first(const WindowStep& wanted) {
    auto steps = record.steps();
    return static_cast<std::size_t>(std::find(steps.begin(), steps.end(), wanted) - steps.begin());
  }
  std::string steps_text() {
    std::string text;
    for (const auto& s : record.steps()) text += to_string(s) + "\n";
    return text;
  }
  bool shown(const std::string& label) {
    auto steps = record.steps();
    return std::any_of(steps.begin(), steps.end(), [&](const WindowStep& s) {
      return s.kind == Kind::shown && s.label == label;
    });
  }

  LocalWorld world;
  TempDir data;
  base::env::ScopedOverride user_data{"KESTRO_USER_DATA_DIR", data.path().string()};
  // The runtime lock, the instance socket and the temporary folders are this test's alone, so
  // shells of other tests beside it are other instances.
  TempDir system_temp;
  TempDir runtime;
  base::env::ScopedOverride tmpdir{"TMPDIR", system_temp.path().string()};
  base::env::ScopedOverride runtime_dir{"XDG_RUNTIME_DIR", runtime.path().string()};
  WindowRecord record;
};

TEST_F(StartupGtk, SplashThenResourceSplashThenMainOnTheLoopbackFrontWhichHearsVessaReady) {
  const WindowStep main_front{Kind::loaded, "main", kFrontUrl};
  int status = run_shell([&] {
    ASSERT_TRUE(saw(main_front)) << steps_text();
    nlohmann::json health;
    (void)eventually(
        [&] {
          auto v = evaluate_in_window("main", "window.__vessaHealth || null");
          if (v) health = *v;
          return v && !v->is_null();
        },
        kHangGuard, 50ms);
    EXPECT_EQ(health, nlohmann::json("vessa-ready")) << steps_text();
    EXPECT_EQ(evaluate_in_window("main", "window.__vessaBridge"), nlohmann::json(true));
  });
  EXPECT_EQ(status, 0);
  auto steps = record.steps();
  auto splash = std::find_if(steps.begin(), steps.end(), [](const WindowStep& s) {
    return s.kind == Kind::shown && s.label == "splash";
  });
  auto resource = std::find_if(steps.begin(), steps.end(), [](const WindowStep& s) {
    return s.kind == Kind::shown && s.label == "resource-splash";
  });
  auto main = std::find(steps.begin(), steps.end(), main_front);
  ASSERT_NE(splash, steps.end()) << steps_text();
  ASSERT_NE(resource, steps.end()) << steps_text();
  ASSERT_NE(main, steps.end()) << steps_text();
  EXPECT_LT(splash - steps.begin(), resource - steps.begin()) << steps_text();
  EXPECT_LT(resource - steps.begin(), main - steps.begin()) << steps_text();
  EXPECT_GT(world.front().request_count(), 0u);
}

TEST_F(StartupGtk, WithTheFrontDownMainShowsTheOfflinePage) {
  world.stop_front();
  const WindowStep offline{Kind::loaded, "main", framework::app_page_url("offline.html")};
  int status = run_shell([&] { ASSERT_TRUE(saw(offline)) << steps_text(); });
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(shown("splash")) << steps_text();
  EXPECT_FALSE(shown("resource-splash")) << steps_text();
}

}  // namespace
}  // namespace vessa::test::local
