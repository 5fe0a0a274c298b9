#pragma once

// The docked icon over the sim backend and the simulated desktop: the macOS platform with its
// real docked surface on a manual clock, the registered controller, desktop flags and a Choice
// Ring double, a page store the test can make fail, the docked icon's commands behind the
// command channel, and a native event sink that completes travels as the native event handling
// does.

#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "app_lifecycle/commands.hpp"
#include "app_lifecycle/doubles.hpp"
#include "base/env.hpp"
#include "base/executor.hpp"
#include "choice_ring/commands/commands.hpp"
#include "choice_ring/docked_icon/commands/commands.hpp"
#include "choice_ring/docked_icon/operations.hpp"
#include "command_table/dispatcher.hpp"
#include "docked_geometry/docked_geometry.hpp"
#include "framework/sim/sim.hpp"
#include "launch_flags/launch_flags.hpp"
#include "launcher/sim_shell.hpp"
#include "native/desktop/sim.hpp"
#include "native/docked_surface/surface.hpp"
#include "native/macos_platform.hpp"
#include "support/eventually.hpp"
#include "support/poison.hpp"

namespace vessa::choice_ring::docked_icon::test {

namespace fw = framework;
namespace ct = command_table;
using native::IconBounds;
using nlohmann::json;

inline constexpr std::int32_t kAfterEffects = 100;
inline constexpr std::int32_t kFinder = 200;
inline const IconBounds kNestBounds{1806, 502, 76, 76};

inline std::string shown(const fw::Answer& answer) {
  return answer ? "value " + answer->dump() : "error " + answer.error().dump();
}

using vessa::test::poison;

// The page's key-value store as the preload dispatcher answers native callers.
class Store {
 public:
  Result<json> dispatch(std::string_view name_space, std::string_view method, const json& args) {
    std::lock_guard lock(mutex_);
    EXPECT_EQ(name_space, "storage");
    const std::string key = args.at(0).get<std::string>() + "::" + args.at(1).get<std::string>();
    if (method == "getStorage") {
      auto found = items_.find(key);
      return found == items_.end() ? json(nullptr) : found->second;
    }
    if (failure) return fail(*failure);
    items_[key] = args.at(2);
    return json(true);
  }
  std::optional<json> item(const std::string& key) {
    std::lock_guard lock(mutex_);
    auto found = items_.find(key);
    if (found == items_.end()) return std::nullopt;
    return found->second;
  }
  void put(const std::string& key, json value) {
    std::lock_guard lock(mutex_);
    items_[key] = std::move(value);
  }
  std::optional<std::string> failure;  // set with no call under way

 private:
  std::mutex mutex_;
  std::map<std::string, json> items_;
};

class Rig {
 public:
  // `more` registers further commands before the application is built.
  // `manage_platform` false leaves the native platform out of the application's registry, as
  // before setup has made it (the commands' own injected platform is still this one).
  explicit Rig(bool packaged = false, const std::function<void(Rig&)>& more = {},
               bool manage_platform = true)
      : packaged_("VESSA_PACKAGED", packaged ? std::optional<std::string>("true") : std::nullopt) {
    launch_flags::RUNTIME_RESOURCES_READY.store(true);
    sim->launch(kAfterEffects, "com.adobe.AfterEffects");
    sim->launch(kFinder, "com.apple.finder");
    sim->launch(static_cast<std::int32_t>(::getpid()), "io.kestro.vessa");
    base::ExecutorOptions timing;
    timing.clock = clock;
    executor = std::make_shared<base::Executor>(timing);
    EXPECT_TRUE(
        dispatcher->add_record_reader<ct::records::IconBounds>(docked_geometry::read_icon_bounds));
    EXPECT_TRUE(dispatcher->provide_state<ct::states::NativePlatform>(
        [this]() -> std::shared_ptr<native::NativePlatform> { return platform; }));
    commands::Deps deps;
    deps.app = [this] { return shell ? shell->app.get() : nullptr; };
    deps.preload_dispatch = dispatch;
    EXPECT_TRUE(commands::register_commands(*dispatcher, deps));
    if (more) more(*this);
    shell = std::make_unique<vessa::test::SimShell>([this](fw::Builder& builder) {
      builder.executor(executor).invoke_handler(
          [this](fw::AdmittedCall call) { return dispatcher->dispatch(std::move(call)); });
      builder.manage(controller);
      builder.manage(desktop);
      builder.manage<app_lifecycle::ChoiceRingController>(ring);
    });
    driver = shell->driver.get();
    app = shell->app.get();
    EXPECT_TRUE(app->access_table().append_capability({"test-docked-icon",
                                                       true,
                                                       {},
                                                       {"docked-icon", "main", "onboarding"},
                                                       {},
                                                       {"allow-desktop-bridge"}}));
    shell->open_page("main");
    shell->open_page("onboarding");
    shell->listen("main", "docked-icon:animation-complete");
    native::macos::PlatformOptions options;
    options.ring.desktop = sim;
    options.ring.timer_clock = clock;
    options.docked_surface = native::docked_surface::make_factory({clock});
    auto made = native::macos::MacNativePlatform::create(*app, std::move(options));
    EXPECT_TRUE(made) << made.error();
    if (made) platform = *made;
    // The registry gets a handle that does not own the platform: the platform's tasks ask the
    // loop for answers, so it is released while the loop still runs (the destructor).
    if (manage_platform) app->manage<native::NativePlatform>(unowned_platform());
    platform->set_event_sink([this](native::NativeEvent event) {
      auto* finished = std::get_if<native::events::DockedIconAnimationFinished>(&event);
      if (finished == nullptr) return;
      Status done = complete_docked_icon_animation(parts(), *finished);
      std::lock_guard lock(mutex_);
      completions_.push_back(done ? "done" : done.error());
    });
  }
  ~Rig() {
    platform.reset();
    shell.reset();
    dispatcher->shutdown();
  }

