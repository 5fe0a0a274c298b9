#include "native/macos_ring.hpp"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <ctime>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace vessa::native::macos {

namespace et = desktop::event_type;
using desktop::TapAnswer;

namespace {

constexpr double kFirstMoveJump = 32;
constexpr double kMaxOffset = 320;
constexpr std::uint64_t kSessionLimitMs = 15'000;
constexpr std::uint64_t kHeartbeatLimitMs = 5'000;
constexpr std::uint64_t kTriggerModifiers = desktop::kFlagCommand | desktop::kFlagControl;
constexpr std::int64_t kMiddleButton = 2;
constexpr auto kTapStartWait = std::chrono::seconds(2);
// The reason a tap thread that ended gives, before or without reporting its run loop.
constexpr std::string_view kTapChannelClosed = "channel is empty and sending half is closed";
constexpr auto kForegroundPeriod = std::chrono::milliseconds(250);

std::uint64_t elapsed(std::uint64_t now, std::uint64_t since) {
  return now > since ? now - since : 0;
}

void clear_capture_latches(MacRingState& state) {
  state.left_pressed = false;
  state.right_pressed = false;
  state.other_pressed = false;
}

// Gives the cursor back to the mouse and shows it, once per hiding capture; the call that swaps
// the flag does it, so a racing deactivate and self-recovery show it once.
void restore_cursor_if_hidden(MacRingState& state) {
  if (!state.cursor_hidden.exchange(false)) return;
  (void)state.desktop->associate_mouse_and_cursor(true);  // nothing better to do on failure
  (void)state.desktop->show_cursor();
}

void reset_offset(MacRingState& state) {
  (void)state.cursor.with([](CursorState& c) {  // a poisoned cursor keeps its offset
    c.offset_x = 0;
    c.offset_y = 0;
  });
}

std::uint64_t deadline(std::uint64_t stamp, std::uint64_t limit) {
  return stamp > UINT64_MAX - limit ? UINT64_MAX : stamp + limit;
}

// The session is older than 15 s or its heartbeat older than 5 s. This runs for every mouse event
// while the ring is open, so the clock is read only when there is a stamp to compare with, and
// its milliseconds only when whole seconds cannot settle it.
bool capture_stale(const MacRingState& state) {
  const std::uint64_t activated = state.activated_at_ms;
  const std::uint64_t heartbeat = state.heartbeat_seen ? state.last_heartbeat_ms.load() : 0;
  if (activated == 0 && heartbeat == 0) return false;
  std::uint64_t due = UINT64_MAX;
  if (activated != 0) due = deadline(activated, kSessionLimitMs);
  if (heartbeat != 0) due = std::min(due, deadline(heartbeat, kHeartbeatLimitMs));
  // The milliseconds are below (seconds + 2) * 1000, as the seconds may lag by one: with the
  // earliest limit further away than that, none has passed.
  if (state.now_ms.seconds() + 2 <= due / 1000) return false;
  const std::uint64_t now = state.now_ms();
  if (now == 0) return false;
  return (activated != 0 && elapsed(now, activated) > kSessionLimitMs) ||
         (heartbeat != 0 && elapsed(now, heartbeat) > kHeartbeatLimitMs);
}

TapAnswer swallow_if(bool swallow) {
  return swallow ? TapAnswer::swallow() : TapAnswer::pass();
}

TapAnswer move_virtual_cursor(MacRingState& state, const desktop::MouseEvent& event) {
  const double dx = event.delta_x;
  const double dy = event.delta_y;
  // The first move after the warp is the warp's own jump when it is long. Lengths are compared
  // squared: this runs for every mouse move in the system's input path.
  if (state.first_move_pending.load(std::memory_order_relaxed) &&
      state.first_move_pending.exchange(false) &&
      dx * dx + dy * dy > kFirstMoveJump * kFirstMoveJump) {
    return TapAnswer::swallow();
  }
  // A poisoned cursor swallows the move without an event.
  (void)state.cursor.move([&](CursorState& c) {
    double x = c.offset_x + dx;
    double y = c.offset_y + dy;
    if (const double squared = x * x + y * y; squared > kMaxOffset * kMaxOffset) {
      const double scale = kMaxOffset / std::sqrt(squared);
      x *= scale;
      y *= scale;
    }
    c.offset_x = x;
    c.offset_y = y;
    return std::optional<events::MouseMove>(events::MouseMove{c.origin_x + x, c.origin_y + y});
  });
  return TapAnswer::swallow();
}

// A button pressed while the ring is open: its release is kept too, the ring hears the press.
TapAnswer capture_press(MacRingState& state, std::atomic<bool>& latch, NativeEvent event) {
  latch = true;
  state.dispatcher.send(std::move(event));
  return TapAnswer::swallow();
}

TapAnswer handle_active(MacRingState& state, std::uint32_t type, const desktop::MouseEvent& event) {
  switch (type) {
    case et::kLeftMouseDown:
      return capture_press(state, state.left_pressed, events::Confirm{});
    case et::kLeftMouseUp:
      return swallow_if(state.left_pressed.exchange(false));
    case et::kRightMouseDown:
      return capture_press(state, state.right_pressed, events::Back{});
    // A trigger's release may come once its press has opened the capture: it is kept like the
    // press, and its latch goes with it, or the next ordinary release would be kept instead.
    case et::kRightMouseUp: {
      const bool trigger = state.cmd_right_trigger_pressed.exchange(false);
      return swallow_if(state.right_pressed.exchange(false) || trigger);
    }
    case et::kOtherMouseDown:
      if (event.button != kMiddleButton) return TapAnswer::pass();
      return capture_press(state, state.other_pressed, events::Dismiss{});
    case et::kOtherMouseUp: {
      if (event.button != kMiddleButton) return TapAnswer::pass();
      const bool trigger = state.middle_trigger_pressed.exchange(false);
      return swallow_if(state.other_pressed.exchange(false) || trigger);
    }
    case et::kMouseMoved:
      return move_virtual_cursor(state, event);
    case et::kLeftMouseDragged:
      return state.left_pressed ? move_virtual_cursor(state, event) : TapAnswer::pass();
    case et::kRightMouseDragged:
      return state.right_pressed ? move_virtual_cursor(state, event) : TapAnswer::pass();
    case et::kOtherMouseDragged:
      return state.other_pressed ? move_virtual_cursor(state, event) : TapAnswer::pass();
    case et::kScrollWheel:
      return TapAnswer::swallow();
    default:
      return TapAnswer::pass();
  }
}

// A trigger press over an allowed window: remembered, reported, and kept from the host.
TapAnswer trigger(MacRingState& state, const desktop::MouseEvent& event, std::atomic<bool>& latch) {
  auto pid = state.trigger_pid_at(event.x, event.y);
  if (!pid) return TapAnswer::pass();
  state.trigger_pid = *pid;
  latch = true;
  state.dispatcher.send(events::Activate{event.x, event.y});
  return TapAnswer::swallow();
}

TapAnswer handle_idle(MacRingState& state, std::uint32_t type, const desktop::MouseEvent& event) {
  switch (type) {
    case et::kRightMouseDown:
      if (state.cmd_right_click_enabled && (event.flags & kTriggerModifiers) != 0) {
        return trigger(state, event, state.cmd_right_trigger_pressed);
      }
      return TapAnswer::pass();
    case et::kRightMouseUp:
      return swallow_if(state.cmd_right_trigger_pressed.exchange(false));
    case et::kOtherMouseDown:
      if (event.button == kMiddleButton && state.middle_click_enabled) {
        return trigger(state, event, state.middle_trigger_pressed);
      }
      return TapAnswer::pass();
    case et::kOtherMouseUp:
      if (event.button != kMiddleButton) return TapAnswer::pass();
      return swallow_if(state.middle_trigger_pressed.exchange(false));
    default:
      return TapAnswer::pass();
  }
}

}  // namespace

