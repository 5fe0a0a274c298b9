/*
 * Runs a simulated application in which window commands take the same path as a page's call. The
 * call enters through the sim driver, reaches the dispatcher through the invoke handler, passes
 * the gates and runs on the executor's pools, and its answer comes back through a future. The
 * doubles replace the ring session and the docked nest, counting calls and returning chosen
 * errors. Tests then read the results from the driver's record of operations and events, or from
 * the shared state objects that the fixture keeps hold of.
 */
#pragma once

// A sim shell with what the window builders and commands find registered: the tray's quit state,
// the desktop flags, the navigation hand-off, the item cache, a recording ring controller and
// session, a recording docked nest, an executor on a manual clock (one async worker, so a marker
// job shows that every job queued before it has run), and the window commands on a dispatcher
// behind the build's access table.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_authority/gates.hpp"
#include "app_lifecycle/desktop_state.hpp"
#include "app_lifecycle/doubles.hpp"
#include "base/env.hpp"
#include "base/executor.hpp"
#include "choice_ring/handoff.hpp"
#include "command_table/dispatcher.hpp"
#include "launcher/sim_shell.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"
#include "tray/tray.hpp"
#include "windowing/builders/builders.hpp"
#include "windowing/commands/commands.hpp"
#include "zerka_resources_cache/runtime.hpp"

