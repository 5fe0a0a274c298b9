// The resource splash rows and the resource phase: what the windows receive, what the snapshot
// keeps, and the commands on the sim backend through the shell's command door.

#include "runtime_resources/runtime_resources.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <mutex>
#include <thread>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app_config/context.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "framework/sim/sim.hpp"
#include "launch_flags/launch_flags.hpp"
#include "observability/event_log.hpp"
#include "runtime_resource_commands/runtime_resource_commands.hpp"
#include "support/eventually.hpp"
#include "support/page_call.hpp"
#include "support/temp_dir.hpp"

namespace fw = vessa::framework;
using namespace std::chrono_literals;
using nlohmann::json;

// The ring's states belong to the Choice Ring; the commands only pass them on.
struct TestRing {};
// Gives the ring's state key a concrete type, which the fixture needs to provide that state. A
// specialisation must be declared before its first use, so it stands ahead of the tests.
template <>
struct vessa::command_table::StateType<vessa::command_table::states::ChoiceRingController> {
  using type = TestRing;
};
// Both keys can share the empty struct because nothing in these tests reads a member of it.
template <>
struct vessa::command_table::StateType<vessa::command_table::states::NativePlatform> {
  using type = TestRing;
};

namespace vessa::runtime_resources {
namespace {

// Collects what the windows would receive and reports success each time. The lock is needed
// because one test runs a preparation on a second thread while the test thread reports a row
// through the same object.
class RecordingEvents final : public WindowEvents {
 public:
  Status emit_to(const std::string& label, const std::string& event, const json& payload) override {
    std::lock_guard lock(mutex);
    // Kept as the page receives it: the text, and that text read back.
    const std::string text = base::json::page_text(payload);
    // Both forms are kept because the parsed object sorts its keys: the payload serves lookups by
    // name, and only the text can show the order in which the page gets them.
    sent.push_back({label, event, json::parse(text), text});
    return ok();
  }
  // Returns the statuses of one resource in the order sent. Only "main" is counted, since a row
  // goes to the splash as well and would otherwise appear twice.
  std::vector<std::string> statuses(const std::string& id) {
    std::vector<std::string> out;
    std::lock_guard lock(mutex);
    for (auto& s : sent) {
      if (s.label == "main" && s.payload["id"] == id) out.push_back(s.payload["status"]);
    }
    return out;
  }
  struct Sent {
    std::string label, event;
    json payload;
    std::string text;
  };
  std::mutex mutex;
  std::vector<Sent> sent;
};

// Builds steps that touch no disk or network. The artifact whose id equals `failing` fails; an
// empty string matches none, so everything succeeds. The runtime step reports five rows and ends
// at 10 of 10, which lets the tests tell its last progress row from the result returned.
PreparationSteps steps_failing_at(std::string failing) {
  PreparationSteps steps;
  steps.ensure_node_runtime = [](const node_runtime::Progress& p) -> Result<std::filesystem::path> {
    p("checking", 0, 0);
    p("downloading", 0, 10);
    p("downloading", 10, 10);
    p("installing", 10, 10);
    p("ready", 10, 10);
    return std::filesystem::path("/cache/node");
  };
  // The name is captured by value because the steps outlive this function's parameter.
  steps.prepare_runtime_artifact = [failing](std::string_view id) -> Result<std::filesystem::path> {
    if (id == failing) return fail("resource I/O error: no " + std::string(id));
    return std::filesystem::path("/cache") / std::string(id);
  };
  steps.prepare_compute_task_bundles = [] { return ok(); };
  return steps;
}

TEST(RuntimeProgress, PageRowsAreChecked) {
  // The snapshot is shared by the whole process, so rows left by an earlier test would show up in
  // the list checked below.
  ASSERT_TRUE(reset_snapshot());
  RecordingEvents events;
  struct Row {
    const char* name;
    RuntimeResourceProgress row;
    bool accepted;
  };
  // Each limit is tried on both sides: 128 bytes for an id, 160 for a label, 2048 for a detail. A
  // total of 0 means the size is unknown, so 5 of 0 passes while 5 of 4 doesn't. Statuses are
  // matched exactly, so "Pending" is refused.
  const std::vector<Row> rows = {
      {"pending 0/0", progress("a", "A", "pending", 0, 0), true},
      {"5 of unknown", progress("b", "B", "downloading", 5, 0), true},
      {"4 of 5", progress("c", "C", "downloading", 4, 5), true},
      {"5 of 4", progress("d", "D", "downloading", 5, 4), false},
      {"Pending", progress("e", "E", "Pending", 0, 0), false},
      {"done", progress("f", "F", "done", 0, 0), false},
      {"128-byte id", progress(std::string(128, 'i'), "L", "ready", 0, 0), true},
      {"129-byte id", progress(std::string(129, 'i'), "L", "ready", 0, 0), false},
      {"id with a slash", progress("a/b", "L", "ready", 0, 0), false},
      {"160-byte label", progress("g", std::string(160, 'l'), "ready", 0, 0), true},
      {"161-byte label", progress("h", std::string(161, 'l'), "ready", 0, 0), false},
      {"empty label", progress("h", "", "ready", 0, 0), false},
      {"2048-byte detail", progress("j", "J", "error", 0, 0, std::string(2048, 'd')), true},
      {"2049-byte detail", progress("k", "K", "error", 0, 0, std::string(2049, 'd')), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto s = report(events, row.row);
    EXPECT_EQ(s.has_value(), row.accepted);
    if (!s) {
      EXPECT_EQ(s.error(), "runtime resource progress payload is invalid");
    }
  }
  // Reported again under a known id to show that the row is replaced, not added.
  ASSERT_TRUE(report(events, progress("a", "A again", "ready", 0, 0)));
  auto rows_now = snapshot();
  ASSERT_TRUE(rows_now);
  std::vector<std::string> ids;
  for (auto& r : *rows_now) ids.push_back(r.id);
  // Sorted by id, not by arrival: "g" was reported after the 128-byte id but comes before it.
  // Refused rows such as "d" and "h" leave nothing behind.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b", "c", "g", std::string(128, 'i'), "j"}));
  EXPECT_EQ(rows_now->front().label, "A again") << "a row reported twice keeps the second";
  // Each row goes to main, then to the splash.
  EXPECT_EQ(events.sent[0].label, "main");
  EXPECT_EQ(events.sent[1].label, "resource-splash");
  EXPECT_EQ(events.sent[1].event, "resources:runtime-progress");
  // The row's keys reach the page in their fixed order, "detail" last and only when present.
  EXPECT_EQ(events.sent.back().text,
            R"({"id":"a","label":"A again","status":"ready","downloadedBytes":0,"totalBytes":0})");

  // A row may also be an array with the fields by position: id, label, status, downloaded, total,
  // detail. A null detail reads as no detail.
  auto read = RuntimeResourceProgress::from_json(json::array({"x", "X", "ready", 1, 2, nullptr}));
  ASSERT_TRUE(read);
  EXPECT_EQ(*read, progress("x", "X", "ready", 1, 2));
  auto missing =
      RuntimeResourceProgress::from_json({{"id", "x"}, {"label", "X"}, {"status", "ready"}});
  // Both byte counts are absent; the error names the first one in field order.
  EXPECT_EQ(missing.error(), "missing field `downloadedBytes`");
}

// A preparation leaves two records that differ: the result it returns and the rows it sent. It
// also starts from an empty snapshot, and only one may run at a time.
TEST(RuntimePreparation, RowsInOrderAndTheFirstFailureEndsIt) {
  RecordingEvents events;
  auto prepared = prepare(events, steps_failing_at(""));
  ASSERT_TRUE(prepared) << prepared.error();
  // The returned entry carries the path as its detail and zero byte counts, while the last row
  // sent for the same resource says 10 of 10 and has no detail.
  EXPECT_EQ(base::json::page_text(prepared->to_json()["resources"][0]),
            R"({"id":"node-runtime","label":"Kestro core","status":"ready","downloadedBytes":0,)"
            R"("totalBytes":0,"detail":"/cache/node"})");
  ASSERT_EQ(prepared->resources.size(), 5u);
  EXPECT_EQ(prepared->resources[4].id, "compute-task-bundles");
  EXPECT_EQ(
      events.statuses("node-runtime"),
      (std::vector<std::string>{"checking", "downloading", "downloading", "installing", "ready"}));
  EXPECT_EQ(events.statuses("host-server"), (std::vector<std::string>{"checking", "ready"}));
  auto after = snapshot();
  ASSERT_TRUE(after);
  ASSERT_EQ(after->size(), 5u);
  // By id the rows are compute-router, compute-task-bundles, host-server, node-runtime and
  // node-sidecar, so index 3 is the runtime.
  auto node_row = after->at(3);
  EXPECT_EQ(node_row, progress("node-runtime", "Kestro core", "ready", 10, 10))
      << "the snapshot keeps the last row sent";

  RecordingEvents failing;
  auto refused = prepare(failing, steps_failing_at("compute-router"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "resource I/O error: no compute-router");
  std::vector<std::string> seen;
  auto failed_rows = snapshot();
  ASSERT_TRUE(failed_rows);
  for (auto& r : *failed_rows) seen.push_back(r.id + ":" + r.status);
  // Three rows and not five: the earlier run's rows were dropped at the start, and the resources
  // after the failed router were never begun.
  EXPECT_EQ(seen, (std::vector<std::string>{"compute-router:error", "host-server:ready",
                                            "node-runtime:ready"}));

  // A second preparation while one runs is refused at once and leaves the rows alone.
  std::promise<void> entered, release;
  auto blocking = steps_failing_at("");
  // Holds the first preparation inside its first step: `entered` tells the test that it has
  // arrived, and `release` keeps it there until the checks are done.
  blocking.ensure_node_runtime =
      [&](const node_runtime::Progress&) -> Result<std::filesystem::path> {
    entered.set_value();
    release.get_future().wait();
    return std::filesystem::path("/cache/node");
  };
  // The lambda refers to `events`, `blocking` and the promises on this stack, so the run has to
  // finish before the test returns.
  auto first = std::async(std::launch::async, [&] { return prepare(events, blocking); });
  // Without this wait the second call could start first, and the refusal would land on the wrong
  // one.
  entered.get_future().wait();
  // A marker row: had the refused preparation cleared the snapshot on its way in, this row would
  // be gone.
  ASSERT_TRUE(report(events, progress("mine", "Mine", "pending", 0, 0)));
  EXPECT_EQ(prepare(events, steps_failing_at("")).error(),
            "runtime resource preparation is already running");
  auto during = snapshot();
  ASSERT_TRUE(during);
  ASSERT_FALSE(during->empty());
  EXPECT_EQ(during->front().id, "mine");
  // Must come before get(), since the first run can't finish until it is released.
  release.set_value();
  EXPECT_TRUE(first.get());
}

// Service start events are turned into the same rows a preparation sends. Events for two services
// end up filling all five rows, so a failure reaches resources that had no event of their own.
TEST(RuntimePreparation, RequiredServiceStepsBecomeRows) {
  using services::lifecycle::RequiredServiceEvent;
  using Step = RequiredServiceEvent::Step;
  ASSERT_TRUE(reset_snapshot());
  RecordingEvents events;
  // The order the required start reports when the compute router fails and the host server
  // that this start brought up is stopped again.
  for (const auto& event : std::vector<RequiredServiceEvent>{
           {Step::Starting, services::ServiceKind::HostServer, {}},
           {Step::Ready, services::ServiceKind::HostServer, {}},
           {Step::Starting, services::ServiceKind::ComputeRouter, {}},
           {Step::Failed, services::ServiceKind::ComputeRouter, "router broke"},
           {Step::Stopped, services::ServiceKind::HostServer, "router broke"}}) {
    report_required_service_event(events, event);
  }
  auto rows = *snapshot();
  ASSERT_EQ(rows.size(), 5u);
  for (auto& r : rows) {
    EXPECT_EQ(r.status, "error") << r.id;
    // The host server did start, so its detail says it was stopped because of another service; the
    // other rows carry the plain reason.
    EXPECT_EQ(r.detail, r.id == "host-server"
                            ? "Stopped after a required service failed to start: router broke"
                            : "router broke")
        << r.id;
  }
  EXPECT_EQ(events.statuses("host-server"),
            (std::vector<std::string>{"checking", "ready", "error"}));
  // No event names this service, yet its row went through "checking" and "error", so the events of
  // the others must have moved it.
  EXPECT_EQ(events.statuses("node-sidecar"), (std::vector<std::string>{"checking", "error"}));
  auto ready = report_required_services_ready(events);
  EXPECT_EQ(ready.resources.size(), 5u);
  auto all_ready = snapshot();
  ASSERT_TRUE(all_ready);
  // Index 0 is the compute router, the one that failed: reporting the services ready overwrites
  // the error.
  EXPECT_EQ(all_ready->at(0).status, "ready");
}

}  // namespace
}  // namespace vessa::runtime_resources

namespace vessa::runtime_resource_commands {
namespace {

constexpr const char* kFront = "https://app.kestro.example/io.kestro/";

// Writes each request of the resource phase into one list, so that the tests can compare order as
// well as content. It opens and closes nothing, which is why the splash window can still send
// commands after its "close resource" entry.
class RecordingHost final : public ResourcePhaseHost {
 public:
  Status create_resource_splash(const std::string& front) override {
    calls.push_back("create " + front);
    return ok();
  }
  void close_resource_splash() override { calls.push_back("close resource"); }
  void close_startup_splash() override { calls.push_back("close startup"); }
  void set_ring_activation_ready(bool ready) override {
    calls.push_back(ready ? "gate open" : "gate closed");
  }
  Status open_ring_after_launcher() override {
    calls.push_back("open ring");
    return ok();
  }
  Status show_main_window() override {
    calls.push_back("show main");
    return ok();
  }
  std::vector<std::string> calls;
};

// Runs the commands end to end: a call enters through the simulated window, passes the command
// handler and dispatcher, and reaches the recording host or the real app windows. The app's loop
// has its own thread, so the test thread can wait for answers.
class ResourcePhase : public ::testing::Test {
 protected:
  void SetUp() override {
    // Set before the app context is made and the commands are called, so that both find these
    // values and not the caller's.
    env_.set("VESSA_PACKAGED", "true")
        .set("FRONT_URL", kFront)
        .set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt)
        .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", std::nullopt);
    ASSERT_TRUE(observability::set_log_path(dir_ / "events.log"));
    // These flags are global to the process; without the reset, a test would see what the one
    // before it left.
    launch_flags::RUNTIME_RESOURCES_READY = false;
    launch_flags::OPEN_RING_AFTER_RESOURCES = false;
    launch_flags::REVEAL_MAIN_AFTER_RESOURCES = false;
    launch_flags::SECOND_INSTANCE_REVEAL_PENDING = false;
    executor_ = std::make_shared<base::Executor>();
    dispatcher_ = app::make_dispatcher(app::executor_pools(executor_)).value();
    ASSERT_TRUE(dispatcher_->provide_state<command_table::states::ChoiceRingController>(
        [] { return std::make_shared<TestRing>(); }));
    ASSERT_TRUE(dispatcher_->provide_state<command_table::states::NativePlatform>(
        [] { return std::make_shared<TestRing>(); }));
    auto pair = fw::sim::make();
    driver_ = std::make_unique<fw::sim::Driver>(pair.driver);
    fw::Builder builder(std::move(pair.backend));
    builder.executor(executor_).invoke_handler(app::command_handler(dispatcher_));
    auto context = app_config::make_context();
    ASSERT_TRUE(context) << context.error();
    app_ = std::move(*builder.build(std::move(*context)));
    Deps deps;
    deps.windows = std::make_shared<AppPageWindows>(*app_);
    deps.host = host_;
    // Registered after the app exists, because the page windows refer to it, and before the loop
    // starts, so no call can arrive ahead of its command.
    ASSERT_TRUE(register_commands(*dispatcher_, deps));
    // run() returns only after exit(), so on the test thread it would block the rest of the
    // set-up.
    loop_ = std::thread([this] { app_->run([](fw::App&, const fw::RunEvent&) {}); });
    ASSERT_TRUE(driver_->wait_running());
    // The labels matter: the commands decide by window label who may call them.
    for (const char* label : {"main", "resource-splash"}) {
      fw::WindowOptions options;
      options.label = label;
      options.url = fw::PageUrl::remote(kFront);
      ASSERT_TRUE(app_->create_window(options));
    }
  }
  // The loop is ended and joined first, so no call is still coming in when the dispatcher shuts
  // down. A std::thread destroyed while joinable would end the process.
  void TearDown() override {
    app_->exit(0);
    loop_.join();
    dispatcher_->shutdown();
  }
  fw::Answer call(const std::string& label, const std::string& command,
                  json args = json::object()) {
    auto answer = driver_->invoke(label, command, std::move(args));
    // A bounded wait, so a command that never answers is recorded as a failure here.
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return answer.get();
  }
  // A call whose arguments are the page's own text, as the channel receives it.
  fw::Answer call_text(const std::string& label, const std::string& command,
                       const std::string& args_text) {
    // Text is needed for repeated keys: a json value holds one entry per key, so call() couldn't
    // express them.
    auto answer = driver_->invoke_text(label, test::page_call_message(command, args_text));
    EXPECT_EQ(answer.wait_for(20s), std::future_status::ready);
    return answer.get();
  }

