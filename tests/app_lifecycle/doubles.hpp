/*
 * Lets a test choose an answer or an error beforehand, run the launch lifecycle, then check which
 * calls arrived and in what order. The ring, platform and layering doubles append to private lists
 * under a mutex and hand the test copies, so a list can be read while calls still arrive on
 * another thread. The window builders work differently: they create windows in the framework app
 * and take their failures from strings the test owns. Error settings are plain members read as
 * each call runs, so change them between calls.
 */
#pragma once

// Doubles of the subsystems the launch lifecycle calls, recording what they were asked.

#include <atomic>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app_lifecycle/seams.hpp"
#include "framework/app.hpp"

namespace vessa::test {

// Scripted failures are checked after the call is recorded, so a refused activation still shows up
// in the lists.
class RingDouble : public app_lifecycle::ChoiceRingController {
 public:
  void emergency_release_ring(framework::App&, std::string_view reason) override {
    std::lock_guard lock(mutex_);
    // The list holds its own string, so the caller's view need not outlive the call.
    releases_.emplace_back(reason);
  }
  // Only records the value. It does not touch gate_open, so ring_activation_ready() keeps
  // answering what the test stored there.
  void set_ring_activation_ready(framework::App&, bool ready) override {
    std::lock_guard lock(mutex_);
    gate_.push_back(ready);
  }
  Result<nlohmann::json> activate_ring_runtime_with_assignment(framework::App&, double x,
                                                               double y) override {
    std::lock_guard lock(mutex_);
    activations_.emplace_back(x, y);
    if (activation_error) return fail(*activation_error);
    return nlohmann::json{{"opened", true}};
  }
  Status activate_ring_or_show_main_window(framework::App&, std::string_view source) override {
    std::lock_guard lock(mutex_);
    ring_or_main_.emplace_back(source);
    if (ring_or_main_error) return fail(*ring_or_main_error);
    return {};
  }
  bool ring_activation_ready() const override { return gate_open.load(); }
  std::optional<std::string> visible_ring_startup_blocker(framework::App&) override {
    std::lock_guard lock(mutex_);
    return blocker;
  }
  // Shares activation_error with activate_ring_runtime_with_assignment, so one setting makes both
  // entry points fail; ring_or_main_error is separate.
  Status activate_ring_from_cursor(framework::App&, std::string_view source) override {
    std::lock_guard lock(mutex_);
    from_cursor_.emplace_back(source);
    if (activation_error) return fail(*activation_error);
    return {};
  }
  std::vector<std::string> from_cursor() {
    std::lock_guard lock(mutex_);
    return from_cursor_;
  }
  std::vector<std::string> ring_or_main() {
    std::lock_guard lock(mutex_);
    return ring_or_main_;
  }
  std::vector<std::string> releases() {
    std::lock_guard lock(mutex_);
    return releases_;
  }
  std::vector<bool> gate() {
    std::lock_guard lock(mutex_);
    return gate_;
  }
  std::vector<std::pair<double, double>> activations() {
    std::lock_guard lock(mutex_);
    return activations_;
  }
  std::optional<std::string> activation_error;
  std::optional<std::string> ring_or_main_error;
  std::atomic<bool> gate_open{false};
  std::optional<std::string> blocker;  // set with no call under way

 private:
  std::vector<std::string> from_cursor_;
  // Guards the lists, not gate_open, which is atomic so that the const ring_activation_ready() can
  // read it without locking.
  std::mutex mutex_;
  std::vector<std::string> ring_or_main_;
  std::vector<std::string> releases_;
  std::vector<bool> gate_;
  std::vector<std::pair<double, double>> activations_;
};

class PlatformDouble : public app_lifecycle::NativePlatform {
 public:
  // A fixed point, so a test can expect exactly 640, 360 wherever the real pointer is.
  Result<std::pair<double, double>> current_cursor_position() override {
    if (cursor_error) return fail(*cursor_error);
    return std::make_pair(640.0, 360.0);
  }
  Status rearm_ring_hook() override {
    std::lock_guard lock(mutex_);
    // Counted before the outcome is decided, so failed attempts are included.
    ++rearm_calls;
    if (!rearm_errors.empty()) {
      std::string error = rearm_errors.front();
      // Each failing call uses up one error, except that keep_last_error holds on to the final
      // one. With {"a", "b"} and the flag off, calls give a, b, then success; with it on, they
      // give a, b, b and so on.
      if (rearm_errors.size() > 1 || !keep_last_error) rearm_errors.pop_front();
      return fail(error);
    }
    return {};
  }
  void set_ring_trigger_gate(bool open) override {
    std::lock_guard lock(mutex_);
    calls_.push_back(open ? "gate open" : "gate closed");
  }
  void cancel_docked_animation() override {
    std::lock_guard lock(mutex_);
    calls_.emplace_back("cancel docked animation");
  }
  Status restore_docked_icon() override {
    std::lock_guard lock(mutex_);
    // Recorded even when restore_error then makes the call fail.
    calls_.emplace_back("restore docked icon");
    if (restore_error) return fail(*restore_error);
    return {};
  }
  // The trigger-gate and docked-icon calls, in order.
  std::vector<std::string> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::optional<std::string> restore_error;
  std::optional<std::string> cursor_error;
  std::deque<std::string> rearm_errors;
  bool keep_last_error = false;
  int rearm_calls = 0;

