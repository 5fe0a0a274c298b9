// The external-app bridge and the host connection end to end on the sim backend: peers on the
// real socket, the shell's command door (access table, guard, dispatcher), pages that listen for
// events and answer through the commands.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app_config/context.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "external_app/server.hpp"
#include "framework/sim/sim.hpp"
#include "observability/event_log.hpp"
#include "service_commands/commands.hpp"
#include "services/runtime.hpp"
#include "support/eventually.hpp"
#include "support/external_app_client.hpp"
#include "support/fake_service_runner.hpp"
#include "support/page_call.hpp"
#include "support/temp_dir.hpp"

namespace fw = vessa::framework;
using namespace std::chrono_literals;
using nlohmann::json;

namespace vessa {
namespace {

// Serves both as FRONT_URL and as the page address of every window the fixture opens, so the two
// agree.
constexpr const char* kBridgeFront = "https://app.kestro.example/io.kestro/";

// The application handle exists only once the app is built, after the bodies are registered.
class LateEmitter final : public external_app::ExternalEventEmitter {
 public:
  Status emit_external(const std::string& event, const json& payload) override {
    // Needs target to be set. SetUp does that after the app is built and before the loop or a
    // server starts, so no event comes through here earlier.
    return target->emit_external(event, payload);
  }
  std::unique_ptr<external_app::AppEventEmitter> target;
};

// The Premiere manager bootstrap's coordinator: answers what the test sets, or throws.
class FakeBootstrap final : public service_commands::ManagerBootstrap {
 public:
  Result<Coordinated> coordinate_ppro_manager_bootstrap_trigger_only() override {
    // Counted before the throw, so a call that panics is included in the total the restart test
    // checks.
    ++calls;
    if (panic) throw std::runtime_error("bootstrap exploded");
    return outcome;
  }
  // Only the JSON part shows up in the command's answer. The restart test expects the state object
  // alone, without the flag beside it.
  Result<Coordinated> outcome = Coordinated{json{{"state", "completed"}}, true};
  bool panic = false;
  // Atomic, so that a command body on another thread can count while the test thread reads.
  std::atomic<int> calls{0};
};

// Runs the real commands and dispatcher on a simulated window backend. The app loop has its own
// thread, and the test thread plays both the page, through driver_, and the outside peers, through
// sockets. Servers are not started here, so that a test can register its listeners first.
class Bridge : public ::testing::Test {
 protected:
  void SetUp() override {
    // The environment is set before anything else is built, so code that reads it during setup
    // finds the test's values and keeps its files under dir_.
    env_.set("VESSA_PACKAGED", "true")
        .set("FRONT_URL", kBridgeFront)
        .set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt)
        .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", std::nullopt)
        .set("TMPDIR", dir_.path().string())
        .set("TEMP_FOLDER_PATH", (dir_ / "rt").string())
        .set("APP_ID", "io.kestro.test");
    ASSERT_TRUE(observability::set_log_path(dir_ / "events.log"));
    executor_ = std::make_shared<base::Executor>();
    dispatcher_ = app::make_dispatcher(app::executor_pools(executor_)).value();
    service_commands::Deps deps;
    deps.external_app = state_;
    deps.host_connections = std::make_shared<service_ipc::HostConnectionState>();
    deps.page_events = emitter_;
    deps.manager_bootstrap = bootstrap_;
    // The command bodies take emitter_ while its target is still empty, because the app needs the
    // dispatcher before it can be built. The shared pointer lets the target be filled in later.
    ASSERT_TRUE(service_commands::register_commands(*dispatcher_, deps));