  // Members are destroyed from last to first: the app goes before the driver, dispatcher and
  // executor, and the folder with the event log goes last.
  test::TempDir dir_;
  base::env::ScopedOverride env_;
  std::shared_ptr<RecordingHost> host_ = std::make_shared<RecordingHost>();
  std::shared_ptr<base::Executor> executor_;
  std::shared_ptr<command_table::Dispatcher> dispatcher_;
  std::unique_ptr<fw::sim::Driver> driver_;
  std::unique_ptr<fw::App> app_;
  std::thread loop_;
};

// A refused command answers with a JSON string as its error, the form the page sees.
fw::Answer refused(const std::string& text) {
  return fw::Answer(tl::unexpected(json(text)));
}

TEST_F(ResourcePhase, CompletionWithHostsThenDismiss) {
  // The splash has to subscribe first, or the event sent on completion wouldn't be recorded for
  // it.
  ASSERT_TRUE(call("resource-splash", "plugin:event|listen",
                   {{"event", "resources:restart-required"}, {"handler", 1}}));
  const auto invalid = refused("Adobe restart requirement is invalid");
  // A repeated host, a known host in upper case, and an unknown name.
  for (json hosts :
       {json::array({"ppro", "ppro", "aeft"}), json::array({"PPRO"}), json::array({"premiere"})}) {
    EXPECT_EQ(call("main", "complete_runtime_resource_preparation", {{"restartRequired", hosts}}),
              invalid)
        << hosts.dump();
  }
  // The list is checked before anything else happens, so three refused calls leave the host
  // untouched.
  EXPECT_TRUE(host_->calls.empty());
  EXPECT_EQ(call("main", "complete_runtime_resource_preparation",
                 {{"restartRequired", {"ppro", "aeft"}}}),
            fw::Answer(json()));
  // The gate closes before the splash is created, so the ring can't be activated while the restart
  // notice is up. Nothing is closed or shown yet; that waits for the dismissal.
  EXPECT_EQ(host_->calls,
            (std::vector<std::string>{"gate closed", std::string("create ") + kFront}));
  auto events = driver_->events("resource-splash");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].second, (json{{"hosts", {"aeft", "ppro"}}}));
  // The hosts were sent as ppro, aeft and come back sorted. They are also stored, so a splash page
  // that missed the event can still ask.
  EXPECT_EQ(call("resource-splash", "get_runtime_resource_restart_requirement"),
            fw::Answer(json({"aeft", "ppro"})));
  EXPECT_FALSE(launch_flags::RUNTIME_RESOURCES_READY);

