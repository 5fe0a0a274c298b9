#include "choice_ring/session/release.hpp"

#include <chrono>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "app_lifecycle/reveal.hpp"
#include "base/executor.hpp"
#include "choice_ring/handoff.hpp"
#include "choice_ring/session/required.hpp"
#include "observability/event_log.hpp"

namespace vessa::choice_ring {
namespace {

using namespace std::chrono_literals;
using assignment::RingAssignment;
using assignment::RingAssignmentState;
using detail::required;

constexpr const char* kRingWindow = "choice-ring";
constexpr auto kMaxSessionAge = 15s;
constexpr auto kHealthyHeartbeatAge = 5s;
constexpr auto kUnhealthyHeartbeatAge = 1500ms;
constexpr auto kWatchdogPeriod = 250ms;

void write_stderr(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// The errors of a close whose steps all run: the first one in the order of the steps is the
// answer, whichever step failed first in time.
class CloseErrors {
 public:
  enum Step { kRelease, kRingState, kHide, kRenderer, kAssignment, kEmit, kSteps };
  void note(Step step, const Status& status) {
    if (!status && !errors_[step]) errors_[step] = status.error();
  }
  void note(Step step, std::string_view text) { note(step, Status(fail(std::string(text)))); }
  [[nodiscard]] Status first() const {
    for (const auto& error : errors_)
      if (error) return fail(*error);
    return {};
  }

 private:
  std::optional<std::string> errors_[kSteps];
};

// What a close leaves behind once the session is reset: the window hidden, the buffered show and
// the assignment dropped.
void drop_leftovers(framework::App& app, CloseErrors& errors) {
  if (auto window = app.get_window(kRingWindow)) errors.note(CloseErrors::kHide, window->hide());
  if (auto renderer = required<SharedRendererState>(app, "RendererState").lock()) {
    (*renderer)->buffered_show.reset();
  } else {
    errors.note(CloseErrors::kRenderer, renderer.error());
  }
  if (auto slot = required<RingAssignmentState>(app, "RingAssignmentState").lock()) {
    (*slot)->clear();
  } else {
    errors.note(CloseErrors::kAssignment, slot.error());
  }
}

// Reads the session's capture flag and resets it in one section, before the mouse is handed
// back. A health report confirms its capture only while the session is Active: one that confirms
// after the reset finds it closed and hands the mouse back itself, one that confirmed before is
// undone by the hand-back that follows. Resetting after the hand-back instead would let a capture
// started in between outlive an Idle session. A poisoned record may hide a running capture.
struct ResetSession {
  bool open = false;
  bool capture = true;
  std::optional<RingSnapshot> reset;  // none: the lock was poisoned
};
// `kill_switch_at`: the release is the kill switch's, at that instant; marked in the same section,
// so no page opening slips in between the reset and the mark.
ResetSession reset_session(SharedChoiceRing& controller,
                           std::optional<RingInstant> kill_switch_at = std::nullopt) {
  ResetSession out;
  auto record = controller.lock();
  if (!record) return out;
  out.open = (*record)->state != RingState::Idle;
  out.capture = (*record)->native_capture_started;
  (*record)->release_reset();
  if (kill_switch_at) (*record)->kill_switch_released_at = kill_switch_at;
  out.reset = (*record)->snapshot();
  return out;
}

bool expired(const ChoiceRingController& record, RingInstant now) {
  if (record.state != RingState::Active) return false;
  if (record.activated_at && now - *record.activated_at > kMaxSessionAge) return true;
  if (!record.last_heartbeat_at) return false;
  auto limit = record.healthy
                   ? std::chrono::duration_cast<std::chrono::nanoseconds>(kHealthyHeartbeatAge)
                   : std::chrono::duration_cast<std::chrono::nanoseconds>(kUnhealthyHeartbeatAge);
  return now - *record.last_heartbeat_at > limit;
}

nlohmann::json expiry_answer(bool was_expired, const RingSnapshot& snapshot) {
  return {{"expired", was_expired}, {"snapshot", to_json(snapshot)}};
}

// The watchdog's handle lives with the application's states: no check starts once they are
// gone. It does not wait for a check under way, which may itself be waiting for the event loop
// that the ending application no longer runs; the executor's shutdown waits for it instead.
struct RingWatchdog {
  base::PeriodicTask task;
};

void watchdog_pass(framework::App& app) {
  auto checked = commands::recover_expired_ring(app);
  if (!checked) {
    write_stderr(fmt::format("[native] Choice Ring watchdog failed: {}\n", checked.error()));
  } else if (checked->value("expired", false)) {
    observability::log_event("WARN", "vessa", "choice_ring.watchdog_recovered",
                             nlohmann::json::object());
  }
}

}  // namespace

namespace cursor {

Status release_choice_ring_input(framework::App& app, native::NativePlatform& platform,
                                 std::string_view reason, bool native_capture_started) {
  platform.deactivate_ring();
  Status restored;
  if (auto window = app.get_window(kRingWindow)) restored = window->set_cursor_visible(true);
  if (native_capture_started) {
    observability::log_event(restored ? "INFO" : "ERROR", "vessa",
                             "choice_ring.native_capture_stopped",
                             {{"cursorRestored", restored.has_value()}, {"reason", reason}});
  }
  return restored;
}

}  // namespace cursor

namespace commands {

void emergency_release_ring(framework::App& app, std::string_view reason) {
  auto controller = app.state<SharedChoiceRing>();
  bool open = false;
  bool capture = false;
  if (controller) {
    std::optional<RingInstant> kill_switch_at;
    if (reason == reasons::kKillSwitch) kill_switch_at = app.executor().timers().now();
    auto session = reset_session(*controller, kill_switch_at);
    open = session.open;
    capture = session.reset && session.capture;  // a poisoned record counts as closed here
  }
  if (auto platform = app.state<native::NativePlatform>()) {
    if (auto released = cursor::release_choice_ring_input(app, *platform, reason, capture);
        !released) {
      write_stderr(fmt::format("[native] failed to restore Choice Ring cursor during {}: {}\n",
                               reason, released.error()));
    }
  }
  if (auto renderer = app.state<SharedRendererState>()) {
    if (auto state = renderer->lock()) (*state)->buffered_show.reset();
  }
  if (auto assignment = app.state<RingAssignmentState>()) {
    if (auto slot = assignment->lock()) (*slot)->clear();
  }
  if (auto window = app.get_window(kRingWindow)) (void)window->hide();  // the release goes on
  if (!open) return;
  (void)app.emit("ring:hide", {{"reason", reason}});  // a page that cannot hear it changes nothing
  observability::log_event("WARN", "vessa", "choice_ring.emergency_released", {{"reason", reason}});
}

Result<nlohmann::json> recover_expired_ring(framework::App& app) {
  auto& controller = required<SharedChoiceRing>(app, "ChoiceRingController");
  auto& platform = required<native::NativePlatform>(app, "NativePlatform");
  auto& assignments = required<RingAssignmentState>(app, "RingAssignmentState");
  (void)required<SharedRendererState>(app, "RendererState");

  enum class Found { kPoisoned, kNotExpired, kExpired };
  Found found = Found::kExpired;
  bool capture = false;
  std::uint64_t marked = 0;
  {
    auto record = controller.lock();
    if (!record) {
      found = Found::kPoisoned;
    } else if (!expired(**record, app.executor().timers().now())) {
      found = Found::kNotExpired;
    } else {
      // Marked under the same lock, so no other check, heartbeat or opening takes it on.
      auto& session = **record;
      capture = session.native_capture_started;
      marked = session.generation;
      session.state = RingState::Deactivating;
      session.healthy = false;
      session.heartbeat_seen = false;
      session.native_capture_started = false;
      session.activated_at.reset();
      session.last_heartbeat_at.reset();
    }
  }
  if (found == Found::kPoisoned) {
    emergency_release_ring(app, reasons::kWatchdogStatePoisoned);
    return fail(std::string(kRingStatePoisoned));
  }
  if (found == Found::kNotExpired) {
    auto record = controller.lock();
    if (!record) return fail(record.error());
    return expiry_answer(false, (*record)->snapshot());
  }

  CloseErrors errors;
  std::optional<RingAssignment> current;
  // A poisoned assignment lock does not keep the session open: the close goes on as without an
  // assignment and the lock's text is the assignment step's error.
  if (auto slot = assignments.lock()) {
    current = (*slot)->current();
  } else {
    errors.note(CloseErrors::kAssignment, slot.error());
  }
  // The session is Deactivating, so no report confirms a capture any more: the hand-back can
  // come before the reset here.
  errors.note(CloseErrors::kRelease,
              cursor::release_choice_ring_input(app, platform, reasons::kWatchdog, capture));
  RingSnapshot reset;
  if (auto record = controller.lock()) {
    // Only the session this check closed: one that another road closed and a new opening
    // replaced meanwhile is not this check's to end.
    if ((*record)->generation == marked) (*record)->release_reset();
    reset = (*record)->snapshot();
  } else {
    errors.note(CloseErrors::kRingState, record.error());
  }
  drop_leftovers(app, errors);
  const char* event = current ? "ring:hide" : "ring:dismiss";
  errors.note(CloseErrors::kEmit, app.emit(event, {{"reason", reasons::kWatchdog}}));
  if (auto first = errors.first(); !first) return fail(first.error());
  if (current) {
    if (auto returned = return_to_assignment_origin(app, std::move(*current)); !returned)
      return fail(returned.error());
  }
  return expiry_answer(true, reset);
}

void start_ring_watchdog(framework::App& app) {
  if (app.state<RingWatchdog>()) return;
  auto task = app.executor().every(
      kWatchdogPeriod, [&app] { watchdog_pass(app); }, kWatchdogPeriod);
  app.manage(std::make_shared<RingWatchdog>(RingWatchdog{std::move(task)}));
}

Result<nlohmann::json> deactivate_ring_runtime(framework::App& app, SharedChoiceRing& controller,
                                               native::NativePlatform& platform) {
  (void)required<SharedRendererState>(app, "RendererState");
  (void)required<RingAssignmentState>(app, "RingAssignmentState");
  CloseErrors errors;
  auto session = reset_session(controller);
  if (!session.reset) errors.note(CloseErrors::kRingState, kRingStatePoisoned);
  errors.note(CloseErrors::kRelease,
              cursor::release_choice_ring_input(app, platform, reasons::kRendererDeactivated,
                                                session.capture));
  drop_leftovers(app, errors);
  errors.note(CloseErrors::kEmit, app.emit("ring:hide", nullptr));
  if (auto first = errors.first(); !first) return fail(first.error());
  return to_json(*session.reset);
}

Status return_to_assignment_origin(framework::App& app, RingAssignment assignment) {
  if (auto shown = app_lifecycle::show_main_window(app); !shown) return shown;
  nlohmann::json navigation = {{"zerkaId", std::move(assignment.return_to.zerka_id)}};
  auto& handoff = required<NavigationHandoffState>(app, "NavigationHandoffState");
  std::optional<nlohmann::json> send_now;
  {
    auto slot = handoff.lock();
    if (!slot) return fail(slot.error());
    if ((*slot)->main_ready) {
      send_now = std::move(navigation);
    } else {
      (*slot)->park(std::move(navigation));
    }
  }
  if (send_now) return app.emit("navigation:onNavigateToZerka", *send_now);
  return {};
}

}  // namespace commands
}  // namespace vessa::choice_ring
