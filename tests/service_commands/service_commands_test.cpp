// The service commands end to end: the page's call through the sim backend's command channel,
// the access table, the origin guard and the dispatcher, to the supervisor and the test service.

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app_config/context.hpp"
#include "base/env.hpp"
#include "framework/sim/sim.hpp"
#include "observability/event_log.hpp"
#include "service_commands/commands.hpp"
#include "service_ipc/errors.hpp"
#include "services/fake_resources.hpp"
#include "services/runtime.hpp"
#include "support/eventually.hpp"
#include "support/poison.hpp"
#include "support/temp_dir.hpp"

namespace fw = vessa::framework;
using namespace std::chrono_literals;
using nlohmann::json;

namespace vessa {
namespace {

// Serves both as FRONT_URL and as the page of the test windows, so their calls come from the
// configured front and get past the origin guard to the checks under test.
constexpr const char* kFront = "https://app.kestro.example/io.kestro/";
// Meets the id rule of "m_" plus 19 alphanumeric characters. The last one is a letter, so a rule
// that took digits alone would fail these tests.
const std::string kId = "m_000000000000000000a";

// An Answer holds a result or an error, both as JSON, so refusals are compared as exactly as
// results. The error is a text or, for startTask, an object.
fw::Answer ok_answer(json value) {
  return fw::Answer(std::move(value));
}
fw::Answer rejected(json value) {
  return fw::Answer(tl::unexpected(std::move(value)));
}

// Commands and tests share one supervisor object. A test can therefore set up or inspect a service
// directly and see the effect through a page call, or the other way round.
class ServiceShell : public ::testing::Test {
 protected:
  // The order matters: the environment is set before the context is made, the commands are
  // registered before the handler takes the dispatcher, and windows are created once the loop
  // runs.
  void SetUp() override {
    env_.set("VESSA_PACKAGED", "true").set("FRONT_URL", kFront);
    // The nullopt entries keep values of the surrounding environment out of the test, while the
    // folders under dir_ keep its sockets and data apart from those of other runs.
    env_.set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt)
        .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", std::nullopt)
        .set("TEMP_FOLDER_PATH", (dir_ / "rt").string())
        .set("LOG_FOLDER_PATH", std::nullopt)
        .set("APP_ID", std::nullopt)
        .set("KESTRO_USER_DATA_DIR", (dir_ / "data").string())
        .set("VESSA_FAKE_SERVICE_START", std::nullopt);
    ASSERT_TRUE(observability::set_log_path(dir_ / "events.log"));
    resources_->add_working_install();
    // The supervisor launches this fake program where Node.js would run. The resources stay shared
    // with the fixture, so a test can take the program away later and make the next start fail.
    resources_->node = test::test_program("vessa_fake_service");
    resources_->bundles = services::TaskBundles{dir_ / "tasks", "{}"};
    supervisor_ = std::make_shared<services::SharedSupervisor>(
        services::SupervisorSettings{resources_, "2.4.0", services::steady_supervisor_clock()});

    executor_ = std::make_shared<base::Executor>();
    std::shared_ptr<command_table::Dispatcher> dispatcher =
        app::make_dispatcher(app::executor_pools(executor_)).value();
    service_commands::Deps deps;
    deps.supervisor = supervisor_;
    ASSERT_TRUE(service_commands::register_commands(*dispatcher, deps));
    // The pair is two ends of one channel: the backend moves into the app, and the driver stays
    // here to play the pages.
    auto pair = fw::sim::make();
    driver_ = std::make_unique<fw::sim::Driver>(pair.driver);
    fw::Builder builder(std::move(pair.backend));
    builder.executor(executor_).invoke_handler(app::command_handler(dispatcher));
    auto context = app_config::make_context();
    ASSERT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    ASSERT_TRUE(built) << built.error();
    app_ = std::move(*built);
    // run() holds its thread until exit() is called, so it gets one of its own. app_ is assigned
    // first because the lambda reads it.
    loop_ = std::thread([this] { app_->run([](fw::App&, const fw::RunEvent&) {}); });
    ASSERT_TRUE(driver_->wait_running());
    // Three labels for three levels of access: "main" may start, stop and query services,
    // "choice-ring" may start and query but not stop, and "onboarding" is refused.
    for (const char* label : {"main", "choice-ring", "onboarding"}) {
      fw::WindowOptions options;
      options.label = label;
      options.url = fw::PageUrl::remote(kFront);
      ASSERT_TRUE(app_->create_window(options));
    }
  }
  // The loop has to end and be joined before the members go: the thread uses app_, and destroying
  // a std::thread that is still joinable terminates the process.
  void TearDown() override {
    app_->exit(0);
    loop_.join();
    supervisor_.reset();
  }

