/*
 * Opens a ring session and undoes it when a later step fails. The cursor path supplies a point to
 * activate_ring_runtime_with_assignment, which first runs the checks that can refuse, then
 * activates the session record, stores the assignment and lets present show the window and emit
 * "ring:show". A refusal before the record is activated simply returns, while a failure after it
 * goes through emergency_release_ring. The handoff, readiness, renderer, session and assignment
 * states have separate locks, each dropped before the next is taken, and that order-free use has
 * to be kept when steps are added.
 */
#include "choice_ring/session/activation.hpp"

#include <cmath>
#include <cstdio>
#include <memory>
#include <utility>

#include <fmt/format.h>

#include "app_lifecycle/reveal.hpp"
#include "app_lifecycle/seams.hpp"
#include "base/executor.hpp"
#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "choice_ring/handoff.hpp"
#include "choice_ring/session/release.hpp"
#include "choice_ring/session/required.hpp"
#include "launcher/launcher.hpp"
#include "native/desktop/desktop.hpp"
#include "observability/event_log.hpp"
#include "ring_readiness/ring_readiness.hpp"
#include "ring_window/ring_window.hpp"
#include "url/url.hpp"

namespace vessa::choice_ring::activation {

std::atomic<bool> RING_ACTIVATION_READY{false};

namespace {

using assignment::RingAssignment;
using assignment::RingAssignmentState;
using detail::required;

void write_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Both "/" and an empty path come out empty, so a root page compares equal with or without its
// slash; "/home//" becomes "/home".
std::string_view without_trailing_slashes(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  return path;
}

// The "ring:show" payload: {"assignMode", "assignment", "mainAppReady", "readiness",
// "screenCenterX", "screenCenterY"}, keys sorted; the assignment's own keys in its written order.
nlohmann::json show_payload(const std::optional<RingAssignment>& assignment, bool main_app_ready,
                            const ring_readiness::RingReadinessState& readiness,
                            const ring_window::RingPresentation& presentation) {
  // Without an assignment, assignMode is false and assignment is null, so the key is present
  // either way.
  return {{"assignMode", assignment.has_value()},
          {"assignment",
           assignment ? base::json::in_written_order(assignment::to_json(*assignment)) : nullptr},
          {"mainAppReady", main_app_ready},
          {"readiness", ring_readiness::to_json(readiness)},
          {"screenCenterX", presentation.center_x},
          {"screenCenterY", presentation.center_y}};
}

// The same payload's text, byte for byte its dump, with the readiness written straight from its
// record: the report may hold a thousand items, which the JSON value would copy twice before the
// text is written. None when a text in it is not UTF-8 (the value's dump throws on it).
std::optional<std::string> show_payload_text(const std::optional<RingAssignment>& assignment,
                                             bool main_app_ready,
                                             const ring_readiness::RingReadinessState& readiness,
                                             const ring_window::RingPresentation& presentation) {
  using base::json::Written;
  // The keys and their order are spelled out by hand here and must stay in step with show_payload:
  // the page can receive either form, and a key added to one alone would be missing whenever the
  // other is sent.
  base::json::TextBuffer out;
  out.put(assignment ? R"({"assignMode":true,"assignment":)"
                     : R"({"assignMode":false,"assignment":)");
  if (!assignment) {
    out.put("null");
  } else {
    // The exception is turned into an empty result so that present can fall back to sending the
    // JSON value instead of failing while the session is open.
    try {
      out.put(assignment::to_json(*assignment).dump());
    } catch (const nlohmann::json::exception&) {
      return std::nullopt;
    }
  }
  out.put(main_app_ready ? R"(,"mainAppReady":true,"readiness":)"
                         : R"(,"mainAppReady":false,"readiness":)");
  // A partly written report would leave broken JSON in the buffer, so anything short of whole
  // discards the entire text.
  if (ring_readiness::write_json(readiness, out) != Written::whole) return std::nullopt;
  out.put(R"(,"screenCenterX":)");
  (void)base::json::write_compact(nlohmann::json(presentation.center_x), out);
  out.put(R"(,"screenCenterY":)");
  (void)base::json::write_compact(nlohmann::json(presentation.center_y), out);
  out.put('}');
  return out.take();
}

// The ring shown and told what to draw; any failure here closes the session again.
Status present(framework::App& app, const framework::Window& window,
               const ring_window::RingPresentation& presentation,
               const std::optional<RingAssignment>& assignment) {
  // The window is placed before it is shown, so it does not first appear where an earlier
  // presentation left it.
  if (auto applied = ring_window::apply_presentation(window, presentation); !applied)
    return applied;
  if (auto shown = window.show(); !shown) return shown;
  if (auto focused = window.focus(); !focused) return focused;

  // The handoff flag is read first because the effective readiness is computed from it. Both
  // values are copied out of their locks, so the log entry and the payload use one consistent pair
  // even if the states change meanwhile.
  bool main_app_ready = false;
  {
    auto handoff = required<NavigationHandoffState>(app, "NavigationHandoffState").lock();
    if (!handoff) return fail(handoff.error());
    main_app_ready = (*handoff)->main_ready;
  }
  ring_readiness::RingReadinessState readiness;
  {
    auto kept = required<ring_readiness::SharedRingReadiness>(app, "RingReadinessState").lock();
    if (!kept) return fail(kept.error());
    readiness = (*kept)->effective_for_main_handoff(main_app_ready);
  }
  observability::log_event("INFO", "vessa", "choice_ring.activated",
                           {{"hubReady", readiness.hub_ready},
                            {"mainAppReady", main_app_ready},
                            {"zerkaStatusCount", readiness.zerka_statuses.size()}});
  // The text is built before the renderer lock is taken, which keeps the writing of a long report
  // outside that lock.
  const std::optional<std::string> payload =
      show_payload_text(assignment, main_app_ready, readiness, presentation);
  {
    auto renderer = required<SharedRendererState>(app, "RendererState").lock();
    if (!renderer) return fail(renderer.error());
    if (!(*renderer)->ready) {
      // The page went away since the check: its successor gets the show once it reports healthy,
      // unless the release that follows drops it first.
      (*renderer)->buffered_show =
          show_payload(assignment, main_app_ready, readiness, presentation);
      return fail("choice ring renderer lost readiness during activation");
    }
  }
  // Reached only after the renderer lock has been dropped, so the send does not hold it. An empty
  // payload means the direct text could not be written, and the JSON value is sent instead.
  if (auto sent = payload ? app.emit_json_text("ring:show", *payload)
                          : app.emit("ring:show", show_payload(assignment, main_app_ready,
                                                               readiness, presentation));
      !sent)
    return sent;
  // By now the ring page has its payload, so a failed notice to the main window is only written to
  // stderr and does not undo the opening.
  if (app.get_window("main")) {
    if (auto told = app.emit("electron:window-shown", {{"source", "choiceRing"}}); !told)
      write_stderr(
          fmt::format("[ring] failed to notify the hidden main renderer: {}\n", told.error()));
  }
  return {};
}

}  // namespace

void set_ring_activation_ready(framework::App& app, bool ready) {
  // The gate is stored before the release below: an opening that starts after this line is
  // refused, whereas releasing first would let a new session open between the two steps.
  RING_ACTIVATION_READY.store(ready);
  if (auto platform = app.state<native::NativePlatform>()) platform->set_ring_trigger_gate(ready);
  if (!ready) commands::emergency_release_ring(app, reasons::kStartupGateClosed);
  observability::log_event("INFO", "vessa", "choice_ring.activation_gate_changed",
                           {{"ready", ready}});
}

std::optional<std::string> visible_ring_startup_blocker(framework::App& app) {
  for (const char* label : kStartupBlockers) {
    auto window = app.get_window(label);
    if (!window) continue;
    auto visible = window->is_visible();
    // An unreadable visibility blocks just like a visible window, so an error cannot let the ring
    // open over a start-up window.
    if (!visible || *visible) return std::string(label);
  }
  return std::nullopt;
}

Result<nlohmann::json> activate_ring_runtime_with_assignment(
    framework::App& app, SharedChoiceRing& controller, native::NativePlatform& platform,
    std::optional<RingAssignment> assignment, double x, double y) {
  (void)platform;  // the opening never starts capture: the ring page's healthy report does
  if (!RING_ACTIVATION_READY.load())
    return fail("choice ring is unavailable until startup completes");
  if (auto blocker = visible_ring_startup_blocker(app))
    return fail(fmt::format("choice ring is unavailable while the {} window is visible", *blocker));
  // A NaN or infinite coordinate stops here, before it can reach the monitor search or cause a
  // window to be built.
  if (!std::isfinite(x) || !std::isfinite(y)) return fail("choice ring coordinates must be finite");

  auto& builders = required<app_lifecycle::MainWindowBuilders>(app, "MainWindowBuilders");
  auto window = builders.ensure_choice_ring_window(app, launcher::front_url());
  if (!window) return fail(window.error());
  {
    auto renderer = required<SharedRendererState>(app, "RendererState").lock();
    if (!renderer) return fail(renderer.error());
    if (!(*renderer)->ready) return fail("choice ring renderer is not ready");
  }
  auto monitor = ring_window::monitor_nearest_native_point(app, x, y);
  if (!monitor) return fail(monitor.error());
  const ring_window::RingPresentation presentation =
      ring_window::presentation_for_monitor(*monitor);

  // The icon is optional. The answer is remembered so that a failed presentation puts back only an
  // icon that this call took out of its docked state.
  auto docked = app.state<RingDockedIcon>();
  bool suppressed = false;
  if (docked) {
    auto done = docked->suppress_docked_icon_for_overlay(app);
    if (!done) return fail(done.error());
    suppressed = *done;
  }

  const RingInstant now = app.executor().timers().now();
  RingSnapshot opened;
  {
    auto record = controller.lock();
    if (!record) return fail(record.error());
    // This is the point where the session becomes open, and a second opening is turned away here.
    // The snapshot is taken under the same lock, so it describes this session and not a later
    // change to the record.
    if (!(*record)->activate(now, presentation.center_x, presentation.center_y))
      return fail("choice ring is already active or coordinates are invalid");
    opened = (*record)->snapshot();
  }
  // The outcome is carried out of the lock's scope in a flag, because the emergency release locks
  // the same assignment slot again to clear it.
  bool stored = false;
  if (auto slot = required<RingAssignmentState>(app, "RingAssignmentState").lock()) {
    (*slot)->replace(assignment);
    stored = true;
  }
  if (!stored) {
    // The record is already active at this point, so returning without the release would leave a
    // session open with no ring shown for it.
    commands::emergency_release_ring(app, reasons::kAssignmentStateFailed);
    return fail(std::string(assignment::kRingAssignmentStatePoisoned));
  }
  if (auto presented = present(app, *window, presentation, assignment); !presented) {
    commands::emergency_release_ring(app, reasons::kPresentationFailed);
    if (suppressed) {
      // Best effort: the presentation's error is what the opener needs to hear.
      (void)docked->dock_ring_center_if_enabled(app, presentation.center_x, presentation.center_y);
    }
    return fail(presented.error());
  }
  return to_json(opened);
}

Status allow_page_opening(framework::App& app, SharedChoiceRing& controller) {
  auto record = controller.lock();
  if (!record) return fail(record.error());
  // A reference into the record, so the reset below writes the stored mark itself while the lock
  // is still held. No mark means no pause, and the page may open at once.
  auto& released_at = (*record)->kill_switch_released_at;
  if (!released_at) return {};
  // The comparison is strict: with a release at 100 s, a request at 109.9 s is refused, and one at
  // exactly 110 s passes and clears the mark.
  if (app.executor().timers().now() - *released_at < kPageOpeningPause)
    return fail(std::string(kPageOpeningPaused));
  released_at.reset();
  return {};
}

void note_user_trigger(SharedChoiceRing& controller) {
  if (auto record = controller.lock()) (*record)->kill_switch_released_at.reset();
}

Status activate_ring_from_cursor(framework::App& app, std::string_view source) {
  // Done before the cursor is read, so the pause ends even when the position cannot be obtained.
  note_user_trigger(required<SharedChoiceRing>(app, "ChoiceRingController"));
  auto& platform = required<native::NativePlatform>(app, "NativePlatform");
  auto cursor = platform.current_cursor_position();
  if (!cursor) return fail(cursor.error());
  const auto [x, y] = *cursor;
  write_stderr(
      fmt::format("[ring] activation requested by {} at ({:.1f}, {:.1f})\n", source, x, y));
  auto desktop = native::desktop::process_desktop();
  // The accessibility value is only logged: a missing desktop object counts as false, and neither
  // case refuses the opening here.
  observability::log_event("INFO", "vessa", "choice_ring.activation_requested",
                           {{"accessibilityGranted", desktop && desktop->is_process_trusted()},
                            {"source", source},
                            {"screenX", x},
                            {"screenY", y}});
  // No assignment is passed, so the opening replaces whatever the assignment slot held with
  // nothing and the page gets assignMode false.
  auto opened = activate_ring_runtime_with_assignment(
      app, required<SharedChoiceRing>(app, "ChoiceRingController"), platform, std::nullopt, x, y);
  if (opened) return {};
  observability::log_event("ERROR", "vessa", "choice_ring.activation_failed",
                           {{"error", opened.error()}, {"source", source}});
  return fail(opened.error());
}

bool is_front_page(std::string_view page_url, std::string_view front_url) {
  auto page = url::Url::parse(page_url);
  auto front = url::Url::parse(front_url);
  if (!page || !front) return false;
  // An opaque origin ("null") equals no other, itself included.
  const std::string origin = page->origin();
  // Only origin and path are compared, so pages that differ just in query or fragment count as the
  // same page, while the same path under another origin does not.
  if (origin == "null" || origin != front->origin()) return false;
  return without_trailing_slashes(page->pathname_view()) ==
         without_trailing_slashes(front->pathname_view());
}

Status activate_ring_or_show_main_window(framework::App& app, std::string_view source) {
  // The user's trigger, even when it only brings the main window forward.
  note_user_trigger(required<SharedChoiceRing>(app, "ChoiceRingController"));
  // Stays false when there is no main window or its address cannot be read, so both cases lead to
  // showing the main window instead of the ring.
  bool on_front = false;
  if (auto main = app.get_window("main")) {
    if (auto current = main->url()) on_front = is_front_page(*current, launcher::front_url());
  }
  if (!on_front) return app_lifecycle::show_main_window(app);
  auto opened = activate_ring_from_cursor(app, source);
  if (opened) return {};
  if (auto shown = app_lifecycle::show_main_window(app); !shown) return shown;
  return opened;
}

}  // namespace vessa::choice_ring::activation
