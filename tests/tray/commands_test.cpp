// The page commands that leave through the tray's roads, called as pages call them: through the
// build's access table and the command table's window gates.
#include "tray/commands.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "app_authority/gates.hpp"
#include "base/env.hpp"
#include "launcher/sim_shell.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray.hpp"

namespace vessa::tray {
namespace {

// Used both for FRONT_URL and for the pages the tests open, so a call is refused for its window
// and not for its page's address.
constexpr const char* kFront = "https://app.kestro.example/io.kestro/";

namespace fw = framework;
using namespace std::chrono_literals;
using nlohmann::json;

// Joins a sim shell, a dispatcher with the shared gates and a tray whose stop job blocks until
// release_stop. A page's call goes from the shell's driver through the invoke handler to the
// dispatcher, and the run callback counts restarts before it passes the event on to the tray.
class TrayCommands : public ::testing::Test {
 protected:
  TrayCommands()
      : shell(
            [this](fw::Builder& builder) {
              builder.args({"tray_test", "--gtest_list_tests"});  // a restart runs nothing
              builder.manage(tray);
              builder.executor(executor);
              builder.invoke_handler(
                  [this](fw::AdmittedCall call) { return dispatcher->dispatch(std::move(call)); });
            },
            [this](fw::App& app, const fw::RunEvent& event) {
              if (event.kind == fw::RunEventKind::exit_requested && event.restart) ++restarts;
              handle_run_event(app, event);
            }) {
    for (auto& gate : app_authority::shared_gates(build_config::compiled_settings())) {
      EXPECT_TRUE(dispatcher->add_gate(gate.name, std::move(gate.check)));
    }
    // The commands get a getter instead of a pointer, so shell.app is read when the getter runs.
    EXPECT_TRUE(register_commands(*dispatcher, {[this] { return shell.app.get(); }}));
  }
  // A test that ends without release_stop may leave a stop job waiting, so the gate opens here
  // first. The flag keeps set_value from running twice, which would throw std::future_error.
  ~TrayCommands() override {
    if (!released_) stop_released.set_value();
    dispatcher->shutdown();
  }
  void release_stop() {
    released_ = true;
    stop_released.set_value();
  }

  // Blocks until the answer is there, so of two calls in a row the second is made after the first
  // was answered.
  fw::Answer call(const std::string& label, const std::string& command) {
    auto answer = shell.driver->invoke(label, command);
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return answer.get();
  }

  test::TempDir dir;
  // A packaged run on the compiled front, its user data in the test's folder.
  struct Env {
    explicit Env(const std::filesystem::path& data) {
      scope.set("VESSA_PACKAGED", "true").set("FRONT_URL", kFront);
      scope.set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt);
      scope.set("KESTRO_USER_DATA_DIR", data.string());
    }
    // Keeps the overrides in force for the fixture's whole life; env is declared before shell, so
    // they are set when the shell is built.
    base::env::ScopedOverride scope;
  } env{dir / "data"};
  std::shared_ptr<base::Executor> executor = std::make_shared<base::Executor>();
  // Both pools feed the one executor. Each closure holds its own shared pointer to it, so the
  // executor lives at least as long as they do.
  std::shared_ptr<command_table::Dispatcher> dispatcher =
      std::make_shared<command_table::Dispatcher>(command_table::Pools{
          [e = executor](std::function<void()> job) { e->spawn(std::move(job)); },
          [e = executor](std::function<void()> job) { e->spawn_blocking(std::move(job)); }});
  // The stop job waits until the test lets it finish, so the loop outlives the calls.
  std::promise<void> stop_released;
  std::shared_future<void> stop_gate = stop_released.get_future().share();
  std::shared_ptr<TrayRuntime> tray = std::make_shared<TrayRuntime>([gate = stop_gate](fw::App&) {
    gate.wait();
    return ok();
  });
  std::atomic<int> restarts{0};
  // Declared after the members its callbacks use, so it is built once they exist and destroyed
  // before them.
  test::SimShell shell;

 private:
  bool released_ = false;
};

TEST_F(TrayCommands, QuitAndRelaunchAnswerOnlyTheirWindow) {
  shell.open("choice-ring", kFront);
  shell.open("onboarding", kFront);
  for (const char* command : {"app_quit", "app_relaunch"}) {
    for (const char* label : {"choice-ring", "onboarding"}) {
      EXPECT_EQ(call(label, command),
                fw::Answer(tl::unexpected(json("command is restricted to the main window"))))
          << command << " from " << label;
    }
  }
  EXPECT_EQ(call("choice-ring", "onboarding_complete"),
            fw::Answer(tl::unexpected(json("command is restricted to the onboarding window"))));
  // The five refused calls must not have begun a quit, not merely have answered with an error.
  EXPECT_EQ(tray->quit_state(), QuitState::running);
  EXPECT_FALSE(shell.exited());
}

TEST_F(TrayCommands, TwoRelaunchesAnswerNullAndRestartOnce) {
  shell.open("main", kFront);
  EXPECT_EQ(call("main", "app_relaunch"), fw::Answer(json(nullptr)));
  // The first relaunch cannot finish while its stop job is held, so this one arrives during it: it
  // is answered like the first but adds no second restart.
  EXPECT_EQ(call("main", "app_relaunch"), fw::Answer(json(nullptr)));
  release_stop();
  EXPECT_EQ(shell.exit_status(vessa::test::kHangGuard), std::optional<int>(0));
  EXPECT_EQ(restarts.load(), 1);
}

TEST_F(TrayCommands, AppQuitEndsTheShell) {
  shell.open("main", kFront);
  EXPECT_EQ(call("main", "app_quit"), fw::Answer(json(nullptr)));
  release_stop();
  EXPECT_EQ(shell.exit_status(vessa::test::kHangGuard), std::optional<int>(0));
  EXPECT_EQ(restarts.load(), 0);
}

TEST_F(TrayCommands, OnboardingCompleteRecordsThenRestarts) {
  // The user-data folder is a file: the record cannot be written and nothing restarts.
  { std::ofstream(dir / "data") << "not a folder"; }
  shell.open("onboarding", kFront);
  auto refused = call("onboarding", "onboarding_complete");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), json("Not a directory"));  // the record's own text
  // Still running after the failed write, which shows that the record comes before the quit and
  // that a failure leaves the shell usable.
  EXPECT_EQ(tray->quit_state(), QuitState::running);

  // With the file out of the way the folder can be created, so the same command now succeeds in
  // the same shell.
  std::filesystem::remove(dir / "data");
  EXPECT_EQ(call("onboarding", "onboarding_complete"), fw::Answer(json(nullptr)));
  release_stop();
  EXPECT_EQ(shell.exit_status(vessa::test::kHangGuard), std::optional<int>(0));
  EXPECT_EQ(restarts.load(), 1);
  EXPECT_EQ(json::parse(test::read_file(dir / "data" / "onboarding.json")),
            json({{"onboarded", true}, {"ringOnboarded", true}}));
}

}  // namespace
}  // namespace vessa::tray
