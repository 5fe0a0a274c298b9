#pragma once

// What the launch lifecycle calls in subsystems built elsewhere: the Choice Ring, the native
// platform, the window builders, the launch-at-login default, the display queue and window
// layering, each an interface the owning subsystem implements (the application registers the
// real ones in the framework's state registry, `App::manage`, and tests register doubles; a
// missing one is reported as such, never pretended), and the preload dispatcher, which the
// lifecycle's commands receive in their `Deps`.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "framework/app.hpp"
#include "native/platform.hpp"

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
  // Opens the ring when the main window already shows the front page, else shows the main
  // window; `source` names the caller ("dock").
  virtual Status activate_ring_or_show_main_window(framework::App& app,
                                                   std::string_view source) = 0;
  // The start-up activation gate, read without a lock.
  virtual bool ring_activation_ready() const = 0;
  // The first visible start-up window that keeps the ring closed, if any.
  virtual std::optional<std::string> visible_ring_startup_blocker(framework::App& app) = 0;
  // Opens the ring at the cursor (the cursor chooses the monitor).
  virtual Status activate_ring_from_cursor(framework::App& app, std::string_view source) = 0;
};

// The native platform, one shared object: the lifecycle asks it for the cursor position and
// re-arms the ring trigger through it.
using NativePlatform = native::NativePlatform;

// The windowing subsystem's builders of the main and Choice Ring windows.
class MainWindowBuilders {
 public:
  virtual ~MainWindowBuilders() = default;
  // The window "main", built hidden at the front URL when missing; shown and focused when `show`,
  // hidden otherwise.
  virtual Result<framework::Window> ensure_main_window(framework::App& app, bool show) = 0;
  virtual Result<framework::Window> ensure_choice_ring_window(framework::App& app,
                                                              const std::string& front_url) = 0;
  // The window "main" on a built-in page (the offline page), shown and focused when `show`.
  virtual Result<framework::Window> ensure_main_window_at(framework::App& app, bool show,
                                                          const std::string& page) = 0;
};

// The launch-at-login default of the system commands.
class AutoLaunchDefault {
 public:
  virtual ~AutoLaunchDefault() = default;
  virtual Result<bool> ensure_default_auto_launch(framework::App& app) = 0;
};

// The display queue of the external-app state.
class DisplayQueue {
 public:
  virtual ~DisplayQueue() = default;
  // Validates and queues a display request from `origin` ("startup", "second-instance"); answers
  // the pending delivery or the queue's refusal.
  virtual Result<nlohmann::json> store_display_zerka(const nlohmann::json& request,
                                                     std::string_view origin) = 0;
  // Emits a stored delivery to the page ("externalApp:onDisplayZerka").
  virtual void emit_stored_display(framework::App& app, const nlohmann::json& pending) = 0;
};

// Window layering: the always-on-top question and switch.
class WindowLayering {
 public:
  virtual ~WindowLayering() = default;
  virtual Result<bool> is_always_on_top(const framework::Window& window) = 0;
  virtual Status set_always_on_top(const framework::Window& window, bool on_top) = 0;
};

// The layering the framework's windows offer (`Window::is_always_on_top`, `set_always_on_top`).
std::shared_ptr<WindowLayering> framework_window_layering();

// The preload dispatcher: (namespace, method, arguments) → JSON value or its error text.
using PreloadDispatch = std::function<Result<nlohmann::json>(
    std::string_view name_space, std::string_view method, const nlohmann::json& args)>;

}  // namespace vessa::app_lifecycle
