// The launch lifecycle's page commands end to end: a page in the sim backend calls through the
// command channel, the access table and the origin guard to the bodies, with a loopback front.
#include "app_lifecycle/commands.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>

#include <gtest/gtest.h>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app_authority/front_authority.hpp"
#include "app_lifecycle/doubles.hpp"
#include "app_lifecycle/log_reader.hpp"
#include "base/env.hpp"
#include "base/executor.hpp"
#include "base/json.hpp"
#include "launch_flags/launch_flags.hpp"
#include "launcher/sim_shell.hpp"
#include "launcher/state.hpp"
#include "net/net.hpp"
#include "observability/event_log.hpp"
#include "support/call_record.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "system_tools/system_tools.hpp"

// The ring's session record belongs to the Choice Ring; these commands only need it provided and
// drive the ring through the lifecycle's seam.
struct TestRingRecord {};
// Binds the ring's state key to the empty record, so that the provider given in the fixture's
// constructor has the matching type.
template <>
struct vessa::command_table::StateType<vessa::command_table::states::ChoiceRingController> {
  using type = TestRingRecord;
};

namespace vessa::app_lifecycle {
namespace {

namespace fw = framework;
using nlohmann::json;
using namespace std::chrono_literals;

// The answer's text as the page receives it.
std::string shown(const fw::Answer& answer) {
  // The prefix keeps a command that answers with text distinct from one that fails with the same
  // text.
  return answer ? "value " + base::json::page_text(*answer) : "error " + answer.error().dump();
}
// Builds the expected refusal the way shown() prints an error, so refused("x") is the word error
// followed by "x" in JSON quotes.
std::string refused(const std::string& text) {
  return "error " + json(text).dump();
}

// These flags are shared by the whole process, so a value left by one test would reach the next.
// The fixture clears them both before and after each test.
void reset_command_flags() {
  for (auto* flag :
       {&launch_flags::RUNTIME_RESOURCES_READY, &launch_flags::REVEAL_MAIN_AFTER_RESOURCES,
        &launch_flags::OPEN_RING_AFTER_RESOURCES, &launch_flags::SECOND_INSTANCE_REVEAL_PENDING}) {
    flag->store(false);
  }
}

// Launch at login that fails with `*error` while it is set.
class AutoLaunchDouble final : public AutoLaunchDefault {
 public:
  // Keeps a reference, not a copy, so a test can set the fixture's auto_launch_error after the
  // double has been handed to the shell.
  explicit AutoLaunchDouble(const std::optional<std::string>& error) : error_(error) {}
  Result<bool> ensure_default_auto_launch(fw::App&) override {
    if (error_) return fail(*error_);
    return true;
  }

 private:
  const std::optional<std::string>& error_;
};

// Runs the commands against real plumbing with doubles at the edges. A call goes from the
// simulated page through the command handler and the dispatcher to the command body, which sees
// the managed states, the environment and the loopback front set up here. Tests steer it by
// changing status, the error fields and the environment between calls.
class Commands : public ::testing::Test {
 protected:
  // The server starts before the environment is set because FRONT_URL needs its port. The
  // dispatcher gets its commands before the shell is built around it.
  explicit Commands(const base::ExecutorOptions& executor_options = {}) {
    reset_command_flags();
    // The server calls this on its own threads, which is why status is atomic and the path list
    // has a lock.
    server.get(".*", [this](const httplib::Request& request, httplib::Response& response) {
      paths_.push(request.path);
      response.status = status.load();
      response.set_content("front", "text/plain");
    });
    server.start();
    // The trailing slash matters: tests append routes such as announcement/new directly.
    front = server.url("/io.kestro/");
    // Keys given no value are unset, so settings of the machine running the test do not leak in.
    // The user data folder lies in the temporary directory, and the launcher's state file is
    // written there.
    env.set("VESSA_PACKAGED", std::nullopt)
        .set("FRONT_URL", front)
        .set("ONBOARDING_URL", std::nullopt)
        .set("KESTRO_USER_DATA_DIR", (dir.path() / "user").string())
        .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", std::nullopt)
        .set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt);
    // A log per test lets logged() count events without seeing those of earlier tests.
    EXPECT_TRUE(observability::set_log_path(dir.path() / "events.log"));
    executor = std::make_shared<base::Executor>(executor_options);
    dispatcher = app::make_dispatcher(app::executor_pools(executor)).value();
    Deps deps;
    // Looked up at call time, because the commands are registered before the shell exists; until
    // then the answer is null.
    deps.app = [this] { return shell ? shell->app.get() : nullptr; };
    // Records the call before deciding its outcome, so calls that end in an error are counted in
    // dispatched as well.
    deps.preload_dispatch = [this](std::string_view ns, std::string_view method,
                                   const json& args) -> Result<json> {
      dispatched.push_back(std::string(ns) + "." + std::string(method) + " " + args.dump());
      if (computer_id_error) return fail(*computer_id_error);
      return computer_id;
    };
    EXPECT_TRUE(register_commands(*dispatcher, deps));
    EXPECT_TRUE(dispatcher->provide_state<command_table::states::ChoiceRingController>(
        [] { return std::make_shared<TestRingRecord>(); }));
    runtime = std::make_shared<startup::StartupRuntime>();
    auto_launch = std::make_shared<AutoLaunchDouble>(auto_launch_error);
    // Built last, since the builder takes the executor, the dispatcher and the state objects made
    // above.
    shell = std::make_unique<test::SimShell>([this](fw::Builder& builder) {
      builder.executor(executor).invoke_handler(app::command_handler(dispatcher));
      builder.manage(state).manage(runtime).manage(auto_launch);
      // The interface types are named explicitly so that the doubles are registered under the
      // types the commands ask for, not under their own.
      builder.manage<ChoiceRingController>(ring).manage<NativePlatform>(platform);
      // Passed by address, so setting main_error later in a test changes what the window builder
      // does.
      builder.manage(test::window_builders(&main_error));
    });
  }
  // The shell goes first, while the members its callbacks refer to are still alive. The flags are
  // cleared after it, so that its shutdown cannot leave them set.
  ~Commands() override {
    shell.reset();
    reset_command_flags();
  }

