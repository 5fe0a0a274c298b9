#pragma once

// The macOS ring capture: the shared record the event tap, the platform operations and the
// foreground cache read and write; the tap thread and its callback; cursor capture and focus.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/executor.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
#include "base/thread.hpp"
#include "base/thread_annotations.hpp"
#include "native/desktop/desktop.hpp"
#include "native/events.hpp"
#include "native/queue.hpp"

namespace vessa::native::macos {

// Milliseconds since the Unix epoch; 0 when the clock is before the epoch.
using UnixMillis = std::function<std::uint64_t()>;
std::uint64_t system_unix_millis();
// Whole seconds of the same clock; 0 before the epoch.
std::uint64_t system_unix_seconds();

// The wall clock of the capture's time limits: milliseconds, and the whole seconds of the same
// clock. The tap compares against limits of several seconds on every mouse event while the ring
// is open; the system's seconds cost a fraction of its milliseconds, so it looks at them first and
// reads the milliseconds only when a limit is near.
class UnixClock {
 public:
  // A clock given as milliseconds only; its seconds are derived from them.
  template <typename F>
  requires std::is_invocable_r_v<std::uint64_t, F&> UnixClock(
      F millis)  // NOLINT(google-explicit-constructor): a plain callable is a clock
      : millis_(std::move(millis)) {}
  // A clock whose whole seconds are read apart from its milliseconds; they may lag
  // `millis() / 1000` by one, never run ahead of it.
  UnixClock(UnixMillis millis, UnixMillis whole_seconds)
      : millis_(std::move(millis)), seconds_(std::move(whole_seconds)) {}
  // The system's clock: system_unix_millis and system_unix_seconds.
  static UnixClock system();

  std::uint64_t operator()() const { return millis_(); }
  [[nodiscard]] std::uint64_t seconds() const { return seconds_ ? seconds_() : millis_() / 1000; }

 private:
  UnixMillis millis_;
  UnixMillis seconds_;
};

// Starts a named thread. Tests pass one that fails for a chosen name.
using Spawner = std::function<Result<base::JoinHandle<void>>(const base::ThreadOptions& options,
                                                             std::function<void()> body)>;
Spawner default_spawner();

inline constexpr std::string_view kEventTapThread = "kestro-choice-ring-macos";
inline constexpr std::string_view kForegroundCacheThread = "kestro-frontmost-app-macos";

// What the ring capture is built with besides the dispatcher.
struct RingOptions {
  std::shared_ptr<desktop::Desktop> desktop;
  UnixClock now_ms = UnixClock::system();
  // The clock the tap's start is awaited with (2 s).
  std::shared_ptr<base::TimerClock> timer_clock = base::steady_timer_clock();
  Spawner spawn = default_spawner();
};

// The default allowed host applications, in order.
std::vector<std::string> default_allowed_apps();
// KESTRO_RING_ALLOWED_APPS split at ",", each piece trimmed, empty pieces dropped; the defaults
// when it is unset, not valid UTF-8, or leaves nothing.
std::vector<std::string> allowed_apps_from_environment();
// Whether `bundle_identifier` begins with one of the entries.
bool is_allowed(const std::vector<std::string>& allowed_apps, std::string_view bundle_identifier);

// The ring's virtual cursor.
struct CursorState {
  double origin_x = 0;
  double origin_y = 0;
  double offset_x = 0;
  double offset_y = 0;
};

inline constexpr std::string_view kCursorPoisoned = "macOS cursor state poisoned";

// The virtual cursor behind its lock, which is the native event queue's: a move changes the
// cursor and queues the MouseMove it makes in one critical section, so the tap takes one lock per
// mouse move. A holder that throws poisons the cursor (not the queue), and later holders fail
// with "macOS cursor state poisoned". The tap takes it on every mouse move, so the bookkeeping
// is a catch that costs nothing on the way through.
class CursorCell {
 public:
  explicit CursorCell(std::shared_ptr<NativeEventQueue> queue) : queue_(std::move(queue)) {}

