/*
 * Answers the Desktop calls from an X server, keeping three kinds of work apart. Window, cursor
 * and application calls send their requests on one connection, serialized by `queries_mutex_`;
 * taps and the capture grab go through `tap_shared_`; activation notices come from a thread with
 * its own connection. That thread is started for the first observer and told to stop when the last
 * one is removed. Each observer and the notice thread hold the desktop by shared pointer, so it
 * has to be owned by one. Window rectangles, cursor readings and warp targets are converted
 * between points and device pixels here.
 */
#include "native/desktop/x11_desktop.hpp"

#include <atomic>
#include <future>
#include <map>
#include <thread>
#include <utility>

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/thread.hpp"
#include "base/thread_annotations.hpp"
#include "native/desktop/x11_internal.hpp"

namespace vessa::native::desktop {
namespace {

using x11::Connection;

// The notice thread's wake-up descriptor, closed when both sides let go of it.
struct Wake {
  // Non-blocking, because the notice thread also reads it after waking for an X event, when the
  // counter may be zero.
  int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Wake() = default;
  Wake(const Wake&) = delete;
  Wake& operator=(const Wake&) = delete;
  ~Wake() {
    if (fd >= 0) close(fd);
  }
  // Adds one to the eventfd's counter, which stays readable until read: a signal sent before the
  // thread reaches `poll` still wakes it.
  void signal() const {
    std::uint64_t one = 1;
    (void)!write(fd, &one, sizeof one);
  }
};

std::atomic<std::uint64_t> next_desktop_id{1};

class X11Desktop final : public Desktop, public std::enable_shared_from_this<X11Desktop> {
 public:
  // `queries_` must already be set when the body runs, since both the scale and the XFixes check
  // ask the server through it.
  X11Desktop(std::string display_name, std::unique_ptr<Connection> queries)
      : tap_shared_(std::make_shared<x11::TapShared>()), queries_(std::move(queries)) {
    tap_shared_->display_name = std::move(display_name);
    tap_shared_->id = next_desktop_id.fetch_add(1);
    tap_shared_->scale = x11::screen_scale(*queries_);
    int event_base = 0;
    int error_base = 0;
    has_xfixes_ = XFixesQueryExtension(queries_->display(), &event_base, &error_base) != 0;
  }

  // There is no Accessibility permission on X11.
  bool is_process_trusted() override { return true; }

  Result<std::unique_ptr<EventTap>> create_event_tap(std::uint64_t mask,
                                                     TapCallback callback) override {
    return x11::create_event_tap(tap_shared_, mask, std::move(callback));
  }
  std::shared_ptr<RunLoop> current_run_loop() override {
    return x11::current_run_loop(tap_shared_);
  }

  Result<std::vector<WindowInfo>> window_list() override {
    base::MutexLock lock(queries_mutex_);
    std::vector<WindowInfo> list;
    const double scale = tap_shared_->scale;
    for (::Window window : x11::top_windows(*queries_, true)) {
      auto info = x11::window_info(*queries_, window);
      // A window can close between the listing and this query; it is left out and the rest are
      // still reported.
      if (!info) continue;
      if (info->bounds) {
        auto& b = *info->bounds;
        // Pixels to points: at scale 2 a window 800 by 600 at (100, 50) is reported as 400 by 300
        // at (50, 25).
        b = Rect{b.x / scale, b.y / scale, b.width / scale, b.height / scale};
      }
      list.push_back(std::move(*info));
    }
    return list;
  }

