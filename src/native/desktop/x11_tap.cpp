#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "base/thread_annotations.hpp"
#include "native/desktop/x11_internal.hpp"

namespace vessa::native::desktop::x11 {

class X11Tap;

// A thread's run loop: it waits on the thread's display connection and on a wake-up
// descriptor, hands pointer events to the tap added to it, and runs the work other threads
// give it (the capture grab belongs to this connection, so only this thread takes it).
class ThreadLoop final : public RunLoop {
 public:
  explicit ThreadLoop(std::string display_name)
      : display_name_(std::move(display_name)),
        owner_(std::this_thread::get_id()),
        wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  ~ThreadLoop() override {
    connection_.reset();
    if (wake_ >= 0) close(wake_);
  }
  ThreadLoop(const ThreadLoop&) = delete;
  ThreadLoop& operator=(const ThreadLoop&) = delete;

  void run() override;
  void stop() override {
    {
      base::MutexLock lock(mutex_);
      stop_requested_ = true;
    }
    wake();
  }

  [[nodiscard]] bool on_own_thread() const { return std::this_thread::get_id() == owner_; }

  // The thread's connection, opened on first use; none when the display cannot be opened.
  Connection* connection() {
    if (!connection_) connection_ = Connection::open(display_name_);
    return connection_.get();
  }

  // Runs `work` on the loop's thread: inline there, else in the loop while a tap is attached
  // (false when none is, or it goes first).
  bool call(const std::function<void()>& work);

  // The tap whose events the loop hands on; work is taken only while one is attached.
  void attach(X11Tap* attached) {
    tap = attached;
    base::MutexLock lock(mutex_);
    accepting_ = true;
  }
  void detach() {
    tap = nullptr;
    base::MutexLock lock(mutex_);
    accepting_ = false;
    abandon_posted();
  }

  X11Tap* tap = nullptr;  // the loop thread's only

 private:
  struct Work {
    const std::function<void()>* fn;
    bool done = false;
    bool ran = false;
  };

  void wake() const {
    std::uint64_t one = 1;
    if (wake_ >= 0) (void)!write(wake_, &one, sizeof one);
  }
  void run_posted();
  void abandon_posted() REQUIRES(mutex_);
  void handle(XEvent& event);

  std::string display_name_;
  std::thread::id owner_;
  int wake_;
  std::unique_ptr<Connection> connection_;
  base::Mutex mutex_;
  std::condition_variable work_done_;
  bool stop_requested_ GUARDED_BY(mutex_) = false;
  bool accepting_ GUARDED_BY(mutex_) = false;
  std::deque<Work*> posted_ GUARDED_BY(mutex_);
};

// One installed tap: the trigger grabs, the capture grab and the translation of X pointer
// events into the tap's mouse events.
class X11Tap final : public EventTap {
 public:
  X11Tap(std::shared_ptr<TapShared> shared, std::shared_ptr<ThreadLoop> loop, Connection& c,
         std::uint64_t mask, TapCallback callback)
      : shared_(std::move(shared)),
        loop_(std::move(loop)),
        c_(c),
        mask_(mask),
        callback_(std::move(callback)) {}
  ~X11Tap() override;
  X11Tap(const X11Tap&) = delete;
  X11Tap& operator=(const X11Tap&) = delete;

  // The passive grabs of the trigger buttons; the X error code (another client holding one).
  int grab_buttons();
  void ungrab_buttons();

  Status add_to_current_run_loop() override {
    if (!loop_->on_own_thread()) return fail("the tap belongs to the thread that created it");
    loop_->attach(this);
    return ok();
  }
  void enable(bool enabled) override {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (enabled) {
      (void)grab_buttons();  // they were held before: no other client took them meanwhile
    } else {
      ungrab_buttons();
    }
  }

  CgError capture();
  void release_capture();
  void handle(XEvent& event);

 private:
  [[nodiscard]] bool wants(std::uint32_t type) const {
    return type < 64 && (mask_ & (std::uint64_t{1} << type)) != 0;
  }
  TapAnswer deliver(std::uint32_t type, const MouseEvent& event) {
    if (!enabled_ || !wants(type)) return TapAnswer::pass();
    return callback_(type, event);
  }
  void button(const XButtonEvent& event, bool pressed);
  void motion(const XMotionEvent& event);
  std::pair<double, double> origin() {
    base::MutexLock lock(shared_->mutex);
    return {shared_->origin_x, shared_->origin_y};
  }