  // Runs `fn(cursor)` under the lock; fails when poisoned. An exception from `fn` poisons the
  // cell and propagates.
  template <typename Fn>
  Status with(Fn&& fn) {
    return move([&](CursorState& cursor) -> std::optional<events::MouseMove> {
      fn(cursor);
      return std::nullopt;
    });
  }
  // The same for `fn(cursor)` answering the move to queue, if any, before the lock is let go.
  template <typename Fn>
  Status move(Fn&& fn) {
    return queue_->locked([&](NativeEventQueue::Locked& queue) -> Status {
      if (poisoned_) return fail(std::string(kCursorPoisoned));
      std::optional<events::MouseMove> moved;
      try {
        moved = fn(value_);
      } catch (...) {
        poisoned_ = true;
        throw;
      }
      if (moved) queue.send(*moved);
      return ok();
    });
  }

 private:
  std::shared_ptr<NativeEventQueue> queue_;
  // Both under the queue's lock.
  bool poisoned_ = false;
  CursorState value_;
};

// The shared record. Every flag and process id is atomic, so the tap reads and writes them
// without a lock; only the cursor is behind one.
struct MacRingState {
  MacRingState(std::vector<std::string> allowed, NativeEventDispatcher events,
               std::shared_ptr<desktop::Desktop> desk, UnixClock clock)
      : allowed_apps(std::move(allowed)),
        dispatcher(std::move(events)),
        desktop(std::move(desk)),
        now_ms(std::move(clock)),
        cursor(dispatcher.queue()) {}

  const std::vector<std::string> allowed_apps;
  NativeEventDispatcher dispatcher;
  std::shared_ptr<desktop::Desktop> desktop;
  UnixClock now_ms;

  std::atomic<std::uint64_t> activated_at_ms{0};
  std::atomic<std::uint64_t> last_heartbeat_ms{0};
  CursorCell cursor;
  std::atomic<std::int32_t> trigger_pid{0};
  std::atomic<std::int32_t> previous_app_pid{0};
  std::atomic<std::int32_t> frontmost_pid{0};
  std::atomic<bool> active{false};
  std::atomic<bool> trigger_gate{false};
  std::atomic<bool> healthy{false};
  std::atomic<bool> heartbeat_seen{false};
  std::atomic<bool> cursor_hidden{false};
  std::atomic<bool> first_move_pending{false};
  std::atomic<bool> left_pressed{false};
  std::atomic<bool> right_pressed{false};
  std::atomic<bool> other_pressed{false};
  std::atomic<bool> middle_trigger_pressed{false};
  std::atomic<bool> cmd_right_trigger_pressed{false};
  std::atomic<bool> middle_click_enabled{true};
  std::atomic<bool> cmd_right_click_enabled{true};
  std::atomic<bool> frontmost_allowed{false};

  // The allowed application whose window is under the point.
  std::optional<std::int32_t> trigger_pid_at(double x, double y);
  // Ends a stale capture and sends SelfRecovery; only clears the capture latches when idle.
  void force_recover();
  // Asks the desktop for the frontmost application and stores the answer in one step, so an
  // answer asked earlier (the cache thread's pass) never overwrites one asked later (a page's
  // question). A failed question empties the cache only when `clear_on_failure`.
  Result<FrontmostApplication> refresh_frontmost(bool clear_on_failure);

 private:
  base::Mutex frontmost_refresh_;
};

namespace system {
// NSWorkspace's frontmost application.
Result<FrontmostApplication> frontmost_application(desktop::Desktop& desktop);
}  // namespace system

// The one-shot report of a tap thread: its run loop once the tap runs, or the refusal's text.
// The sending half closes when the thread ends.
class TapReport {
 public:
  using Message = std::variant<std::shared_ptr<desktop::RunLoop>, std::string>;
  // The first send counts; later ones are ignored. Answers whether this one was sent.
  bool send(Message message);
  // The thread has ended: nothing more will come.
  void close();
  [[nodiscard]] bool used();