std::uint64_t system_unix_millis() {
  // The coarse clock (a few milliseconds of resolution) is plenty for the 5 s and 15 s limits and
  // costs a fraction of the precise one on every mouse event.
  timespec now{};
  if (clock_gettime(CLOCK_REALTIME_COARSE, &now) != 0 || now.tv_sec < 0) return 0;
  return static_cast<std::uint64_t>(now.tv_sec) * 1000 +
         static_cast<std::uint64_t>(now.tv_nsec) / 1'000'000;
}

std::uint64_t system_unix_seconds() {
  const std::time_t now = std::time(nullptr);
  return now > 0 ? static_cast<std::uint64_t>(now) : 0;
}

UnixClock UnixClock::system() {
  return {UnixMillis(system_unix_millis), UnixMillis(system_unix_seconds)};
}

Spawner default_spawner() {
  return [](const base::ThreadOptions& options, std::function<void()> body) {
    return base::spawn_thread(options, std::move(body));
  };
}

std::vector<std::string> default_allowed_apps() {
  return {"com.adobe.PremierePro", "com.adobe.AfterEffects", "com.adobe.Photoshop",
          "com.adobe.Illustrator", "com.adobe.InDesign",     "com.adobe.AdobeMediaEncoder",
          "com.adobe.Audition"};
}

