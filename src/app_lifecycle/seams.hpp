#pragma once

// What the launch lifecycle calls in subsystems built elsewhere: the Choice Ring, the native
// platform, the window builders, the launch-at-login default, the display queue, window layering
// and the preload dispatcher. Each is an interface the owning subsystem implements; the
// application registers the real ones in the framework's state registry (`App::manage`) and tests
// register doubles. A missing one is reported as such, never pretended.

#include <functional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "framework/app.hpp"

namespace vessa::app_lifecycle {

// The Choice Ring's controller as the lifecycle drives it.
class ChoiceRingController {
 public:
  virtual ~ChoiceRingController() = default;
  // Releases input capture, returns the ring to idle and hides its window; never fails.
  virtual void emergency_release_ring(framework::App& app, std::string_view reason) = 0;
  // The start-up activation gate; closing it releases an open ring ("startup-gate-closed").
  virtual void set_ring_activation_ready(framework::App& app, bool ready) = 0;
  // Opens a ring session at the screen point, without an assignment.
  virtual Result<nlohmann::json> activate_ring_runtime_with_assignment(framework::App& app,
                                                                       double x, double y) = 0;
};

// The native platform's operations the lifecycle uses.
class NativePlatform {
 public:
  virtual ~NativePlatform() = default;
  virtual Result<std::pair<double, double>> current_cursor_position() = 0;
  // Installs the native ring trigger; fails while the Accessibility permission is missing.
  virtual Status rearm_ring_hook() = 0;
};

// The windowing subsystem's builders of the main and Choice Ring windows.
struct MainWindowBuilders {
  // The window "main", built hidden at the front URL when missing; shown and focused when `show`,
  // hidden otherwise.
  std::function<Result<framework::Window>(framework::App& app, bool show)> ensure_main_window;
  std::function<Result<framework::Window>(framework::App& app, const std::string& front_url)>
      ensure_choice_ring_window;
  // The window "main" on a built-in page (the offline page), shown and focused when `show`.
  std::function<Result<framework::Window>(framework::App& app, bool show, const std::string& page)>
      ensure_main_window_at;
};

// The launch-at-login default of the system commands.
struct AutoLaunchDefault {
  std::function<Result<bool>(framework::App& app)> ensure_default_auto_launch;
};

// The display queue of the external-app state.
struct DisplayQueue {
  // Validates and queues a display request from `origin` ("startup", "second-instance"); answers
  // the pending delivery or the queue's refusal.
  std::function<Result<nlohmann::json>(const nlohmann::json& request, std::string_view origin)>
      store_display_zerka;
  // Emits a stored delivery to the page ("externalApp:onDisplayZerka").
  std::function<void(framework::App& app, const nlohmann::json& pending)> emit_stored_display;
};

// Window layering: the always-on-top question and switch.
struct WindowLayering {
  std::function<Result<bool>(const framework::Window& window)> is_always_on_top;
  std::function<Status(const framework::Window& window, bool on_top)> set_always_on_top;
};

// The layering the framework's windows offer (`Window::is_always_on_top`, `set_always_on_top`).
WindowLayering framework_window_layering();

// The preload dispatcher: (namespace, method, arguments) → JSON value or its error text.
using PreloadDispatch = std::function<Result<nlohmann::json>(
    std::string_view name_space, std::string_view method, const nlohmann::json& args)>;

}  // namespace vessa::app_lifecycle