  // Takes points and answers 0, or `kFailure` when the server raised an error for the warp.
  CgError warp_cursor(double points_x, double points_y) override {
    const double x = points_x * tap_shared_->scale;
    const double y = points_y * tap_shared_->scale;
    {
      // The origin is recorded before the pointer moves, and this lock is released before
      // `queries_mutex_` is taken, so the two are not held together here.
      base::MutexLock lock(tap_shared_->mutex);
      tap_shared_->origin_x = x;
      tap_shared_->origin_y = y;
    }
    base::MutexLock lock(queries_mutex_);
    int error = x11::trapped(*queries_, [&] {
      // With no source window the warp is unconditional, and with the root as destination the
      // coordinates count from the screen's corner.
      XWarpPointer(queries_->display(), None, queries_->root(), 0, 0, 0, 0, static_cast<int>(x),
                   static_cast<int>(y));
    });
    return error == 0 ? 0 : x11::kFailure;
  }
  CgError associate_mouse_and_cursor(bool associated) override {
    return x11::associate(*tap_shared_, associated);
  }
  CgError hide_cursor() override { return cursor_visibility(false); }
  CgError show_cursor() override { return cursor_visibility(true); }
  CursorReading cursor_position() override {
    base::MutexLock lock(queries_mutex_);
    ::Window root = 0;
    ::Window child = 0;
    int x = 0;
    int y = 0;
    int wx = 0;
    int wy = 0;
    unsigned mask = 0;
    // Fails when the pointer is on another screen than this root. The child, the window-relative
    // position and the button mask are outputs Xlib requires; they are not used.
    if (!XQueryPointer(queries_->display(), queries_->root(), &root, &child, &x, &y, &wx, &wy,
                       &mask)) {
      return {CursorReading::Status::no_event, 0, 0};
    }
    const double scale = tap_shared_->scale;
    // The division keeps fractions: pixel 301 at scale 2 is point 150.5.
    return {CursorReading::Status::ok, x / scale, y / scale};
  }

  Result<std::optional<RunningApplication>> frontmost_application() override {
    base::MutexLock lock(queries_mutex_);
    return x11::frontmost(*queries_);
  }
  Result<std::optional<RunningApplication>> running_application(std::int32_t pid) override {
    base::MutexLock lock(queries_mutex_);
    return x11::application_of(*queries_, pid);
  }
  Result<bool> activate_application(std::int32_t pid) override;

  Result<std::unique_ptr<ActivationObserver>> observe_activations(
      std::function<void(const RunningApplication&)> observer) override;

  void remove_observer(int id);

 private:
  CgError cursor_visibility(bool visible) {
    // Set only in the constructor, so it can be read without the lock.
    if (!has_xfixes_) return x11::kFailure;
    base::MutexLock lock(queries_mutex_);
    // Hide and show have to use the same connection, because the server counts hiding per client.
    int error = x11::trapped(*queries_, [&] {
      if (visible) {
        XFixesShowCursor(queries_->display(), queries_->root());
      } else {
        XFixesHideCursor(queries_->display(), queries_->root());
      }
    });
    return error == 0 ? 0 : x11::kFailure;
  }
  Status start_notices() REQUIRES(observers_mutex_);
  void watch_activations(Connection& c, const Wake& wake, std::promise<void>& ready);

  std::shared_ptr<x11::TapShared> tap_shared_;
  base::Mutex queries_mutex_;
  // Its requests are made under the lock.
  std::unique_ptr<Connection> queries_;
  bool has_xfixes_ = false;

  // Activation notices: a thread of their own while anyone observes.
  base::Mutex observers_mutex_;
  std::map<int, std::function<void(const RunningApplication&)>> observers_
      GUARDED_BY(observers_mutex_);
  int next_observer_ GUARDED_BY(observers_mutex_) = 0;
  base::JoinHandle<void> notices_ GUARDED_BY(observers_mutex_);
  // Atomic because the notice thread writes it without `observers_mutex_`, which the thread
  // starting it is holding at that moment.
  std::atomic<std::thread::id> notices_thread_;
  std::shared_ptr<Wake> notices_wake_ GUARDED_BY(observers_mutex_);
  bool notices_stop_ GUARDED_BY(observers_mutex_) = false;
};

class Observer final : public ActivationObserver {
 public:
  Observer(std::shared_ptr<X11Desktop> desktop, int id) : desktop_(std::move(desktop)), id_(id) {}
  // The desktop is still held while the observer is removed; the reference goes only afterwards.
  ~Observer() override { desktop_->remove_observer(id_); }
  Observer(const Observer&) = delete;
  Observer& operator=(const Observer&) = delete;

