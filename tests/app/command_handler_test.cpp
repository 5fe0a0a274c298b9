/*
 * Drives the command handler end to end through the sim backend and checks which layer answers a
 * call: the access table first, then the origin guard, then the dispatcher's command bodies. A
 * fixture assembles the application, runs its loop on a second thread and gives the test a driver
 * that plays the page. Each refusal has its own text, so comparing the whole answer shows how far
 * a call got. The event log is the second witness, since a guard refusal leaves a record there and
 * a table refusal does not.
 */
#include "app/command_handler.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <future>
#include <thread>

#include "app/dispatch.hpp"
#include "app_config/context.hpp"
#include "base/env.hpp"
#include "command_table/commands.hpp"
#include "framework/sim/sim.hpp"
#include "observability/event_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fw = vessa::framework;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kFront = "https://app.kestro.example/io.kestro/";

// The shell's command door on the sim backend: the access table of the build, the guard and the
// dispatcher. By default a packaged run on the compiled front.
struct RunKind {
  // Optional, so that a test can tell a variable with no value from one set to an empty text.
  std::optional<std::string> packaged = "true";
  std::optional<std::string> front_url = kFront;
};

class Shell {
 public:
  // `extra` registers more bodies, for a test.
  explicit Shell(RunKind run = {},
                 std::function<void(vessa::command_table::Dispatcher&)> extra = {}) {
    env_.set("VESSA_PACKAGED", run.packaged).set("FRONT_URL", run.front_url);
    // Cleared so that values from the surrounding environment cannot influence the run.
    env_.set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt)
        .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", std::nullopt);
    // The log lives in this shell's own temporary folder, so records of other tests never show up
    // in log_records().
    EXPECT_TRUE(vessa::observability::set_log_path(dir_.path() / "events.log"));

    executor_ = std::make_shared<vessa::base::Executor>();
    dispatcher_ = vessa::app::make_dispatcher(vessa::app::executor_pools(executor_)).value();
    // Extra bodies are registered before the handler is built and the loop starts, so no call can
    // arrive ahead of them.
    if (extra) extra(*dispatcher_);
    auto pair = fw::sim::make();
    driver = std::make_unique<fw::sim::Driver>(pair.driver);
    fw::Builder builder(std::move(pair.backend));
    builder.executor(executor_).invoke_handler(vessa::app::command_handler(dispatcher_));
    auto context = vessa::app_config::make_context();
    EXPECT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error();
    app = std::move(*built);
    // run() occupies its thread until the exit, hence the separate one; wait_running() then holds
    // the test back until the loop is up.
    loop_ = std::thread([this] { app->run([](fw::App&, const fw::RunEvent&) {}); });
    EXPECT_TRUE(driver->wait_running());
  }
  // The order matters: exit(0) ends run(), the join waits for the thread that uses `app`, and only
  // then does the dispatcher stop. Destroying loop_ while still joinable would terminate the
  // program.
  ~Shell() {
    app->exit(0);
    loop_.join();
    dispatcher_->shutdown();
  }

  void open(const std::string& label, const std::string& url) {
    fw::WindowOptions options;
    options.label = label;
    options.url = fw::PageUrl::remote(url);
    EXPECT_TRUE(app->create_window(options));
  }
  fw::Answer call(const std::string& label, const std::string& command,
                  json args = json::object()) {
    auto answer = driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return answer.get();
  }
  std::vector<json> log_records() {
    std::vector<json> records;
    // If no log file exists the stream fails to open, the loop body never runs and the result is
    // empty. A line that is not JSON throws.
    std::ifstream in(dir_.path() / "events.log");
    for (std::string line; std::getline(in, line);) records.push_back(json::parse(line));
    return records;
  }

  std::unique_ptr<fw::sim::Driver> driver;
  std::unique_ptr<fw::App> app;

 private:
  vessa::base::env::ScopedOverride env_;
  vessa::test::TempDir dir_;
  std::shared_ptr<vessa::base::Executor> executor_;
  std::shared_ptr<vessa::command_table::Dispatcher> dispatcher_;
  std::thread loop_;
};

}  // namespace

TEST(CommandHandler, HealthFromTheAuthorisedFrontInMain) {
  Shell shell;
  shell.open("main", kFront);
  EXPECT_EQ(shell.call("main", "health"), fw::Answer(json("vessa-ready")));
  EXPECT_TRUE(shell.log_records().empty()) << "an accepted call logs nothing";
}

