// A Choice Ring session end to end on the simulated desktop: the native platform over it, its
// events delivered by the application's sink, the session's real roads, and the ring page
// calling through the command channel. A middle click over a host window opens the ring centred
// on that window's monitor, the ring page's health report takes the pointer, moves and buttons
// reach the page and never the host, and the page's action gives the pointer back.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app/wiring.hpp"
#include "app_config/context.hpp"
#include "app_lifecycle/doubles.hpp"
#include "base/env.hpp"
#include "base/executor.hpp"
#include "choice_ring/actions/native_events.hpp"
#include "choice_ring/actions/roads.hpp"
#include "choice_ring/session/activation.hpp"
#include "choice_ring/session/session.hpp"
#include "framework/sim/sim.hpp"
#include "launch_flags/launch_flags.hpp"
#include "launcher/sim_shell.hpp"
#include "native/desktop/sim.hpp"
#include "native/docked_surface/surface.hpp"
#include "native/macos_platform.hpp"
#include "observability/event_log.hpp"
#include "packaged_front.hpp"
#include "support/eventually.hpp"
#include "support/monitor.hpp"
#include "support/temp_dir.hpp"

namespace vessa::choice_ring {
namespace {

namespace fw = framework;
namespace et = native::desktop::event_type;
using nlohmann::json;
using namespace std::chrono_literals;

constexpr const char* kFront = test::kPackagedFront;
constexpr std::int32_t kPremiere = 100;
const std::vector<std::string> kRingEvents = {"ring:show",         "ring:hide", "ring:mouse-move",
                                              "ring:confirm",      "ring:back", "ring:dismiss",
                                              "ring:awaiting-main"};

class DesktopSession {
 public:
  DesktopSession() {
    test::use_packaged_front(env_);
    EXPECT_TRUE(observability::set_log_path(dir_.path() / "events.log"));
    launch_flags::RUNTIME_RESOURCES_READY = true;
    sim->set_trusted(true);
    sim->launch(kPremiere, "com.adobe.PremierePro.25");
    // Premiere Pro on the second monitor, which lies right of the first.
    sim->add_window("premiere", kPremiere, {1950, 40, 1200, 650});
    native::desktop::install_process_desktop(sim);

    executor_ = std::make_shared<base::Executor>();
    dispatcher_ = app::make_dispatcher(app::executor_pools(executor_)).value();
    app::Wiring wiring;
    wiring.app = [this] { return shell_ ? shell_->app.get() : nullptr; };
    EXPECT_TRUE(app::register_wired_commands(*dispatcher_, wiring));
    shell_ = std::make_unique<vessa::test::SimShell>([this](fw::Builder& builder) {
      builder.executor(executor_).invoke_handler(app::command_handler(dispatcher_));
      app::manage_wired_states(builder, vessa::test::window_builders());
    });
    driver = shell_->driver.get();
    app = shell_->app.get();
    driver->set_monitors({vessa::test::monitor("left", 0, 0, 1920, 1080),
                          vessa::test::monitor("right", 3840, 0, 2560, 1440, 2)});

    native::macos::PlatformOptions options;
    options.ring.desktop = sim;
    // The capture's own clock stands still: no session or heartbeat grows stale however slow the
    // machine.
    options.ring.now_ms = [] { return std::uint64_t{1'000'000}; };
    // The docked icon's own window and surface, whose clock never moves: it stays hidden.
    options.docked_surface = native::docked_surface::make_factory({surface_clock_});
    auto made = native::macos::MacNativePlatform::create(*app, std::move(options));
    EXPECT_TRUE(made) << made.error();
    platform_ = *made;
    app->manage<native::NativePlatform>(platform_);

    auto deps = std::make_shared<activation::NativeEventDeps>();
    deps->app = [this] { return app; };
    deps->roads = actions::session_roads();
    // This session stores no docked-icon placement and sees no docked-icon travel.
    deps->dispatch = [](std::string_view, std::string_view, const json&) -> Result<json> {
      return fail("no store in this session");
    };
    deps->complete_docked_icon_animation = [](fw::App&,
                                              const native::events::DockedIconAnimationFinished&) {
      return Status(fail("no docked icon in this session"));
    };
    platform_->set_event_sink(activation::native_event_sink(deps));

    for (const char* label : {"main", "choice-ring"}) {
      shell_->open(label, kFront);
      for (const auto& event : kRingEvents) shell_->listen(label, event);
    }
    EXPECT_TRUE(app->get_window("choice-ring")->hide());
    EXPECT_TRUE(platform_->rearm_ring_hook());
    activation::set_ring_activation_ready(*app, true);
  }
  ~DesktopSession() {
    // No delivery may reach the application while it goes.
    platform_->set_event_sink({});
    activation::set_ring_activation_ready(*app, false);
    platform_.reset();
    shell_.reset();
    dispatcher_->shutdown();
    native::desktop::install_process_desktop(nullptr);
    launch_flags::RUNTIME_RESOURCES_READY = false;
  }
  DesktopSession(const DesktopSession&) = delete;
  DesktopSession& operator=(const DesktopSession&) = delete;