  // Both flags ask for the main window, which shows which one is used up when they are set
  // together.
  launch_flags::REVEAL_MAIN_AFTER_RESOURCES = true;
  launch_flags::SECOND_INSTANCE_REVEAL_PENDING = true;
  host_->calls.clear();
  EXPECT_EQ(call("resource-splash", "dismiss_runtime_resource_splash"), fw::Answer(json()));
  // Both splashes go first, then the gate opens, and only then is a window shown.
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"close resource", "close startup", "gate open",
                                                    "show main"}));
  EXPECT_TRUE(launch_flags::RUNTIME_RESOURCES_READY);
  EXPECT_TRUE(launch_flags::SECOND_INSTANCE_REVEAL_PENDING) << "a set reveal flag leaves it alone";
  // Dismissing empties the stored requirement, so asking again gives an empty list and not an
  // error.
  EXPECT_EQ(call("resource-splash", "get_runtime_resource_restart_requirement"),
            fw::Answer(json::array()));
  EXPECT_EQ(call("main", "dismiss_runtime_resource_splash"),
            refused("command is restricted to the resource-splash window"));
}

// With no host to restart, completion does at once what a dismissal would do. Both follow-up flags
// are set: opening the ring wins over showing the main window, and both flags are cleared, so
// neither takes effect later.
TEST_F(ResourcePhase, EmptyCompletionOpensTheRingWhenAsked) {
  launch_flags::OPEN_RING_AFTER_RESOURCES = true;
  launch_flags::REVEAL_MAIN_AFTER_RESOURCES = true;
  EXPECT_EQ(
      call("main", "complete_runtime_resource_preparation", {{"restartRequired", json::array()}}),
      fw::Answer(json()));
  EXPECT_EQ(host_->calls, (std::vector<std::string>{"close resource", "close startup", "gate open",
                                                    "open ring"}));
  EXPECT_FALSE(launch_flags::OPEN_RING_AFTER_RESOURCES);
  EXPECT_FALSE(launch_flags::REVEAL_MAIN_AFTER_RESOURCES);
  EXPECT_TRUE(launch_flags::RUNTIME_RESOURCES_READY);
}

