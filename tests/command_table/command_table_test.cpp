#include "command_table/command_table.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <set>

#include "base/env.hpp"
#include "command_table/dispatcher.hpp"

namespace ct = vessa::command_table;
using nlohmann::json;
using vessa::url::Url;

namespace {

// A call as the framework would hand it over, recording its answers.
struct FakeCall {
  std::vector<ct::Answer> answers;

  ct::Invocation make(std::string command, json args, std::string label = "main",
                      std::string page = "https://app.kestro.example/io.kestro/") {
    ct::Invocation inv;
    inv.command = std::move(command);
    inv.window = {std::move(label), [page] { return Url::parse(page); }};
    inv.args = std::move(args);
    inv.respond = [this](ct::Answer a) { answers.push_back(std::move(a)); };
    return inv;
  }
  std::string last() const {
    if (answers.empty()) return "<unanswered>";
    const auto& a = answers.back();
    return a ? "ok " + a->dump()
             : "error " + (a.error().is_string() ? a.error().get<std::string>() : a.error().dump());
  }
};

// Async tasks queue up here and run when the test says so, to show the dispatcher returned first.
struct ManualPool {
  std::deque<std::function<void()>> tasks;
  ct::Dispatcher::Spawn spawn() {
    return [this](std::function<void()> task) { tasks.push_back(std::move(task)); };
  }
  void run_all() {
    while (!tasks.empty()) {
      auto task = std::move(tasks.front());
      tasks.pop_front();
      task();
    }
  }
};

ct::CommandBody echo_body(int* runs) {
  return [runs](const ct::CommandCall& call) -> ct::Answer {
    ++*runs;
    return json{{"command", call.command()}, {"window", call.window().label}};
  };
}

}  // namespace

TEST(CommandTable, ShapeOfTheTable) {
  auto table = ct::commands();
  ASSERT_EQ(table.size(), 129u);
  int dispatcher = 0, sync = 0, async = 0, pool = 0;
  for (const auto& c : table) {
    dispatcher += c.mode == ct::Mode::dispatcher;
    sync += c.mode == ct::Mode::sync;
    async += c.mode == ct::Mode::async;
    pool += c.blocking_pool;
  }
  EXPECT_EQ(dispatcher, 8);
  EXPECT_EQ(sync, 77);
  EXPECT_EQ(async, 44);
  EXPECT_EQ(pool, 38);
}

TEST(CommandTable, ExactNameMatch) {
  EXPECT_NE(ct::find_command("health"), nullptr);
  for (const char* near :
       {"Health", " health", "health ", "heal", "healthy", "plugin:event|listen", ""}) {
    EXPECT_EQ(ct::find_command(near), nullptr) << near;
  }
}

TEST(CommandTable, EntriesKeepModeParametersGateAndWorkerText) {
  const auto* pin = ct::find_command("window_set_pin");
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->mode, ct::Mode::sync);
  ASSERT_EQ(pin->params.size(), 3u);
  EXPECT_EQ(pin->params[0].key, "caller");
  EXPECT_EQ(pin->params[0].kind, ct::ParamKind::window);
  EXPECT_EQ(pin->params[1].key, "pinned");
  EXPECT_EQ(pin->params[1].type, ct::ValueType::boolean);
  EXPECT_EQ(pin->params[2].type_name, "DesktopState");

  const auto* stop = ct::find_command("service_stop");
  ASSERT_NE(stop, nullptr);
  EXPECT_TRUE(stop->blocking_pool);
  EXPECT_EQ(stop->worker_failure, "service stop worker failed: {}");

  const auto* download = ct::find_command("download");
  ASSERT_NE(download, nullptr);
  EXPECT_TRUE(download->params[2].optional);
  EXPECT_EQ(download->params[2].type_name, "DownloadOptions");

  EXPECT_EQ(ct::find_command("app_quit")->gate, ct::Gate::window_main);
  EXPECT_EQ(ct::find_command("updater_set_release_channel")->gate, ct::Gate::release_channel);
  EXPECT_EQ(ct::find_command("migration_setup_get_state")->gate, ct::Gate::migration_setup);
  EXPECT_TRUE(ct::find_command("health")->params.empty());
}

TEST(Dispatcher, UnknownAndUnregisteredNamesAreGivenBack) {
  ManualPool pool;
  ct::Dispatcher dispatcher(pool.spawn());
  FakeCall call;
  EXPECT_FALSE(dispatcher.dispatch(call.make("no_such_command", json::object())));
  EXPECT_FALSE(dispatcher.dispatch(call.make("window_set_pin", {{"pinned", true}})))
      << "a table command nobody registered is unknown";
  EXPECT_TRUE(call.answers.empty());
  EXPECT_FALSE(dispatcher.register_body("no_such_command",
                                        [](const ct::CommandCall&) { return ct::Answer(); }));
  int runs = 0;
  ASSERT_TRUE(dispatcher.register_body("window_set_pin", echo_body(&runs)));
  EXPECT_FALSE(dispatcher.register_body("window_set_pin", echo_body(&runs)))
      << "one body per command";
}