  // Turns the asynchronous invoke into a plain call. The guard reports an answer that takes too
  // long as a failure of the calling test.
  fw::Answer call(const std::string& label, const std::string& command, json args) {
    auto answer = driver_->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return answer.get();
  }
  // What a call writes to standard error.
  std::pair<fw::Answer, std::string> call_capturing(const std::string& label,
                                                    const std::string& command, json args) {
    ::testing::internal::CaptureStderr();
    // The answer is awaited before the capture ends, so lines written while the command ran on
    // another thread are included.
    auto answer = call(label, command, std::move(args));
    return {answer, ::testing::internal::GetCapturedStderr()};
  }
  // Reads the log from its start on each call and keeps file order, so indexes follow the order of
  // the requests. The prefix "host.request." takes started and finished records alike,
  // "host.request.finished" just the latter. A line that is not JSON throws and fails the test.
  std::vector<json> log_records(std::string_view prefix) {
    std::vector<json> records;
    std::ifstream in(dir_ / "events.log");
    for (std::string line; std::getline(in, line);) {
      auto record = json::parse(line);
      if (record["event"].get<std::string>().starts_with(prefix)) records.push_back(record);
    }
    return records;
  }
  // Empty when the service has no child. The lock result is dereferenced unchecked, so this needs
  // a supervisor that is not poisoned.
  std::optional<pid_t> child(services::ServiceKind kind) {
    return (*supervisor_->lock())->child_pid(kind);
  }

