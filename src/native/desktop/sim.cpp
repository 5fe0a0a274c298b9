/*
 * Simulates a desktop in memory: tests set its applications, windows, monitors and failures, then
 * inject mouse events and read back what happened. An injected event goes to the newest matching
 * tap, runs that tap's callback on the thread of the tap's run loop, and unless swallowed lands in
 * the frontmost window under it. State shared between threads sits behind the desktop's mutex,
 * which is released before callbacks, hooks and observers run, since they may call back in. The
 * cursor and injected input are kept in pixels, while windows, taps and the Desktop calls use
 * points. The desktop must outlive its taps and observers, whose destructors reach into it.
 */
#include "native/desktop/sim.hpp"

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>
#include <utility>

namespace vessa::native::desktop {

// A run loop that runs posted work on its own thread until stopped.
class SimDesktop::Loop final : public RunLoop {
 public:
  explicit Loop(SimDesktop* desktop) : desktop_(desktop) {}

  void run() override {
    desktop_->loop_running(1);
    std::unique_lock lock(mutex_);
    for (;;) {
      cv_.wait(lock, [&] { return stop_ || !tasks_.empty(); });
      // Stop is tested before the queue, so work still queued at a stop stays there and runs only
      // if the loop is run again.
      if (stop_) break;
      auto task = std::move(tasks_.front());
      tasks_.pop_front();
      // The task runs without the loop's lock, so it can post more work or stop this same loop
      // without deadlock.
      lock.unlock();
      task();
      lock.lock();
    }
    // Clearing the flag on the way out makes one stop end one run. A stop that came before run is
    // still set on entry, ends that run at once and is used up by it.
    stop_ = false;
    lock.unlock();
    desktop_->loop_running(-1);
  }

  void stop() override {
    std::lock_guard lock(mutex_);
    stop_ = true;
    cv_.notify_all();
  }

  void post(std::function<void()> task) {
    std::lock_guard lock(mutex_);
    tasks_.push_back(std::move(task));
    cv_.notify_all();
  }

  // A thread's loop can outlive the desktop it was made for; rebinding makes the running count go
  // to the desktop now in use.
  void rebind(SimDesktop* desktop) { desktop_ = desktop; }

 private:
  SimDesktop* desktop_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  bool stop_ = false;
};

class SimDesktop::Tap final : public EventTap {
 public:
  Tap(SimDesktop* desktop, std::uint64_t mask, TapCallback callback)
      : desktop_(desktop), mask_(mask), callback_(std::move(callback)) {}
  // Takes the desktop's mutex, so a tap must not be released while that mutex is held.
  ~Tap() override { desktop_->forget_tap(this); }

  Status add_to_current_run_loop() override {
    {
      base::MutexLock lock(desktop_->mutex_);
      if (desktop_->failures_.refuse_run_loop_source) {
        return fail("failed to create the event tap's run-loop source");
      }
    }
    // The cast holds because current_run_loop hands out nothing but Loop objects.
    auto current = std::static_pointer_cast<Loop>(desktop_->current_run_loop());
    base::MutexLock lock(desktop_->mutex_);
    loop_ = std::move(current);
    return ok();
  }

  void enable(bool enabled) override {
    base::MutexLock lock(desktop_->mutex_);
    enabled_ = enabled;
  }

