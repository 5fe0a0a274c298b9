// The main page's readiness report and hand-off end to end: pages in the sim backend call through
// the command channel, the access table and the dispatcher, over the states the application's
// wiring manages; page events are sent through an emitter the test can make fail.

#include "choice_ring/commands/commands.hpp"

#include <chrono>
#include <functional>
#include <mutex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app/wiring.hpp"
#include "app_lifecycle/log_reader.hpp"
#include "base/env.hpp"
#include "choice_ring/answers.hpp"
#include "framework/sim/sim.hpp"
#include "launcher/sim_shell.hpp"
#include "observability/event_log.hpp"
#include "support/call_record.hpp"
#include "support/eventually.hpp"
#include "support/poison.hpp"
#include "support/temp_dir.hpp"

namespace vessa::choice_ring::commands {
namespace {

namespace fw = framework;
using nlohmann::json;
using ring_readiness::RingReadinessState;
using ring_readiness::SharedRingReadiness;
using namespace std::chrono_literals;

// One address serves as FRONT_URL, as the page both windows open and as the origin of the record
// built by hand below, so the calls come from the front the build is configured for.
constexpr const char* kFront = "https://app.kestro.example/io.kestro/";
// Both windows listen to these, so received() gives one ordered list across the event names. An
// event that a page is expected to receive has to be named here first.
const std::vector<std::string> kEvents = {"ring:readiness", "ring:main-ready",
                                          "navigation:onNavigateToZerka"};

using test::poison;
using test::refused;
using test::shown;

// The ids are numbered so that they stay distinct: statuses(1025) yields z0 to z1024, exactly 1025
// entries.
json statuses(std::size_t count) {
  json out = json::object();
  for (std::size_t i = 0; i < count; ++i) out["z" + std::to_string(i)] = "ready";
  return out;
}

// Owns one running application with two open windows and stands between the commands and the
// framework's emit. The commands hold `this` through their dependencies, so a Shell has to stay
// where it was built. `driver` and `app` are borrowed from `shell_` and end with it.
class Shell {
 public:
  // The order matters: the environment and the log path are set before anything is built, and the
  // commands are registered on the dispatcher before the application that routes to it exists.
  Shell() {
    // A packaged build whose front is `kFront`, without developer overrides.
    for (const auto& [name, value] :
         std::vector<std::pair<const char*, std::optional<std::string>>>{
             {"VESSA_PACKAGED", "true"},
             {"FRONT_URL", kFront},
             {"KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt},
             {"KESTRO_VESSA_EXPLICIT_FRONT_URL", std::nullopt}})
      env_.set(name, value);
    // The log lies in this Shell's own directory, so logged() sees only what this Shell's commands
    // wrote.
    EXPECT_TRUE(observability::set_log_path(dir_.path() / "events.log"));
    // The dispatcher's pools and the framework's builder share this one executor.
    executor_ = std::make_shared<base::Executor>();
    dispatcher = app::make_dispatcher(app::executor_pools(executor_)).value();
    Deps deps;
    // `shell_` is still empty when the commands are registered, so the application is looked up at
    // the time of the call, with null as the answer until then.
    deps.app = [this] { return shell_ ? shell_->app.get() : nullptr; };
    deps.emit = [this](const std::string& event, const json& payload) {
      return emit(event, payload);
    };
    EXPECT_TRUE(register_commands(*dispatcher, deps));
    shell_ = std::make_unique<test::SimShell>([this](fw::Builder& builder) {
      builder.executor(executor_).invoke_handler(app::command_handler(dispatcher));
      app::manage_wired_states(builder);
    });
    driver = shell_->driver.get();
    app = shell_->app.get();
    // The second window shows that events reach more than the calling page, and it is the wrong
    // caller in the refusal tests.
    for (const char* label : {"main", "choice-ring"}) {
      shell_->open(label, kFront);
      for (const auto& event : kEvents) shell_->listen(label, event);
    }
  }
  ~Shell() {
    // The application goes before the dispatcher it calls into. Both end in this body, while the
    // mutex and the lists that emit() uses still exist.
    shell_.reset();
    dispatcher->shutdown();
  }

  // Turns the asynchronous invoke into a blocking call, so a test reads the states and the log
  // after the command has answered.
  fw::Answer call(const std::string& label, const std::string& command,
                  json args = json::object()) {
    auto answer = driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(test::kHangGuard), std::future_status::ready);
    return answer.get();
  }
  // Gives the answer as text, so a success ("value null") and a refusal compare in the same way.
  std::string ask(const std::string& label, const std::string& command,
                  json args = json::object()) {
    return shown(call(label, command, std::move(args)));
  }
  std::string report(const json& payload, const std::string& label = "main") {
    return ask(label, "navigation_report_ring_readiness", {{"payload", payload}});
  }
  std::string hand_off(const std::string& label = "main") {
    return ask(label, "navigation_mark_ring_handoff_ready");
  }

