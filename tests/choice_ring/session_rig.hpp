#pragma once

// A shell on the sim backend with the Choice Ring's real session: the application's wired states,
// the ring commands behind the command channel, a recording native platform, the window builders'
// double and an executor whose timers run on a manual clock. A "main" and a "choice-ring" window
// at the front URL listen for the ring's events.

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app/wiring.hpp"
#include "app_lifecycle/commands.hpp"
#include "app_lifecycle/doubles.hpp"
#include "app_lifecycle/log_reader.hpp"
#include "base/env.hpp"
#include "base/executor.hpp"
#include "choice_ring/answers.hpp"
#include "choice_ring/assignment.hpp"
#include "choice_ring/commands/commands.hpp"
#include "choice_ring/handoff.hpp"
#include "choice_ring/session/activation.hpp"
#include "choice_ring/session/release.hpp"
#include "choice_ring/session/session.hpp"
#include "framework/sim/sim.hpp"
#include "launch_flags/launch_flags.hpp"
#include "launcher/sim_shell.hpp"
#include "native/platform.hpp"
#include "observability/event_log.hpp"
#include "ring_readiness/ring_readiness.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vessa::choice_ring::test {

namespace fw = framework;
using nlohmann::json;
using namespace std::chrono_literals;

using vessa::test::poison;
using vessa::test::refused;
using vessa::test::shown;

inline constexpr const char* kFront = "https://app.kestro.example/io.kestro/";
inline const std::vector<std::string> kRingEvents = {"ring:show", "ring:hide", "ring:dismiss",
                                                     "electron:window-shown",
                                                     "navigation:onNavigateToZerka"};

// The native platform, recording the ring's calls; capture is on from `activate_ring` until
// `deactivate_ring`.
class RecordingPlatform final : public native::NativePlatform {
 public:
  void set_event_sink(native::NativeEventSink) override {}
  Status rearm_ring_hook() override { return {}; }
  Result<std::pair<double, double>> current_cursor_position() override {
    std::lock_guard lock(mutex_);
    if (cursor_error_) return fail(*cursor_error_);
    return cursor_;
  }
  Status activate_ring(double x, double y) override {
    std::function<void()> during;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(fmt::format("activate {} {}", x, y));
      if (activate_error_) return fail(*activate_error_);
      capturing_ = true;
      during = on_activate_;
    }
    if (during) during();
    return {};
  }
  void deactivate_ring() override {
    std::function<void()> during;
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back("deactivate");
      capturing_ = false;
      during = std::exchange(on_deactivate_, nullptr);
    }
    if (during) during();
  }
  void set_ring_healthy(bool healthy) override { note(fmt::format("healthy {}", healthy)); }
  void set_ring_trigger_gate(bool open) override { note(fmt::format("gate {}", open)); }
  void set_virtual_position(double x, double y) override {
    note(fmt::format("virtual {} {}", x, y));
  }
  Status set_middle_click_enabled(bool enabled) override {
    note(fmt::format("middle-click {}", enabled));
    return {};
  }
  Status set_cmd_right_click_enabled(bool enabled) override {
    note(fmt::format("cmd-right-click {}", enabled));
    return {};
  }
  Status reactivate_previous_app() override { return {}; }
  Status start_docked_icon(const native::IconBounds&) override { return {}; }
  Status restore_docked_icon() override { return {}; }
  Status start_docked_nest(const native::IconBounds&, const native::IconBounds&) override {
    return {};
  }
  Status start_docked_restore(const native::IconBounds&, const native::IconBounds&) override {
    return {};
  }
  void cancel_docked_animation() override {}
  Status move_docked_icon(double, double) override { return {}; }
  Status finish_docked_icon_drag(double, double) override { return {}; }
  Result<native::FrontmostApplication> frontmost_app() override {
    return native::FrontmostApplication{};
  }
  bool ring_hook_running() override { return true; }

  // The calls since the last look.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  bool capturing() {
    std::lock_guard lock(mutex_);
    return capturing_;
  }
  void fail_activation(std::optional<std::string> error) {
    std::lock_guard lock(mutex_);
    activate_error_ = std::move(error);
  }
  // Runs once capture has started, before the caller goes on.
  void during_activation(std::function<void()> during) {
    std::lock_guard lock(mutex_);
    on_activate_ = std::move(during);
  }
  // Runs once, on the next end of capture, before the caller goes on.
  void during_deactivation(std::function<void()> during) {
    std::lock_guard lock(mutex_);
    on_deactivate_ = std::move(during);
  }
  void set_cursor(std::pair<double, double> at, std::optional<std::string> error = {}) {
    std::lock_guard lock(mutex_);
    cursor_ = at;
    cursor_error_ = std::move(error);
  }

 private:
  void note(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }
  std::mutex mutex_;
  std::vector<std::string> calls_;
  bool capturing_ = false;
  std::optional<std::string> activate_error_;
  std::function<void()> on_activate_;
  std::function<void()> on_deactivate_;
  std::pair<double, double> cursor_{100, 100};
  std::optional<std::string> cursor_error_;
};