// A row whose object the page wrote with one of its keys twice is refused, whatever the parsed
// value shows and before the window is judged; any other repeat changes nothing.
TEST_F(ResourcePhase, AReportedRowRefusesAKeyWrittenTwice) {
  ASSERT_TRUE(runtime_resources::reset_snapshot());
  // The row without its id, so that each case can write the id, or a repeat, in front of it or
  // behind it.
  const std::string row = R"("label":"X","status":"ready","downloadedBytes":0,"totalBytes":0)";
  const auto refused = [](const std::string& key) {
    return fw::Answer(tl::unexpected(json(
        "invalid args `progress` for command `report_runtime_resource_progress`: key `progress`: "
        "duplicate field `" +
        key + "`")));
  };
  struct Case {
    std::string label, progress;
    fw::Answer expected;
  };
  const Case cases[] = {
      {"main", R"({"id":"a","id":"b",)" + row + "}", refused("id")},
      {"main", R"({"id":"a",)" + row + R"(,"totalBytes":1})", refused("totalBytes")},
      {"main", R"({"id":"a",)" + row + R"(,"detail":null,"detail":"d"})", refused("detail")},
      {"main", R"({"id":"a","\u0069d":"b",)" + row + "}", refused("id")},
      {"resource-splash", R"({"id":"a","id":"b",)" + row + "}", refused("id")},
      {"main", R"({"id":"a","note":1,"note":2,)" + row + "}", fw::Answer(json())},
      {"main", R"({"id":"c",)" + row + "}", fw::Answer(json())},
  };
  for (const auto& c : cases)
    EXPECT_EQ(call_text(c.label, "report_runtime_resource_progress",
                        R"({"progress":)" + c.progress + "}"),
              c.expected)
        << c.progress;
  auto rows = runtime_resources::snapshot();
  ASSERT_TRUE(rows);
  std::vector<std::string> ids;
  for (const auto& r : *rows) ids.push_back(r.id);
  // "a" comes from the row with the two notes. A "b" here would mean that a repeated id had been
  // accepted with its last value.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "c"})) << "only the accepted rows are kept";
}