  // These reach the very objects the commands lock, so a test can read, preset or poison what a
  // command will find.
  SharedRingReadiness& readiness() { return *app->state<SharedRingReadiness>(); }
  NavigationHandoffState& handoff() { return *app->state<NavigationHandoffState>(); }
  // The first dereference takes the guard out of the lock's result, the second reads the state. A
  // poisoned lock yields no guard, so this is only for a readiness that has not been poisoned. The
  // copy lets the lock go at the end of the statement.
  RingReadinessState kept() { return **readiness().lock(); }
  void set_main_ready(bool ready) { (*handoff().lock())->main_ready = ready; }
  void park(json navigation) { (*handoff().lock())->park(std::move(navigation)); }
  std::optional<json> parked() { return (*handoff().lock())->parked(); }

  // The named events fail until the next fail_emit. `during` belongs to the very next emit alone:
  // that emit takes it, but runs it only if its own event is one of the failing ones.
  void fail_emit(std::set<std::string> events, std::function<void()> during = {}) {
    std::lock_guard lock(mutex_);
    failing_ = std::move(events);
    during_failure_ = std::move(during);
  }
  // The events the bodies sent (or tried to), in order, since the last look.
  std::vector<std::string> sent() {
    std::lock_guard lock(mutex_);
    return std::exchange(sent_, {});
  }
  // {event, payload} each window's page received, in order.
  std::vector<std::pair<std::string, json>> received(const std::string& label) {
    return driver->events(label);
  }
  // Unlike sent(), this does not clear anything: the entries add up over the Shell's life.
  std::vector<std::pair<std::string, json>> logged() {
    return test::events_with_prefix(dir_.path() / "events.log", "choice_ring.");
  }

  fw::sim::Driver* driver = nullptr;
  fw::App* app = nullptr;
  std::shared_ptr<command_table::Dispatcher> dispatcher;

 private:
  // Sends as the framework does, unless the test made this event fail.
  Status emit(const std::string& event, const json& payload) {
    std::function<void()> during;
    bool failing = false;
    {
      // The event is recorded before its outcome is decided, so a failed send shows in sent() too.
      // The lock covers only this bookkeeping. `during` runs after it is released and may
      // therefore call back into the Shell, even into sent(), without a deadlock.
      std::lock_guard lock(mutex_);
      sent_.push_back(event);
      failing = failing_.count(event) > 0;
      during = std::exchange(during_failure_, {});
    }
    if (failing) {
      if (during) during();
      return fail("failed to emit " + event);
    }
    return app->emit(event, payload);
  }

