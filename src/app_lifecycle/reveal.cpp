/*
 * Chooses which window the user sees and brings it forward, stopping at the first framework call
 * that fails. show_main_window and focus_existing_window release the ring before they look for a
 * window. finish_launcher_window swaps a launcher window for the main one and, when asked, ends in
 * open_ring_after_launcher. The settings function works through the WindowLayering found in the
 * app's state, and framework_window_layering supplies an implementation that forwards to the
 * window itself.
 */
#include "app_lifecycle/reveal.hpp"

#include <memory>

#include <fmt/format.h>

#include "app_lifecycle/seams.hpp"
#include "launch_flags/launch_flags.hpp"
#include "splash/splash.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::app_lifecycle {
namespace {

constexpr const char* kAccessibilityPane =
    "x-apple.systempreferences:com.apple.preference.security?Privacy_Accessibility";

Status show_and_focus(const framework::Window& window) {
  if (auto shown = window.show(); !shown) return shown;
  return window.focus();
}

}  // namespace

void release_ring(framework::App& app, std::string_view reason) {
  if (auto ring = app.state<ChoiceRingController>()) ring->emergency_release_ring(app, reason);
}

Status show_main_window(framework::App& app) {
  release_ring(app, "main-window-reveal");
  // While the resources are not ready a splash stands in for "main". If neither splash window
  // exists, control falls through and "main" is revealed anyway.
  if (!launch_flags::RUNTIME_RESOURCES_READY.load(std::memory_order_acquire)) {
    if (auto resource = app.get_window("resource-splash")) {
      return splash::present_resource_window(*resource);
    }
    if (auto splash_window = app.get_window("splash")) return show_and_focus(*splash_window);
  }
  auto main = app.get_window("main");
  if (!main) return fail("main Vessa window is not available");
  if (auto shown = show_and_focus(*main); !shown) return shown;
  // Reached only after show and focus both succeeded on "main", so pages get no such event when a
  // splash was presented instead.
  return app.emit("electron:window-shown", {{"source", "native"}});
}

Result<std::optional<std::string>> focus_existing_window(framework::App& app) {
  release_ring(app, "existing-window-focus");
  // The first existing window settles the result, even if bringing it forward fails; later labels
  // are not tried. With "onboarding" and "main" both present, "onboarding" is focused and "main"
  // is left alone.
  for (const char* label : kFocusOrder) {
    auto window = app.get_window(label);
    if (!window) continue;
    if (window->label() == "resource-splash") {
      if (auto presented = splash::present_resource_window(*window); !presented) {
        return fail(presented.error());
      }
      return std::optional<std::string>(window->label());
    }
    if (auto shown = window->show(); !shown) return fail(shown.error());
    // A failed query counts as not minimized, so focusing is still attempted.
    auto minimized = window->is_minimized();
    if (minimized && *minimized) {
      if (auto restored = window->set_minimized(false); !restored) return fail(restored.error());
    }
    if (auto focused = window->focus(); !focused) return fail(focused.error());
    return std::optional<std::string>(window->label());
  }
  // Finding no window is a success with an empty value; an error means a window was found but
  // could not be brought forward.
  return std::optional<std::string>();
}

Status open_ring_after_launcher(framework::App& app, ChoiceRingController& ring,
                                NativePlatform& platform) {
  // Holds whichever step failed, the cursor query or the ring activation, so both share the
  // fallback below.
  std::string error;
  if (auto cursor = platform.current_cursor_position()) {
    auto opened = ring.activate_ring_runtime_with_assignment(app, cursor->first, cursor->second);
    if (opened) return {};
    error = opened.error();
  } else {
    error = cursor.error();
  }
  if (auto main = app.get_window("main")) {
    (void)main->show();  // the fallback is best effort; the ring's failure is what we report
    (void)main->focus();
  }
  return fail(error);
}

Status finish_launcher_window(framework::App& app, const std::string& calling_label, bool open_ring,
                              ChoiceRingController& ring, NativePlatform& platform) {
  // Checked before anything changes, so a refused call leaves the windows and the ring gate
  // untouched.
  if (calling_label != "announcement" && calling_label != "quest-unlock") {
    return fail("launcher command came from an unexpected window");
  }
  auto builders = app.state<MainWindowBuilders>();
  if (!builders) return fail("main window builder is not available");
  // Done before the launcher window goes away, so a failed build leaves that window in place.
  if (auto main = builders->ensure_main_window(app, !open_ring); !main) return fail(main.error());
  // A launcher window that is already gone is not an error; the remaining steps still run.
  if (auto launcher = app.get_window(calling_label)) {
    if (auto hidden = launcher->hide(); !hidden) return hidden;
    if (auto closed = launcher->close(); !closed) return closed;
  }
  // The gate opens only after the launcher window has closed, and before the ring is activated. A
  // failed hide or close returns earlier and leaves the gate as it was.
  ring.set_ring_activation_ready(app, true);
  if (open_ring) return open_ring_after_launcher(app, ring, platform);
  return {};
}

Status open_accessibility_settings_for_window(framework::App& app,
                                              const framework::Window& window) {
  auto layering = app.state<WindowLayering>();
  // Missing layering and a failed query both end as an error in on_top, which merely skips the
  // lowering; the settings are still opened.
  Result<bool> on_top = layering ? layering->is_always_on_top(window)
                                 : Result<bool>(fail("window layering is not available"));
  // on_top can hold true only if layering answered, so layering is not null inside this branch.
  if (on_top && *on_top) {
    if (auto lowered = layering->set_always_on_top(window, false); !lowered) return lowered;
    // The restorer goes with this window: one built later under its label is not raised. It
    // stays attached after it fired, doing nothing more.
    auto fired = std::make_shared<bool>(false);
    (void)window.on_window_event([window, layering, fired](const framework::WindowEvent& event) {
      // The flag is set before the raise, so a raise that fails is not tried again at the next
      // focus.
      if (event.kind != framework::WindowEventKind::focused || *fired) return;
      *fired = true;
      (void)layering->set_always_on_top(window, true);  // raising it again is best effort
    });
    // A window gone meanwhile has nothing left to raise again.
  }
  auto started =
      system_tools::spawn(system_tools::command(system_tools::Tool::open, {kAccessibilityPane}));
  // A window lowered above stays lowered after this failure, until its next focus.
  if (!started)
    return fail(fmt::format("failed to open Accessibility settings: {}", started.error()));
  return {};
}

namespace {

class FrameworkWindowLayering final : public WindowLayering {
 public:
  Result<bool> is_always_on_top(const framework::Window& window) override {
    return window.is_always_on_top();
  }
  Status set_always_on_top(const framework::Window& window, bool on_top) override {
    return window.set_always_on_top(on_top);
  }
};

}  // namespace

std::shared_ptr<WindowLayering> framework_window_layering() {
  return std::make_shared<FrameworkWindowLayering>();
}

}  // namespace vessa::app_lifecycle