  std::shared_ptr<native::NativePlatform> unowned_platform() {
    return {std::shared_ptr<void>(), platform.get()};
  }
  DockedIconParts parts() { return {*app, *controller, *platform, *desktop, dispatch}; }

  std::string call(const std::string& label, const std::string& command,
                   json args = json::object()) {
    auto answer = driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return shown(answer.get());
  }

  // The controller's record now.
  DockedIconController now() { return **controller->lock(); }
  json snapshot() { return now().snapshot(); }
  app_lifecycle::DesktopFlags flags() { return **desktop->lock(); }
  void set_flags(bool docked_mode, bool icon_active) {
    auto flags = *desktop->lock();
    flags->docked = docked_mode;
    flags->docked_icon_active = icon_active;
  }
  // Nested at `bounds` as a completed nest leaves it; answers the generation.
  std::uint64_t dock(const IconBounds& bounds = kNestBounds) {
    auto c = *controller->lock();
    auto generation = c->begin_nest(bounds);
    EXPECT_TRUE(generation);
    EXPECT_TRUE(c->finish_nest(*generation));
    return *generation;
  }
  fw::sim::WindowRecord icon() { return *driver->window("docked-icon"); }
  // The "docked-icon:animation-complete" payloads the main page received.
  std::vector<json> completion_events() {
    std::vector<json> out;
    for (auto& [event, payload] : driver->events("main"))
      if (event == "docked-icon:animation-complete") out.push_back(payload);
    return out;
  }
  // The answers of the completions the sink ran.
  std::vector<std::string> completions() {
    std::lock_guard lock(mutex_);
    return completions_;
  }
  // Moves the clock on until `done` holds.
  bool run_until(const std::function<bool()>& done) {
    return vessa::test::eventually([&] {
      if (done()) return true;
      clock->advance(std::chrono::milliseconds(2));
      return false;
    });
  }

  base::env::ScopedOverride packaged_;
  std::shared_ptr<base::ManualClock> clock = std::make_shared<base::ManualClock>();
  std::shared_ptr<base::Executor> executor;
  std::shared_ptr<native::desktop::SimDesktop> sim =
      std::make_shared<native::desktop::SimDesktop>();
  std::shared_ptr<ct::Dispatcher> dispatcher = std::make_shared<ct::Dispatcher>(ct::Pools{
      [](std::function<void()> job) { job(); }, [](std::function<void()> job) { job(); }});
  std::shared_ptr<SharedDockedIconController> controller =
      std::make_shared<SharedDockedIconController>();
  std::shared_ptr<app_lifecycle::DesktopState> desktop =
      std::make_shared<app_lifecycle::DesktopState>();
  std::shared_ptr<vessa::test::RingDouble> ring = std::make_shared<vessa::test::RingDouble>();
  Store store;
  docked_geometry::PreloadDispatch dispatch = [this](std::string_view name_space,
                                                     std::string_view method, const json& args) {
    return store.dispatch(name_space, method, args);
  };
  std::unique_ptr<vessa::test::SimShell> shell;
  fw::sim::Driver* driver = nullptr;
  fw::App* app = nullptr;
  std::shared_ptr<native::macos::MacNativePlatform> platform;

 private:
  std::mutex mutex_;
  std::vector<std::string> completions_;
};

}  // namespace vessa::choice_ring::docked_icon::test