  std::shared_ptr<TapShared> shared_;
  std::shared_ptr<ThreadLoop> loop_;
  Connection& c_;
  std::uint64_t mask_;
  TapCallback callback_;
  bool enabled_ = true;
  bool captured_ = false;
  // The cursor position the next motion's delta is taken from, and the warps back to the
  // parked point the server may not have handled yet: a motion it reports after one of them
  // started from the parked point, one before from the previous motion.
  double reference_x_ = 0;
  double reference_y_ = 0;
  std::deque<unsigned long> pending_warps_;
};

namespace {

constexpr unsigned kTriggerButtons[] = {Button2, Button3};
constexpr unsigned kGrabEvents = ButtonPressMask | ButtonReleaseMask;
constexpr unsigned kCaptureEvents = ButtonPressMask | ButtonReleaseMask | PointerMotionMask;

std::uint64_t flags_of(unsigned state) {
  std::uint64_t flags = 0;
  if (state & ControlMask) flags |= kFlagControl;
  if (state & ShiftMask) flags |= kFlagShift;
  if (state & Mod1Mask) flags |= kFlagOption;
  if (state & Mod4Mask) flags |= kFlagCommand;  // Super stands for Command
  return flags;
}

// The loops of this thread, one per desktop.
thread_local std::vector<std::pair<std::uint64_t, std::shared_ptr<ThreadLoop>>> thread_loops;

std::shared_ptr<ThreadLoop> loop_of_this_thread(const TapShared& shared) {
  for (auto& [id, loop] : thread_loops) {
    if (id == shared.id) return loop;
  }
  auto loop = std::make_shared<ThreadLoop>(shared.display_name);
  thread_loops.emplace_back(shared.id, loop);
  return loop;
}

}  // namespace

void ThreadLoop::run() {
  {
    base::MutexLock lock(mutex_);
    if (std::exchange(stop_requested_, false)) return;
  }
  Connection* c = connection();
  Display* display = c ? c->display() : nullptr;
  while (true) {
    run_posted();
    while (display && XPending(display) > 0) {
      XEvent event;
      XNextEvent(display, &event);
      handle(event);
      run_posted();
    }
    {
      base::MutexLock lock(mutex_);
      if (stop_requested_) {
        stop_requested_ = false;
        break;
      }
      if (!posted_.empty()) continue;
    }
    if (display && XQLength(display) > 0) continue;
    pollfd fds[2] = {{wake_, POLLIN, 0}, {display ? ConnectionNumber(display) : -1, POLLIN, 0}};
    (void)poll(fds, display ? 2 : 1, -1);
    std::uint64_t count = 0;
    (void)!read(wake_, &count, sizeof count);
  }
}

bool ThreadLoop::call(const std::function<void()>& work) {
  if (on_own_thread()) {
    work();
    return true;
  }
  Work item{&work};
  base::MutexLock lock(mutex_);
  if (!accepting_) return false;
  posted_.push_back(&item);
  wake();
  // `done` is written under the same lock.
  work_done_.wait(lock.native(), [&] { return item.done; });
  return item.ran;
}

void ThreadLoop::run_posted() {
  base::MutexLock lock(mutex_);
  while (!posted_.empty()) {
    Work* item = posted_.front();
    posted_.pop_front();
    lock.unlock();
    (*item->fn)();
    lock.lock();
    item->done = true;
    item->ran = true;
    work_done_.notify_all();
  }
}

void ThreadLoop::abandon_posted() {
  for (Work* item : posted_) item->done = true;
  posted_.clear();
  work_done_.notify_all();
}

void ThreadLoop::handle(XEvent& event) {
  if (tap) {
    tap->handle(event);
    return;
  }
  // A press frozen by a grab of a tap that is gone goes on to its window.
  if (event.type == ButtonPress) XAllowEvents(event.xany.display, ReplayPointer, CurrentTime);
}

X11Tap::~X11Tap() {
  // Work given to the loop while the tap was attached is not done now.
  if (loop_->tap == this) loop_->detach();
  ungrab_buttons();
  // Also ends a capture and a trigger press still held: nothing would answer their events.
  XUngrabPointer(c_.display(), CurrentTime);
  XFlush(c_.display());
  base::MutexLock lock(shared_->mutex);
  if (shared_->tap_loop.lock() == loop_) shared_->tap_loop.reset();
}

int X11Tap::grab_buttons() {
  return trapped(c_, [&] {
    for (unsigned button : kTriggerButtons) {
      XGrabButton(c_.display(), button, AnyModifier, c_.root(), False, kGrabEvents, GrabModeSync,
                  GrabModeAsync, None, None);
    }
  });
}

void X11Tap::ungrab_buttons() {
  for (unsigned button : kTriggerButtons) {
    XUngrabButton(c_.display(), button, AnyModifier, c_.root());
  }
  XFlush(c_.display());
}

CgError X11Tap::capture() {
  unsigned long request = NextRequest(c_.display());
  int grabbed = XGrabPointer(c_.display(), c_.root(), False, kCaptureEvents, GrabModeAsync,
                             GrabModeAsync, None, None, CurrentTime);
  if (grabbed != GrabSuccess) return kFailure;
  captured_ = true;
  auto [x, y] = origin();
  reference_x_ = x;
  reference_y_ = y;
  pending_warps_.clear();
  pending_warps_.push_back(request);
  return 0;
}

void X11Tap::release_capture() {
  if (!std::exchange(captured_, false)) return;
  XUngrabPointer(c_.display(), CurrentTime);
  XFlush(c_.display());
}

void X11Tap::handle(XEvent& event) {
  switch (event.type) {
    case ButtonPress:
      button(event.xbutton, true);
      break;
    case ButtonRelease:
      button(event.xbutton, false);
      break;
    case MotionNotify:
      motion(event.xmotion);
      break;
    default:
      break;
  }
}

void X11Tap::button(const XButtonEvent& event, bool pressed) {
  MouseEvent mouse;
  mouse.x = event.x_root / shared_->scale;
  mouse.y = event.y_root / shared_->scale;
  mouse.flags = flags_of(event.state);
  std::uint32_t type = 0;
  if (event.button >= 4 && event.button <= 7) {
    // The wheel: one scroll per notch, nothing for its release.
    if (pressed) (void)deliver(event_type::kScrollWheel, mouse);
    return;
  }
  switch (event.button) {
    case Button1:
      type = pressed ? event_type::kLeftMouseDown : event_type::kLeftMouseUp;
      mouse.button = 0;
      break;
    case Button3:
      type = pressed ? event_type::kRightMouseDown : event_type::kRightMouseUp;
      mouse.button = 1;
      break;
    default:
      type = pressed ? event_type::kOtherMouseDown : event_type::kOtherMouseUp;
      // Middle is 2; buttons 8 and up follow on from 3.
      mouse.button = event.button == Button2 ? 2 : static_cast<std::int64_t>(event.button) - 5;
      break;
  }
  TapAnswer answer = deliver(type, mouse);
  if (!pressed) return;
  // A trigger press froze the pointer: thawing keeps the grab, so the press and its release
  // come only here; replaying hands the press to the window under the pointer. Outside a
  // frozen grab both are no-ops.
  bool swallow = answer.kind == TapAnswer::Kind::swallow;
  XAllowEvents(c_.display(), swallow ? AsyncPointer : ReplayPointer, event.time);
  XFlush(c_.display());
}

void X11Tap::motion(const XMotionEvent& event) {
  // Motion comes only while captured.
  if (!captured_) return;
  auto [ox, oy] = origin();
  while (!pending_warps_.empty() && event.serial >= pending_warps_.front()) {
    pending_warps_.pop_front();
    reference_x_ = ox;
    reference_y_ = oy;
  }
  double dx = event.x_root - reference_x_;
  double dy = event.y_root - reference_y_;
  reference_x_ = event.x_root;
  reference_y_ = event.y_root;
  if (dx == 0 && dy == 0) return;  // the echo of a warp back
  const double scale = shared_->scale;
  MouseEvent mouse;
  mouse.x = event.x_root / scale;
  mouse.y = event.y_root / scale;
  mouse.delta_x = dx / scale;
  mouse.delta_y = dy / scale;
  mouse.flags = flags_of(event.state);
  std::uint32_t type = event_type::kMouseMoved;
  if (event.state & Button1Mask) {
    type = event_type::kLeftMouseDragged;
  } else if (event.state & Button3Mask) {
    type = event_type::kRightMouseDragged;
    mouse.button = 1;
  } else if (event.state & Button2Mask) {
    type = event_type::kOtherMouseDragged;
    mouse.button = 2;
  }
  (void)deliver(type, mouse);
  if (!captured_) return;  // the callback ended the capture
  pending_warps_.push_back(NextRequest(c_.display()));
  XWarpPointer(c_.display(), None, c_.root(), 0, 0, 0, 0, static_cast<int>(ox),
               static_cast<int>(oy));
  XFlush(c_.display());
}

std::shared_ptr<RunLoop> current_run_loop(const std::shared_ptr<TapShared>& shared) {
  return loop_of_this_thread(*shared);
}

Result<std::unique_ptr<EventTap>> create_event_tap(const std::shared_ptr<TapShared>& shared,
                                                   std::uint64_t mask, TapCallback callback) {
  auto loop = loop_of_this_thread(*shared);
  Connection* c = loop->connection();
  if (!c) return fail("cannot open X display " + shared->display_name);
  auto tap = std::make_unique<X11Tap>(shared, loop, *c, mask, std::move(callback));
  if (int error = tap->grab_buttons(); error != 0) {
    tap->ungrab_buttons();
    return fail("another X client holds the trigger buttons");
  }
  {
    base::MutexLock lock(shared->mutex);
    shared->tap_loop = loop;
  }
  return std::unique_ptr<EventTap>(std::move(tap));
}

CgError associate(TapShared& shared, bool associated) {
  std::shared_ptr<ThreadLoop> loop;
  {
    base::MutexLock lock(shared.mutex);
    loop = shared.tap_loop.lock();
  }
  // Without a tap nobody could take the captured events.
  if (!loop) return associated ? 0 : kFailure;
  CgError code = associated ? 0 : kFailure;
  bool ran = loop->call([&] {
    if (!loop->tap) return;
    if (associated) {
      loop->tap->release_capture();
    } else {
      code = loop->tap->capture();
    }
  });
  return ran ? code : (associated ? 0 : kFailure);
}

}  // namespace vessa::native::desktop::x11