  // Declared first because resources_ is initialized from it; members are destroyed in reverse, so
  // the folder also outlives what was built on it.
  test::TempDir dir_;
  base::env::ScopedOverride env_;
  std::shared_ptr<test::FakeResources> resources_ =
      std::make_shared<test::FakeResources>(dir_ / "cache");
  std::shared_ptr<services::SharedSupervisor> supervisor_;
  std::shared_ptr<base::Executor> executor_;
  std::unique_ptr<fw::sim::Driver> driver_;
  std::unique_ptr<fw::App> app_;
  std::thread loop_;
};

TEST_F(ServiceShell, StartStatusStop) {
  // Both "hostServer" and "host-server" are accepted for one service, as are "compute" and
  // "compute-router". The log lines further down use the hyphenated form whichever was sent.
  EXPECT_EQ(call("main", "service_status", {{"kind", "hostServer"}}),
            ok_answer({{"connected", false}}));

  // Standard error stays empty for refusals: the "startup requested" line is written once the
  // window and the kind have been accepted.
  auto refused = call_capturing("onboarding", "service_start", {{"kind", "host-server"}});
  EXPECT_EQ(refused.first,
            rejected("service startup is restricted to the main and choice-ring windows"));
  EXPECT_EQ(refused.second, "");
  // Kind names are case-sensitive: "compute" is known, "Compute" is not.
  auto unknown = call_capturing("main", "service_start", {{"kind", "Compute"}});
  EXPECT_EQ(unknown.first, rejected("unknown service: Compute"));
  EXPECT_EQ(unknown.second, "");
  EXPECT_EQ(call("onboarding", "service_status", {{"kind", "compute"}}),
            rejected("service status is restricted to the main and choice-ring windows"));

  auto started = call_capturing("choice-ring", "service_start", {{"kind", "host-server"}});
  EXPECT_EQ(started.first, ok_answer({{"connected", true}, {"success", true}}));
  EXPECT_EQ(started.second,
            "[services] host-server startup requested\n"
            "[services] host-server startup succeeded: connected=true\n");
  // The pid identifies the process. If the second start had launched a new child, connected=true
  // would look the same but the pid would differ.
  auto pid = child(services::ServiceKind::HostServer);
  ASSERT_TRUE(pid);
  EXPECT_EQ(call("main", "service_start", {{"kind", "hostServer"}}),
            ok_answer({{"connected", true}, {"success", true}}));
  EXPECT_EQ(child(services::ServiceKind::HostServer), pid)
      << "a running service is not started again";
  EXPECT_EQ(call("choice-ring", "service_status", {{"kind", "hostServer"}}),
            ok_answer({{"connected", true}}));

  // The window that could start the service may not stop it, and the refusal has a different text
  // from those of start and status.
  EXPECT_EQ(call("choice-ring", "service_stop", {{"kind", "hostServer"}}),
            rejected("command is restricted to the main window"));
  EXPECT_EQ(call("main", "service_stop", {{"kind", "hostServer"}}),
            ok_answer({{"connected", false}, {"success", true}}));
  EXPECT_EQ(call("main", "service_status", {{"kind", "hostServer"}}),
            ok_answer({{"connected", false}}));
  // Recovery restarts services that are wanted but down. An empty result shows that the stop also
  // withdrew the wish.
  EXPECT_TRUE((*supervisor_->lock())->recover_crashed().empty()) << "a stopped service stays down";
  // Stopping a stopped service is a success, so a page may repeat the call without asking for the
  // status first.
  EXPECT_EQ(call("main", "service_stop", {{"kind", "hostServer"}}),
            ok_answer({{"connected", false}, {"success", true}}));

  // Without a program the start fails while preparing the runtime, before there is a child. The
  // page gets the full reason; standard error gets just the fact of the failure.
  resources_->node.reset();
  auto failed = call_capturing("main", "service_start", {{"kind", "compute"}});
  EXPECT_EQ(
      failed.first,
      rejected("failed to prepare Node.js runtime: resource I/O error: no Node.js runtime entry"));
  EXPECT_EQ(
      failed.second,
      "[services] compute-router startup requested\n[services] compute-router startup failed\n");
  // A failed start must not leave the service wanted, or recovery would keep retrying a start that
  // the page was told had failed.
  EXPECT_FALSE((*supervisor_->lock())->wanted(services::ServiceKind::ComputeRouter));
}

// Nobody stops the service here: the child dies by itself, and a status call has to find that out
// instead of repeating the state of the last start.
TEST_F(ServiceShell, StatusSeesAnExitedChild) {
  ASSERT_EQ(call("main", "service_start", {{"kind", "compute-router"}}),
            ok_answer({{"connected", true}, {"success", true}}));
  // Taken while the child is up, since the supervisor no longer offers it afterwards.
  pid_t pid = *child(services::ServiceKind::ComputeRouter);
  (void)call("main", "compute_request",
             {{"requestId", kId}, {"event", "getTasks"}, {"args", {{"fake", "crash"}}}});
  // Kept outside the polling lambda so that the final check prints the last status seen if the
  // wait runs out.
  json status;
  (void)test::eventually(
      [&] {
        status = call("main", "service_status", {{"kind", "compute"}}).value();
        return status == json{{"connected", false}};
      },
      test::kHangGuard, 10ms);
  EXPECT_EQ(status, json({{"connected", false}}));
  // Signal 0 delivers nothing and just tests whether the pid exists. An exited child that was not
  // reaped would still count as existing, so a nonzero result proves that it was reaped too.
  EXPECT_NE(::kill(pid, 0), 0);
}

TEST_F(ServiceShell, PoisonedSupervisor) {
  test::poison(*supervisor_);
  // The calls come from "main" with a valid kind, so they pass the access checks and fail at the
  // lock. Each must answer with an error instead of throwing.
  for (const char* command : {"service_start", "service_stop", "service_status"}) {
    EXPECT_EQ(call("main", command, {{"kind", "hostServer"}}),
              rejected("service supervisor poisoned"))
        << command;
  }
}

TEST_F(ServiceShell, HostServerRequests) {
  // Computed under the fixture's environment, as in the command itself, so the path in the
  // expected error text matches.
  const std::string socket =
      services::runtime::service_socket_name(services::ServiceKind::HostServer);
  auto not_running = call("main", "host_server_request",
                          {{"requestId", kId}, {"routeName", "ppro://p"}, {"args", {{"a", 1}}}});
  EXPECT_EQ(not_running, rejected("failed to connect HostServer IPC at " + socket +
                                  ": No such file or directory (os error 2)"));
  // One request leaves two records, started and finished, even when the connection fails. The
  // exact comparison of the fields also shows that the arguments stay out of the log.
  auto records = log_records("host.request.");
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["fields"], (json{{"requestId", kId}, {"route", "ppro://p"}}));
  EXPECT_EQ(records[1]["level"], "WARN");
  EXPECT_EQ(records[1]["fields"]["success"], false);

