// The host setup gate, restart and connection commands on the sim backend: the onboarding window
// on the trusted front, a test supervisor running the stand-in services, the fake host world of
// "ps", "osascript" and "open", and a connection wait on a clock the test moves.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "answers.hpp"
#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "base/env.hpp"
#include "framework/channel.hpp"
#include "host_process/settings.hpp"
#include "host_setup_commands/commands.hpp"
#include "host_setup_commands/gate.hpp"
#include "host_setup_resources/aeft_fixture.hpp"
#include "launcher/sim_shell.hpp"
#include "manager_bootstrap/coordinator.hpp"
#include "observability/event_log.hpp"
#include "restart_machine.hpp"
#include "service_commands/commands.hpp"
#include "service_ipc/errors.hpp"
#include "services/fake_resources.hpp"
#include "support/eventually.hpp"
#include "support/host_world.hpp"
#include "support/manager_double.hpp"
#include "support/temp_dir.hpp"

namespace fw = vessa::framework;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace vessa::host_setup_commands {
namespace {

using test::host_setup::kFront;
// No slash at the end, so the host routes and the query and fragment cases can be appended
// directly.
const std::string kOnboarding = "https://app.kestro.example/io.kestro/onboarding";
const std::string kPremierePage = kOnboarding + "/hosts/premiere";
const std::string kAfterEffectsPage = kOnboarding + "/hosts/after-effects";
constexpr const char* kProgress = "host-setup:restart-progress";

// A packaged build on the configured front, so the gates hold the page to it.
void trusted_front(base::env::ScopedOverride& env) {
  // The nullopt entries keep values inherited from the developer's own environment from changing
  // which front or onboarding page the gate accepts.
  env.set("VESSA_PACKAGED", "true")
      .set("FRONT_URL", kFront)
      .set("ONBOARDING_URL", std::nullopt)
      .set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt)
      .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", std::nullopt);
}

// A Status error is already plain text and is shown bare, while an Answer error is JSON, so a
// string there shows with its quotes.
std::string shown(const Status& status) {
  return status ? "ok" : status.error();
}
std::string shown(const fw::Answer& answer) {
  return answer ? "value " + answer->dump() : "error " + answer.error().dump();
}

// Calls the gate directly, without a shell. Slashes at the end of the route are tolerated, but
// case counts, and even a bare "?" or "#" is refused. For example ".../hosts/premiere//" passes
// for ppro and ".../hosts/premiere?" does not.
TEST(HostSetupGate, OnlyTheHostsOwnRouteOnTheOnboardingWindow) {
  base::env::ScopedOverride env;
  trusted_front(env);
  const std::string premiere_only =
      "Adobe setup for ppro is restricted to its onboarding host route";
  const std::string aeft_only = "Adobe setup for aeft is restricted to its onboarding host route";
  // Without an override ONBOARDING_URL stays unset, and the accepted rows then show the route
  // lying under the configured front.
  struct Row {
    std::string label, page, host;
    std::string answer;
    std::optional<std::string> onboarding_override = std::nullopt;
  };
  // Each refusal has its own text, so a row also shows which check answered: an unknown host, the
  // wrong window, a foreign origin and the wrong route can't be mistaken for one another.
  const Row rows[] = {
      {"onboarding", kPremierePage, "ppro", "ok"},
      {"onboarding", kPremierePage + "/", "ppro", "ok"},
      {"onboarding", kPremierePage + "//", "ppro", "ok"},
      {"onboarding", kAfterEffectsPage, "aeft", "ok"},
      {"onboarding", kOnboarding + "/hosts/Premiere", "ppro", premiere_only},
      {"onboarding", kPremierePage + "?", "ppro", premiere_only},
      {"onboarding", kPremierePage + "?step=2", "ppro", premiere_only},
      {"onboarding", kPremierePage + "#", "ppro", premiere_only},
      {"onboarding", kAfterEffectsPage + "/#top", "aeft", aeft_only},
      {"onboarding", kAfterEffectsPage, "ppro", premiere_only},
      {"onboarding", kPremierePage, "aeft", aeft_only},
      {"onboarding", kOnboarding, "ppro", premiere_only},
      {"onboarding", kPremierePage, "PPRO", "Adobe setup host must be ppro or aeft"},
      {"main", kPremierePage, "ppro", "command is restricted to the onboarding window"},
      {"onboarding", "https://other.kestro.example/io.kestro/onboarding/hosts/premiere", "ppro",
       "command is restricted to the configured Kestro front origin"},
      // The onboarding page's own query and fragment play no part in the route.
      {"onboarding", kPremierePage, "ppro", "ok", kOnboarding + "?from=mail#intro"},
      {"onboarding", "https://app.kestro.example/welcome/onboarding/hosts/premiere/", "ppro", "ok",
       "https://app.kestro.example/welcome/onboarding?a=1#b"},
  };
  for (const auto& row : rows) {
    // Set on each row, also to nullopt, so an override from one row can't leak into the next.
    env.set("ONBOARDING_URL", row.onboarding_override);
    fw::CallingWindow window{row.label, fw::parse_document_url(row.page)};
    EXPECT_EQ(shown(require_host_setup_window(window, row.host)), row.answer)
        << row.label << " " << row.page << " " << row.host;
  }
}

// The connection wait's clock: a pause moves it on at once.
struct ManualClock {
  // Starts at the clock's epoch and moves only by the pauses asked for, so a 90 second wait takes
  // no real time and its length is exact.
  std::chrono::steady_clock::time_point now{};
  int pauses = 0;
};

// Holds the environment, fake services and injected dependencies. SetUp prepares them but builds
// no shell: a test calls start once it has arranged its world, then sends commands through call or
// invoke. The dependencies capture the fixture and not the current values, so proof_ and activate_
// may be replaced after start and the next command uses the new one.
class HostSetupCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    trusted_front(env_);
    test::host_setup::restart_environment(env_, dir_.path(), aeft_);
    ASSERT_TRUE(observability::set_log_path(dir_ / "events.log"));
    test::host_setup::stand_in_runtime(*resources_, dir_.path());
    // shell_ is still null here. It is looked up when an event is emitted, which happens only
    // after start has built the shell.
    deps_.emit = [this](const std::string& event, const json& payload) -> Status {
      return shell_->app->emit(event, payload);
    };
    deps_.clock = {[this] { return clock_.now; },
                   [this](std::chrono::milliseconds pause) {
                     clock_.now += pause;
                     ++clock_.pauses;
                   }};
    // The count goes up before the proof runs, so the first attempt is number 1. proof_ has no
    // default, and an empty std::function throws when called, so a test whose wait reaches an
    // attempt must set it first.
    deps_.connection_proof = [this](std::string_view host) {
      ++attempts_;
      return proof_(host, attempts_);
    };
    deps_.activate_aeft = [this] { return activate_(); };
  }
  void TearDown() override {
    shell_.reset();
    // A test may end before start has made a dispatcher, so it can be null here.
    if (dispatcher_) dispatcher_->shutdown();
  }

  // The shell with the onboarding window at `page`; the services can start unless told not to.
  void start(const std::string& page, bool services_can_start = true) {
    // Must come before the first command, because the host setup commands start services through
    // the supervisor built over these resources.
    if (services_can_start) resources_->add_working_install();
    auto made = test::host_setup::supervised_dispatcher(resources_);
    ASSERT_TRUE(made) << made.error();
    supervisor_ = made->supervisor;
    executor_ = made->executor;
    dispatcher_ = made->dispatcher;
    // Added to the dispatcher that already has the service commands, which supply the supervisor
    // state these commands run with.
    ASSERT_TRUE(register_commands(*dispatcher_, deps_));
    shell_ = std::make_unique<test::SimShell>([this](fw::Builder& builder) {
      builder.executor(executor_).invoke_handler(app::command_handler(dispatcher_));
    });
    shell_->open("onboarding", page);
    // Progress is listened for before a test can send a command, so the first stage isn't missed.
    shell_->listen("onboarding", kProgress);
  }

  // Returns at once with a future, which lets a test hold one command open while it sends another.
  // call is the blocking form.
  std::future<fw::Answer> invoke(const std::string& command, json args) {
    return shell_->driver->invoke("onboarding", command, std::move(args));
  }
  fw::Answer call(const std::string& command, json args) {
    auto answer = invoke(command, std::move(args));
    EXPECT_EQ(answer.wait_for(test::kHangGuard), std::future_status::ready);
    return answer.get();
  }
  // Keeps the driver's order and drops other events, so a test can compare the whole sequence of
  // stages.
  std::vector<json> progress() {
    std::vector<json> seen;
    for (auto& [event, payload] : shell_->driver->events("onboarding")) {
      if (event == kProgress) seen.push_back(payload);
    }
    return seen;
  }

  // Order matters: aeft_ and resources_ are initialised from dir_, so it must stand above them.
  // Being first, it is also destroyed last, after everything that uses files in the folder.
  test::TempDir dir_;
  base::env::ScopedOverride env_;
  test::aeft::AeftWorld aeft_{dir_.path()};
  std::shared_ptr<test::FakeResources> resources_ =
      std::make_shared<test::FakeResources>(dir_ / "cache");
  std::shared_ptr<services::SharedSupervisor> supervisor_;
  Deps deps_;
  ManualClock clock_;
  int attempts_ = 0;
  std::function<Result<service_ipc::AdobeHostConnectionProof>(std::string_view, int)> proof_;
  std::function<Status()> activate_ = [] { return ok(); };
  std::shared_ptr<base::Executor> executor_;
  std::shared_ptr<command_table::Dispatcher> dispatcher_;
  std::unique_ptr<test::SimShell> shell_;
};