 private:
  std::shared_ptr<X11Desktop> desktop_;
  int id_;
};

// Acts on the frontmost viewable window of the process and answers for that one alone: false when
// the server raised an error, or when the process has no such window.
Result<bool> X11Desktop::activate_application(std::int32_t pid) {
  base::MutexLock lock(queries_mutex_);
  Connection& c = *queries_;
  for (::Window window : x11::top_windows(c, true)) {
    auto info = x11::window_info(c, window);
    if (!info || info->owner_pid != pid) continue;
    int error = x11::trapped(c, [&] {
      // Raising and focusing directly does the work on a server without a window manager.
      XRaiseWindow(c.display(), window);
      XSetInputFocus(c.display(), window, RevertToParent, CurrentTime);
      // A window manager takes the request for the active window instead.
      XEvent message{};
      message.xclient.type = ClientMessage;
      message.xclient.window = window;
      message.xclient.message_type = c.active_window;
      message.xclient.format = 32;
      message.xclient.data.l[0] = 2;  // from a pager: the request is the user's
      // Sent to the root with the substructure masks, which is where a window manager listens for
      // such requests.
      XSendEvent(c.display(), c.root(), False, SubstructureRedirectMask | SubstructureNotifyMask,
                 &message);
    });
    return error == 0;
  }
  return false;
}

Result<std::unique_ptr<ActivationObserver>> X11Desktop::observe_activations(
    std::function<void(const RunningApplication&)> observer) {
  // Held from the start of the thread until the observer is in the map, so the first notice cannot
  // copy the map without it.
  base::MutexLock lock(observers_mutex_);
  if (observers_.empty()) {
    // On failure nothing has been registered, and the next call tries to start the thread again.
    if (auto started = start_notices(); !started) return fail(started.error());
  }
  int id = next_observer_++;
  observers_.emplace(id, std::move(observer));
  return std::unique_ptr<ActivationObserver>(std::make_unique<Observer>(shared_from_this(), id));
}

// Removes one observer and, if it was the last, ends the notice thread. From another thread this
// waits for a notice still being delivered, so the caller must not hold a lock that an observer
// needs.
void X11Desktop::remove_observer(int id) {
  base::JoinHandle<void> ended;
  std::shared_ptr<Wake> wake;
  bool on_notice_thread = false;
  {
    base::MutexLock lock(observers_mutex_);
    observers_.erase(id);
    if (!observers_.empty() || !notices_.joinable()) return;
    notices_stop_ = true;
    // The handle and the wake-up are moved out so that the join happens after the lock is
    // released: the notice thread takes the same mutex on each round and would otherwise never get
    // to its end.
    ended = std::move(notices_);
    wake = std::move(notices_wake_);
    on_notice_thread = notices_thread_ == std::this_thread::get_id();
  }
  // Signalled after the stop flag is set, so the woken thread finds the flag when it checks.
  wake->signal();
  // An observer released by a notice is released on the notice thread itself.
  if (on_notice_thread) {
    // A thread cannot join itself; detached, it returns to its loop once the notice is done.
    ended.detach();
  } else {
    (void)ended.join();  // the thread ends by itself; no outcome to collect
  }
}

// Opens the connection, starts the thread and waits until it has subscribed. The caller holds
// `observers_mutex_` during the wait, so the thread must fulfil `ready` before it first takes that
// mutex.
Status X11Desktop::start_notices() {
  auto c = Connection::open(tap_shared_->display_name);
  if (!c) return fail(fmt::format("cannot open X display {}", tap_shared_->display_name));
  auto wake = std::make_shared<Wake>();
  if (wake->fd < 0) return fail("cannot create the activation notices' wake-up descriptor");
  notices_stop_ = false;
  // The thread's own reference keeps the desktop and its mutex alive until the thread has
  // returned, even when it was detached.
  auto self = shared_from_this();
  auto ready = std::make_shared<std::promise<void>>();
  auto started = ready->get_future();
  auto thread = base::spawn_thread(
      base::ThreadOptions{"x11-activations", std::nullopt},
      [self, wake, ready, connection = std::shared_ptr<Connection>(std::move(c))] {
        self->watch_activations(*connection, *wake, *ready);
      });
  if (!thread) return fail(thread.error());
  // A change right after the subscription is announced.
  started.wait();
  notices_ = std::move(*thread);
  notices_wake_ = std::move(wake);
  return ok();
}

// The notice thread's body: subscribes, reports readiness, then alternates between draining X
// events and sleeping until the server or the wake-up has something.
void X11Desktop::watch_activations(Connection& c, const Wake& wake, std::promise<void>& ready) {
  notices_thread_ = std::this_thread::get_id();
  // Focus changes are reported on the windows themselves: follow every top-level window.
  auto follow = [&c](::Window window) { XSelectInput(c.display(), window, FocusChangeMask); };
  (void)x11::trapped(c, [&] {
    // The root is subscribed before the windows are listed: a window created in between is
    // announced by CreateNotify instead of being missed.
    XSelectInput(c.display(), c.root(), PropertyChangeMask | SubstructureNotifyMask);
    for (::Window window : x11::top_windows(c, false)) follow(window);
  });
  // Read after subscribing, as the state to compare with: observers hear of later changes, not of
  // the application already in front.
  std::optional<RunningApplication> last = x11::frontmost(c);
  ready.set_value();
  while (true) {
    {
      base::MutexLock lock(observers_mutex_);
      if (notices_stop_) return;
    }
    while (XPending(c.display()) > 0) {
      XEvent event;
      XNextEvent(c.display(), &event);
      std::optional<RunningApplication> now;
      // A new top-level window is followed too, or its focus changes would go unseen. Focus events
      // caused by a keyboard grab starting or ending are ignored, as the active application has
      // not changed.
      if (event.type == CreateNotify && event.xcreatewindow.parent == c.root()) {
        (void)x11::trapped(c, [&] { follow(event.xcreatewindow.window); });
      } else if (event.type == FocusIn && event.xfocus.mode != NotifyGrab &&
                 event.xfocus.mode != NotifyUngrab) {
        // Each change on its own: a later one may already have followed.
        now = x11::application_of_window(c, event.xfocus.window);
      } else if (event.type == PropertyNotify && event.xproperty.atom == c.active_window) {
        now = x11::frontmost(c);
      }
      // One switch can arrive as both a focus event and a property change: going from process 41
      // to 42, the first gives 42 and is announced, the second gives 42 again and is dropped.
      // Having no application in front is not announced and leaves `last` as it was.
      if (!now || now == last) continue;
      last = now;
      std::vector<std::function<void(const RunningApplication&)>> observers;
      {
        base::MutexLock lock(observers_mutex_);
        // The functions are copied and called without the lock, so an observer may add or remove
        // observers from inside its notice.
        for (auto& [id, observer] : observers_) observers.push_back(observer);
      }
      for (auto& observer : observers) observer(*now);
    }
    // Events already in Xlib's queue do not make the socket readable, so sleeping is allowed only
    // when the queue is empty.
    if (XQLength(c.display()) > 0) continue;
    pollfd fds[2] = {{wake.fd, POLLIN, 0}, {ConnectionNumber(c.display()), POLLIN, 0}};
    (void)poll(fds, 2, -1);
    // Reading resets the counter; left unread, it would make every later `poll` return at once.
    std::uint64_t count = 0;
    (void)!read(wake.fd, &count, sizeof count);
  }
}

}  // namespace

Result<std::shared_ptr<Desktop>> make_x11_desktop(const std::string& display) {
  // Resolved once: the taps' and the notice thread's connections reuse this name, even if the
  // environment changes later.
  std::string name = display.empty() ? base::env::get_or_empty("DISPLAY") : display;
  auto queries = Connection::open(name);
  if (!queries) return fail(fmt::format("cannot open X display {}", name));
  return std::shared_ptr<Desktop>(std::make_shared<X11Desktop>(name, std::move(queries)));
}

}  // namespace vessa::native::desktop
