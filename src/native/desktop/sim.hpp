#pragma once

// The simulated desktop: running applications, on-screen windows front to back, one cursor and
// the Accessibility trust answer, all in memory. An injected mouse event goes through the
// installed event tap first (on the tap's own thread, inside its run loop) and, when the tap lets
// it pass, reaches the topmost window under its point. Every call can be made to fail. Tests drive
// it through the methods below the Desktop interface.
//
// Scaled monitors: the test's side (injected events, `move_cursor`, `cursor`) speaks the device
// pixels of the monitors set with `set_monitors`, as an X server does; the Desktop calls and the
// windows speak points, each device value divided by the scale of the monitor under it. Without
// monitors both are one space.

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/thread_annotations.hpp"
#include "native/desktop/desktop.hpp"

namespace vessa::native::desktop {

class SimDesktop final : public Desktop {
 public:
  // Failures to inject; a non-zero code is what the CoreGraphics call answers.
  struct Failures {
    bool window_list = false;
    CgError warp = 0;
    CgError detach = 0;  // associate with false
    CgError attach = 0;  // associate with true
    CgError hide = 0;
    CgError show = 0;
    CursorReading::Status cursor = CursorReading::Status::ok;
    bool frontmost = false;
    bool running_application = false;
    bool activate = false;
    bool observe = false;
    // CGEventTapCreate answers no tap.
    bool refuse_tap = false;
    // The tap's run-loop source cannot be created.
    bool refuse_run_loop_source = false;
  };

  // What the cursor went through.
  struct Cursor {
    double x = 0;
    double y = 0;
    bool associated = true;
    // CGDisplayHideCursor nests: visible when every hide was matched by a show.
    int hide_level = 0;
    int hides = 0;
    int shows = 0;
    [[nodiscard]] bool visible() const { return hide_level <= 0; }
  };

  // What one injected event came to.
  struct Injected {
    TapAnswer answer;
    // The window the event reached (its name), none when swallowed or over no window.
    std::optional<std::string> window;
  };

  // One event a window received.
  struct Received {
    std::uint32_t type = 0;
    MouseEvent event;
    bool operator==(const Received&) const = default;
  };

  // A monitor in device pixels and how many of them make one point.
  struct ScaledMonitor {
    Rect pixels;
    double scale = 1;
  };

  SimDesktop();
  ~SimDesktop() override;

  // The Desktop calls.
  bool is_process_trusted() override;
  Result<std::unique_ptr<EventTap>> create_event_tap(std::uint64_t mask,
                                                     TapCallback callback) override;
  std::shared_ptr<RunLoop> current_run_loop() override;
  Result<std::vector<WindowInfo>> window_list() override;
  CgError warp_cursor(double x, double y) override;
  CgError associate_mouse_and_cursor(bool associated) override;
  CgError hide_cursor() override;
  CgError show_cursor() override;
  CursorReading cursor_position() override;
  Result<std::optional<RunningApplication>> frontmost_application() override;
  Result<std::optional<RunningApplication>> running_application(std::int32_t pid) override;
  Result<bool> activate_application(std::int32_t pid) override;
  Result<std::unique_ptr<ActivationObserver>> observe_activations(
      std::function<void(const RunningApplication&)> observer) override;

  // The test's side.
  void set_trusted(bool trusted);
  void set_failures(const Failures& failures);
  // Launches an application (an empty identifier: it has none).
  void launch(std::int32_t pid, const std::string& bundle_identifier);
  // Ends an application; its windows go too.
  void quit(std::int32_t pid);
  // Puts a window of `pid` in front of every other one; `owner_name` as the window list reports
  // it (for example "Dock").
  void add_window(const std::string& name, std::int32_t pid, Rect bounds,
                  std::optional<std::string> owner_name = std::nullopt, std::int32_t layer = 0);
  // The user brings an application to the front (posts the activation notice).
  void bring_to_front(std::int32_t pid);
  // Activations refused by the system (activate answers false).
  void refuse_activation(bool refuse);
  // While stalled, CGEventTapCreate blocks on its thread until released.
  void stall_tap_creation(bool stalled);
  // Device pixels.
  void move_cursor(double x, double y);
  // Off every monitor a point takes the first monitor's scale.
  void set_monitors(std::vector<ScaledMonitor> monitors);
  // Runs after each successful cursor call ("warp", "detach", "attach", "hide", "show") on the
  // caller's thread: what another thread does between two of the system's calls.
  void after_cursor_call(std::function<void(std::string_view call)> hook);
  // Runs after the frontmost application is looked up and before it is answered, on the caller's
  // thread: what another thread does between the system's answer and its use.
  void after_frontmost_call(std::function<void()> hook);

  // Sends one mouse event, in device pixels, through the enabled tap (waiting for its answer on the
  // tap's thread), then to the topmost window under the point when it passes.
  Injected inject(std::uint32_t type, const MouseEvent& event);
  // The system disables the tap for a slow callback: the callback hears the pseudo-event.
  void disable_tap_by_timeout();

  // In device pixels.
  Cursor cursor();
  std::vector<Received> received(const std::string& window);
  // Taps created and not yet released; enabled taps in a running run loop.
  int live_taps();
  // Threads inside RunLoop::run.
  int running_loops();
  // Taps created so far; CGEventTapCreate calls blocked by the stall right now.
  int taps_created();
  int stalled_creations();
  // Applications activated through activate_application, in order.
  std::vector<std::int32_t> activations();

  class Tap;
  class Loop;

 private:
  struct Window {
    std::string name;
    std::int32_t pid = 0;
    Rect bounds;
    std::optional<std::string> owner_name;
    std::int32_t layer = 0;
    std::vector<Received> received;
  };
  void deliver_to_window(std::uint32_t type, const MouseEvent& event, Injected& out);
  double scale_at_pixel(double x, double y) REQUIRES(mutex_);
  double scale_at_point(double x, double y) REQUIRES(mutex_);
  CgError cursor_call_done(std::string_view call);
  void notify_activation(std::int32_t pid);
  void forget_tap(Tap* tap);
  void loop_running(int change);

  base::Mutex mutex_;
  std::condition_variable stall_cv_;
  bool trusted_ GUARDED_BY(mutex_) = false;
  Failures failures_ GUARDED_BY(mutex_);
  std::map<std::int32_t, std::string> apps_ GUARDED_BY(mutex_);
  std::vector<Window> windows_ GUARDED_BY(mutex_);  // front to back
  Cursor cursor_ GUARDED_BY(mutex_);
  std::vector<ScaledMonitor> monitors_ GUARDED_BY(mutex_);
  std::int32_t frontmost_ GUARDED_BY(mutex_) = 0;
  bool refuse_activation_ GUARDED_BY(mutex_) = false;
  bool stalled_ GUARDED_BY(mutex_) = false;
  std::vector<Tap*> taps_ GUARDED_BY(mutex_);
  int running_loops_ GUARDED_BY(mutex_) = 0;
  int taps_created_ GUARDED_BY(mutex_) = 0;
  int stalled_creations_ GUARDED_BY(mutex_) = 0;
  std::vector<std::int32_t> activations_ GUARDED_BY(mutex_);
  std::function<void(std::string_view)> after_cursor_call_ GUARDED_BY(mutex_);
  std::function<void()> after_frontmost_call_ GUARDED_BY(mutex_);
  std::uint64_t next_observer_ GUARDED_BY(mutex_) = 0;
  std::map<std::uint64_t, std::function<void(const RunningApplication&)>> observers_
      GUARDED_BY(mutex_);
};

}  // namespace vessa::native::desktop