  // Sends the call as the page in the named window and waits for the answer, so that its effects
  // can be checked on the next line. A test that needs the call to stay open uses driver->invoke
  // directly.
  std::string ask(const std::string& label, const std::string& command,
                  json args = json::object()) {
    auto answer = shell->driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(test::kHangGuard), std::future_status::ready);
    return shown(answer.get());
  }
  // Empties the list, so each call returns only the paths requested since the previous one.
  std::vector<std::string> probed() {
    std::vector<std::string> out;
    std::string path;
    while (paths_.try_pop(path)) out.push_back(path);
    return out;
  }
  // Reads the log file afresh and consumes nothing, unlike probed(); repeated calls see the
  // earlier events again.
  std::vector<std::pair<std::string, json>> logged(const std::string& prefix) {
    return test::events_with_prefix(dir.path() / "events.log", prefix);
  }

  // Paths the front server was asked for, in order.
  struct Paths {
    std::mutex mutex;
    std::deque<std::string> items;
    void push(std::string p) {
      std::lock_guard lock(mutex);
      items.push_back(std::move(p));
    }
    // The emptiness check and the removal share one lock. On an empty list the argument is left as
    // it was.
    bool try_pop(std::string& p) {
      std::lock_guard lock(mutex);
      if (items.empty()) return false;
      p = std::move(items.front());
      items.pop_front();
      return true;
    }
  };

  // Declared first and so destroyed last, after the executor and the environment override that
  // refer to files below it.
  test::TempDir dir;
  test::HttpServer server;
  // The server reads it for each request, so a change applies from the next probe on.
  std::atomic<int> status{200};
  std::string front;
  base::env::ScopedOverride env;
  std::shared_ptr<base::Executor> executor;
  std::shared_ptr<command_table::Dispatcher> dispatcher;
  // Starts with an open-panel request already stored, which the slot test takes out.
  std::shared_ptr<StartupState> state = std::make_shared<StartupState>(json{{"panel", "start"}});
  std::shared_ptr<startup::StartupRuntime> runtime;
  std::shared_ptr<AutoLaunchDefault> auto_launch;
  std::shared_ptr<test::RingDouble> ring = std::make_shared<test::RingDouble>();
  std::shared_ptr<test::PlatformDouble> platform = std::make_shared<test::PlatformDouble>();
  std::optional<std::string> main_error, auto_launch_error, computer_id_error;
  // Held as JSON rather than text so that a test can answer with a value of the wrong type.
  json computer_id = "enc-id";
  std::vector<std::string> dispatched;
  std::unique_ptr<test::SimShell> shell;

 private:
  Paths paths_;
};