// An answer of the host server: connected or not, or a failed request.
Result<service_ipc::AdobeHostConnectionProof> connected(bool yes) {
  // The host is fixed to aeft, so the Premiere test builds its own proof.
  return service_ipc::AdobeHostConnectionProof{yes, "aeft"};
}

// All rows share one shell and differ only in what the proof answers. They pin down the number of
// attempts, the pauses between them and the text of a timeout.
TEST_F(HostSetupCommands, TheConnectionWaitPollsUntilConnectedOrTheLimit) {
  start(kAfterEffectsPage);
  const std::string timed_out = "Adobe host aeft did not connect within 90 seconds";
  using Proof = std::function<Result<service_ipc::AdobeHostConnectionProof>(std::string_view, int)>;
  struct Row {
    const char* name;
    Proof proof;
    std::string answer;
    int attempts;
  };
  // 90 s at one attempt per 500 ms: attempts at 0 s, 0.5 s, …, 90 s.
  const int last = 181;
  // The timeout text carries a reason only when the final attempt itself failed. In the last row
  // attempts 1 to 180 fail and attempt 181 answers "not connected", so the earlier failures are
  // left out of the message.
  const Row rows[] = {
      {"connected at once", [](std::string_view, int) { return connected(true); },
       R"(value {"connected":true,"host":"aeft"})", 1},
      {"connected at the fourth poll", [](std::string_view, int n) { return connected(n == 4); },
       R"(value {"connected":true,"host":"aeft"})", 4},
      {"never connected", [](std::string_view, int) { return connected(false); },
       "error \"" + timed_out + "\"", last},
      {"the last attempt failed",
       [](std::string_view, int n) -> Result<service_ipc::AdobeHostConnectionProof> {
         if (n == last) return fail(std::string("host-server is unavailable"));
         return connected(false);
       },
       "error \"" + timed_out + ": host-server is unavailable\"", last},
      {"failures before a last answer of not connected",
       [](std::string_view, int n) -> Result<service_ipc::AdobeHostConnectionProof> {
         if (n < last) return fail(std::string("host-server is unavailable"));
         return connected(false);
       },
       "error \"" + timed_out + "\"", last},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The shell and its services carry over from row to row, so the attempt count and the clock
    // must start again for each wait.
    attempts_ = 0;
    clock_ = {};
    proof_ = row.proof;
    EXPECT_EQ(shown(call("host_setup_wait_for_connection", {{"host", "aeft"}})), row.answer);
    EXPECT_EQ(attempts_, row.attempts);
    // A pause falls only between two attempts, not after the last. Connecting at attempt 4 takes 3
    // pauses, or 1.5 s, and a full timeout takes 180 pauses of 500 ms, which is exactly 90 s.
    EXPECT_EQ(clock_.pauses, row.attempts - 1);
  }
  // The services it started stay running.
  EXPECT_TRUE((*supervisor_->lock())->child_pid(services::ServiceKind::HostServer));
  EXPECT_TRUE((*supervisor_->lock())->child_pid(services::ServiceKind::ComputeRouter));
}