TEST(Dispatcher, ParameterReadingStopsAtTheFirstFailure) {
  ManualPool pool;
  ct::Dispatcher dispatcher(pool.spawn());
  int runs = 0;
  ASSERT_TRUE(dispatcher.register_body("window_set_pin", echo_body(&runs)));
  ASSERT_TRUE(dispatcher.register_body("external_app_respond", echo_body(&runs)));
  ASSERT_TRUE(dispatcher.register_body("window_navigate", echo_body(&runs)));
  bool external_app_state = false;
  dispatcher.declare_state("DesktopState", [] { return true; });
  dispatcher.declare_state("ExternalAppState", [&] { return external_app_state; });
  struct Case {
    std::string command;
    json args;
    std::string expected;
  };
  const Case cases[] = {
      {"window_set_pin", json::object(),
       "error command window_set_pin missing required key pinned"},
      {"window_set_pin",
       {{"pinned", "yes"}},
       "error invalid args `pinned` for command `window_set_pin`: key `pinned`: expected a "
       "boolean, found a string"},
      // The calling window comes from the call: a "caller" member in the arguments changes nothing.
      {"window_set_pin",
       {{"pinned", true}, {"caller", "choice-ring"}, {"other", 1}},
       R"(ok {"command":"window_set_pin","window":"main"})"},
      // Injected state the application never registered.
      {"external_app_respond",
       {{"requestId", "r"}, {"success", true}},
       "error state not managed for field `state` on command `external_app_respond`. You must call "
       "`.manage()` before using this command"},
      // A parameter error comes before the state lookup of a later parameter.
      {"external_app_respond",
       {{"requestId", "r"}, {"success", true}, {"error", 5}},
       "error invalid args `error` for command `external_app_respond`: key `error`: expected a "
       "string, found the number 5"},
      {"window_navigate",
       {{"url", nullptr}},
       "error invalid args `url` for command `window_navigate`: key `url`: expected a string, "
       "found null"},
  };
  for (const auto& c : cases) {
    FakeCall call;
    EXPECT_TRUE(dispatcher.dispatch(call.make(c.command, c.args)));
    ASSERT_EQ(call.answers.size(), 1u) << c.command;
    EXPECT_EQ(call.last(), c.expected) << c.args.dump();
  }
  EXPECT_EQ(runs, 1) << "bodies run only once every parameter reads";

  FakeCall managed;
  external_app_state = true;
  EXPECT_TRUE(dispatcher.dispatch(managed.make(
      "external_app_respond", {{"requestId", "r"}, {"success", false}, {"error", nullptr}})));
  EXPECT_EQ(managed.last(), R"(ok {"command":"external_app_respond","window":"main"})")
      << "null optional";
}

TEST(Dispatcher, BodiesRunTheTableGateAfterTheParameters) {
  vessa::base::env::ScopedOverride scope;
  scope.set("VESSA_PACKAGED", "true").set("FRONT_URL", "https://app.kestro.example/io.kestro/");
  ManualPool pool;
  ct::Dispatcher dispatcher(pool.spawn());
  int acted = 0;
  auto gated = [&acted](const ct::CommandCall& call) -> ct::Answer {
    if (auto gate = call.gate(); !gate) return tl::unexpected(json(gate.error()));
    ++acted;
    return json(nullptr);
  };
  ASSERT_TRUE(dispatcher.register_body("app_quit", gated));
  ASSERT_TRUE(dispatcher.register_body("quest_unlock_show", gated));
  ASSERT_TRUE(dispatcher.register_body("updater_get_infos", gated));
  dispatcher.declare_state("UpdaterRuntime", [] { return true; });
  FakeCall call;
  EXPECT_TRUE(dispatcher.dispatch(call.make("app_quit", json::object(), "choice-ring")));
  EXPECT_EQ(call.last(), "error command is restricted to the main window");
  // A missing parameter is reported before the gate, even from another window.
  EXPECT_TRUE(dispatcher.dispatch(call.make("quest_unlock_show", json::object(), "choice-ring")));
  EXPECT_EQ(call.last(), "error command quest_unlock_show missing required key celebrationId");
  EXPECT_TRUE(dispatcher.dispatch(
      call.make("updater_get_infos", json::object(), "main", "vessa://localhost/offline.html")));
  EXPECT_EQ(call.last(), "error command is restricted to the configured Kestro front origin");
  EXPECT_EQ(acted, 0);
  EXPECT_TRUE(dispatcher.dispatch(call.make("app_quit", json::object(), "main")));
  EXPECT_EQ(acted, 1);
}

TEST(Dispatcher, AsyncCommandsAnswerFromTheirTask) {
  ManualPool pool;
  ct::Dispatcher dispatcher(pool.spawn());
  int runs = 0;
  ASSERT_TRUE(dispatcher.register_body("compute_request", echo_body(&runs)));
  dispatcher.declare_state("ServiceSupervisor", [] { return true; });
  ASSERT_TRUE(dispatcher.register_body("service_stop", [](const ct::CommandCall&) -> ct::Answer {
    throw std::runtime_error("task cancelled");
  }));
  FakeCall call;
  EXPECT_TRUE(
      dispatcher.dispatch(call.make("compute_request", {{"event", "e"}, {"args", nullptr}})));
  EXPECT_TRUE(call.answers.empty()) << "the dispatcher returns before the task reads anything";
  pool.run_all();
  EXPECT_EQ(call.last(), "error command compute_request missing required key requestId");

  FakeCall stop;
  EXPECT_TRUE(dispatcher.dispatch(stop.make("service_stop", {{"kind", "hostServer"}})));
  pool.run_all();
  ASSERT_EQ(stop.answers.size(), 1u);
  EXPECT_EQ(stop.last(), "error service stop worker failed: task cancelled");
}