  ASSERT_TRUE((*supervisor_->lock())->start(services::ServiceKind::HostServer));
  EXPECT_EQ(call("main", "host_server_request",
                 {{"requestId", kId}, {"routeName", "ppro://p"}, {"args", {{"a", 1}}}}),
            ok_answer({{"echo", {{"a", 1}}}, {"event", "ppro://p"}}));
  // A messageData of null is an answer, not the lack of one, so the page receives null as a
  // result.
  EXPECT_EQ(call("main", "host_server_request",
                 {{"requestId", kId},
                  {"routeName", "aeft://q"},
                  {"args", {{"fake", "answer"}, {"message", {{"messageData", nullptr}}}}}}),
            ok_answer(nullptr));
  EXPECT_EQ(call("main", "host_server_request",
                 {{"requestId", kId},
                  {"routeName", "global://r"},
                  {"args", {{"fake", "error"}, {"error", "boom"}}}}),
            rejected("service: boom"));
  // The four are, in order, the failed connection, the echo, the null answer and the service
  // error. A service that answers with an error counts as a failed request and is logged as WARN.
  records = log_records("host.request.finished");
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[1]["level"], "INFO");
  EXPECT_EQ(records[1]["fields"]["success"], true);
  EXPECT_TRUE(records[1]["fields"]["durationMs"].is_number_integer());
  EXPECT_EQ(records[2]["fields"]["success"], true) << "a null answer is a success";
  EXPECT_EQ(records[3]["level"], "WARN");

  // Refusals in the order the checks run, none of them logged.
  std::size_t before = log_records("host.request.").size();
  // Id and route are wrong as well, yet the window is what gets reported. The next two calls
  // correct one fault at a time to expose the following check: window, then id, then route.
  EXPECT_EQ(call("choice-ring", "host_server_request",
                 {{"requestId", "bad"}, {"routeName", "bad"}, {"args", nullptr}}),
            rejected("service IPC is restricted to the main window"));
  EXPECT_EQ(call("main", "host_server_request",
                 {{"requestId", "bad"}, {"routeName", "bad"}, {"args", nullptr}}),
            rejected("service IPC request id must be m_ plus 19 alphanumeric characters"));
  EXPECT_EQ(call("main", "host_server_request",
                 {{"requestId", kId}, {"routeName", "http://x"}, {"args", nullptr}}),
            rejected("host-server route must be a bounded global://, ppro://, or aeft:// route"));
  EXPECT_EQ(log_records("host.request.").size(), before);
  // Leaving args out differs from sending null: the calls above sent null and were refused for
  // other reasons.
  EXPECT_EQ(call("main", "host_server_request", {{"requestId", kId}, {"routeName", "ppro://x"}}),
            rejected("command host_server_request missing required key args"));
}