    auto pair = fw::sim::make();
    driver_ = std::make_unique<fw::sim::Driver>(pair.driver);
    fw::Builder builder(std::move(pair.backend));
    builder.executor(executor_).invoke_handler(app::command_handler(dispatcher_));
    auto context = app_config::make_context();
    ASSERT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
    // Must come after the build, which yields the app, and before the loop thread, which may run
    // code that emits.
    emitter_->target = std::make_unique<external_app::AppEventEmitter>(*app_);
    // The loop occupies its thread until exit is called, which leaves the test thread free to
    // block on answers.
    loop_ = std::thread([this] { app_->run([](fw::App&, const fw::RunEvent&) {}); });
    // Windows are opened only once the loop is running.
    ASSERT_TRUE(driver_->wait_running());
    open("main");
  }
  // The server goes first because it emits through emitter_ into the app. The loop is then told to
  // exit and joined, and the dispatcher shuts down last, when no loop is left to hand it calls.
  // The checks on app_ and loop_ matter when SetUp stopped at a failed assertion partway through
  // building the app.
  void TearDown() override {
    server_.reset();
    if (app_) app_->exit(0);
    if (loop_.joinable()) loop_.join();
    dispatcher_->shutdown();
  }

  // Every window loads the same address, so windows differ by label alone. The refusals for
  // "choice-ring" therefore come from the label and not from the page.
  void open(const std::string& label) {
    fw::WindowOptions options;
    options.label = label;
    options.url = fw::PageUrl::remote(kBridgeFront);
    ASSERT_TRUE(app_->create_window(options));
  }
  // Sends one command as the page in that window would and blocks the test thread for its answer.
  // Use driver_->invoke directly when the answer is meant to stay pending.
  fw::Answer call(const std::string& label, const std::string& command,
                  json args = json::object()) {
    auto answer = driver_->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(test::kHangGuard), std::future_status::ready);
    return answer.get();
  }
  // A call whose arguments are the page's own text, as the channel receives it.
  fw::Answer call_text(const std::string& label, const std::string& command,
                       const std::string& args_text) {
    // The text goes in without being parsed into a json object first, because such an object keeps
    // one value per key and would lose the repeated keys a test wants to send.
    auto answer = driver_->invoke_text(label, test::page_call_message(command, args_text));
    EXPECT_EQ(answer.wait_for(20s), std::future_status::ready);
    return answer.get();
  }
  void listen(const std::string& label, const std::string& event) {
    // The counter gives each listener its own handler number, also across windows.
    ASSERT_TRUE(call(label, "plugin:event|listen", {{"event", event}, {"handler", ++handler_}}));
  }
  // The events `label` received so far with the name `event`.
  std::vector<json> received(const std::string& label, const std::string& event) {
    std::vector<json> out;
    // Filtering keeps the order of arrival. The driver's list is not cleared, so results add up
    // over the whole test.
    for (auto& [name, payload] : driver_->events(label)) {
      if (name == event) out.push_back(payload);
    }
    return out;
  }
  void start_server(external_app::ServerSettings settings = {}) {
    // Replaces any alias root the caller set, which keeps it inside the temporary directory. The
    // other settings pass through as given.
    settings.alias_root = dir_ / "nipc";
    auto server = external_app::start(emitter_, *state_, settings);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  std::unique_ptr<test::ExternalAppClient> peer() {
    // Reads the server's path, so start_server must have succeeded before.
    auto client = std::make_unique<test::ExternalAppClient>(server_->path().string());
    EXPECT_TRUE(client->connected());
    return client;
  }

  // Declared first and so destroyed last: the directory outlives the members below that use paths
  // inside it.
  test::TempDir dir_;
  base::env::ScopedOverride env_;
  // The same object goes to the server and to the command bodies. This is how a page's claim or
  // answer finds the request a peer sent.
  std::shared_ptr<external_app::ExternalAppState> state_ =
      std::make_shared<external_app::ExternalAppState>();
  std::shared_ptr<LateEmitter> emitter_ = std::make_shared<LateEmitter>();
  std::shared_ptr<FakeBootstrap> bootstrap_ = std::make_shared<FakeBootstrap>();
  std::shared_ptr<base::Executor> executor_;
  std::shared_ptr<command_table::Dispatcher> dispatcher_;
  std::unique_ptr<fw::sim::Driver> driver_;
  std::unique_ptr<fw::App> app_;
  // Has to be joined before the fixture is destroyed, since destroying a joinable std::thread ends
  // the process. TearDown sees to it.
  std::thread loop_;
  std::unique_ptr<external_app::Server> server_;
  int handler_ = 0;
};

fw::Answer refused(const std::string& text) {
  // Command errors reach the page as a plain JSON string, so a refusal can be compared whole with
  // ==.
  return fw::Answer(tl::unexpected(json(text)));
}

std::string rid(char c) {
  // Gives 21 characters: rid('a') is "m_" followed by nineteen letters a. Different letters give
  // ids that are easy to tell apart.
  return "m_" + std::string(19, c);
}

TEST_F(Bridge, DisplayRequestReachesThePageWhichClaimsAndAcknowledges) {
  listen("main", "externalApp:onDisplayZerka");
  start_server();
  auto p = peer();
  ASSERT_TRUE(
      p->send_json(rid('a'), {{"id", rid('a')},
                              {"event", "kestro.manager.display-zerka"},
                              {"messageData", {{"zerkaId", "z1"}, {"instantActionId", "go"}}}}));
  // The peer gets its reply here although no page has claimed anything yet, so a display request
  // does not wait for the page.
  ASSERT_TRUE(p->read_reply());
  const json delivery = {{"deliveryId", rid('a')},
                         {"origin", "ipc-live"},
                         {"zerkaId", "z1"},
                         {"instantActionId", "go"}};
  // The event travels through the app loop on another thread, so the test polls for it instead of
  // expecting it at once.
  ASSERT_TRUE(
      test::eventually([&] { return !received("main", "externalApp:onDisplayZerka").empty(); }));
  EXPECT_EQ(received("main", "externalApp:onDisplayZerka"), std::vector<json>{delivery});

  // The claim gives each delivery's keys in their fixed order, as the page receives them.
  auto claimed = call("main", "external_app_claim_display_zerkas");
  ASSERT_TRUE(claimed);
  // Compared as text because json equality ignores the order of keys. The expected order is not
  // alphabetical, so a dump with sorted keys would fail.
  EXPECT_EQ(base::json::page_text(*claimed),
            R"([{"deliveryId":")" + rid('a') +
                R"(","origin":"ipc-live","zerkaId":"z1","instantActionId":"go"}])");
  EXPECT_EQ(call("main", "external_app_ack_display_zerka", {{"deliveryId", rid('a')}}),
            fw::Answer(json()));
  // With its one delivery acknowledged, a further claim answers an empty list and not an error.
  EXPECT_EQ(call("main", "external_app_claim_display_zerkas"), fw::Answer(json::array()));
  // No delivery with this id was ever made, so acknowledging it is an error rather than a silent
  // success.
  EXPECT_EQ(call("main", "external_app_ack_display_zerka", {{"deliveryId", rid('b')}}),
            refused("unknown display-zerka delivery id"));

  open("choice-ring");
  // All three commands must give this same text. For external_app_respond the id names no open
  // panel request, yet the window refusal is what comes back, so the window is checked before the
  // id.
  const auto main_only = refused("command is restricted to the main window");
  EXPECT_EQ(call("choice-ring", "external_app_claim_display_zerkas"), main_only);
  EXPECT_EQ(call("choice-ring", "external_app_ack_display_zerka", {{"deliveryId", rid('a')}}),
            main_only);
  EXPECT_EQ(
      call("choice-ring", "external_app_respond", {{"requestId", rid('a')}, {"success", true}}),
      main_only);
}