// The proof would connect at once, so a count of zero shows that the wait failed before asking.
// The error must then be about the services and not the timeout text.
TEST_F(HostSetupCommands, AWaitWhoseServicesCannotStartMakesNoAttempt) {
  start(kAfterEffectsPage, /*services_can_start=*/false);
  proof_ = [](std::string_view, int) { return connected(true); };
  auto answer = call("host_setup_wait_for_connection", {{"host", "aeft"}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(attempts_, 0);
  EXPECT_EQ(answer.error().get<std::string>().find("did not connect"), std::string::npos);
}

TEST_F(HostSetupCommands, ASecondConnectionWaitIsRefusedWhileOneRuns) {
  start(kPremierePage);
  std::promise<void> release;
  // Shared because the proof is stored in a std::function, which needs a copyable target, and a
  // plain future can't be copied.
  auto released = release.get_future().share();
  proof_ = [released](std::string_view, int) {
    released.wait();
    return service_ipc::AdobeHostConnectionProof{true, "ppro"};
  };
  auto first = invoke("host_setup_wait_for_connection", {{"host", "ppro"}});
  // The first wait must be inside its proof before the second is sent. Otherwise the second might
  // get in first and block, and the refusal would land on the other call.
  ASSERT_TRUE(test::eventually([&] { return attempts_ == 1; }));
  EXPECT_EQ(shown(call("host_setup_wait_for_connection", {{"host", "ppro"}})),
            "error \"An Adobe connection proof is already in progress\"");
  // Until this the first wait's worker is blocked in the proof, so it must come before waiting for
  // that answer.
  release.set_value();
  ASSERT_EQ(first.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(shown(first.get()), R"(value {"connected":true,"host":"ppro"})");
}

// A wait whose attempt throws answers its worker text and leaves the next wait free.
TEST_F(HostSetupCommands, AThrowingWaitLeavesTheNextOneFree) {
  start(kAfterEffectsPage);
  // The return type is spelled out because a body that only throws would be deduced as void, which
  // doesn't fit proof_.
  proof_ = [](std::string_view, int) -> Result<service_ipc::AdobeHostConnectionProof> {
    throw std::runtime_error("proof exploded");
  };
  auto thrown = call("host_setup_wait_for_connection", {{"host", "aeft"}});
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(
      thrown.error().get<std::string>().starts_with("Adobe connection proof worker failed: "))
      << thrown.error().dump();
  // Takes effect without a new start. A success here shows that the exception also released the
  // claim that refuses a second wait.
  proof_ = [](std::string_view, int) { return connected(true); };
  EXPECT_EQ(shown(call("host_setup_wait_for_connection", {{"host", "aeft"}})),
            R"(value {"connected":true,"host":"aeft"})");
}

// The window shows the After Effects page while the call names ppro. This command answers such a
// mismatch with the service protocol's own error, compared whole as JSON, and not with the gate's
// sentence about the route.
TEST_F(HostSetupCommands, AManagerVersionCallFromAnotherPageGetsTheProtocolError) {
  start(kAfterEffectsPage);
  auto answer = call("host_setup_manager_version",
                     {{"requestId", "m_0000000000000000001"}, {"host", "ppro"}, {"task", json{}}});
  ASSERT_FALSE(answer);
  EXPECT_EQ(answer.error(), service_ipc::ServiceIpcError::protocol_invalid().to_json());
}

// Adds a fake machine with both Adobe hosts installed and not running. A test that needs one
// running starts its process line in world_, and the restart then reports wasRunning as true. The
// 2025 installs are what the answers describe as version 25.0 and year 2025.
class HostSetupRestart : public HostSetupCommands {
 protected:
  void SetUp() override {
    // The base comes first, since it sets the environment and the dependencies the restart tests
    // build on.
    HostSetupCommands::SetUp();
    test::HostWorld::install(applications_, "Adobe After Effects 2025");
    test::HostWorld::install(applications_, "Adobe Premiere Pro 2025");
  }
  bool running(const std::string& name) const {
    return test::host_setup::host_running(world_, name);
  }

  // These are initialised in order, each folder before what is pointed at it. They are destroyed
  // before the base members, so the scoped root and timing are undone while dir_ still exists, and
  // after TearDown has closed the shell.
  fs::path applications_ = dir_ / "Applications";
  adobe::ScopedApplicationsRoot root_{applications_};
  test::HostWorld world_{dir_ / "world"};
  host_process::ScopedTiming timing_{test::host_setup::quick_host_timing()};
};

// After Effects is closed, the staged plug-in goes in while it is closed, then it is reopened;
// each stage reaches the page in order.
TEST_F(HostSetupRestart, AfterEffectsGetsItsPlugInWhileClosed) {
  // Version 1 is in place and version 2 only staged, so the bundle on disk tells whether
  // activation has happened.
  aeft_.install("1");
  namespace tx = host_setup_resources::aeft_transaction;
  tx::AeftInstall install(test::aeft::file_manifest());
  ASSERT_TRUE(install.stage(aeft_.archives_of("2")));
  world_.start(test::HostWorld::process_line("Adobe After Effects 2025"));
  // Empty until activation runs, so the check for false below also fails if the restart never
  // called it.
  std::optional<bool> running_during;
  activate_ = [&] {
    running_during = running("Adobe After Effects 2025");
    // Staging alone must leave the installed bundle untouched, so version 1 is still there as
    // activation begins.
    EXPECT_EQ(test::aeft::bundle_version(aeft_.bundle()), "1");
    return install.activate();
  };
  start(kAfterEffectsPage);

  EXPECT_EQ(shown(call("host_setup_restart", {{"host", "aeft"}})),
            R"(value {"version":"25.0","wasRunning":true,"year":2025})");
  EXPECT_EQ(running_during, false);
  EXPECT_EQ(test::aeft::bundle_version(aeft_.bundle()), "2");
  EXPECT_TRUE(running("Adobe After Effects 2025"));
  EXPECT_EQ(progress(), (std::vector<json>{{{"host", "aeft"}, {"stage", "closing"}},
                                           {{"host", "aeft"}, {"stage", "waitingForSave"}},
                                           {{"host", "aeft"}, {"stage", "starting"}}}));
  // The restart also leaves the compute router running under the supervisor.
  EXPECT_TRUE((*supervisor_->lock())->child_pid(services::ServiceKind::ComputeRouter));
}

// Activation is held open to keep the first restart in progress for as long as the test needs.
TEST_F(HostSetupRestart, ASecondAfterEffectsRestartIsRefusedWhileOneRuns) {
  std::promise<void> release;
  auto released = release.get_future().share();
  // Set on the command's worker and polled from the test thread, hence atomic.
  std::atomic<bool> activating{false};
  activate_ = [&] {
    activating = true;
    released.wait();
    return ok();
  };
  start(kAfterEffectsPage);
  auto first = invoke("host_setup_restart", {{"host", "aeft"}});
  // Once activation has been entered the first restart surely holds the claim, so the refusal can
  // only go to the second.
  ASSERT_TRUE(test::eventually([&] { return activating.load(); }));
  EXPECT_EQ(shown(call("host_setup_restart", {{"host", "aeft"}})),
            "error \"An Adobe setup restart is already in progress\"");
  release.set_value();
  ASSERT_EQ(first.wait_for(test::kHangGuard), std::future_status::ready);
  // No host process was started in this test, so wasRunning is false although After Effects is
  // installed.
  EXPECT_EQ(shown(first.get()), R"(value {"version":"25.0","wasRunning":false,"year":2025})");
}

// A restart whose activation throws answers its worker text and leaves the next restart free.
TEST_F(HostSetupRestart, AThrowingRestartLeavesTheNextOneFree) {
  bool explode = true;
  // Reads the flag at each call, so clearing it lets the second restart through on the same shell.
  activate_ = [&]() -> Status {
    if (explode) throw std::runtime_error("activation exploded");
    return ok();
  };
  start(kAfterEffectsPage);
  auto thrown = call("host_setup_restart", {{"host", "aeft"}});
  ASSERT_FALSE(thrown);
  EXPECT_TRUE(thrown.error().get<std::string>().starts_with("Adobe setup restart worker failed: "))
      << thrown.error().dump();
  explode = false;
  // wasRunning is still false because the first restart threw in activation, before it got as far
  // as starting After Effects.
  EXPECT_EQ(shown(call("host_setup_restart", {{"host", "aeft"}})),
            R"(value {"version":"25.0","wasRunning":false,"year":2025})");
}

// Two Premiere restarts at once share one bootstrap attempt: the one that led it answers its
// relaunch, the one that joined answers the installed version with wasRunning false.
TEST_F(HostSetupRestart, TwoPremiereRestartsShareOneAttempt) {
  manager_bootstrap::ScopedTimeouts timeouts({test::kHangGuard, test::kHangGuard, 5ms});
  world_.start(test::HostWorld::process_line("Adobe Premiere Pro 2025"));
  start(kPremierePage);
  auto paths = manager_bootstrap::control_files::runtime_paths();
  std::thread manager([&] {
    // The trigger file shows that an attempt has begun, and one waiter shows that the other
    // restart has joined it. Answering on the file alone could finish the attempt before the
    // second call arrived, which would then begin its own.
    ASSERT_TRUE(test::eventually([&] {
      return fs::exists(paths.trigger) && manager_bootstrap::coordinator().waiting() == 1;
    }));
    // The answer must belong to this attempt, so its id, generation and request time are copied
    // from the file the attempt wrote and not made up.
    auto current = json::parse(test::aeft::slurp(paths.current));
    manager_bootstrap::ManagerBootstrapRequestV1 request;
    request.attempt_id = current["attemptId"];
    request.generation = current["generation"];
    request.requested_at = current["requestedAt"];
    test::answer_as_manager(paths, request, "2.4.0");
  });
  auto one = invoke("host_setup_restart", {{"host", "ppro"}});
  auto other = invoke("host_setup_restart", {{"host", "ppro"}});
  ASSERT_EQ(one.wait_for(test::kHangGuard), std::future_status::ready);
  ASSERT_EQ(other.wait_for(test::kHangGuard), std::future_status::ready);
  // The thread uses locals of this test by reference, so it has to end before they do.
  manager.join();
  // Either call may lead the attempt, so the answers are compared without regard to order.
  std::multiset<std::string> answers = {shown(one.get()), shown(other.get())};
  EXPECT_EQ(answers, (std::multiset<std::string>{
                         R"(value {"version":"25.0","wasRunning":false,"year":2025})",
                         R"(value {"version":"25.0","wasRunning":true,"year":2025})"}));
  // Two answers but a single "open" call: Premiere Pro was relaunched once for both.
  EXPECT_EQ(world_.calls("open").size(), 1u);
  EXPECT_EQ(progress().front(), (json{{"host", "ppro"}, {"stage", "closing"}}));
}

}  // namespace
}  // namespace vessa::host_setup_commands
