// The migration's finish command on the real desktop backend: the dispatcher answers a finish
// from the migration-setup window's route, and the real window is hidden and closed once the
// resource splash and the hidden main window stand; a finish that fails brings it back focused.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <string>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app_lifecycle/doubles.hpp"
#include "app_lifecycle/hand_over_doubles.hpp"
#include "base/env.hpp"
#include "base/executor.hpp"
#include "framework/conformance/gtk_harness.hpp"
#include "launcher/launcher.hpp"
#include "migration_flow/commands/commands.hpp"
#include "migration_flow/finished_state.hpp"
#include "observability/event_log.hpp"
#include "support/call_record.hpp"
#include "support/temp_dir.hpp"

namespace vessa::test::conformance {
namespace {

// The trailing slash is needed because the test forms the caller's route by appending kWindow
// straight to this string.
constexpr const char* kFront = "https://app.kestro.example/io.kestro/";
constexpr const char* kWindow = "migration-setup";

TEST(GtkMigrationFinish, HidesAndClosesTheRealWindowOrBringsItBackFocused) {
  TempDir dir;
  const auto user_data = dir.path() / "user-data";
  std::filesystem::create_directories(user_data);
  base::env::ScopedOverride env;
  env.set("VESSA_PACKAGED", "true")
      .set("FRONT_URL", kFront)
      .set("KESTRO_USER_DATA_DIR", user_data.string());
  ASSERT_TRUE(observability::set_log_path(dir.path() / "events.log"));

  auto executor = std::make_shared<base::Executor>();
  auto dispatcher = app::make_dispatcher(app::executor_pools(executor)).value();
  // Commands are registered before an app exists, so they get a lookup that captures this pointer
  // by reference: it yields null until the run's callback fills it in.
  App* running = nullptr;
  migration_flow::Deps deps;
  deps.app = [&running] { return running; };
  deps.effects.accessibility = [] {
    return migration_flow::MigrationAccessibilityStatus{true, true};
  };
  ASSERT_TRUE(migration_flow::register_commands(*dispatcher, deps));

  GtkHarness harness;
  AppRun run;
  // The doubles are given this variable's address, so assigning it between rounds changes how the
  // finish ends without installing them again.
  std::optional<std::string> main_error;
  run_app(
      harness, [&](Builder& builder) { manage_hand_over_doubles(builder, &main_error); },
      [&](App& app) {
        running = &app;
        // The failing round comes first because a successful finish leaves a splash and a main
        // window standing in the same app, and the failing round should not start with them.
        for (bool fails : {true, false}) {
          SCOPED_TRACE(fails ? "a failing finish" : "the finish");
          ASSERT_TRUE(migration_flow::write_state(user_data, migration_flow::finished_state()));
          main_error = fails ? std::optional<std::string>("main refused") : std::nullopt;
          auto window = open_window(app, kWindow, "a.html");
          ASSERT_TRUE(harness.wait_page(kWindow, page_url("a.html")));

          // The call as the channel admits it from the window's page on the front's route.
          std::promise<framework::Answer> answered;
          // The callback refers to `answered`, which is declared earlier and so outlives `calls`.
          // A promise takes one value, so a second answer would make set_value throw.
          CallRecords calls(
              [&](framework::Answer answer) { answered.set_value(std::move(answer)); });
          ASSERT_TRUE(dispatcher->dispatch(
              calls.make("migration_setup_finish", kWindow, std::string(kFront) + kWindow)));
          // Taking the future after the dispatch loses nothing: an answer that has already arrived
          // stays in the promise's shared state.
          auto answer = answered.get_future();
          // The wait is bounded so that a missing answer fails here instead of blocking forever in
          // get().
          ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
          auto got = answer.get();
          if (fails) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), "main refused");
            // A visibility that cannot be read counts as hidden here and as visible in the check
            // on main below, so an error fails either expectation.
            EXPECT_TRUE(window.is_visible().value_or(false));
            EXPECT_TRUE(eventually([&] { return harness.has_focus(kWindow); }, kWait,
                                   std::chrono::milliseconds(20)))
                << "the window came back focused";
            // A failed finish leaves the window open, and the next round opens one under the same
            // label, so it has to be closed by hand.
            ASSERT_TRUE(window.close());
          } else {
            ASSERT_TRUE(got) << got.error().dump();
            EXPECT_TRUE(eventually([&] { return !app.get_window(kWindow); }));
            EXPECT_TRUE(app.get_window("resource-splash"));
            EXPECT_FALSE(app.get_window("main")->is_visible().value_or(true));
          }
          ASSERT_TRUE(eventually([&] { return !app.get_window(kWindow); }));
        }
        running = nullptr;
      },
      run, {}, /*built_in_pages=*/false);
  dispatcher->shutdown();
}

}  // namespace
}  // namespace vessa::test::conformance