// Two peers wait at once; each page answer goes back to the peer that asked.
TEST_F(Bridge, OpenPanelAnswersReturnToTheRightPeer) {
  listen("main", "externalApp:onOpenZerkaPanelRequest");
  start_server();
  const std::string event = "kestro.manager.open-zerka-panel-request";
  auto first = peer();
  auto second = peer();
  ASSERT_TRUE(first->send_json(rid('c'),
                               {{"id", rid('c')}, {"event", event}, {"messageData", {{"n", 1}}}}));
  ASSERT_TRUE(second->send_json(rid('d'),
                                {{"id", rid('d')}, {"event", event}, {"messageData", {{"n", 2}}}}));
  ASSERT_TRUE(test::eventually(
      [&] { return received("main", "externalApp:onOpenZerkaPanelRequest").size() == 2; }));
  auto payloads = received("main", "externalApp:onOpenZerkaPanelRequest");
  // The peers use separate connections, so either event may arrive first. Sorting by "n" makes the
  // checks below independent of that.
  std::sort(payloads.begin(), payloads.end(),
            [](const json& a, const json& b) { return a["n"] < b["n"]; });
  // The page receives the peer's messageData with the message id added as requestId, which it must
  // send back to answer.
  EXPECT_EQ(payloads[0], (json{{"n", 1}, {"requestId", rid('c')}}));
  EXPECT_EQ(payloads[1], (json{{"n", 2}, {"requestId", rid('d')}}));

  // Reading starts on another thread before the page answers, because call() blocks this one. The
  // second peer is answered first, so replies handed out in order of arrival would reach the wrong
  // peer.
  auto second_reply = std::async(std::launch::async, [&] { return second->read_reply(); });
  EXPECT_EQ(call("main", "external_app_respond",
                 {{"requestId", rid('d')}, {"success", false}, {"error", "denied"}}),
            fw::Answer(json()));
  // A refusal puts the error at the top level and leaves messageData empty.
  EXPECT_EQ(second_reply.get(), (json{{"error", "denied"},
                                      {"event", event},
                                      {"id", rid('d')},
                                      {"messageData", json::object()}}));
  auto first_reply = std::async(std::launch::async, [&] { return first->read_reply(); });
  EXPECT_EQ(call("main", "external_app_respond",
                 {{"requestId", rid('c')}, {"success", true}, {"error", nullptr}}),
            fw::Answer(json()));
  // On success the null error leaves no "error" key in the reply, and messageData carries the
  // success flag.
  EXPECT_EQ(first_reply.get(),
            (json{{"event", event}, {"id", rid('c')}, {"messageData", {{"success", true}}}}));
  // The first answer used the request up, so the same id cannot be answered twice.
  EXPECT_EQ(call("main", "external_app_respond", {{"requestId", rid('c')}, {"success", true}}),
            refused("unknown or expired external-app request"));
}