  base::env::ScopedOverride env_;
  test::TempDir dir_;
  std::shared_ptr<base::Executor> executor_;
  std::unique_ptr<test::SimShell> shell_;
  std::mutex mutex_;
  std::vector<std::string> sent_;
  std::set<std::string> failing_;
  std::function<void()> during_failure_;
};

// The hub is reported as not ready on purpose: a kept or sent `true` can then only come from the
// hand-off. The single status makes the logged count 1.
const json kReady = {
    {"appStatus", "ready"}, {"hubReady", false}, {"zerkaStatuses", {{"a", "ready"}}}};

// The effective hub is ready if the page reported it or the main page has handed off: false with
// false stays false, false with true becomes true, true with false stays true.
TEST(NavigationReport, KeepsAndSendsTheEffectiveReadiness) {
  struct Case {
    const char* name;
    bool main_ready;
    json payload;
    bool hub_kept;
  };
  const std::vector<Case> cases = {
      {"before the hand-off", false, kReady, false},
      {"after the hand-off", true, kReady, true},
      {"reported ready", false, {{"hubReady", true}, {"zerkaStatuses", json::object()}}, true},
  };
  for (const auto& c : cases) {
    // A fresh Shell for each case keeps the kept state, the received events and the log from
    // carrying over.
    Shell shell;
    shell.set_main_ready(c.main_ready);
    EXPECT_EQ(shell.report(c.payload), "value null") << c.name;
    // The whole expected state comes from the module's own functions; the literal `hub_kept` in
    // the table checks the one field that matters without relying on them.
    auto expected =
        ring_readiness::read_ring_readiness(c.payload)->effective_for_main_handoff(c.main_ready);
    EXPECT_EQ(shell.kept(), expected) << c.name;
    EXPECT_EQ(shell.kept().hub_ready, c.hub_kept) << c.name;
    for (const char* label : {"main", "choice-ring"}) {
      std::vector<std::pair<std::string, json>> want = {
          {"ring:readiness", json(ring_readiness::to_json(expected))}};
      // The answer may come before the pages have received the event, hence the wait. Comparing
      // the whole list also rules out an extra event ahead of it.
      EXPECT_TRUE(test::eventually([&] { return shell.received(label) == want; }))
          << c.name << " " << label;
    }
    // The log keeps the hub as reported beside the hub in effect. After the hand-off the two
    // differ: false was reported, true is in effect.
    const json fields = {{"reportedHubReady", c.payload["hubReady"]},
                         {"effectiveHubReady", c.hub_kept},
                         {"mainAppReady", c.main_ready},
                         {"zerkaStatusCount", expected.zerka_statuses.size()}};
    EXPECT_EQ(
        shell.logged(),
        (std::vector<std::pair<std::string, json>>{{"choice_ring.readiness_reported", fields}}))
        << c.name;
  }
}

// One Shell runs through all the refusals, and after each one the state must still be the default,
// with nothing sent and nothing logged. A refusal that left something behind is caught at its own
// step.
TEST(NavigationReport, RefusalsChangeNothing) {
  Shell shell;
  auto unchanged = [&](const char* name) {
    EXPECT_EQ(shell.kept(), RingReadinessState::default_state()) << name;
    EXPECT_TRUE(shell.sent().empty()) << name;
    EXPECT_TRUE(shell.logged().empty()) << name;
  };
  EXPECT_EQ(shell.report(kReady, "choice-ring"),
            refused("command is restricted to the main window"));
  unchanged("ring window");
  // The ids and values are well formed, so the count alone is the reason for the refusal.
  EXPECT_EQ(shell.report({{"hubReady", false}, {"zerkaStatuses", statuses(1025)}}),
            refused("choice ring readiness contains too many zerkas"));
  unchanged("1025 statuses");
  EXPECT_EQ(shell.report({{"hubReady", false}, {"zerkaStatuses", {{"", "ready"}}}}),
            refused("choice ring readiness contains an invalid zerka id"));
  unchanged("empty id");
  EXPECT_EQ(shell.report({{"zerkaStatuses", json::object()}}),
            refused("invalid args `payload` for command `navigation_report_ring_readiness`: key "
                    "`payload`: missing field `hubReady`"));
  unchanged("hub missing");

  // A key written twice shows only in the page's text.
  std::optional<fw::Answer> answer;
  {
    // json::parse keeps one value for a repeated key, so the record carries the raw text as well,
    // and the refusal can only be drawn from that. The records stay in scope until the answer has
    // arrived.
    test::CallRecords records([&](fw::Answer a) { answer = std::move(a); });
    const std::string text = R"({"payload":{"hubReady":true,"hubReady":false,"zerkaStatuses":{}}})";
    ASSERT_TRUE(shell.dispatcher->dispatch(
        records.make("navigation_report_ring_readiness", "main", kFront, json::parse(text), text)));
    ASSERT_TRUE(test::eventually([&] { return answer.has_value(); }));
  }
  EXPECT_EQ(shown(*answer), refused("invalid args `payload` for command "
                                    "`navigation_report_ring_readiness`: key `payload`: "
                                    "duplicate field `hubReady`"));
  unchanged("duplicate key");

  // Poisoning cannot be undone here, so it comes last. The readiness itself is not poisoned, which
  // is why unchanged() can still read it.
  poison(shell.handoff());
  EXPECT_EQ(shell.report(kReady), refused("navigation handoff state poisoned"));
  unchanged("hand-off poisoned");
}

// Together the two halves fix the order of a report: the state is stored, then the event is sent,
// then the log is written. A failure leaves the earlier steps done and the later ones undone.
TEST(NavigationReport, PoisonedReadinessAndAFailedEvent) {
  {
    Shell shell;
    // kept() is not called in this block, since a poisoned lock has no guard to read through.
    poison(shell.readiness());
    EXPECT_EQ(shell.report(kReady), refused("ring readiness state poisoned"));
    EXPECT_TRUE(shell.sent().empty());
  }
  Shell shell;
  shell.fail_emit({"ring:readiness"});
  EXPECT_EQ(shell.report(kReady), refused("failed to emit ring:readiness"));
  EXPECT_EQ(shell.kept(), *ring_readiness::read_ring_readiness(kReady)) << "kept all the same";
  EXPECT_TRUE(shell.logged().empty());
}

// Two hand-offs follow one report. The first sends the navigation, main-ready and the readiness;
// the second has no navigation left and sends two events. With the report's own event that makes
// the six listed below.
TEST(NavigationHandoff, AParkedNavigationGoesOutOnceBeforeMainReady) {
  Shell shell;
  EXPECT_EQ(shell.report(kReady), "value null");
  const json navigation = {{"zerkaId", "z-9"}, {"source", "ring"}};
  // Only one navigation is held: the second park replaces the first, and "older" must not reach a
  // page.
  shell.park({{"zerkaId", "older"}});
  shell.park(navigation);
  EXPECT_EQ(shell.hand_off(), "value null");
  EXPECT_EQ(shell.hand_off(), "value null");

  // Built through the same reading and writing as the real payload, then changed in the one field
  // that the hand-off raises.
  json hub_ready = ring_readiness::to_json(*ring_readiness::read_ring_readiness(kReady));
  hub_ready["hubReady"] = true;
  const std::vector<std::pair<std::string, json>> want = {
      {"ring:readiness",
       json(ring_readiness::to_json(*ring_readiness::read_ring_readiness(kReady)))},
      {"navigation:onNavigateToZerka", navigation},
      {"ring:main-ready", nullptr},
      {"ring:readiness", hub_ready},
      {"ring:main-ready", nullptr},
      {"ring:readiness", hub_ready},
  };
  for (const char* label : {"main", "choice-ring"})
    EXPECT_TRUE(test::eventually([&] { return shell.received(label) == want; })) << label;
  EXPECT_TRUE(shell.kept().hub_ready);
  EXPECT_FALSE(shell.parked());
  const json fields = {{"hubReady", true}, {"zerkaStatusCount", 1}};
  auto logged = shell.logged();
  // One entry for the report and one for each hand-off. The size is asserted because the next
  // lines index into the list.
  ASSERT_EQ(logged.size(), 3u);
  EXPECT_EQ(logged[1], (std::pair<std::string, json>{"choice_ring.main_handoff_ready", fields}));
  EXPECT_EQ(logged[2], logged[1]);

  // After the main page reloads, a report stands as given again.
  shell.set_main_ready(false);
  // The kept hub was true until here. A report replaces the kept state and does not merge with it,
  // so with the flag down the reported false stands.
  EXPECT_EQ(shell.report(kReady), "value null");
  EXPECT_FALSE(shell.kept().hub_ready);
}

// A hand-off raises the flag, then sends the navigation, main-ready and the readiness, and logs
// last. In each row the sends stop at the one that fails, which is therefore the last name in
// `sent`.
TEST(NavigationHandoff, FailedSendsAndRefusals) {
  struct Case {
    const char* name;
    std::set<std::string> failing;
    bool newer_parked_meanwhile;
    std::string answer;
    std::vector<std::string> sent;
    std::optional<json> parked_after;
  };
  const json first = {{"zerkaId", "first"}};
  const json newer = {{"zerkaId", "newer"}};
  const std::vector<Case> cases = {
      {"navigation not sent: it waits for the next hand-off",
       {"navigation:onNavigateToZerka"},
       false,
       refused("failed to emit navigation:onNavigateToZerka"),
       {"navigation:onNavigateToZerka"},
       first},
      {"navigation not sent, a newer one parked meanwhile: the newer stays",
       {"navigation:onNavigateToZerka"},
       true,
       refused("failed to emit navigation:onNavigateToZerka"),
       {"navigation:onNavigateToZerka"},
       newer},
      {"main-ready not sent: the navigation went out",
       {"ring:main-ready"},
       false,
       refused("failed to emit ring:main-ready"),
       {"navigation:onNavigateToZerka", "ring:main-ready"},
       std::nullopt},
      {"readiness not sent",
       {"ring:readiness"},
       false,
       refused("failed to emit ring:readiness"),
       {"navigation:onNavigateToZerka", "ring:main-ready", "ring:readiness"},
       std::nullopt},
  };
  for (const auto& c : cases) {
    Shell shell;
    shell.park(first);
    // The callback runs inside the failing emit and takes the hand-off lock to park. The row with
    // a newer navigation can only finish if the command does not hold that lock while it sends.
    shell.fail_emit(c.failing, [&] {
      if (c.newer_parked_meanwhile) shell.park(newer);
    });
    EXPECT_EQ(shell.hand_off(), c.answer) << c.name;
    EXPECT_EQ(shell.sent(), c.sent) << c.name;
    // Only an unsent navigation is put back, and only into an empty place: "first" returns when
    // nothing else was parked, but "newer" is not overwritten by it.
    EXPECT_EQ(shell.parked(), c.parked_after) << c.name;
    EXPECT_TRUE((*shell.handoff().lock())->main_ready) << c.name << ": the flag stays set";
    EXPECT_TRUE(shell.logged().empty()) << c.name;
  }

  Shell shell;
  shell.park(first);
  // The window is judged before anything is taken: the navigation is still parked and the flag
  // still down.
  EXPECT_EQ(shell.hand_off("choice-ring"), refused("command is restricted to the main window"));
  EXPECT_EQ(shell.parked(), first);
  EXPECT_FALSE((*shell.handoff().lock())->main_ready);
  poison(shell.readiness());
  EXPECT_EQ(shell.hand_off(), refused("ring readiness state poisoned"));
  // The readiness is locked only after two sends, so its poisoning is found with the navigation
  // and main-ready already out.
  EXPECT_EQ(shell.sent(),
            (std::vector<std::string>{"navigation:onNavigateToZerka", "ring:main-ready"}));
  poison(shell.handoff());
  EXPECT_EQ(shell.hand_off(), refused("navigation handoff state poisoned"));
  // The earlier look emptied the list, and the hand-off lock is the first thing the command needs,
  // so nothing new was sent.
  EXPECT_TRUE(shell.sent().empty());
}

}  // namespace
}  // namespace vessa::choice_ring::commands