  std::string ask(const std::string& label, const std::string& command,
                  json args = json::object()) {
    auto answer = driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    auto got = answer.get();
    return got ? "value " + got->dump() : "error " + got.error().dump();
  }
  // The ring page's health report; answers the session it reported into.
  json report_healthy() {
    auto answer = driver->invoke("choice-ring", "ring_set_healthy", {{"healthy", true}});
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    auto got = answer.get();
    EXPECT_TRUE(got) << got.error().dump();
    return got ? *got : json();
  }
  // The ring page's events since the last look, once `count` of them have arrived.
  std::vector<std::pair<std::string, json>> ring_page_events(std::size_t count) {
    EXPECT_TRUE(vessa::test::eventually([&] {
      return driver->events("choice-ring").size() >= seen_ + count;
    })) << "waiting for "
        << count << " events";
    auto all = driver->events("choice-ring");
    std::vector<std::pair<std::string, json>> out(all.begin() + static_cast<long>(seen_),
                                                  all.end());
    seen_ = all.size();
    return out;
  }
  RingSnapshot snapshot() { return (*app->state<SharedChoiceRing>()->lock())->snapshot(); }
  native::desktop::SimDesktop::Injected press(std::uint32_t type, double x, double y,
                                              std::int64_t button = 0, double dx = 0,
                                              double dy = 0) {
    return sim->inject(type, {x, y, dx, dy, button, 0});
  }

  std::shared_ptr<native::desktop::SimDesktop> sim =
      std::make_shared<native::desktop::SimDesktop>();
  fw::sim::Driver* driver = nullptr;
  fw::App* app = nullptr;

 private:
  base::env::ScopedOverride env_;
  vessa::test::TempDir dir_;
  std::shared_ptr<base::Executor> executor_;
  std::shared_ptr<base::ManualClock> surface_clock_ = std::make_shared<base::ManualClock>();
  std::shared_ptr<command_table::Dispatcher> dispatcher_;
  std::unique_ptr<vessa::test::SimShell> shell_;
  std::shared_ptr<native::macos::MacNativePlatform> platform_;
  std::size_t seen_ = 0;
};

TEST(NativeSession, ATriggerOverAHostOpensTheRingAndThePageHoldsThePointerUntilItActs) {
  DesktopSession s;
  ASSERT_EQ(s.report_healthy()["state"], "Idle");

  // The middle click over Premiere Pro never reaches it; the ring opens at the centre of the
  // monitor that window is on.
  auto trigger = s.press(et::kOtherMouseDown, 2500, 300, 2);
  EXPECT_EQ(trigger.answer.kind, native::desktop::TapAnswer::Kind::swallow);
  EXPECT_FALSE(trigger.window);
  auto shown = s.ring_page_events(1);
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0].first, "ring:show");
  EXPECT_EQ(shown[0].second["screenCenterX"], 2560);
  EXPECT_EQ(shown[0].second["screenCenterY"], 360);
  EXPECT_EQ(shown[0].second["assignMode"], false);
  EXPECT_EQ(s.snapshot().state, RingState::Active);
  EXPECT_TRUE(s.driver->window("choice-ring")->visible);
  EXPECT_TRUE(s.sim->cursor().visible())
      << "the pointer stays the user's until the page is healthy";
  s.press(et::kOtherMouseUp, 2500, 300, 2);

  // The healthy report takes the pointer: hidden, parked at the ring's centre.
  ASSERT_EQ(s.report_healthy()["state"], "Active");
  EXPECT_FALSE(s.sim->cursor().visible());
  EXPECT_FALSE(s.driver->window("choice-ring")->cursor_visible);
  EXPECT_TRUE(s.snapshot().native_capture_started);