TEST_F(ServiceShell, ComputeRequests) {
  const json protocol = service_ipc::ServiceIpcError::protocol_invalid().to_json();
  const json unavailable = service_ipc::ServiceIpcError::service_ipc_unavailable().to_json();
  const std::string socket =
      services::runtime::service_socket_name(services::ServiceKind::ComputeRouter);
  // Label, id and event vary separately so that each refusal below can be pinned to one of them.
  auto compute = [&](const std::string& label, const std::string& id, const std::string& event,
                     json args) {
    return call(label, "compute_request",
                {{"requestId", id}, {"event", event}, {"args", std::move(args)}});
  };
  // Refusals: the start-task form is structured, every other event a text; none is logged.
  EXPECT_EQ(compute("onboarding", kId, "startTask", nullptr), rejected(protocol));
  EXPECT_EQ(compute("onboarding", kId, "getTasks", nullptr),
            rejected("service IPC is restricted to the main window"));
  EXPECT_EQ(compute("main", "m_1", "startTask", nullptr), rejected(protocol));
  EXPECT_EQ(compute("main", "m_1", "getTasks", nullptr),
            rejected("service IPC request id must be m_ plus 19 alphanumeric characters"));
  // The event name is matched by case, so "StartTask" is not the start-task form and its refusal
  // is a text.
  EXPECT_EQ(compute("main", kId, "StartTask", nullptr),
            rejected("compute event is not allowlisted"));
  EXPECT_EQ(compute("main", kId, "inspectTask", nullptr),
            rejected("compute event is not allowlisted"));
  EXPECT_TRUE(log_records("compute.request.").empty());

  // Router not running.
  EXPECT_EQ(compute("main", kId, "startTask", nullptr), rejected(unavailable));
  EXPECT_EQ(compute("main", kId, "getTasks", nullptr),
            rejected("failed to connect ComputeRouter IPC at " + socket +
                     ": No such file or directory (os error 2)"));

  ASSERT_TRUE((*supervisor_->lock())->start(services::ServiceKind::ComputeRouter));
  EXPECT_EQ(compute("main", kId, "getTasks", nullptr),
            ok_answer({{"echo", nullptr}, {"event", "getTasks"}}));
  // An error object with "from" and "content" becomes the text "from: content", here "compute:
  // busy".
  EXPECT_EQ(compute("main", kId, "killAllTasks",
                    {{"fake", "error"}, {"error", {{"from", "compute"}, {"content", "busy"}}}}),
            rejected("compute: busy"));
  json failure = {{"schemaVersion", 1},
                  {"kind", "cancellation"},
                  {"errorCategory", "cancellation"},
                  {"errorCode", "request-cancelled"},
                  {"semanticOutcome", "cancelled"},
                  {"failureBoundary", "compute-router"},
                  {"cancellationReason", "user_cancelled"}};
  // The failure object reaches the page unchanged, wrapped with a schema version and the kind
  // "compute", so the page can branch on its codes.
  EXPECT_EQ(compute("main", kId, "startTask",
                    {{"fake", "error"}, {"error", {{"from", "compute"}, {"failure", failure}}}}),
            rejected({{"schemaVersion", 1}, {"kind", "compute"}, {"failure", failure}}));
  // For startTask a bare error text does not fit the structured form and becomes the protocol
  // error; other events would pass it on as text.
  EXPECT_EQ(compute("main", kId, "startTask", {{"fake", "error"}, {"error", "plain text"}}),
            rejected(protocol));
  EXPECT_EQ(compute("main", kId, "startTask", {{"fake", "echo"}, {"result", 7}}),
            ok_answer({{"fake", "echo"}, {"result", 7}}));

  auto finished = log_records("compute.request.finished");
  ASSERT_EQ(finished.size(), 7u);
  std::vector<bool> success;
  for (const auto& r : finished) {
    success.push_back(r["fields"]["success"].get<bool>());
    EXPECT_EQ(r["level"], r["fields"]["success"].get<bool>() ? "INFO" : "WARN");
    EXPECT_TRUE(r["fields"]["durationMs"].is_number_integer());
  }
  // Two calls without a router fail, getTasks succeeds, killAllTasks and two startTask calls end
  // in errors, and the last startTask succeeds. The refusals before them add nothing, which is why
  // there are seven.
  EXPECT_EQ(success, (std::vector<bool>{false, false, true, false, false, false, true}));
  EXPECT_EQ(log_records("compute.request.started")[0]["fields"],
            (json{{"event", "startTask"}, {"requestId", kId}}));
}

}  // namespace
}  // namespace vessa