TEST_F(ResourcePhase, SplashCommandsOnItsWindow) {
  ASSERT_TRUE(runtime_resources::reset_snapshot());
  EXPECT_EQ(call("main", "report_runtime_resource_progress",
                 {{"progress",
                   {{"id", "x"},
                    {"label", "X"},
                    {"status", "pending"},
                    {"downloadedBytes", 0},
                    {"totalBytes", 0}}}}),
            fw::Answer(json()));
  auto rows = call("resource-splash", "get_runtime_resource_snapshot");
  ASSERT_TRUE(rows);
  EXPECT_EQ(base::json::page_text(*rows),
            R"([{"id":"x","label":"X","status":"pending","downloadedBytes":0,"totalBytes":0}])");
  EXPECT_EQ(call("resource-splash", "minimize_runtime_resource_splash"), fw::Answer(json()));
  // Minimising goes through the app's real windows and not the recording host, so the driver can
  // see it.
  EXPECT_TRUE(driver_->window("resource-splash")->minimized);
  EXPECT_EQ(call("resource-splash", "retry_runtime_resource_preparation"), fw::Answer(json()));
  auto cleared = runtime_resources::snapshot();
  ASSERT_TRUE(cleared);
  // Retrying empties the snapshot, so the splash doesn't keep showing rows from the failed
  // attempt.
  EXPECT_TRUE(cleared->empty());
  auto evaluated = driver_->window("main")->evaluated;
  // The retry itself is a reload of the main page, which is expected to start the preparation
  // again.
  EXPECT_NE(std::find(evaluated.begin(), evaluated.end(), "globalThis.location.reload()"),
            evaluated.end());
  // With the main window closed there is no page to reload, so the retry is refused and not
  // silently accepted.
  ASSERT_TRUE(app_->get_window("main")->close());
  EXPECT_EQ(call("resource-splash", "retry_runtime_resource_preparation"),
            refused("main window is unavailable"));
}

// With FRONT_URL unset the build decides: a production build takes its own URL, and the same
// settings marked as a debug build take the staging one.
TEST(FrontBase, ProductionNeverFallsBackToStaging) {
  base::env::ScopedOverride env("FRONT_URL", std::nullopt);
  build_config::BuildSettings production{"https://app.kestro.example/io.kestro/", "production",
                                         "https://staging.kestro.example/io.kestro/", false};
  EXPECT_EQ(front_base_url(production), "https://app.kestro.example/io.kestro/");
  auto debug = production;
  debug.debug_build = true;
  EXPECT_EQ(front_base_url(debug), "https://staging.kestro.example/io.kestro/");
  // The variable beats the build's URL and isn't trimmed: the spaces on both sides come back with
  // it.
  env.set("FRONT_URL", " https://x.example/ ");
  EXPECT_EQ(front_base_url(production), " https://x.example/ ") << "taken as it is";
}

}  // namespace
}  // namespace vessa::runtime_resource_commands