 private:
  std::mutex mutex_;
  std::vector<std::string> calls_;
};

// The main and Choice Ring windows as plain sim windows on built-in pages; the main window fails
// with `*main_error` and the ring window with `*ring_error` while those are set.
class WindowBuildersDouble final : public app_lifecycle::MainWindowBuilders {
 public:
  // Keeps the pointers, not the strings, so both must outlive this object. In return a test can
  // set or clear an error between calls; a null pointer means that window has no scripted failure.
  WindowBuildersDouble(std::optional<std::string>* main_error,
                       std::optional<std::string>* ring_error)
      : main_error_(main_error), ring_error_(ring_error) {}

  Result<framework::Window> ensure_main_window(framework::App& app, bool show) override {
    // Checked before the lookup, so a set error refuses even a window that already exists.
    if (main_error_ && *main_error_) return fail(**main_error_);
    auto window = app.get_window("main");
    if (!window) {
      framework::WindowOptions options;
      options.label = "main";
      // Created hidden whatever was asked; the code below then shows or hides new and existing
      // windows alike.
      options.visible = false;
      options.url = framework::PageUrl::app("index.html");
      auto created = app.create_window(options);
      if (!created) return fail(created.error());
      window = *created;
    }
    if (show) {
      if (auto shown = window->show(); !shown) return fail(shown.error());
      if (auto focused = window->focus(); !focused) return fail(focused.error());
    } else if (auto hidden = window->hide(); !hidden) {
      return fail(hidden.error());
    }
    return *window;
  }
  Result<framework::Window> ensure_choice_ring_window(framework::App& app,
                                                      const std::string&) override {
    if (ring_error_ && *ring_error_) return fail(**ring_error_);
    // An existing window comes back as it stands, with its visibility unchanged.
    if (auto window = app.get_window("choice-ring")) return *window;
    framework::WindowOptions options;
    options.label = "choice-ring";
    options.visible = false;
    options.url = framework::PageUrl::app("index.html");
    return app.create_window(options);
  }
  Result<framework::Window> ensure_main_window_at(framework::App& app, bool show,
                                                  const std::string& page) override {
    if (main_error_ && *main_error_) return fail(**main_error_);
    // Unlike ensure_main_window, this leaves an existing window alone: `show` and `page` count
    // only when the window is created here.
    if (auto window = app.get_window("main")) return *window;
    framework::WindowOptions options;
    options.label = "main";
    options.visible = show;
    options.url = framework::PageUrl::app(page);
    return app.create_window(options);
  }

 private:
  std::optional<std::string>* main_error_;
  std::optional<std::string>* ring_error_;
};

inline std::shared_ptr<app_lifecycle::MainWindowBuilders> window_builders(
    std::optional<std::string>* main_error = nullptr,
    std::optional<std::string>* ring_error = nullptr) {
  return std::make_shared<WindowBuildersDouble>(main_error, ring_error);
}

// Always-on-top kept per label, starting from the window's build option.
class LayeringDouble {
 public:
  // Every object made here refers back to this double and shares its state, so the double must
  // outlive them all.
  std::shared_ptr<app_lifecycle::WindowLayering> make(framework::App& app) {
    (void)app;
    return std::make_shared<Layering>(*this);
  }
  // Sets the starting state without adding to changes(), which lists only what came through
  // set_always_on_top.
  void set(const std::string& label, bool on) {
    std::lock_guard lock(mutex_);
    on_top_[label] = on;
  }
  std::vector<std::string> changes() {
    std::lock_guard lock(mutex_);
    return changes_;
  }
  // Fails only the query; set_always_on_top still succeeds and is recorded.
  bool fail_question = false;

 private:
  class Layering final : public app_lifecycle::WindowLayering {
   public:
    explicit Layering(LayeringDouble& owner) : owner_(owner) {}
    Result<bool> is_always_on_top(const framework::Window& w) override {
      std::lock_guard lock(owner_.mutex_);
      if (owner_.fail_question) return fail("no answer");
      // A label not seen before is entered as false, so a window that starts on top needs
      // set(label, true) first.
      return owner_.on_top_[w.label()];
    }
    Status set_always_on_top(const framework::Window& w, bool on) override {
      std::lock_guard lock(owner_.mutex_);
      owner_.on_top_[w.label()] = on;
      // Added even when the value stays the same: raising "main" twice gives "main raised" twice.
      owner_.changes_.push_back(w.label() + (on ? " raised" : " lowered"));
      return {};
    }

   private:
    LayeringDouble& owner_;
  };

  std::mutex mutex_;
  std::map<std::string, bool> on_top_;
  std::vector<std::string> changes_;
};

}  // namespace vessa::test