TEST_F(Commands, StartupStateSlotsAreTakenOnceFromTheMainWindowOnly) {
  shell->open_page("main");
  shell->open_page("onboarding", "offline.onboarding.html");
  ASSERT_TRUE(state->store_zerka_event(json{{"zerkaId", "first"}}));
  // The slot holds one event: the second replaces the first, and the first is never delivered.
  ASSERT_TRUE(state->store_zerka_event(json{{"zerkaId", "second"}}));
  // The refused calls come before the reads from main, which then still find both values; a
  // refusal must not empty a slot.
  for (const char* command : {"startup_get_open_panel_request", "startup_get_zerka_event"}) {
    EXPECT_EQ(ask("onboarding", command), refused("command is restricted to the main window"));
  }
  EXPECT_EQ(ask("main", "startup_get_open_panel_request"), R"(value {"panel":"start"})");
  // The first read took the value out, so the second finds null.
  EXPECT_EQ(ask("main", "startup_get_open_panel_request"), "value null");
  EXPECT_EQ(ask("main", "startup_get_zerka_event"), R"(value {"zerkaId":"second"})");
  EXPECT_EQ(ask("main", "startup_get_zerka_event"), "value null");

  // A holder that failed under the slot's lock poisons it for the readers; writers leave it.
  try {
    // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): the lock is held while the holder fails
    auto guard = state->zerka_event_slot().lock("unused");
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
  // Storing into the poisoned slot reports false instead of throwing.
  EXPECT_FALSE(state->store_zerka_event(json(1)));
  EXPECT_EQ(ask("main", "startup_get_zerka_event"), refused("startup state poisoned"));
  // Poisoning stays with the one slot: the open-panel slot still answers null, as it did before
  // the failure.
  EXPECT_EQ(ask("main", "startup_get_open_panel_request"), "value null");
}

TEST_F(Commands, AccessibilitySettingsAndAnnouncementCloseCheckTheirWindows) {
  // A script that exits with 0 takes the place of the system's opener, so the command succeeds
  // without opening anything on the machine.
  test::TempDir tools;
  const auto opener = tools / "open";
  {
    FILE* f = std::fopen(opener.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("#!/bin/sh\nexit 0\n", f);
    // Closing flushes the script before it is run. The chmod that follows is needed because fopen
    // creates files without execute permission.
    std::fclose(f);
    ASSERT_EQ(::chmod(opener.c_str(), 0755), 0);
  }
  system_tools::Paths paths;
  paths.open = opener;
  // The replacement holds until this object leaves scope at the end of the test.
  system_tools::ScopedPaths scoped(paths);
  shell->open_page("announcement", "offline.html");
  shell->open_page("onboarding", "offline.onboarding.html");
  EXPECT_EQ(ask("announcement", "open_accessibility_settings"),
            refused("Accessibility settings are restricted to main or onboarding"));
  EXPECT_EQ(ask("onboarding", "open_accessibility_settings"), "value null");

  EXPECT_EQ(ask("onboarding", "announcement_close"),
            refused("launcher command came from an unexpected window"));
  EXPECT_EQ(ask("announcement", "announcement_close"), "value null");
  EXPECT_FALSE(shell->app->get_window("announcement"));
  // The test opened no main window itself, so the visible one was built by the close command.
  EXPECT_TRUE(shell->driver->window("main")->visible);
  // A single entry also shows that the refused call from onboarding did not touch the gate.
  EXPECT_EQ(ring->gate(), std::vector<bool>{true});
  EXPECT_EQ(ask("main", "announcement_close"),
            refused("launcher command came from an unexpected window"));
}

TEST_F(Commands, AnnouncementCompleteHandsOverToTheOpenRing) {
  // The last argument opens the window hidden.
  shell->open_page("main", "index.html", false);
  shell->open_page("onboarding", "offline.onboarding.html");
  for (const char* label : {"main", "onboarding"}) {
    EXPECT_EQ(ask(label, "announcement_complete_and_open_ring"),
              refused("launcher command came from an unexpected window"))
        << label;
  }
  // The refusals must come before any effect: neither the gate nor the ring has been reached.
  EXPECT_TRUE(ring->gate().empty());
  EXPECT_TRUE(ring->activations().empty());
  // With main closed, the hand-over has to build the window itself.
  ASSERT_TRUE(shell->app->get_window("main")->close());

  // Both launcher windows hand over; main is built hidden because the ring takes the screen.
  for (const char* label : {"announcement", "quest-unlock"}) {
    // The first pass builds main; the second finds it already there and must keep it hidden.
    shell->open_page(label, "offline.html");
    EXPECT_EQ(ask(label, "announcement_complete_and_open_ring"), "value null") << label;
    EXPECT_FALSE(shell->app->get_window(label)) << label;
    ASSERT_TRUE(shell->driver->window("main")) << label;
    EXPECT_FALSE(shell->driver->window("main")->visible) << label;
  }
  // One gate opening and one activation for each of the two hand-overs.
  EXPECT_EQ(ring->gate(), (std::vector<bool>{true, true}));
  EXPECT_EQ(ring->activations(),
            (std::vector<std::pair<double, double>>{{640.0, 360.0}, {640.0, 360.0}}));

  // A ring that cannot open answers its failure and leaves the user the main window.
  ring->activation_error = "ring hook is not installed";
  shell->open_page("announcement", "offline.html");
  EXPECT_EQ(ask("announcement", "announcement_complete_and_open_ring"),
            refused("ring hook is not installed"));
  // The launcher window closes even though the ring failed, which is why main has to be shown and
  // focused instead.
  EXPECT_FALSE(shell->app->get_window("announcement"));
  EXPECT_TRUE(shell->driver->window("main")->visible);
  EXPECT_TRUE(shell->driver->window("main")->focused);

  // No main window can be built: the launcher window stays and the ring gate is not touched.
  ring->activation_error.reset();
  // The builder is asked even though main is open from the previous step, so its refusal still
  // reaches the command.
  main_error = "main window refused";
  shell->open_page("quest-unlock", "offline.html");
  EXPECT_EQ(ask("quest-unlock", "announcement_complete_and_open_ring"),
            refused("main window refused"));
  EXPECT_TRUE(shell->app->get_window("quest-unlock"));
  // Two successful hand-overs and the one whose ring failed make three; the gate is opened before
  // activation is tried, and the refused hand-over adds nothing.
  EXPECT_EQ(ring->gate().size(), 3u);
}

TEST_F(Commands, QuestUnlockShowOpensTheCelebrationBelowTheFront) {
  const std::string bounded = refused("questUnlock.show requires a bounded celebrationId");
  shell->open_page("main");
  shell->open_page("onboarding", "offline.onboarding.html");
  shell->open_page("announcement", "offline.html");
  // The identifier is read before the window gate, so a missing one is reported from anywhere.
  EXPECT_EQ(ask("onboarding", "quest_unlock_show"),
            refused("command quest_unlock_show missing required key celebrationId"));
  // Only the start is compared, because the rest is the detailed reason why a number is not
  // accepted as text.
  EXPECT_EQ(ask("main", "quest_unlock_show", {{"celebrationId", 7}})
                .rfind("error \"invalid args `celebrationId` for command `quest_unlock_show`: ", 0),
            0u);
  EXPECT_EQ(ask("onboarding", "quest_unlock_show", {{"celebrationId", "q1"}}),
            refused("command is restricted to the main window"));
  // 300 spaces would be refused from main as unbounded. Here the window refusal wins, so the
  // window is checked before the content of the identifier.
  EXPECT_EQ(ask("announcement", "quest_unlock_show", {{"celebrationId", std::string(300, ' ')}}),
            refused("command is restricted to the main window"));

  // Blank identifiers are empty after trimming. The last row still has 257 bytes without its
  // spaces, one over the limit of 256.
  struct Row {
    std::string id, answer;
  } refusals[] = {
      {"", bounded},
      {"     ", bounded},
      {" \t\n ", bounded},
      {"  " + std::string(257, 'q') + "  ", bounded},
  };
  for (const auto& row : refusals) {
    EXPECT_EQ(ask("main", "quest_unlock_show", {{"celebrationId", row.id}}), row.answer)
        << "[" << row.id << "]";
  }
  EXPECT_FALSE(shell->app->get_window("quest-unlock"));
  EXPECT_TRUE(shell->app->get_window("announcement")) << "a refused id closes nothing";

  // 256 bytes after trimming: one path segment below the celebration route, whatever it holds.
  const std::string id = "a/b?c#d e" + std::string(247, 'z');
  // The mixed start is 9 bytes long, and 9 + 247 gives exactly the limit.
  ASSERT_EQ(id.size(), 256u);
  // The three added spaces make 259 bytes, accepted because the length is measured after trimming.
  EXPECT_EQ(ask("main", "quest_unlock_show", {{"celebrationId", "  " + id + " "}}), "value null");
  auto quest = shell->driver->window("quest-unlock");
  ASSERT_TRUE(quest);
  // Slash, question mark, hash and space are percent-encoded, so the identifier cannot add a path
  // segment or begin a query or fragment.
  EXPECT_EQ(quest->url,
            front + "announcement/quest-unlock/a%2Fb%3Fc%23d%20e" + std::string(247, 'z'));
  EXPECT_EQ(quest->options.title, "Kestro Quest Unlock");
  // The celebration window gets the same preload script as the announcement window.
  EXPECT_EQ(quest->options.initialization_script, test::preload_marker("announcement"));
  EXPECT_FALSE(shell->app->get_window("announcement")) << "the celebration replaces it";

  // A second celebration replaces the first window.
  EXPECT_EQ(ask("main", "quest_unlock_show", {{"celebrationId", "second"}}), "value null");
  EXPECT_EQ(shell->driver->window("quest-unlock")->url, front + "announcement/quest-unlock/second");

  // A front that is no URL is the launcher's error, after the old window has been closed.
  env.set("FRONT_URL", "not a url");
  auto answer = ask("main", "quest_unlock_show", {{"celebrationId", "third"}});
  EXPECT_EQ(answer.rfind("error \"invalid launcher FRONT_URL: ", 0), 0u) << answer;
  // The window of the second celebration is gone although no new one opened: closing comes before
  // the URL is parsed.
  EXPECT_FALSE(shell->app->get_window("quest-unlock"));

  // Unset, or not UTF-8: the canonical staging front, read at the moment of the call.
  const std::string staging = build_config::compiled_settings().canonical_staging_front_url;
  // The byte 0xff cannot occur in valid UTF-8, so the second value counts as unset rather than as
  // a broken URL.
  for (const std::optional<std::string>& value :
       {std::optional<std::string>(),
        std::optional<std::string>("https://app.kestro.example/\xff/")}) {
    env.set("FRONT_URL", value);
    EXPECT_EQ(ask("main", "quest_unlock_show", {{"celebrationId", "q"}}), "value null");
    EXPECT_EQ(shell->driver->window("quest-unlock")->url, staging + "announcement/quest-unlock/q");
  }
}

// A front that takes the connection but never answers the handshake is given up by the 2 s
// connect time-out, not by the 5 s of the whole exchange: the probe's client carries both, and
// the silent front ends as a failed probe.
TEST(StartupProbe, ASilentFrontIsGivenUpByTheConnectTimeout) {
  const net::ClientOptions options = startup::probe_client_options();
  EXPECT_EQ(options.connect_timeout, std::optional<std::chrono::milliseconds>(2s));
  EXPECT_EQ(options.total_timeout, std::optional<std::chrono::milliseconds>(5s));
  EXPECT_EQ(options.redirects.mode, net::RedirectPolicy::Mode::follow);
  EXPECT_EQ(options.redirects.max_redirects, 3u);

  test::TempDir dir;
  ASSERT_TRUE(observability::set_log_path(dir.path() / "events.log"));
  test::SilentServer silent;
  startup::StartupRuntime runtime;
  // The https scheme matters: the connection itself is accepted, so only the TLS handshake is left
  // waiting for the silent side.
  auto snapshot = runtime.inspect("https://127.0.0.1:" + std::to_string(silent.port()) + "/");
  EXPECT_FALSE(snapshot.front_online);
  auto failed = test::events_with_prefix(dir.path() / "events.log", "startup.front_probe");
  // The prefix matches both the ordinary event and the failed one, so a size of 1 also rules out
  // an ordinary result logged beside the failure.
  ASSERT_EQ(failed.size(), 1u);
  EXPECT_EQ(failed[0].first, "startup.front_probe_failed");
}

TEST_F(Commands, StartupCheckProbesTheWindowsPage) {
  shell->open_page("main");
  shell->open_page("onboarding", "offline.onboarding.html");
  shell->open_page("quest-unlock", "offline.html");
  // The window is checked before the probe, so the refused call leaves no request at the front.
  EXPECT_EQ(ask("quest-unlock", "startup_check"),
            refused("startup checks are restricted to startup windows"));
  EXPECT_TRUE(probed().empty());

  EXPECT_EQ(ask("main", "startup_check"),
            R"(value {"mode":"online","frontOnline":true,"servicesReady":false})");
  EXPECT_EQ(probed(), std::vector<std::string>{"/io.kestro/"});
  // The expected address is derived from the same front, so the path the onboarding window probes
  // is not written out here.
  auto onboarding = app_authority::configured_onboarding_url(front);
  ASSERT_TRUE(onboarding);
  // A 503 is an answer, but it does not count as online. The readiness of the services is reported
  // independently of it.
  status = 503;
  runtime->set_services_ready(true);
  EXPECT_EQ(ask("onboarding", "startup_check"),
            R"(value {"mode":"offline-cached","frontOnline":false,"servicesReady":true})");
  EXPECT_EQ(probed(), std::vector<std::string>(1, onboarding->pathname()));
  // An HTTP error is logged as an ordinary probe with reachable false; the failed event is for a
  // front that gives no answer. The prefix covers both names, so equality shows that none failed.
  EXPECT_EQ(logged("startup.front_probe"),
            (std::vector<std::pair<std::string, json>>{
                {"startup.front_probe", {{"reachable", true}, {"status", 200}}},
                {"startup.front_probe", {{"reachable", false}, {"status", 503}}}}));
}

TEST_F(Commands, StartupOpenFrontMovesTheWindowOnlyWhenTheFrontAnswers) {
  shell->open_page("announcement", "offline.html");
  shell->open_page("quest-unlock", "offline.html");
  EXPECT_EQ(ask("quest-unlock", "startup_open_front"),
            refused("startup navigation came from an unexpected window"));
  // While the front is offline nothing may change: no ring window, the same page and no state
  // file.
  status = 503;
  EXPECT_EQ(ask("announcement", "startup_open_front"), refused("front is still offline"));
  EXPECT_FALSE(shell->app->get_window("choice-ring"));
  EXPECT_EQ(shell->driver->window("announcement")->url, "vessa://localhost/offline.html");
  EXPECT_FALSE(std::filesystem::exists(launcher::state_path()));
  // Two calls but one request: the quest-unlock window was refused without probing.
  EXPECT_EQ(probed(), std::vector<std::string>{"/io.kestro/"});

  status = 200;
  EXPECT_EQ(ask("announcement", "startup_open_front"), "value null");
  // A successful move also creates the ring window and records the announcement as seen, so all
  // three effects are checked.
  EXPECT_TRUE(shell->app->get_window("choice-ring"));
  EXPECT_EQ(shell->driver->window("announcement")->url, front + "announcement/new");
  EXPECT_EQ(probed(), std::vector<std::string>{"/io.kestro/"});
  EXPECT_TRUE(launcher::announcement_seen(launcher::read_state(), "choice-ring-migration"));

  // A failed navigation records nothing.
  std::filesystem::remove(launcher::state_path());
  // The window now shows the front's page; reopening it restores the offline starting point.
  ASSERT_TRUE(shell->app->get_window("announcement")->close());
  shell->open_page("announcement", "offline.html");
  fw::sim::Failures failures;
  failures.navigation = "navigation refused";
  // The injected failure stays in force until it is replaced by an empty set below.
  shell->driver->inject(failures);
  EXPECT_EQ(ask("announcement", "startup_open_front"), refused("navigation refused"));
  EXPECT_FALSE(std::filesystem::exists(launcher::state_path()));
  shell->driver->inject({});

  // The onboarding window probes and opens its own page.
  auto onboarding = app_authority::configured_onboarding_url(front);
  ASSERT_TRUE(onboarding);
  shell->open_page("onboarding", "offline.onboarding.html");
  // Discards the probe made by the failed attempt, so the next check sees only the onboarding
  // request.
  probed();
  EXPECT_EQ(ask("onboarding", "startup_open_front"), "value null");
  EXPECT_EQ(probed(), std::vector<std::string>(1, onboarding->pathname()));
  EXPECT_EQ(shell->driver->window("onboarding")->url, onboarding->href());
}

TEST_F(Commands, OnboardingPingAnswersReachabilityAndTheComputerIdentifier) {
  shell->open_page("onboarding", "offline.onboarding.html");
  shell->open_page("main");
  EXPECT_EQ(ask("main", "onboarding_ping_front"),
            refused("command is restricted to the onboarding window"));
  auto onboarding = app_authority::configured_onboarding_url(front);
  ASSERT_TRUE(onboarding);
  // The answer is a fixed array: reachability, the page address, the ready marker and the computer
  // identifier.
  EXPECT_EQ(ask("onboarding", "onboarding_ping_front"),
            "value " + json::array({json(true), json(onboarding->href()), json("vessa-ready"),
                                    json("enc-id")})
                           .dump());
  // An unreachable front gives null for the address, and an identifier that is not text becomes an
  // empty string; neither fails the call.
  status = 404;
  computer_id = 17;
  EXPECT_EQ(ask("onboarding", "onboarding_ping_front"), R"(value [false,null,"vessa-ready",""])");
  // An error while fetching the identifier does fail the whole call, even with the front reachable
  // again.
  computer_id_error = "computer id unavailable";
  status = 200;
  EXPECT_EQ(ask("onboarding", "onboarding_ping_front"), refused("computer id unavailable"));
  // One lookup for each of the three onboarding calls; the refused call from main asked for none.
  EXPECT_EQ(dispatched, std::vector<std::string>(3, "electron.getComputerId []"));
}

TEST_F(Commands, OnboardingCompleteHandsOverToTheResourceSplash) {
  shell->open_page("main");
  EXPECT_EQ(ask("main", "onboarding_complete_and_open_ring"),
            refused("command is restricted to the onboarding window"));
  EXPECT_FALSE(std::filesystem::exists(launcher::state_path()));
  // Main must be absent here, so that the window found hidden later was built by the hand-over.
  ASSERT_TRUE(shell->app->get_window("main")->close());
  shell->open_page("onboarding", "offline.onboarding.html");
  // A failure to enable launch at login is only logged; the hand-over is expected to succeed all
  // the same.
  auto_launch_error = "launch agent refused";
  // Set beforehand so that the check below proves the hand-over clears it: the ring, and not main,
  // is to open after the resources.
  launch_flags::REVEAL_MAIN_AFTER_RESOURCES.store(true);
  // A state file that is no JSON object does not hold the user in onboarding: it starts over.
  dir.write("user/onboarding.json", "{\"onboarded\":");
  EXPECT_EQ(ask("onboarding", "onboarding_complete_and_open_ring"), "value null");
  // The exact text shows that the broken content was replaced and both flags were written.
  EXPECT_EQ(test::read_file(launcher::state_path()), R"({"onboarded":true,"ringOnboarded":true})");
  EXPECT_FALSE(shell->app->get_window("onboarding"));
  EXPECT_TRUE(shell->driver->window("resource-splash")->visible);
  EXPECT_FALSE(shell->driver->window("main")->visible);
  EXPECT_TRUE(launch_flags::OPEN_RING_AFTER_RESOURCES.load());
  EXPECT_FALSE(launch_flags::REVEAL_MAIN_AFTER_RESOURCES.load());
  // The gate is recorded as shut at this stage, in contrast to the announcement hand-over, which
  // opens it.
  EXPECT_EQ(ring->gate(), std::vector<bool>{false});
  EXPECT_TRUE(ring->activations().empty()) << "the ring opens only after the resources";
  std::vector<std::string> events;
  // An empty prefix reads the whole log. Filtering by the two families keeps their relative order,
  // which the comparison below depends on.
  for (const auto& [event, fields] : logged("")) {
    if (event.starts_with("onboarding.") || event.starts_with("autostart."))
      events.push_back(event);
  }
  EXPECT_EQ(events, (std::vector<std::string>{
                        "autostart.default_enable_failed", "onboarding.transition_started",
                        "onboarding.window_closed", "onboarding.transition_completed"}));
}

// One async worker and timers on a clock the test moves.
class CommandsOnAManualClock : public Commands {
 protected:
  // options() is static because it runs before the base class is constructed, when no member may
  // be used yet.
  CommandsOnAManualClock() : Commands(options()) {}
  static base::ExecutorOptions options() {
    base::ExecutorOptions o;
    o.async_threads = 1;
    o.clock = clock();
    return o;
  }
  static std::shared_ptr<base::ManualClock> clock() {
    // The executor and the test must share one clock, so it is created once. It also keeps its
    // time from one test to the next, so tests should advance it by amounts and not expect a
    // starting time.
    static auto c = std::make_shared<base::ManualClock>();
    return c;
  }
};

TEST_F(CommandsOnAManualClock, TheHandOverPausesOnATimerThatHoldsNoWorker) {
  shell->open_page("onboarding", "offline.onboarding.html");
  // Invoked directly, because ask() would wait for an answer that cannot come until the clock is
  // moved.
  auto handing_over =
      shell->driver->invoke("onboarding", "onboarding_complete_and_open_ring", json::object());
  // The event is logged before the pause, so seeing it means the hand-over has begun.
  ASSERT_TRUE(test::eventually([&] { return !logged("onboarding.transition_started").empty(); }));
  // The only async worker is free during the pause: another call is answered meanwhile.
  EXPECT_EQ(ask("onboarding", "startup_check").rfind("value ", 0), 0u);
  // A wait of zero only looks: the hand-over must still be open and no splash window created.
  EXPECT_EQ(handing_over.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE(shell->app->get_window("resource-splash"));
  // Time on this clock passes only through this call, so the pause ends here and not through a
  // slow test run.
  clock()->advance(25ms);
  ASSERT_EQ(handing_over.wait_for(test::kHangGuard), std::future_status::ready);
  EXPECT_EQ(shown(handing_over.get()), "value null");
  EXPECT_TRUE(shell->driver->window("resource-splash")->visible);
}

TEST_F(Commands, AFailedHandOverShowsTheOnboardingWindowAgain) {
  // Opened hidden, so that finding it visible and focused afterwards is the work of the failure
  // path.
  shell->open_page("onboarding", "offline.onboarding.html", false);
  fw::sim::Failures failures;
  failures.window_creation = "no more windows";
  shell->driver->inject(failures);
  EXPECT_EQ(ask("onboarding", "onboarding_complete_and_open_ring"),
            refused("failed to create resource splash window: no more windows"));
  auto onboarding = shell->driver->window("onboarding");
  EXPECT_TRUE(onboarding->visible && onboarding->focused);
  EXPECT_FALSE(shell->app->get_window("main"));
  // The flag must not stay set after a failure, or the ring would be due to open after a hand-over
  // that never finished.
  EXPECT_FALSE(launch_flags::OPEN_RING_AFTER_RESOURCES.load());
  EXPECT_EQ(ring->gate(), std::vector<bool>{false});
  // Progress is saved before the windows change, and the failure does not take it back.
  EXPECT_TRUE(launcher::flag_set(launcher::read_state(), "onboarded"));
  EXPECT_EQ(logged("onboarding.transition_failed"),
            (std::vector<std::pair<std::string, json>>{
                {"onboarding.transition_failed",
                 {{"error", "failed to create resource splash window: no more windows"}}}}));

  // A state file that cannot be replaced (a folder in its place) stops the hand-over before
  // anything happens, with the system's text.
  shell->driver->inject({});
  // The first attempt left a regular file, which has to go before a folder can take its place. The
  // nested folder keeps it from being empty.
  std::filesystem::remove(launcher::state_path());
  std::filesystem::create_directories(launcher::state_path() / "inside");
  EXPECT_EQ(ask("onboarding", "onboarding_complete_and_open_ring"),
            refused("Is a directory (os error 21)"));
  // The single entry is from the first attempt; the second stopped before reaching the gate.
  EXPECT_EQ(ring->gate(), std::vector<bool>{false});
}

// The preview is granted to pages only through the capabilities a local debug front adds at run
// time, so the body is asked directly with the call the channel would make.
TEST_F(Commands, TheDevelopmentPreviewNeedsALocalDebugFrontAndItsDevPage) {
  // Stands in for the channel: the page address is passed as part of the call, so one test can ask
  // from several addresses without navigating a window.
  auto preview = [&](const std::string& page, const std::string& setup) {
    // The callback refers to this local promise, so the wait below has to come before the function
    // returns.
    std::promise<Answer> answered;
    test::CallRecords calls([&answered](Answer a) { answered.set_value(std::move(a)); });
    EXPECT_TRUE(dispatcher->dispatch(
        calls.make("dev_open_setup_preview", "main", page, {{"setup", setup}})));
    auto future = answered.get_future();
    EXPECT_EQ(future.wait_for(test::kHangGuard), std::future_status::ready);
    return shown(future.get());
  };
  const std::string dev_page = front + "local-zerka/dev";
  // Sets the variable the fixture cleared, for this test only.
  base::env::ScopedOverride explicit_front("KESTRO_VESSA_EXPLICIT_FRONT_URL", "1");
  shell->open_page("main");
  // The first row is accepted; each of the others changes one thing, the setup name or the calling
  // page, and gets its own refusal.
  struct Row {
    std::string page, setup, answer;
  } rows[] = {
      {dev_page, "migration-setup", "value null"},
      {dev_page, "announcement", refused("unsupported development setup preview")},
      {front, "migration-setup",
       refused("dev migration handover status is restricted to the local Dev page")},
  };
  for (const auto& row : rows) {
    EXPECT_EQ(preview(row.page, row.setup), row.answer) << row.page << " " << row.setup;
  }
  // The address carries quick-action, a value chosen by the command and not the setup name the
  // page sent.
  EXPECT_EQ(shell->driver->window("migration-setup")->url,
            front + "migration-setup?kestro-setup-preview=quick-action");
}

TEST_F(Commands, AReleaseBuildRefusesEveryDevelopmentPreview) {
  const std::string release_front = "https://app.kestro.example/io.kestro/";
  base::env::ScopedOverride packaged;
  // Laid over the fixture's values, which return when this override goes out of scope.
  packaged.set("VESSA_PACKAGED", "true").set("FRONT_URL", release_front);
  build_config::BuildSettings release;
  release.front_url = release_front;
  release.current_env = "production";
  release.debug_build = false;
  // The fixture's dispatcher already holds commands registered without these build settings, so
  // the release case needs one of its own.
  auto made = app::make_dispatcher(app::executor_pools(executor));
  ASSERT_TRUE(made) << made.error();
  auto release_dispatcher = *made;
  Deps deps;
  deps.app = [this] { return shell->app.get(); };
  // The build is passed in as data, which lets a debug test binary exercise the release rules.
  deps.build = release;
  ASSERT_TRUE(register_commands(*release_dispatcher, deps));
  // An unknown name gets the same refusal as the known ones, and the call comes from the dev page,
  // so the build is judged before either the page or the name.
  for (const char* setup : {"onboarding", "migration-setup", "anything"}) {
    std::promise<Answer> answered;
    test::CallRecords calls([&answered](Answer a) { answered.set_value(std::move(a)); });
    ASSERT_TRUE(release_dispatcher->dispatch(calls.make(
        "dev_open_setup_preview", "main", release_front + "local-zerka/dev", {{"setup", setup}})));
    auto future = answered.get_future();
    ASSERT_EQ(future.wait_for(test::kHangGuard), std::future_status::ready);
    EXPECT_EQ(shown(future.get()),
              refused("dev migration handover status is restricted to a local debug front"))
        << setup;
  }
}

}  // namespace
}  // namespace vessa::app_lifecycle