  // Moves reach the ring page as the virtual cursor's position from the ring's centre (a move
  // still waiting when the next arrives gives way to it), buttons as events of their own, and
  // none of it reaches the host.
  const auto swallowed = native::desktop::TapAnswer::Kind::swallow;
  EXPECT_EQ(s.press(et::kMouseMoved, 2500, 300, 0, 12, -5).answer.kind, swallowed);
  EXPECT_EQ(s.press(et::kMouseMoved, 2500, 300, 0, 3, 0).answer.kind, swallowed);
  const std::pair<std::string, json> last_move{"ring:mouse-move",
                                               {{"screenX", 2575.0}, {"screenY", 355.0}}};
  std::vector<std::pair<std::string, json>> moves;
  ASSERT_TRUE(vessa::test::eventually([&] {
    for (auto& event : s.ring_page_events(0)) moves.push_back(std::move(event));
    return !moves.empty() && moves.back() == last_move;
  }));
  for (const auto& [name, payload] : moves) EXPECT_EQ(name, "ring:mouse-move") << payload;
  for (auto [type, button] :
       std::vector<std::pair<std::uint32_t, std::int64_t>>{{et::kLeftMouseDown, 0},
                                                           {et::kLeftMouseUp, 0},
                                                           {et::kRightMouseDown, 1},
                                                           {et::kRightMouseUp, 1},
                                                           {et::kOtherMouseDown, 2},
                                                           {et::kOtherMouseUp, 2}}) {
    EXPECT_EQ(s.press(type, 2500, 300, button).answer.kind, swallowed) << type;
  }
  EXPECT_EQ(s.ring_page_events(3),
            (std::vector<std::pair<std::string, json>>{
                {"ring:confirm", nullptr}, {"ring:back", nullptr}, {"ring:dismiss", nullptr}}));
  EXPECT_TRUE(s.sim->received("premiere").empty());

  // The page's "dismissed" closes the ring, gives the pointer back and Premiere Pro the front.
  EXPECT_EQ(s.ask("choice-ring", "ring_renderer_action", {{"action", "dismissed"}}), "value null");
  EXPECT_TRUE(s.sim->cursor().visible());
  EXPECT_TRUE(s.driver->window("choice-ring")->cursor_visible);
  EXPECT_FALSE(s.driver->window("choice-ring")->visible);
  EXPECT_EQ(s.snapshot().state, RingState::Idle);
  EXPECT_EQ(s.ring_page_events(1),
            (std::vector<std::pair<std::string, json>>{{"ring:hide", nullptr}}));
  EXPECT_EQ(s.sim->activations(), std::vector<std::int32_t>{kPremiere});

  // Closed, the ring hands pointer input to the host again.
  EXPECT_EQ(s.press(et::kLeftMouseDown, 2500, 300).window, "premiere");
}

// The ring page's action runs on an async worker, as its command is declared: the pointer is handed
// back from there, and the loop thread stays free for the windows the action shows.
TEST(NativeSession, TheRingPagesActionRunsOnAnAsyncWorker) {
  DesktopSession s;
  ASSERT_EQ(s.report_healthy()["state"], "Idle");
  s.press(et::kOtherMouseDown, 2500, 300, 2);
  ASSERT_EQ(s.ring_page_events(1).at(0).first, "ring:show");
  s.press(et::kOtherMouseUp, 2500, 300, 2);
  ASSERT_EQ(s.report_healthy()["state"], "Active");
  std::mutex lock;
  std::vector<std::pair<std::string, bool>> calls;  // the cursor call, and whether on the loop
  s.sim->after_cursor_call([&](std::string_view call) {
    std::lock_guard guard(lock);
    calls.emplace_back(std::string(call), s.app->on_loop_thread());
  });
  EXPECT_EQ(s.ask("choice-ring", "ring_renderer_action", {{"action", "dismissed"}}), "value null");
  s.sim->after_cursor_call(nullptr);
  std::lock_guard guard(lock);
  ASSERT_FALSE(calls.empty());
  for (const auto& [call, on_loop] : calls) EXPECT_FALSE(on_loop) << call;
}

