#include "choice_ring/actions/native_events.hpp"

#include <cmath>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "base/executor.hpp"
#include "choice_ring/assignment.hpp"
#include "choice_ring/session/activation.hpp"
#include "choice_ring/session/release.hpp"
#include "choice_ring/session/required.hpp"
#include "choice_ring/session/session.hpp"
#include "native/platform.hpp"
#include "observability/event_log.hpp"
#include "permissions/accessibility.hpp"

namespace vessa::choice_ring::activation {
namespace {

using nlohmann::json;
namespace ev = native::events;

constexpr std::string_view kSource = "native-trigger";

Status emit(framework::App& app, const NativeEventDeps& deps, const std::string& event,
            const json& payload) {
  if (deps.emit) return deps.emit(event, payload);
  return app.emit(event, payload);
}

Status activate(framework::App& app, const NativeEventDeps& deps, const ev::Activate& trigger) {
  activation::note_user_trigger(detail::required<SharedChoiceRing>(app, "ChoiceRingController"));
  bool trusted =
      deps.accessibility_trusted ? deps.accessibility_trusted() : permissions::is_process_trusted();
  observability::log_event("INFO", "vessa", "choice_ring.activation_requested",
                           {{"accessibilityGranted", trusted},
                            {"source", kSource},
                            {"screenX", trigger.x},
                            {"screenY", trigger.y}});
  auto opened =
      deps.roads.activate(app, detail::required<SharedChoiceRing>(app, "ChoiceRingController"),
                          detail::required<native::NativePlatform>(app, "NativePlatform"),
                          std::nullopt, trigger.x, trigger.y);
  if (opened) return {};
  observability::log_event("ERROR", "vessa", "choice_ring.activation_failed",
                           {{"error", opened.error()}, {"source", kSource}});
  return fail(opened.error());
}

// Each lock is taken for one read or one reset and never held across the release, the hide or
// an emit: the same states change meanwhile under page commands and the event loop.
Status recover_by_itself(framework::App& app, const NativeEventDeps& deps) {
  auto& assignments = detail::required<assignment::RingAssignmentState>(app, "RingAssignmentState");
  auto& ring = detail::required<SharedChoiceRing>(app, "ChoiceRingController");
  std::optional<assignment::RingAssignment> held;
  if (auto slot = assignments.lock()) held = (*slot)->current();
  // Unknown counts as started, so a stop that did happen is never left out of the log. The
  // session is reset in the section that reads its capture flag, before the mouse is handed
  // back: a health report that confirms a capture after the reset finds the session closed.
  bool capture_started = true;
  if (auto record = ring.lock()) {
    capture_started = (*record)->native_capture_started;
    (*record)->release_reset();
  }

  Status released =
      deps.roads.release_input(app, detail::required<native::NativePlatform>(app, "NativePlatform"),
                               reasons::kNativeSelfRecovery, capture_started);
  if (auto window = app.get_window("choice-ring")) {
    (void)window->hide();  // the session is over whether or not the window went away
  }
  if (auto renderer = detail::required<SharedRendererState>(app, "RendererState").lock()) {
    (*renderer)->buffered_show.reset();
  }
  if (auto slot = assignments.lock()) (*slot)->clear();

  json reason = {{"reason", reasons::kNativeSelfRecovery}};
  Status told = emit(app, deps, held ? "ring:hide" : "ring:dismiss", reason);
  if (!released) return released;
  if (!told) return told;
  if (held) return deps.roads.return_to_origin(app, std::move(*held));
  return {};
}

void print_failure(std::string_view error) {
  std::fputs(fmt::format("[native] failed to deliver event: {}\n", error).c_str(), stderr);
  std::fflush(stderr);
}

Status store_drop(framework::App& app, const NativeEventDeps& deps,
                  const ev::DockedIconDragEnd& drop) {
  if (!std::isfinite(drop.y_percent) || drop.y_percent < 0 || drop.y_percent > 1)
    return fail(std::string(kInvalidDragPosition));
  json placement = {{"side", drop.is_left ? "left" : "right"}, {"yPercent", drop.y_percent}};
  auto stored = deps.dispatch("storage", "setStorage",
                              json::array({"default", "dockedIconPlacement", placement}));
  if (!stored) return fail(stored.error());
  return emit(app, deps, "docked-icon:drag-end",
              {{"isLeft", drop.is_left}, {"yPercent", drop.y_percent}});
}

}  // namespace

Status deliver_native_event(framework::App& app, const NativeEventDeps& deps,
                            const native::NativeEvent& event) {
  return std::visit(
      [&](const auto& e) -> Status {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::Activate>) {
          return activate(app, deps, e);
        } else if constexpr (std::is_same_v<E, ev::MouseMove>) {
          return emit(app, deps, "ring:mouse-move", {{"screenX", e.x}, {"screenY", e.y}});
        } else if constexpr (std::is_same_v<E, ev::Confirm>) {
          return emit(app, deps, "ring:confirm", nullptr);
        } else if constexpr (std::is_same_v<E, ev::Back>) {
          return emit(app, deps, "ring:back", nullptr);
        } else if constexpr (std::is_same_v<E, ev::Dismiss>) {
          return emit(app, deps, "ring:dismiss", nullptr);
        } else if constexpr (std::is_same_v<E, ev::SelfRecovery>) {
          return recover_by_itself(app, deps);
        } else if constexpr (std::is_same_v<E, ev::DockedIconDragEnd>) {
          return store_drop(app, deps, e);
        } else {
          static_assert(std::is_same_v<E, ev::DockedIconAnimationFinished>);
          return deps.complete_docked_icon_animation(app, e);
        }
      },
      event);
}

void handle_native_event(framework::App& app, const NativeEventDeps& deps,
                         const native::NativeEvent& event) {
  if (auto delivered = deliver_native_event(app, deps, event); !delivered)
    print_failure(delivered.error());
}

native::NativeEventSink native_event_sink(std::shared_ptr<const NativeEventDeps> deps) {
  // Setup hands every road over before the first event can arrive; one left out is a wiring
  // fault, found here rather than at the first event that needs it.
  const auto& roads = deps->roads;
  if (!roads.activate || !roads.release_input || !roads.return_to_origin || !deps->dispatch ||
      !deps->complete_docked_icon_animation) {
    throw std::logic_error("native event handling is not fully wired");
  }
  return [deps = std::move(deps)](native::NativeEvent event) {
    framework::App* app = deps->app ? deps->app() : nullptr;
    if (app == nullptr) {
      print_failure(base::kTaskCancelled);
      return;
    }
    handle_native_event(*app, *deps, event);
  };
}

}  // namespace vessa::choice_ring::activation