 private:
  friend class SimDesktop;
  SimDesktop* desktop_;
  std::uint64_t mask_;
  TapCallback callback_;
  // Guarded by the desktop's mutex.
  std::shared_ptr<Loop> loop_;
  // A new tap gets no events until it is both enabled and added to a run loop, in either order.
  bool enabled_ = false;
};

SimDesktop::SimDesktop() = default;
SimDesktop::~SimDesktop() = default;

bool SimDesktop::is_process_trusted() {
  base::MutexLock lock(mutex_);
  return trusted_;
}

Result<std::unique_ptr<EventTap>> SimDesktop::create_event_tap(std::uint64_t mask,
                                                               TapCallback callback) {
  base::MutexLock lock(mutex_);
  // Counted under the mutex, which only the wait below gives up, so another thread sees a nonzero
  // count only while a creation is really held back. A test can poll it to know the caller has
  // arrived.
  ++stalled_creations_;
  stall_cv_.wait(lock.native(), [&]() NO_THREAD_SAFETY_ANALYSIS { return !stalled_; });
  --stalled_creations_;
  // Checked after the stall, so a refusal set while the creation was waiting still applies to it.
  if (failures_.refuse_tap) return fail("the window server refused the event tap");
  ++taps_created_;
  auto tap = std::make_unique<Tap>(this, mask, std::move(callback));
  // The list borrows the tap and the caller owns it; the tap's destructor takes the pointer out
  // again. Order of creation is kept, as event routing depends on it.
  taps_.push_back(tap.get());
  return std::unique_ptr<EventTap>(std::move(tap));
}

std::shared_ptr<RunLoop> SimDesktop::current_run_loop() {
  // One loop per thread, shared by whichever desktops are used on that thread, so repeated calls
  // there give the same loop.
  thread_local std::shared_ptr<Loop> loop;
  if (!loop) loop = std::make_shared<Loop>(this);
  loop->rebind(this);
  return loop;
}

Result<std::vector<WindowInfo>> SimDesktop::window_list() {
  base::MutexLock lock(mutex_);
  if (failures_.window_list) return fail("the window server gave no window list");
  std::vector<WindowInfo> out;
  for (const auto& w : windows_) {
    WindowInfo info;
    info.owner_name = w.owner_name;
    info.owner_pid = w.pid;
    // A window whose process was never launched here keeps its pid but has no bundle identifier.
    if (auto app = apps_.find(w.pid); app != apps_.end()) info.bundle_identifier = app->second;
    info.layer = w.layer;
    info.bounds = w.bounds;
    out.push_back(std::move(info));
  }
  return out;
}

void SimDesktop::after_cursor_call(std::function<void(std::string_view)> hook) {
  base::MutexLock lock(mutex_);
  after_cursor_call_ = std::move(hook);
}

// The hook runs unlocked: it may call the desktop again.
CgError SimDesktop::cursor_call_done(std::string_view call) {
  std::function<void(std::string_view)> hook;
  {
    base::MutexLock lock(mutex_);
    hook = after_cursor_call_;
  }
  if (hook) hook(call);
  return 0;
}

// Takes points and stores pixels: on a monitor of scale 2 at the origin, a warp to (100, 50) puts
// the cursor at pixel (200, 100). A configured failure returns its code, leaves the cursor alone
// and skips the hook.
CgError SimDesktop::warp_cursor(double x, double y) {
  {
    base::MutexLock lock(mutex_);
    if (failures_.warp != 0) return failures_.warp;
    const double scale = scale_at_point(x, y);
    cursor_.x = x * scale;
    cursor_.y = y * scale;
  }
  return cursor_call_done("warp");
}

CgError SimDesktop::associate_mouse_and_cursor(bool associated) {
  {
    base::MutexLock lock(mutex_);
    CgError code = associated ? failures_.attach : failures_.detach;
    if (code != 0) return code;
    cursor_.associated = associated;
  }
  return cursor_call_done(associated ? "attach" : "detach");
}

CgError SimDesktop::hide_cursor() {
  {
    base::MutexLock lock(mutex_);
    if (failures_.hide != 0) return failures_.hide;
    ++cursor_.hide_level;
    ++cursor_.hides;
  }
  return cursor_call_done("hide");
}

CgError SimDesktop::show_cursor() {
  {
    base::MutexLock lock(mutex_);
    if (failures_.show != 0) return failures_.show;
    // Hides nest and the level stops at zero: two hides and a show leave 1, while a show at 0
    // stays at 0. The count of shows still rises, so tests can see surplus calls.
    cursor_.hide_level = std::max(0, cursor_.hide_level - 1);
    ++cursor_.shows;
  }
  return cursor_call_done("show");
}

CursorReading SimDesktop::cursor_position() {
  base::MutexLock lock(mutex_);
  const double scale = scale_at_pixel(cursor_.x, cursor_.y);
  // The position is filled in even when the configured status reports a failure, so callers have
  // to look at the status first.
  return CursorReading{failures_.cursor, cursor_.x / scale, cursor_.y / scale};
}

double SimDesktop::scale_at_pixel(double x, double y) {
  for (const auto& monitor : monitors_) {
    if (monitor.pixels.contains(x, y)) return monitor.scale;
  }
  // A position outside every monitor takes the first monitor's scale, or 1 when none is set, so
  // the result can be divided by as long as the configured scales are nonzero.
  return monitors_.empty() ? 1 : monitors_.front().scale;
}

double SimDesktop::scale_at_point(double x, double y) {
  for (const auto& monitor : monitors_) {
    const Rect& p = monitor.pixels;
    const double s = monitor.scale;
    // Monitors are stored in pixels, so each is shrunk to points before the test. With scale 2,
    // pixels 3840 to 7680 across become points 1920 to 3840, and point 2000 is found there.
    if (Rect{p.x / s, p.y / s, p.width / s, p.height / s}.contains(x, y)) return s;
  }
  return monitors_.empty() ? 1 : monitors_.front().scale;
}

Result<std::optional<RunningApplication>> SimDesktop::frontmost_application() {
  // Starts as "no application", which is what remains when the frontmost pid is 0 or belongs to no
  // launched application.
  Result<std::optional<RunningApplication>> answer = std::optional<RunningApplication>();
  std::function<void()> hook;
  {
    base::MutexLock lock(mutex_);
    hook = after_frontmost_call_;
    if (failures_.frontmost) {
      answer = fail("the workspace did not answer");
    } else if (auto app = apps_.find(frontmost_); app != apps_.end()) {
      answer = std::optional<RunningApplication>(RunningApplication{app->first, app->second});
    }
  }
  // Unlocked: it may call the desktop again.
  if (hook) hook();
  return answer;
}

void SimDesktop::after_frontmost_call(std::function<void()> hook) {
  base::MutexLock lock(mutex_);
  after_frontmost_call_ = std::move(hook);
}

Result<std::optional<RunningApplication>> SimDesktop::running_application(std::int32_t pid) {
  base::MutexLock lock(mutex_);
  if (failures_.running_application) return fail("the workspace did not answer");
  auto app = apps_.find(pid);
  if (app == apps_.end()) return std::optional<RunningApplication>();
  return std::optional<RunningApplication>(RunningApplication{app->first, app->second});
}

Result<bool> SimDesktop::activate_application(std::int32_t pid) {
  {
    base::MutexLock lock(mutex_);
    if (failures_.activate) return fail("the workspace did not answer");
    // A refusal or an unknown pid is an answer of false, not an error, and is neither recorded nor
    // announced to observers.
    if (refuse_activation_ || apps_.count(pid) == 0) return false;
    activations_.push_back(pid);
  }
  // Called after the lock is released because it takes the same mutex itself.
  notify_activation(pid);
  return true;
}

Result<std::unique_ptr<ActivationObserver>> SimDesktop::observe_activations(
    std::function<void(const RunningApplication&)> observer) {
  class Observer final : public ActivationObserver {
   public:
    Observer(SimDesktop* desktop, std::uint64_t id) : desktop_(desktop), id_(id) {}
    ~Observer() override {
      base::MutexLock lock(desktop_->mutex_);
      desktop_->observers_.erase(id_);
    }

   private:
    SimDesktop* desktop_;
    std::uint64_t id_;
  };
  base::MutexLock lock(mutex_);
  if (failures_.observe) return fail("the notification centre refused the observer");
  auto id = next_observer_++;
  observers_.emplace(id, std::move(observer));
  return std::unique_ptr<ActivationObserver>(std::make_unique<Observer>(this, id));
}

void SimDesktop::set_trusted(bool trusted) {
  base::MutexLock lock(mutex_);
  trusted_ = trusted;
}

void SimDesktop::set_failures(const Failures& failures) {
  base::MutexLock lock(mutex_);
  failures_ = failures;
}

// Only registers the application: it does not come to the front and observers hear nothing.
// Launching a pid again replaces its bundle identifier.
void SimDesktop::launch(std::int32_t pid, const std::string& bundle_identifier) {
  base::MutexLock lock(mutex_);
  apps_[pid] = bundle_identifier;
}

void SimDesktop::quit(std::int32_t pid) {
  base::MutexLock lock(mutex_);
  apps_.erase(pid);
  std::erase_if(windows_, [&](const Window& w) { return w.pid == pid; });
  // No other application is promoted, so there is no frontmost one until the next activation.
  if (frontmost_ == pid) frontmost_ = 0;
}

void SimDesktop::add_window(const std::string& name, std::int32_t pid, Rect bounds,
                            std::optional<std::string> owner_name, std::int32_t layer) {
  base::MutexLock lock(mutex_);
  // Windows are kept front to back, so a new one goes on top and is the first to be hit where
  // windows overlap.
  windows_.insert(windows_.begin(), Window{name, pid, bounds, std::move(owner_name), layer, {}});
}

// Stands for the user switching applications: it works even while activation is refused and is not
// listed among the activations. The order of the windows does not change.
void SimDesktop::bring_to_front(std::int32_t pid) {
  notify_activation(pid);
}

void SimDesktop::refuse_activation(bool refuse) {
  base::MutexLock lock(mutex_);
  refuse_activation_ = refuse;
}

void SimDesktop::stall_tap_creation(bool stalled) {
  base::MutexLock lock(mutex_);
  stalled_ = stalled;
  stall_cv_.notify_all();
}

// Takes pixels, unlike warp_cursor, and runs no hook.
void SimDesktop::move_cursor(double x, double y) {
  base::MutexLock lock(mutex_);
  cursor_.x = x;
  cursor_.y = y;
}

void SimDesktop::set_monitors(std::vector<ScaledMonitor> monitors) {
  base::MutexLock lock(mutex_);
  monitors_ = std::move(monitors);
}

namespace {

// Runs `callback` on `loop`'s thread and waits for its answer; a loop released before it ran the
// work answers pass, as an event with no tap does.
TapAnswer answer_on_loop(SimDesktop::Loop& loop, const TapCallback& callback, std::uint32_t type,
                         const MouseEvent& event) {
  // Shared because a std::function must be copyable and a promise is not. The caller blocks until
  // the loop's thread has answered, so this must not be called from that thread or with the
  // desktop's mutex held.
  auto answer = std::make_shared<std::promise<TapAnswer>>();
  auto future = answer->get_future();
  loop.post([answer, callback, type, event] { answer->set_value(callback(type, event)); });
  try {
    return future.get();
  } catch (const std::future_error&) {
    return TapAnswer::pass();
  }
}

}  // namespace

SimDesktop::Injected SimDesktop::inject(std::uint32_t type, const MouseEvent& pixels) {
  TapCallback callback;
  std::shared_ptr<Loop> loop;
  MouseEvent event = pixels;
  {
    base::MutexLock lock(mutex_);
    // Position and motion are both divided by the scale under the event: at scale 2, pixel (300,
    // 200) with a motion of 10 reaches the tap as point (150, 100) with a motion of 5.
    const double scale = scale_at_pixel(pixels.x, pixels.y);
    event.x /= scale;
    event.y /= scale;
    event.delta_x /= scale;
    event.delta_y /= scale;
    // Newest tap first, as head insertion would order them. The first match alone is asked, and
    // older taps do not see the event whatever it answers.
    for (auto it = taps_.rbegin(); it != taps_.rend(); ++it) {
      Tap* tap = *it;
      // The mask has one bit per event type, so a scroll (22) needs bit 22 set. The type has to be
      // below 64.
      if (tap->enabled_ && tap->loop_ && (tap->mask_ & (std::uint64_t{1} << type)) != 0) {
        // Callback and loop are copied out so that they stay alive once the lock is gone, even if
        // the tap is released meanwhile.
        callback = tap->callback_;
        loop = tap->loop_;
        break;
      }
    }
  }
  // With no matching tap the default answer is pass, so the event goes straight to the windows.
  Injected out;
  if (loop) {
    out.answer = answer_on_loop(*loop, callback, type, event);
  }
  switch (out.answer.kind) {
    case TapAnswer::Kind::swallow:
      break;
    case TapAnswer::Kind::pass:
      deliver_to_window(type, event, out);
      break;
    case TapAnswer::Kind::replace:
      // The replacement is used as the tap gave it, in points, and its position decides which
      // window is hit.
      deliver_to_window(type, out.answer.replacement, out);
      break;
  }
  return out;
}

void SimDesktop::disable_tap_by_timeout() {
  TapCallback callback;
  std::shared_ptr<Loop> loop;
  {
    base::MutexLock lock(mutex_);
    for (auto it = taps_.rbegin(); it != taps_.rend(); ++it) {
      Tap* tap = *it;
      if (tap->enabled_ && tap->loop_) {
        // Disabled before the callback is told, so a callback that enables the tap again has the
        // last word. The mask plays no part in choosing the tap here.
        tap->enabled_ = false;
        callback = tap->callback_;
        loop = tap->loop_;
        break;
      }
    }
  }
  if (!loop) return;
  (void)answer_on_loop(*loop, callback, event_type::kTapDisabledByTimeout, MouseEvent{});
}

void SimDesktop::deliver_to_window(std::uint32_t type, const MouseEvent& event, Injected& out) {
  base::MutexLock lock(mutex_);
  for (auto& w : windows_) {
    if (w.bounds.contains(event.x, event.y)) {
      // Only the frontmost window containing the point records the event; over empty desktop
      // nothing is recorded and no window is named.
      w.received.push_back(Received{type, event});
      out.window = w.name;
      return;
    }
  }
}

void SimDesktop::notify_activation(std::int32_t pid) {
  std::vector<std::function<void(const RunningApplication&)>> observers;
  RunningApplication app;
  {
    base::MutexLock lock(mutex_);
    // Set before observers run, so one that asks for the frontmost application gets the one just
    // activated. An unknown pid is announced with an empty bundle identifier.
    frontmost_ = pid;
    auto found = apps_.find(pid);
    app = RunningApplication{pid, found == apps_.end() ? std::string() : found->second};
    // Working from copies lets an observer add or release subscriptions while the notice is going
    // round.
    for (const auto& [id, observer] : observers_) observers.push_back(observer);
  }
  for (const auto& observer : observers) observer(app);
}

SimDesktop::Cursor SimDesktop::cursor() {
  base::MutexLock lock(mutex_);
  return cursor_;
}

std::vector<SimDesktop::Received> SimDesktop::received(const std::string& window) {
  base::MutexLock lock(mutex_);
  for (const auto& w : windows_) {
    // Names need not be unique: the frontmost window of that name answers, and an unknown name
    // gives an empty list.
    if (w.name == window) return w.received;
  }
  return {};
}

int SimDesktop::live_taps() {
  base::MutexLock lock(mutex_);
  // Counts taps not yet released, enabled or not, whereas taps_created also includes those already
  // gone.
  return static_cast<int>(taps_.size());
}

int SimDesktop::running_loops() {
  base::MutexLock lock(mutex_);
  return running_loops_;
}

int SimDesktop::taps_created() {
  base::MutexLock lock(mutex_);
  return taps_created_;
}

int SimDesktop::stalled_creations() {
  base::MutexLock lock(mutex_);
  return stalled_creations_;
}

std::vector<std::int32_t> SimDesktop::activations() {
  base::MutexLock lock(mutex_);
  return activations_;
}

void SimDesktop::forget_tap(Tap* tap) {
  base::MutexLock lock(mutex_);
  std::erase(taps_, tap);
}

void SimDesktop::loop_running(int change) {
  base::MutexLock lock(mutex_);
  running_loops_ += change;
}

}  // namespace vessa::native::desktop