  struct Timeout {};
  struct Closed {};
  using Outcome = std::variant<Message, Timeout, Closed>;
  // Waits until `due` on `clock` for the message; a message found after `due` has passed counts
  // as a time-out. Without a clock it waits for the message or the close.
  Outcome wait(base::TimerClock* clock, base::TimerClock::Clock::time_point due);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Message> message_;
  bool sent_ = false;
  bool closed_ = false;
};

namespace hook {

// Mouse moved, left/right/other down, up and dragged, scroll wheel.
inline constexpr std::uint64_t kEventMask = 0x0E4000FE;
inline constexpr std::string_view kTapRefused =
    "CoreGraphics refused to create the Choice Ring event tap";

// The body of the tap thread: creates taps and runs them until the stop flag is set.
void run_event_tap(const std::shared_ptr<MacRingState>& state,
                   const std::shared_ptr<std::atomic<bool>>& stop,
                   const std::shared_ptr<TapReport>& report);

// The tap callback for one event: swallow or pass.
desktop::TapAnswer handle_event(MacRingState& state, const std::atomic<bool>& stop,
                                std::uint32_t type, const desktop::MouseEvent& event);

}  // namespace hook

// The foreground cache's stop channel: a stop message, or the sender gone.
class StopChannel {
 public:
  void stop();
  // Waits up to `period` for the stop; answers whether it came.
  bool wait_for(std::chrono::milliseconds period);

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stopped_ = false;
};

// The ring capture: the state, the tap thread and the foreground cache.
class PlatformChoiceRing {
 public:
  // Creates the state and starts the foreground cache.
  static Result<std::unique_ptr<PlatformChoiceRing>> create(NativeEventDispatcher dispatcher,
                                                            RingOptions options);
  ~PlatformChoiceRing();
  PlatformChoiceRing(const PlatformChoiceRing&) = delete;
  PlatformChoiceRing& operator=(const PlatformChoiceRing&) = delete;

  Status rearm_hook();
  void stop_hook();
  // Whether a tap thread is recorded and has not ended.
  bool hook_running();

  Status activate(double x, double y);
  void deactivate();
  Result<std::pair<double, double>> current_cursor_position();
  Result<FrontmostApplication> frontmost_app();
  Status reactivate_previous_app();

  void set_healthy(bool healthy);
  void set_trigger_gate(bool open);
  void set_virtual_position(double x, double y);

  [[nodiscard]] const std::shared_ptr<MacRingState>& state() const { return state_; }

 private:
  struct HookThread {
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<std::atomic<bool>> ended;
    base::JoinHandle<void> thread;
    std::shared_ptr<desktop::RunLoop> run_loop;
  };
  struct ForegroundCacheThread {
    ForegroundCacheThread(std::shared_ptr<StopChannel> channel, base::JoinHandle<void> handle)
        : stop(std::move(channel)), thread(std::move(handle)) {}
    ForegroundCacheThread(ForegroundCacheThread&&) = default;
    ForegroundCacheThread& operator=(ForegroundCacheThread&&) = default;
    // Released without a stop message, the channel still closes, so the join ends.
    ~ForegroundCacheThread() {
      if (stop) stop->stop();
    }
    std::shared_ptr<StopChannel> stop;
    base::JoinHandle<void> thread;
  };

  PlatformChoiceRing(std::shared_ptr<MacRingState> state, RingOptions options);
  Status start_foreground_cache();
  static void end_hook_thread(HookThread& hook);

  std::shared_ptr<MacRingState> state_;
  RingOptions options_;
  base::Poisonable<std::optional<HookThread>> hook_;
  base::Poisonable<std::optional<ForegroundCacheThread>> foreground_cache_;
};

inline constexpr std::string_view kHookPoisoned = "macOS ring hook lock poisoned";
inline constexpr std::string_view kForegroundPoisoned = "macOS foreground cache lock poisoned";
inline constexpr std::string_view kNotTrusted = "macOS Accessibility permission is not granted";

}  // namespace vessa::native::macos
