/*
 * Moves a finished launcher flow on to the resource splash in a fixed order, keeping the launcher
 * window until the splash and the main window both exist. A failed step goes through
 * transition_failed, which brings the launcher window back so the user still has something on
 * screen, then returns that step's error.
 */
#include "app_lifecycle/hand_over.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app_lifecycle/seams.hpp"
#include "launch_flags/launch_flags.hpp"
#include "launcher/launcher.hpp"
#include "observability/event_log.hpp"
#include "splash/splash.hpp"

namespace vessa::app_lifecycle {
namespace {

constexpr const char* kHandOverLogProcess = "vessa";

Status transition_failed(framework::App& app, const std::string& label, std::string_view area,
                         const std::string& error) {
  if (auto window = app.get_window(label)) {
    (void)window->show();  // the recovery is best effort; the step's error is what the page gets
    (void)window->focus();
  }
  // The area prefixes the event name: "onboarding" gives "onboarding.transition_failed".
  observability::log_event("ERROR", kHandOverLogProcess, fmt::format("{}.transition_failed", area),
                           {{"error", error}});
  return fail(error);
}

}  // namespace

Status hand_over_to_resource_splash(framework::App& app, const std::string& label,
                                    std::string_view area) {
  const std::string front = launcher::front_url();
  // With no ring registered there is no gate to close, and the hand-over goes on.
  if (auto ring = app.state<ChoiceRingController>()) ring->set_ring_activation_ready(app, false);

  if (auto resource = splash::create_resource(app, front, true); !resource) {
    return transition_failed(app, label, area, resource.error());
  }
  // Set only once the splash exists, so a failed splash leaves both flags as they were.
  launch_flags::set_flag(launch_flags::OPEN_RING_AFTER_RESOURCES, true);
  launch_flags::set_flag(launch_flags::REVEAL_MAIN_AFTER_RESOURCES, false);

  auto builders = app.state<MainWindowBuilders>();
  if (!builders) {
    return transition_failed(app, label, area, "main window builder is not available");
  }
  // Must come before the close: if this fails, the launcher window still exists and can be shown
  // again.
  if (auto main = builders->ensure_main_window(app, false); !main) {
    return transition_failed(app, label, area, main.error());
  }
  if (auto closed = launcher::close_launcher(app, label); !closed) {
    return transition_failed(app, label, area, closed.error());
  }
  observability::log_event("INFO", kHandOverLogProcess, fmt::format("{}.window_closed", area),
                           nlohmann::json::object());
  observability::log_event("INFO", kHandOverLogProcess,
                           fmt::format("{}.transition_completed", area), nlohmann::json::object());
  return ok();
}

}  // namespace vessa::app_lifecycle