TEST(CommandHandler, AnotherOriginIsRefusedAndLoggedAndTheBodyNeverRuns) {
  // An unpackaged debug run authorises only the canonical staging front; the compiled front's page
  // still passes the access table, so the guard is what stops it.
  Shell shell(RunKind{.packaged = std::nullopt, .front_url = std::nullopt});
  shell.open("main", kFront);
  const std::string refusal = "app command is restricted to the active Kestro front origin";
  EXPECT_EQ(shell.call("main", "health"), fw::Answer(tl::unexpected(json(refusal))));

  auto records = shell.log_records();
  // Fatal on a mismatch, because the lines below index records[0].
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["level"], "WARN");
  EXPECT_EQ(records[0]["process"], "vessa");
  EXPECT_EQ(records[0]["event"], "security.app_command_origin_rejected");
  EXPECT_EQ(records[0]["fields"],
            (json{{"command", "health"}, {"window", "main"}, {"error", refusal}}));
}

TEST(CommandHandler, PagesTheAccessTableRefusesNeverReachTheGuard) {
  Shell shell;
  shell.open("main", kFront);
  // The window keeps its label and only its page changes, so the refusal is due to the origin.
  shell.driver->set_url("main", "https://evil.example/io.kestro/");
  EXPECT_EQ(shell.call("main", "health"),
            fw::Answer(tl::unexpected(json("Command health not allowed by ACL"))));
  EXPECT_TRUE(shell.log_records().empty());
}

TEST(CommandHandler, BuiltInPagesPassTheGuard) {
  // The offline page in the main window, also when no remote front is authorised.
  Shell shell(RunKind{.packaged = std::nullopt, .front_url = std::nullopt});
  fw::WindowOptions options;
  options.label = "main";
  options.url = fw::PageUrl::app("offline.html");
  ASSERT_TRUE(shell.app->create_window(options));
  EXPECT_EQ(shell.call("main", "health"), fw::Answer(json("vessa-ready")));
  EXPECT_TRUE(shell.log_records().empty());
}

TEST(CommandHandler, CommandsWithoutBodyAnswerNotFoundAfterTheGuard) {
  {
    // The inner scope ends this shell, with its loop and environment overrides, before the second
    // one sets its own.
    Shell shell;
    shell.open("main", kFront);
    EXPECT_EQ(shell.call("main", "app_quit"),
              fw::Answer(tl::unexpected(json("Command app_quit not found"))));
  }
  // The origin is judged before the name.
  Shell shell(RunKind{.packaged = std::nullopt, .front_url = std::nullopt});
  shell.open("main", kFront);
  EXPECT_EQ(shell.call("main", "app_quit"),
            fw::Answer(tl::unexpected(
                json("app command is restricted to the active Kestro front origin"))));
}

// The channel keeps the argument object as the page wrote it, so a body can see a key the page
// wrote twice (the parsed arguments keep only the last).
TEST(CommandHandler, BodiesSeeTheArgumentsAsThePageWroteThem) {
  namespace ct = vessa::command_table;
  // Declared before the shell, so it outlives the loop thread whose body refers to it. It can be
  // set once; a second call of the body would throw.
  std::promise<std::string> seen;
  auto extra = [&seen](ct::Dispatcher& dispatcher) {
    using Change = ct::cmd::config_change_auto_launch;
    ASSERT_TRUE(dispatcher.add<Change>([&seen](Change::Params, const ct::Call<Change>& call) {
      seen.set_value(std::string(call.args_text()));
      return ct::Outcome::value(nullptr);
    }));
  };
  Shell shell(RunKind{}, extra);
  shell.open("main", kFront);
  // Sent as raw text because a json object cannot hold the key "state" twice, so call() could not
  // express this message.
  shell.driver->post_page_message(
      "main",
      R"({"cmd":"config_change_auto_launch","callback":1,"args":{"state":"on","state" : "off"}})");
  auto answer = seen.get_future();
  ASSERT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
  // The uneven spacing around the second colon is part of the check: arguments parsed and written
  // again would give {"state":"off"}.
  EXPECT_EQ(answer.get(), R"({"state":"on","state" : "off"})");
}