std::vector<std::string> allowed_apps_from_environment() {
  auto value = base::env::get("KESTRO_RING_ALLOWED_APPS");
  if (!value || !base::utf8::is_valid(*value)) return default_allowed_apps();
  std::vector<std::string> out;
  std::string_view rest = *value;
  for (;;) {
    auto comma = rest.find(',');
    auto piece = base::trim(rest.substr(0, comma));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out.empty() ? default_allowed_apps() : out;
}

bool is_allowed(const std::vector<std::string>& allowed_apps, std::string_view bundle_identifier) {
  for (const auto& entry : allowed_apps) {
    if (bundle_identifier.starts_with(entry)) return true;
  }
  return false;
}

std::optional<std::int32_t> MacRingState::trigger_pid_at(double x, double y) {
  auto windows = desktop->window_list();
  if (!windows) {
    const std::int32_t cached = frontmost_pid;
    if (frontmost_allowed && cached > 0) return cached;
    return std::nullopt;
  }
  const desktop::WindowInfo* under = nullptr;
  for (const auto& window : *windows) {
    // The Dock's windows span the screen's edges; they never hide a host.
    if (window.owner_name == "Dock") continue;
    if (window.bounds && window.bounds->contains(x, y)) {
      under = &window;
      break;
    }
  }
  if (under == nullptr || under->owner_pid <= 0) return std::nullopt;
  auto app = desktop->running_application(under->owner_pid);
  if (!app || !*app || !is_allowed(allowed_apps, (*app)->bundle_identifier)) return std::nullopt;
  return under->owner_pid;
}

void MacRingState::force_recover() {
  if (!active.exchange(false)) {
    clear_capture_latches(*this);
    return;
  }
  healthy = false;
  activated_at_ms = 0;
  clear_capture_latches(*this);
  restore_cursor_if_hidden(*this);
  first_move_pending = false;
  reset_offset(*this);
  dispatcher.send(events::SelfRecovery{});
}

Result<FrontmostApplication> MacRingState::refresh_frontmost(bool clear_on_failure) {
  base::MutexLock lock(frontmost_refresh_);
  auto app = system::frontmost_application(*desktop);
  if (app) {
    frontmost_pid = app->pid;
    frontmost_allowed = app->pid > 0 && is_allowed(allowed_apps, app->bundle_identifier);
  } else if (clear_on_failure) {
    frontmost_pid = 0;
    frontmost_allowed = false;
  }
  return app;
}

Result<FrontmostApplication> system::frontmost_application(desktop::Desktop& desktop) {
  auto app = desktop.frontmost_application();
  if (!app || !*app) return fail("macOS did not report a frontmost application");
  return FrontmostApplication{(*app)->bundle_identifier, (*app)->pid};
}

bool TapReport::send(Message message) {
  std::lock_guard lock(mutex_);
  if (sent_) return false;
  sent_ = true;
  message_ = std::move(message);
  cv_.notify_all();
  return true;
}

void TapReport::close() {
  std::lock_guard lock(mutex_);
  closed_ = true;
  cv_.notify_all();
}

bool TapReport::used() {
  std::lock_guard lock(mutex_);
  return sent_;
}

TapReport::Outcome TapReport::wait(base::TimerClock* clock,
                                   base::TimerClock::Clock::time_point due) {
  std::unique_lock lock(mutex_);
  if (clock != nullptr) {
    clock->watch(this, [this] {
      std::lock_guard wake(mutex_);
      cv_.notify_all();
    });
  }
  Outcome outcome = Timeout{};
  for (;;) {
    if (clock != nullptr && clock->now() >= due) break;
    if (message_) {
      outcome = std::exchange(message_, std::nullopt).value();
      break;
    }
    if (closed_) {
      outcome = Closed{};
      break;
    }
    if (clock != nullptr) {
      clock->wait_until(lock, cv_, due);
    } else {
      cv_.wait(lock);
    }
  }
  lock.unlock();
  if (clock != nullptr) clock->unwatch(this);
  return outcome;
}

void StopChannel::stop() {
  std::lock_guard lock(mutex_);
  stopped_ = true;
  cv_.notify_all();
}

bool StopChannel::wait_for(std::chrono::milliseconds period) {
  std::unique_lock lock(mutex_);
  return cv_.wait_for(lock, period, [&] { return stopped_; });
}

void hook::run_event_tap(const std::shared_ptr<MacRingState>& state,
                         const std::shared_ptr<std::atomic<bool>>& stop,
                         const std::shared_ptr<TapReport>& report) {
  auto& desk = *state->desktop;
  while (!*stop) {
    auto tap = desk.create_event_tap(
        kEventMask, [state, stop](std::uint32_t type, const desktop::MouseEvent& event) {
          return handle_event(*state, *stop, type, event);
        });
    if (!tap) {
      report->send(std::string(kTapRefused));
      return;
    }
    if (!(*tap)->add_to_current_run_loop()) return;
    (*tap)->enable(true);
    // A starter that gave up waiting has set the flag; a tap made this late is not run.
    if (*stop) return;
    auto loop = desk.current_run_loop();
    report->send(loop);
    loop->run();
  }
}

desktop::TapAnswer hook::handle_event(MacRingState& state, const std::atomic<bool>& stop,
                                      std::uint32_t type, const desktop::MouseEvent& event) {
  if (type == et::kTapDisabledByTimeout || type == et::kTapDisabledByUserInput) {
    state.force_recover();
    // Ending the run loop makes the tap thread create a new tap.
    if (!stop) state.desktop->current_run_loop()->stop();
    return TapAnswer::pass();
  }
  if (state.active) {
    if (!state.healthy || capture_stale(state)) {
      state.force_recover();
      return TapAnswer::pass();
    }
    return handle_active(state, type, event);
  }
  if (!state.trigger_gate) {
    state.middle_trigger_pressed = false;
    state.cmd_right_trigger_pressed = false;
    return TapAnswer::pass();
  }
  return handle_idle(state, type, event);
}

Result<std::unique_ptr<PlatformChoiceRing>> PlatformChoiceRing::create(
    NativeEventDispatcher dispatcher, RingOptions options) {
  auto state = std::make_shared<MacRingState>(
      allowed_apps_from_environment(), std::move(dispatcher), options.desktop, options.now_ms);
  std::unique_ptr<PlatformChoiceRing> ring(
      new PlatformChoiceRing(std::move(state), std::move(options)));
  if (auto started = ring->start_foreground_cache(); !started) return fail(started.error());
  return ring;
}

PlatformChoiceRing::PlatformChoiceRing(std::shared_ptr<MacRingState> state, RingOptions options)
    : state_(std::move(state)), options_(std::move(options)) {}

PlatformChoiceRing::~PlatformChoiceRing() {
  deactivate();
  stop_hook();
  std::optional<ForegroundCacheThread> cache;
  if (auto slot = foreground_cache_.lock(kForegroundPoisoned)) cache = std::exchange(**slot, {});
  if (cache) {
    cache->stop->stop();
    (void)cache->thread.join();  // a panic of the cache thread changes nothing here
  }
}

Status PlatformChoiceRing::start_foreground_cache() {
  auto channel = std::make_shared<StopChannel>();
  auto thread =
      options_.spawn(base::ThreadOptions{std::string(kForegroundCacheThread), std::nullopt},
                     [state = state_, channel] {
                       do {
                         (void)state->refresh_frontmost(/*clear_on_failure=*/true);
                       } while (!channel->wait_for(kForegroundPeriod));
                     });
  if (!thread)
    return fail(fmt::format("failed to start macOS foreground cache: {}", thread.error()));
  ForegroundCacheThread cache(channel, std::move(*thread));
  auto slot = foreground_cache_.lock(kForegroundPoisoned);
  if (!slot) return fail(slot.error());
  **slot = std::move(cache);
  return ok();
}

void PlatformChoiceRing::end_hook_thread(HookThread& hook) {
  *hook.stop = true;
  if (hook.run_loop) hook.run_loop->stop();
  (void)hook.thread.join();  // a panic of the tap thread is swallowed
}

Status PlatformChoiceRing::rearm_hook() {
  auto& desk = *options_.desktop;
  if (!desk.is_process_trusted()) return fail(std::string(kNotTrusted));
  stop_hook();
  HookThread hook{std::make_shared<std::atomic<bool>>(false),
                  std::make_shared<std::atomic<bool>>(false),
                  {},
                  nullptr};
  auto report = std::make_shared<TapReport>();
  auto* clock = options_.timer_clock.get();
  const auto due = clock->now() + kTapStartWait;
  auto thread = options_.spawn(base::ThreadOptions{std::string(kEventTapThread), std::nullopt},
                               [state = state_, stop = hook.stop, ended = hook.ended, report] {
                                 struct End {
                                   TapReport& report;
                                   std::atomic<bool>& ended;
                                   ~End() {
                                     ended = true;
                                     report.close();
                                   }
                                 } end{*report, *ended};
                                 hook::run_event_tap(state, stop, report);
                               });
  if (!thread) {
    return fail(fmt::format("failed to spawn macOS event-tap thread: {}", thread.error()));
  }
  hook.thread = std::move(*thread);
  auto outcome = report->wait(clock, due);
  if (auto* message = std::get_if<TapReport::Message>(&outcome)) {
    if (auto* text = std::get_if<std::string>(message)) {
      (void)hook.thread.join();
      return fail(*text);
    }
    hook.run_loop = std::get<std::shared_ptr<desktop::RunLoop>>(*message);
    // A re-arm that overlapped this one may have filled the slot meanwhile. Its thread is taken
    // out under the lock and ended after it: replacing it in place would join a tap thread
    // nobody stopped, holding the lock for ever.
    std::optional<HookThread> replaced;
    {
      auto slot = hook_.lock(kHookPoisoned);
      if (!slot) {
        end_hook_thread(hook);
        return fail(slot.error());
      }
      replaced = std::exchange(**slot, std::move(hook));
    }
    if (replaced) end_hook_thread(*replaced);
    return ok();
  }
  const bool timed_out = std::holds_alternative<TapReport::Timeout>(outcome);
  *hook.stop = true;
  if (timed_out) {
    // The thread may still be creating its tap: it sees the flag once it has, or its run loop
    // arrives late and is stopped here, so the join below ends.
    auto late = report->wait(nullptr, {});
    if (auto* message = std::get_if<TapReport::Message>(&late)) {
      if (auto* loop = std::get_if<std::shared_ptr<desktop::RunLoop>>(message)) (*loop)->stop();
    }
  }
  (void)hook.thread.join();
  return fail(fmt::format("macOS event tap did not start: {}",
                          timed_out ? "timed out waiting on channel" : kTapChannelClosed));
}

void PlatformChoiceRing::stop_hook() {
  std::optional<HookThread> hook;
  {
    auto slot = hook_.lock(kHookPoisoned);
    if (!slot) return;
    hook = std::exchange(**slot, std::nullopt);
  }
  if (hook) end_hook_thread(*hook);
}

bool PlatformChoiceRing::hook_running() {
  auto slot = hook_.lock(kHookPoisoned);
  return slot && (*slot)->has_value() && !*(**slot)->ended;
}

Status PlatformChoiceRing::activate(double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) {
    return fail("Choice Ring coordinates must be finite");
  }
  auto& desk = *options_.desktop;
  if (!desk.is_process_trusted()) return fail(std::string(kNotTrusted));
  bool recorded = false;
  bool ended = false;
  {
    auto slot = hook_.lock(kHookPoisoned);
    if (!slot) return fail(slot.error());
    recorded = (*slot)->has_value();
    ended = recorded && *(**slot)->ended;
  }
  if (!recorded) {
    if (auto armed = rearm_hook(); !armed) return armed;
  } else if (ended) {
    // A capture with no tap would hide the cursor with nothing to give it back, and a re-arm here
    // would hold the caller (the event loop) for as long as a new tap takes to start. The ended
    // thread stays recorded, so the Accessibility watcher, off the loop, re-arms the tap.
    return fail(fmt::format("macOS event tap did not start: {}", kTapChannelClosed));
  }
  auto& s = *state_;
  std::int32_t previous = s.trigger_pid.exchange(0);
  if (previous <= 0) {
    auto front = system::frontmost_application(desk);
    previous = front ? front->pid : 0;
  }
  s.previous_app_pid = previous;
  {
    auto parked = s.cursor.with([&](CursorState& c) {
      c.origin_x = x;
      c.origin_y = y;
    });
    if (!parked) return parked;
  }
  clear_capture_latches(s);
  s.healthy = true;
  const std::uint64_t now = s.now_ms();
  s.activated_at_ms = now;
  s.last_heartbeat_ms = now;
  s.heartbeat_seen = false;
  s.first_move_pending = true;
  // Last, so the tap never sees a capture with stale latches or no activation time.
  s.active = true;
  if (auto code = desk.warp_cursor(x, y); code != 0) {
    deactivate();
    return fail(fmt::format("failed to warp macOS cursor: {}", code));
  }
  if (auto code = desk.associate_mouse_and_cursor(false); code != 0) {
    deactivate();
    return fail(fmt::format("failed to detach macOS cursor: {}", code));
  }
  if (auto code = desk.hide_cursor(); code != 0) {
    (void)desk.associate_mouse_and_cursor(true);  // the hide's error is the one reported
    deactivate();
    return fail(fmt::format("failed to hide macOS cursor: {}", code));
  }
  // Recovery gives the cursor back only when it finds it marked hidden, and it can end the
  // capture anywhere in the steps above, before the mark: one that did leaves `active` false,
  // and the cursor is given back here.
  s.cursor_hidden = true;
  if (!s.active) restore_cursor_if_hidden(s);
  return ok();
}