TEST(NativeSession, OnScaledMonitorsTheRingWorksInPointsWhileTheDeviceSpeaksPixels) {
  DesktopSession s;
  // Two monitors side by side at twice the density: each 3840 × 2160 device pixels, 1920 × 1080
  // points; Premiere Pro spans both.
  s.driver->set_monitors({vessa::test::monitor("left", 0, 0, 3840, 2160, 2),
                          vessa::test::monitor("right", 3840, 0, 3840, 2160, 2)});
  s.sim->set_monitors({{{0, 0, 3840, 2160}, 2}, {{3840, 0, 3840, 2160}, 2}});
  s.sim->add_window("premiere across", kPremiere, {0, 0, 3840, 1080});
  ASSERT_EQ(s.report_healthy()["state"], "Idle");

  // Device pixel 3000 lies on the left monitor: the ring opens at that monitor's centre.
  s.press(et::kOtherMouseDown, 3000, 600, 2);
  auto shown = s.ring_page_events(1);
  ASSERT_EQ(shown.size(), 1U);
  EXPECT_EQ(shown[0].first, "ring:show");
  EXPECT_EQ(shown[0].second["screenCenterX"], 960);
  EXPECT_EQ(shown[0].second["screenCenterY"], 540);
  s.press(et::kOtherMouseUp, 3000, 600, 2);

  // The hidden cursor is parked on the ring's centre, which is twice as many device pixels.
  ASSERT_EQ(s.report_healthy()["state"], "Active");
  const auto parked = s.sim->cursor();
  EXPECT_FALSE(parked.visible());
  EXPECT_EQ(std::pair(parked.x, parked.y), std::pair(1920.0, 1080.0));

  // Motion in device pixels moves the virtual cursor by half as many points, clamped to 320
  // points from the centre.
  struct Move {
    double dx, dy;              // device pixels
    double screen_x, screen_y;  // the virtual cursor, points
  };
  const Move moves[] = {
      {24, -10, 972, 535},   // (12, -5)
      {600, 10, 1272, 540},  // (312, 0): within the radius
      {100, 0, 1280, 540},   // (362, 0): clamped to 320
  };
  for (const Move& move : moves) {
    s.press(et::kMouseMoved, 1920, 1080, 0, move.dx, move.dy);
    const std::pair<std::string, json> expected{
        "ring:mouse-move", {{"screenX", move.screen_x}, {"screenY", move.screen_y}}};
    std::vector<std::pair<std::string, json>> seen;
    EXPECT_TRUE(vessa::test::eventually([&] {
      for (auto& event : s.ring_page_events(0)) seen.push_back(std::move(event));
      return !seen.empty() && seen.back() == expected;
    })) << "after ("
        << move.dx << ", " << move.dy << ") last seen "
        << (seen.empty() ? "nothing" : seen.back().second.dump());
  }
  EXPECT_TRUE(s.sim->received("premiere across").empty());
  EXPECT_EQ(s.ask("choice-ring", "ring_renderer_action", {{"action", "dismissed"}}), "value null");
  EXPECT_TRUE(s.sim->cursor().visible());
}

TEST(NativeSession, TheRingPageActsOnlyFromItsWindowAndNamesItsAction) {
  DesktopSession s;
  EXPECT_EQ(s.ask("main", "ring_renderer_action", {{"action", "open-main"}}),
            "error " + json("command is restricted to the choice-ring window").dump());
  auto missing = s.ask("choice-ring", "ring_renderer_action", json::object());
  EXPECT_NE(missing.find("action"), std::string::npos) << missing;
  EXPECT_EQ(s.ask("choice-ring", "ring_renderer_action", {{"action", "spin"}, {"payload", 1}}),
            "error " + json("unknown Choice Ring renderer action").dump());
  EXPECT_EQ(s.ring_page_events(1),
            (std::vector<std::pair<std::string, json>>{{"ring:hide", nullptr}}))
      << "the ring closes before an unknown word is refused";
}

TEST(NativeSession, ASelfRecoveryGivesThePointerBackAndDismissesTheRing) {
  DesktopSession s;
  ASSERT_EQ(s.report_healthy()["state"], "Idle");
  s.press(et::kOtherMouseDown, 2500, 300, 2);
  ASSERT_EQ(s.ring_page_events(1)[0].first, "ring:show");
  ASSERT_EQ(s.report_healthy()["native_capture_started"], true);
  ASSERT_FALSE(s.sim->cursor().visible());

  // The system turns the tap off under a slow callback: the native side ends the capture itself.
  s.sim->disable_tap_by_timeout();
  auto told = s.ring_page_events(1);
  EXPECT_EQ(told.back(),
            (std::pair<std::string, json>{"ring:dismiss", {{"reason", "native-self-recovery"}}}));
  EXPECT_TRUE(s.sim->cursor().visible());
  EXPECT_FALSE(s.driver->window("choice-ring")->visible);
  EXPECT_EQ(s.snapshot().state, RingState::Idle);
}

}  // namespace
}  // namespace vessa::choice_ring