namespace vessa::test {

// The trailing slash is part of the value: tests append page paths to it directly.
inline constexpr const char* kFront = "https://app.kestro.example/io.kestro/";

template <typename T>
void poison(base::Poisonable<T>& value) {
  // The guard is destroyed while the exception unwinds, and that is what marks the value as
  // poisoned. The exception ends here, so the caller sees only the mark.
  try {
    auto guard = value.lock("poisoned");
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// The same method for state whose lock() takes no message, such as DesktopState.
template <typename State>
void poison_state(State& state) {
  try {
    auto guard = state.lock();
    throw std::runtime_error("holder failed");
  } catch (const std::runtime_error&) {
  }
}

// The mutex lets a test set and read values while a command uses the session on an executor
// thread.
class SessionDouble final : public windowing::builders::RingWindowSession {
 public:
  Status reset_renderer() override {
    std::lock_guard lock(mutex_);
    // Counted before the failure check, so a refused reset is included.
    ++resets_;
    if (renderer_poisoned) return fail("ring renderer state poisoned");
    return ok();
  }
  void forget_renderer_ready() override {
    std::lock_guard lock(mutex_);
    ++forgets_;
  }
  Result<Session> session() override {
    std::lock_guard lock(mutex_);
    if (session_poisoned) return fail("ring state poisoned");
    return now;
  }
  void set(Phase phase, std::uint64_t generation) {
    std::lock_guard lock(mutex_);
    now = {phase, generation};
  }
  void set_poisoned(bool poisoned) {
    std::lock_guard lock(mutex_);
    session_poisoned = poisoned;
  }
  int resets() {
    std::lock_guard lock(mutex_);
    return resets_;
  }
  int forgets() {
    std::lock_guard lock(mutex_);
    return forgets_;
  }
  // Written without the mutex, so set it while no call is in flight.
  bool renderer_poisoned = false;  // set before use

 private:
  std::mutex mutex_;
  Session now;
  bool session_poisoned = false;
  int resets_ = 0;
  int forgets_ = 0;
};

class NestDouble final : public windowing::builders::MainWindowNest {
 public:
  Status nest_main_window(framework::App&) override {
    // Counted even when an error is returned, so a test can see that the nest was attempted.
    ++nests;
    if (error) return fail(*error);
    return ok();
  }
  std::atomic<int> nests{0};
  std::optional<std::string> error;  // set before use
};

class WindowShell {
 public:
  WindowShell()
      : shell(
            [this](framework::Builder& builder) {
              builder.manage(tray);
              builder.manage(desktop);
              builder.manage(handoff);
              builder.manage(cache);
              // The explicit type registers the double under the interface that the code looks up,
              // as in the two lines below. Left to deduction, it would be filed under its own
              // class.
              builder.manage<app_lifecycle::ChoiceRingController>(ring);
              builder.manage<windowing::builders::RingWindowSession>(session);
              builder.manage<windowing::builders::MainWindowNest>(nest);
              builder.executor(executor);
              builder.invoke_handler([this](framework::AdmittedCall call) {
                return dispatcher->dispatch(std::move(call));
              });
            },
            [](framework::App& app, const framework::RunEvent& event) {
              tray::handle_run_event(app, event);
            }) {
    for (auto& gate : app_authority::shared_gates(build_config::compiled_settings())) {
      EXPECT_TRUE(dispatcher->add_gate(gate.name, std::move(gate.check)));
    }
    // The commands ask for the app on each call, through a function, instead of holding a pointer
    // from registration.
    EXPECT_TRUE(
        windowing::commands::register_commands(*dispatcher, {[this] { return shell.app.get(); }}));
  }
  // Shut down while all members still exist, since the handler and queued calls use them.
  ~WindowShell() { dispatcher->shutdown(); }

  framework::App& app() { return *shell.app; }
  framework::sim::Driver& driver() { return *shell.driver; }

  Answer call(const std::string& label, const std::string& command,
              nlohmann::json args = nlohmann::json::object()) {
    auto answer = driver().invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(kHangGuard), std::future_status::ready);
    return answer.get();
  }

  // Injects the failures `set` writes into an otherwise clean set.
  template <typename Set>
  void inject(Set set) {
    // Starts from an empty set each time, so a second call replaces the earlier failures instead
    // of adding to them.
    framework::sim::Failures failures;
    set(failures);
    driver().inject(failures);
  }

  // Every timer due by now has fired and its job has run (one async worker: first in, first out).
  void drain_async() {
    (void)executor->spawn_after(std::chrono::milliseconds(0), [] {}).get();
  }

  // The whole text has to match: "always_on_top main" does not count "not_always_on_top main".
  int count(const std::string& operation) {
    int n = 0;
    for (const auto& op : driver().operations()) n += op == operation;
    return n;
  }

  // The events a listening page in `label` received under `name`.
  std::vector<nlohmann::json> received(const std::string& label, const std::string& name) {
    std::vector<nlohmann::json> out;
    for (const auto& [event, payload] : driver().events(label))
      if (event == name) out.push_back(payload);
    return out;
  }

  TempDir dir;
  struct Env {
    // With nullopt the two variables are unset, so values from the machine running the tests
    // cannot change which front is used.
    Env() {
      scope.set("VESSA_PACKAGED", "true").set("FRONT_URL", kFront);
      scope.set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt);
      scope.set("ONBOARDING_URL", std::nullopt);
    }
    base::env::ScopedOverride scope;
  } env;
  // Declared before the executor, which takes it on construction. Timers move only when a test
  // advances this clock.
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::Executor> executor = std::make_shared<base::Executor>(
      base::ExecutorOptions{.name = "windowing-test", .async_threads = 1, .clock = clock});
  std::shared_ptr<command_table::Dispatcher> dispatcher =
      std::make_shared<command_table::Dispatcher>(command_table::Pools{
          [e = executor](std::function<void()> job) { e->spawn(std::move(job)); },
          [e = executor](std::function<void()> job) { e->spawn_blocking(std::move(job)); }});
  std::shared_ptr<tray::TrayRuntime> tray =
      std::make_shared<tray::TrayRuntime>([](framework::App&) { return ok(); });
  std::shared_ptr<app_lifecycle::DesktopState> desktop =
      std::make_shared<app_lifecycle::DesktopState>();
  std::shared_ptr<choice_ring::NavigationHandoffState> handoff =
      std::make_shared<choice_ring::NavigationHandoffState>();
  std::shared_ptr<zerka_resources_cache::Runtime> cache = [this] {
    // Needs `dir`, which is declared earlier and so outlives the cache.
    auto made = zerka_resources_cache::Runtime::create(dir / "data");
    EXPECT_TRUE(made) << made.error();
    return *made;
  }();
  std::shared_ptr<RingDouble> ring = std::make_shared<RingDouble>();
  std::shared_ptr<SessionDouble> session = std::make_shared<SessionDouble>();
  std::shared_ptr<NestDouble> nest = std::make_shared<NestDouble>();
  // Stays the last member: its constructor registers the objects above, so they must exist first,
  // and it is destroyed before them.
  SimShell shell;
};

}  // namespace vessa::test