// The docked-icon controller's part in a session, recording what it was asked.
class DockedIconDouble final : public activation::RingDockedIcon {
 public:
  Result<bool> suppress_docked_icon_for_overlay(fw::App&) override {
    std::function<void()> during;
    {
      std::lock_guard lock(mutex_);
      calls_.emplace_back("suppress");
      if (suppress_error) return fail(*suppress_error);
      during = during_suppress;
    }
    if (during) during();
    return suppresses;
  }
  Status dock_ring_center_if_enabled(fw::App&, double x, double y) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(fmt::format("re-dock {} {}", x, y));
    return fail("the docked icon's own failure");
  }
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return std::exchange(calls_, {});
  }
  bool suppresses = true;
  std::optional<std::string> suppress_error;
  std::function<void()> during_suppress;

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

struct RigOptions {
  bool wired_states = true;    // without: no ring state is registered
  bool ring_window = true;     // a "choice-ring" window exists from the start
  bool docked_icon = false;    // a docked-icon controller is registered
  bool renderer_ready = true;  // the ring page has reported itself ready
  bool gate_open = true;       // the start-up gate
};

class Rig {
 public:
  explicit Rig(RigOptions options = {}) {
    env_.set("VESSA_PACKAGED", "true")
        .set("FRONT_URL", kFront)
        .set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt)
        .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", std::nullopt);
    EXPECT_TRUE(observability::set_log_path(dir_.path() / "events.log"));
    launch_flags::RUNTIME_RESOURCES_READY = true;
    activation::RING_ACTIVATION_READY = false;
    base::ExecutorOptions executor_options;
    executor_options.clock = clock;
    executor_ = std::make_shared<base::Executor>(executor_options);
    dispatcher = app::make_dispatcher(app::executor_pools(executor_)).value();
    commands::Deps deps;
    deps.app = [this] { return shell_ ? shell_->app.get() : nullptr; };
    EXPECT_TRUE(commands::register_commands(*dispatcher, deps));
    EXPECT_TRUE(dispatcher->provide_state<command_table::states::NativePlatform>(
        [this]() -> std::shared_ptr<native::NativePlatform> { return platform; }));
    shell_ = std::make_unique<vessa::test::SimShell>([&](fw::Builder& builder) {
      builder.executor(executor_).invoke_handler(app::command_handler(dispatcher));
      auto builders = vessa::test::window_builders(&main_error_, &ring_error);
      if (options.wired_states) {
        app::manage_wired_states(builder, builders);
      } else {
        builder.manage(builders);
      }
      builder.manage<native::NativePlatform>(platform);
      if (options.docked_icon) builder.manage<activation::RingDockedIcon>(docked);
    });
    driver = shell_->driver.get();
    app = shell_->app.get();
    // The docked icon's page is a built-in one; it only calls.
    shell_->open_page("docked-icon", "index.html", false);
    std::vector<std::string> labels = {"main"};
    if (options.ring_window) labels.emplace_back("choice-ring");
    for (const auto& label : labels) {
      shell_->open(label, kFront);
      for (const auto& event : kRingEvents) shell_->listen(label, event);
    }
    // The ring window waits hidden for its first session.
    if (options.ring_window) {
      EXPECT_TRUE(app->get_window("choice-ring")->hide());
    }
    if (options.wired_states && options.renderer_ready) (*renderer().lock())->ready = true;
    activation::RING_ACTIVATION_READY = options.gate_open;
  }
  ~Rig() {
    // Work under way (a watchdog check) finishes while the loop it may wait for still runs.
    executor_->shutdown();
    shell_.reset();
    dispatcher->shutdown();
    activation::RING_ACTIVATION_READY = false;
    launch_flags::RUNTIME_RESOURCES_READY = false;
  }

  fw::Answer call(const std::string& label, const std::string& command,
                  json args = json::object()) {
    auto answer = driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return answer.get();
  }
  std::string ask(const std::string& label, const std::string& command,
                  json args = json::object()) {
    return shown(call(label, command, std::move(args)));
  }
  std::string report(bool healthy) {
    return ask("choice-ring", "ring_set_healthy", {{"healthy", healthy}});
  }
  // Opens a session through the main page's command at a point of the default monitor.
  std::string open(double x = 100, double y = 200) {
    return ask("main", "ring_activate", {{"screenX", x}, {"screenY", y}});
  }
  // Opens a session directly, with an assignment or without.
  Result<json> open_with(std::optional<assignment::RingAssignment> assignment, double x = 100,
                         double y = 200) {
    return activation::activate_ring_runtime_with_assignment(*app, ring(), *platform,
                                                             std::move(assignment), x, y);
  }

  SharedChoiceRing& ring() { return *app->state<SharedChoiceRing>(); }
  SharedRendererState& renderer() { return *app->state<SharedRendererState>(); }
  assignment::RingAssignmentState& assignments() {
    return *app->state<assignment::RingAssignmentState>();
  }
  NavigationHandoffState& handoff() { return *app->state<NavigationHandoffState>(); }
  ring_readiness::SharedRingReadiness& readiness() {
    return *app->state<ring_readiness::SharedRingReadiness>();
  }
  ChoiceRingController record() { return **ring().lock(); }
  RingState state() { return record().state; }

  // {event, payload} the page in `label` received since the last look.
  std::vector<std::pair<std::string, json>> received(const std::string& label = "main") {
    auto all = driver->events(label);
    auto& seen = seen_[label];
    std::vector<std::pair<std::string, json>> out(all.begin() + static_cast<long>(seen), all.end());
    seen = all.size();
    return out;
  }
  // The "choice_ring." log events since the last look.
  std::vector<std::pair<std::string, json>> logged() {
    auto all = vessa::test::events_with_prefix(dir_.path() / "events.log", "choice_ring.");
    std::vector<std::pair<std::string, json>> out(all.begin() + static_cast<long>(logged_),
                                                  all.end());
    logged_ = all.size();
    return out;
  }
  std::vector<std::string> logged_names() {
    std::vector<std::string> out;
    for (const auto& [name, fields] : logged()) out.push_back(name);
    return out;
  }
  fw::sim::WindowRecord ring_window() { return *driver->window("choice-ring"); }
  // Forgets what happened so far (events, logs, platform calls).
  void settle() {
    (void)received("main");
    (void)received("choice-ring");
    (void)logged();
    (void)platform->calls();
  }
  // Adds to the backend's injected failures.
  void inject(const std::function<void(fw::sim::Failures&)>& change) {
    change(failures_);
    driver->inject(failures_);
  }
  // Every page event fails to reach its page (so does every answer: call routines directly).
  void fail_emits(std::optional<std::string> error) {
    inject([&](fw::sim::Failures& failures) { failures.evaluation = std::move(error); });
  }

  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<RecordingPlatform> platform = std::make_shared<RecordingPlatform>();
  std::shared_ptr<DockedIconDouble> docked = std::make_shared<DockedIconDouble>();
  std::optional<std::string> ring_error;
  fw::sim::Driver* driver = nullptr;
  fw::App* app = nullptr;
  std::shared_ptr<command_table::Dispatcher> dispatcher;

 private:
  base::env::ScopedOverride env_;
  vessa::test::TempDir dir_;
  std::optional<std::string> main_error_;
  std::shared_ptr<base::Executor> executor_;
  std::unique_ptr<vessa::test::SimShell> shell_;
  std::map<std::string, std::size_t> seen_;
  fw::sim::Failures failures_;
  std::size_t logged_ = 0;
};

inline assignment::RingAssignment an_assignment(std::string back_to = "item-7") {
  return {{"item-1", "action-1", "Blur", ""}, {std::move(back_to)}};
}

}  // namespace vessa::choice_ring::test