// The page's answer waits until its reply has reached the peer; a peer that does not read holds
// that wait, and the event loop must go on answering other calls meanwhile.
TEST_F(Bridge, AnswerToAPeerThatDoesNotReadLeavesTheLoopFree) {
  listen("main", "externalApp:onOpenZerkaPanelRequest");
  external_app::ServerSettings settings;
  settings.write_timeout = 5min;  // only the peer's reading ends the write in this test
  start_server(settings);
  const std::string event = "kestro.manager.open-zerka-panel-request";
  auto p = peer();
  // This message has no messageData, and the request must still reach the page.
  ASSERT_TRUE(p->send_json(rid('e'), {{"id", rid('e')}, {"event", event}}));
  ASSERT_TRUE(test::eventually(
      [&] { return received("main", "externalApp:onOpenZerkaPanelRequest").size() == 1; }));

  // An error text far larger than the socket holds: its reply is written only as the peer reads.
  const std::string error(1 << 20, 'x');
  // Invoked without call(), which would block here: the peer is read further down, on this same
  // thread.
  auto answered = driver_->invoke("main", "external_app_respond",
                                  {{"requestId", rid('e')}, {"success", false}, {"error", error}});
  // Gets its answer while the one above is still pending, which shows the loop is not held by the
  // blocked write.
  EXPECT_EQ(call("main", "external_app_claim_display_zerkas"), fw::Answer(json::array()));
  // A zero wait only looks at the state of the future and does not give the answer more time.
  EXPECT_NE(answered.wait_for(0s), std::future_status::ready)
      << "the answer cannot be known before the peer has read the reply";

  const json reply = {
      {"error", error}, {"event", event}, {"id", rid('e')}, {"messageData", json::object()}};
  // Comparing inside EXPECT_TRUE keeps a failure from printing two texts of a megabyte each.
  EXPECT_TRUE(p->read_reply() == reply) << "the peer reads the whole reply";
  ASSERT_EQ(answered.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(answered.get(), fw::Answer(json()));
}

TEST_F(Bridge, HostConnectionChangesAreAnnouncedOnce) {
  listen("main", "host-server:connected");
  listen("main", "host-server:disconnected");
  listen("main", "electron:reconnect-host-server-requested");
  listen("main", "electron:reconnect-compute-requested");
  std::string socket = services::runtime::service_socket_name(services::ServiceKind::HostServer);
  // This is the TEMP_FOLDER_PATH from SetUp, created here for the fake service's socket.
  std::filesystem::create_directories(dir_ / "rt");

  // Host names are matched by case: "PPRO" is refused where "ppro" is accepted.
  EXPECT_EQ(call("main", "host_is_connected", {{"host", "PPRO"}}),
            refused("Adobe host must be ppro or aeft"));
  open("choice-ring");
  EXPECT_EQ(call("choice-ring", "host_is_connected", {{"host", "ppro"}}),
            refused("service IPC is restricted to the main window"));
  // No service is running yet, and that is an error, not the answer false. Only the start of the
  // message is compared, up to where the socket's location follows.
  auto unreachable = call("main", "host_is_connected", {{"host", "ppro"}});
  ASSERT_FALSE(unreachable);
  EXPECT_EQ(unreachable.error().get<std::string>().rfind("failed to connect HostServer IPC at ", 0),
            0u);

  // Each row: the hosts the service reports connected, the host asked, the answer, and the
  // events main has received since the start of the test.
  struct Row {
    const char* connected_hosts;
    const char* host;
    bool answer;
    std::vector<std::pair<std::string, json>> events;
  };
  const json ppro = {{"host", "ppro"}};
  // Events appear only on a change. The first row answers false with no event, since aeft was
  // never connected. The third repeats true and adds nothing, the fourth turns to false and adds a
  // disconnect, and the fifth adds a new connect.
  const std::vector<Row> rows = {
      {"", "aeft", false, {}},
      {"ppro", "ppro", true, {{"host-server:connected", ppro}}},
      {"ppro", "ppro", true, {{"host-server:connected", ppro}}},
      {"", "ppro", false, {{"host-server:connected", ppro}, {"host-server:disconnected", ppro}}},
      {"ppro",
       "ppro",
       true,
       {{"host-server:connected", ppro},
        {"host-server:disconnected", ppro},
        {"host-server:connected", ppro}}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(std::string(row.host) + " with connected hosts '" + row.connected_hosts + "'");
    // Each row starts its own service, which is gone when the iteration ends. What is remembered
    // between rows therefore lives in the app and not in the service.
    test::FakeServiceRunner service(socket, {},
                                    {{"VESSA_FAKE_CONNECTED_HOSTS", row.connected_hosts}});
    ASSERT_TRUE(service.ready());
    EXPECT_EQ(call("main", "host_is_connected", {{"host", row.host}}),
              fw::Answer(json(row.answer)));
    // Compares everything main has received, so an extra or repeated event fails the row as well.
    EXPECT_EQ(driver_->events("main"), row.events);
  }

  // After a reconnect request the same connected answer is announced again.
  EXPECT_EQ(call("main", "renderer_reconnect_requested"), fw::Answer(json()));
  test::FakeServiceRunner service(socket, {}, {{"VESSA_FAKE_CONNECTED_HOSTS", "ppro"}});
  ASSERT_TRUE(service.ready());
  EXPECT_EQ(call("main", "host_is_connected", {{"host", "ppro"}}), fw::Answer(json(true)));
  auto events = driver_->events("main");
  // Three events from the table, two reconnect requests and one new connect make 6, at indexes 0
  // to 5. Without the reconnect request the repeated true would have added nothing, as in the
  // table's third row.
  ASSERT_EQ(events.size(), 6u);
  EXPECT_EQ(events[3].first, "electron:reconnect-host-server-requested");
  EXPECT_EQ(events[3].second, json());
  EXPECT_EQ(events[4].first, "electron:reconnect-compute-requested");
  EXPECT_EQ(events[5], (std::pair<std::string, json>("host-server:connected", ppro)));
  EXPECT_EQ(call("choice-ring", "renderer_reconnect_requested"),
            refused("command is restricted to the main window"));
}

TEST_F(Bridge, ComputeTaskInspectionFromTheMainFront) {
  std::string socket = services::runtime::service_socket_name(services::ServiceKind::ComputeRouter);
  std::filesystem::create_directories(dir_ / "rt");
  const json request = {{"scope", "shared"}, {"target", "ppro"}, {"slug", "tools/get"}};
  const auto unavailable = refused("Compute task inspection unavailable");
  // The router has not been started at this point.
  EXPECT_EQ(call("main", "compute_inspect_task", {{"request", request}}), unavailable);
  test::FakeServiceRunner router(socket);
  ASSERT_TRUE(router.ready());
  auto inspected = call("main", "compute_inspect_task", {{"request", request}});
  ASSERT_TRUE(inspected) << inspected.error().dump();
  // The key is the target and the slug joined by a slash.
  EXPECT_EQ((*inspected)["task"], (json{{"declared", true},
                                        {"key", "ppro/tools/get"},
                                        {"slug", "tools/get"},
                                        {"target", "ppro"}}));
  // The router is running now, yet this request gets the same text as an absent router, so the
  // page cannot tell the two cases apart.
  EXPECT_EQ(call("main", "compute_inspect_task",
                 {{"request", {{"scope", "."}, {"target", "t"}, {"slug", "s"}}}}),
            unavailable);
  // A key the page wrote twice is refused, though the parsed request holds a valid last value;
  // keys repeated outside the request do not count.
  const std::string good = R"("scope":"shared","target":"ppro","slug":"tools/get")";
  for (const std::string& repeat :
       {R"("scope":"x",)", R"("target":"ppro",)", R"("slug":"tools/get",)", R"("\u0073lug":"a",)"})
    EXPECT_EQ(call_text("main", "compute_inspect_task", R"({"request":{)" + repeat + good + "}}"),
              unavailable)
        << repeat;
  EXPECT_TRUE(call_text("main", "compute_inspect_task",
                        R"({"other":{"a":1,"a":2},"request":{)" + good + "}}"));
  open("choice-ring");
  auto gated = call("choice-ring", "compute_inspect_task", {{"request", request}});
  ASSERT_FALSE(gated);
  EXPECT_NE(gated.error(), json("Compute task inspection unavailable")) << "the gate's own text";
}

TEST_F(Bridge, ManagerExtensionRestartAnswersTheBootstrapOutcome) {
  EXPECT_EQ(call("main", "trigger_manager_extension_restart"),
            fw::Answer(json{{"state", "completed"}}));
  // The failure text must reach the page unchanged.
  bootstrap_->outcome = fail("RESTART_PPRO_REQUIRED (MANAGER_VERSION_UNAVAILABLE)");
  EXPECT_EQ(call("main", "trigger_manager_extension_restart"),
            refused("RESTART_PPRO_REQUIRED (MANAGER_VERSION_UNAVAILABLE)"));
  // The exception's own text, "bootstrap exploded", does not reach the page, which gets a fixed
  // message instead. The fake tests panic before it looks at outcome, so the failure set above
  // plays no part.
  bootstrap_->panic = true;
  EXPECT_EQ(call("main", "trigger_manager_extension_restart"),
            refused("RESTART_PPRO_REQUIRED (MANAGER_BOOTSTRAP_FAILED): Premiere manager bootstrap "
                    "worker failed"));
  open("choice-ring");
  auto gated = call("choice-ring", "trigger_manager_extension_restart");
  EXPECT_FALSE(gated);
  // Three calls came from main: the success, the failure and the throw.
  EXPECT_EQ(bootstrap_->calls, 3) << "a refused window never reaches the bootstrap";
}

}  // namespace
}  // namespace vessa