void PlatformChoiceRing::deactivate() {
  auto& s = *state_;
  s.active = false;
  s.healthy = false;
  s.activated_at_ms = 0;
  s.heartbeat_seen = false;
  clear_capture_latches(s);
  restore_cursor_if_hidden(s);
  s.first_move_pending = false;
  reset_offset(s);
}

Result<std::pair<double, double>> PlatformChoiceRing::current_cursor_position() {
  auto reading = options_.desktop->cursor_position();
  using Status = desktop::CursorReading::Status;
  if (reading.status == Status::no_event_source) {
    return fail("failed to create CoreGraphics event source");
  }
  if (reading.status == Status::no_event) return fail("failed to read the macOS cursor position");
  if (!std::isfinite(reading.x) || !std::isfinite(reading.y)) {
    return fail("macOS returned an invalid cursor position");
  }
  return std::pair{reading.x, reading.y};
}

Result<FrontmostApplication> PlatformChoiceRing::frontmost_app() {
  return state_->refresh_frontmost(/*clear_on_failure=*/false);
}

Status PlatformChoiceRing::reactivate_previous_app() {
  const std::int32_t pid = state_->previous_app_pid.exchange(0);
  if (pid <= 0) return ok();
  auto app = options_.desktop->running_application(pid);
  if (!app || !*app) return fail("the previous macOS application is no longer running");
  auto activated = options_.desktop->activate_application(pid);
  if (!activated || !*activated) return fail("macOS rejected previous application activation");
  return ok();
}

void PlatformChoiceRing::set_healthy(bool healthy) {
  state_->healthy = healthy;
  if (healthy) {
    state_->last_heartbeat_ms = state_->now_ms();
    state_->heartbeat_seen = true;
  }
}

void PlatformChoiceRing::set_trigger_gate(bool open) {
  state_->trigger_gate = open;
  if (!open) {
    state_->middle_trigger_pressed = false;
    state_->cmd_right_trigger_pressed = false;
  }
}

void PlatformChoiceRing::set_virtual_position(double x, double y) {
  (void)state_->cursor.with([&](CursorState& c) {  // a poisoned cursor changes nothing
    c.offset_x = x;
    c.offset_y = y;
  });
}

}  // namespace vessa::native::macos
