// The docked icon page's drag command through the command channel: only the "docked-icon" window
// moves the icon, through the registered native platform.
#include "native/docked_surface/commands.hpp"

#include <gtest/gtest.h>

#include "app_lifecycle/commands.hpp"
#include "app_lifecycle/doubles.hpp"
#include "base/executor.hpp"
#include "launcher/sim_shell.hpp"
#include "support/eventually.hpp"

namespace vessa::native::docked_surface {
namespace {

namespace ct = command_table;
using nlohmann::json;

// Stands in for the native platform and records each move it is asked for. The lock guards the two
// records, which a worker may write while the test reads. `error` and `app` are set by the test
// between calls, when no move is running.
class MovingPlatform : public ::vessa::test::PlatformDouble {
 public:
  Status move_docked_icon(double x, double y) override {
    std::lock_guard guard(lock);
    // Recorded before the error is looked at, so a move that fails is counted as well.
    moves.emplace_back(x, y);
    if (app) on_loop_thread.push_back(app->on_loop_thread());
    if (error) return fail(*error);
    return ok();
  }
  std::mutex lock;
  std::vector<std::pair<double, double>> moves;
  std::optional<std::string> error;
  framework::App* app = nullptr;     // when set, where each move ran is kept
  std::vector<bool> on_loop_thread;  // one per move
};

TEST(DockedDragCommand, OnlyTheDockedIconWindowMovesTheIcon) {
  auto platform = std::make_shared<MovingPlatform>();
  // Both pools run a job at once on the calling thread, which leaves no worker to wait for. The
  // next test uses real workers.
  auto dispatcher = std::make_shared<ct::Dispatcher>(ct::Pools{
      [](std::function<void()> job) { job(); }, [](std::function<void()> job) { job(); }});
  ASSERT_TRUE(register_commands(*dispatcher));
  ASSERT_TRUE(
      dispatcher->provide_state<ct::states::NativePlatform>([platform] { return platform; }));
  vessa::test::SimShell shell([dispatcher](framework::Builder& builder) {
    builder.invoke_handler([dispatcher](framework::AdmittedCall call) {
      return dispatcher->dispatch(std::move(call));
    });
  });
  // The capability admits both windows. A refusal for "main" therefore comes from the command's
  // own window check and not from the access table.
  ASSERT_TRUE(shell.app->access_table().append_capability(
      {"test-docked-icon", true, {}, {"docked-icon", "main"}, {}, {"allow-desktop-bridge"}}));
  shell.open_page("docked-icon", "docked-icon.html", false);
  shell.open_page("main");
  // Turns an answer into text: "value " or "error " followed by its JSON. An error string thus
  // keeps its quotes, and a success without a result reads "value null".
  auto call = [&](const std::string& window, json args) {
    auto answer = shell.driver->invoke(window, "docked_icon_surface_drag_move", std::move(args));
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    auto got = answer.get();
    return got ? "value " + got->dump() : "error " + got.error().dump();
  };
  const json at{{"screenX", 120.5}, {"screenY", -40}};
  EXPECT_EQ(call("docked-icon", at), "value null");
  EXPECT_EQ(call("main", at), R"(error "command is restricted to the docked-icon window")");
  platform->error = "failed to position docked icon: gone";
  EXPECT_EQ(call("docked-icon", at), R"(error "failed to position docked icon: gone")");
  // The argument check comes before the window's.
  auto missing = call("main", {{"screenX", 1}});
  EXPECT_EQ(missing.find("restricted"), std::string::npos) << missing;
  EXPECT_EQ(missing.rfind("error", 0), 0u) << missing;
  std::lock_guard guard(platform->lock);
  // Two entries: the move that succeeded and the one the platform failed. The calls from "main"
  // never reached the platform.
  EXPECT_EQ(platform->moves, (std::vector<std::pair<double, double>>{{120.5, -40}, {120.5, -40}}));
  dispatcher->shutdown();
}

// The page sends a move for every pointer move of a drag: each runs on an async worker, so the
// loop thread, where the icon's window is moved and every window's work runs, is never held by a
// queue of them.
TEST(DockedDragCommand, EachMoveRunsOnAnAsyncWorker) {
  auto platform = std::make_shared<MovingPlatform>();
  auto executor = std::make_shared<base::Executor>();
  // The first pool takes async jobs and the second blocking ones. The closures share ownership of
  // the executor, so it lives as long as the dispatcher can post to it.
  auto dispatcher = std::make_shared<ct::Dispatcher>(ct::Pools{
      [executor](std::function<void()> job) { (void)executor->spawn(std::move(job)); },
      [executor](std::function<void()> job) { (void)executor->spawn_blocking(std::move(job)); }});
  ASSERT_TRUE(register_commands(*dispatcher));
  ASSERT_TRUE(
      dispatcher->provide_state<ct::states::NativePlatform>([platform] { return platform; }));
  vessa::test::SimShell shell([dispatcher](framework::Builder& builder) {
    builder.invoke_handler([dispatcher](framework::AdmittedCall call) {
      return dispatcher->dispatch(std::move(call));
    });
  });
  ASSERT_TRUE(shell.app->access_table().append_capability(
      {"test-docked-icon", true, {}, {"docked-icon"}, {}, {"allow-desktop-bridge"}}));
  shell.open_page("docked-icon", "docked-icon.html", false);
  // Set once the shell has its app and before the first call, so both moves note their thread.
  platform->app = shell.app.get();
  // Each answer is awaited before the next move is sent, so the record has a fixed order and is
  // complete when it is read.
  for (double x : {10.0, 20.0}) {
    auto answer = shell.driver->invoke("docked-icon", "docked_icon_surface_drag_move",
                                       {{"screenX", x}, {"screenY", 5}});
    ASSERT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    EXPECT_EQ(answer.get(), framework::Answer(json(nullptr)));
  }
  {
    std::lock_guard guard(platform->lock);
    // Compares the length too: exactly two moves ran, and neither on the loop thread.
    EXPECT_EQ(platform->on_loop_thread, (std::vector<bool>{false, false}));
  }
  // The dispatcher goes first, because its pools post to the executor. The lock on the records was
  // already released at the end of the block above.
  dispatcher->shutdown();
  executor->shutdown();
}

}  // namespace
}  // namespace vessa::native::docked_surface
