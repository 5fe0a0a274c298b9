// The ring page's and the main page's commands over the session: health reports, heartbeats, the
// virtual cursor, the two triggers, the opening at a point or for an assignment, the normal close
// and the expiry check.
// All run synchronously on the loop thread, so two reports never interleave; a release from the
// watchdog or the native-event thread still may, which is why capture is confirmed under the lock
// before it counts as started.

#include <cmath>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "app_authority/gates.hpp"
#include "app_lifecycle/commands.hpp"
#include "base/executor.hpp"
#include "choice_ring/assignment.hpp"
#include "choice_ring/commands/session_commands.hpp"
#include "choice_ring/session/activation.hpp"
#include "choice_ring/session/release.hpp"
#include "choice_ring/session/required.hpp"
#include "command_table/app_state.hpp"
#include "observability/event_log.hpp"

namespace vessa::choice_ring::commands {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;

// Commands about a running session come from the ring's own page; opening one and switching
// triggers belong to the main page.
constexpr std::string_view kRingWindow = "choice-ring";
constexpr std::string_view kSessionWindow = "main";

ct::Outcome refusal(std::string_view text) {
  return ct::Outcome::failure(nlohmann::json(std::string(text)));
}

// What step 2 of a health report copies out of the record.
struct Reported {
  // Whether the session was open when the report came in; a closed one is neither captured nor
  // released.
  bool was_active = false;
  // Separates the report that must start capture from later ones that only confirm health.
  bool capture_started = false;
  // The point recorded in the session, which native activation receives.
  double screen_x = 0;
  double screen_y = 0;
  std::uint64_t generation = 0;
};

// Starts native capture for the open session after its first healthy report. Each failure ends
// the session with its own reason; the answer is then the failure's text.
Status start_capture(framework::App& app, const std::string& label, SharedChoiceRing& ring,
                     native::NativePlatform& platform, const Reported& reported) {
  auto window = app.get_window(label);
  // A missing window is turned into a failed status, so it ends the session the same way as a
  // cursor that could not be hidden.
  Status hidden = window ? window->set_cursor_visible(false)
                         : Status(fail(fmt::format("window `{}` not found", label)));
  // The cursor is hidden before capture begins; when that fails, native activation is never tried
  // and the release closes the session instead.
  if (!hidden) {
    emergency_release_ring(app, reasons::kCursorHideFailed);
    return fail(fmt::format("failed to hide Choice Ring cursor: {}", hidden.error()));
  }
  // The release comes before the return, so a failed activation does not leave an open session
  // with a hidden cursor behind.
  if (auto activated = platform.activate_ring(reported.screen_x, reported.screen_y); !activated) {
    emergency_release_ring(app, reasons::kNativeActivationFailed);
    return activated;
  }
  // Carries the verdict out of the locked scope, because the release has to run after the record's
  // lock is given up.
  bool cancelled = false;
  {
    auto record = ring.lock();
    if (!record) return fail(record.error());
    // `reported` may be stale by now, since the window and platform calls ran without the lock, so
    // both conditions are tested again. If the watchdog closed the session in between, the state
    // is no longer Active and the flag stays unset.
    if ((*record)->state != RingState::Active || (*record)->native_capture_started) {
      cancelled = true;
    } else {
      (*record)->native_capture_started = true;
    }
  }
  if (cancelled) {
    // The session this capture was meant for has gone (or another report took it on): give the
    // mouse back at once.
    emergency_release_ring(app, reasons::kActivationCancelled);
    return fail("choice ring closed before native capture started");
  }
  observability::log_event("INFO", "vessa", "choice_ring.native_capture_started",
                           {{"screenX", reported.screen_x}, {"screenY", reported.screen_y}});
  // The platform hears of a healthy ring only once the record says that capture started.
  platform.set_ring_healthy(true);
  return {};
}

// Handles a health report in steps: record it, deliver a show that was waiting for the page,
// start, confirm or end capture, and answer with a fresh snapshot. Each lock is held only for its
// own step, so the sends and platform calls in between run unlocked.
ct::Outcome set_healthy(const Deps& deps, const cmd::ring_set_healthy::Params& p) {
  if (auto s = app_authority::require_command_window(p.window, kRingWindow); !s)
    return refusal(s.error());
  // A missing application is answered as a cancelled task, before any state is reached.
  framework::App* app = deps.app ? deps.app() : nullptr;
  if (app == nullptr) return refusal(std::string(base::kTaskCancelled));
  auto& ring = p.state.get();
  auto& platform = p.backend.get();
  const bool healthy = p.healthy;

  Reported reported;
  {
    auto record = ring.lock();
    if (!record) return refusal(record.error());
    auto& session = **record;
    // Time comes from the executor's timers, the same source the heartbeat uses, so the two kinds
    // of report write comparable instants.
    const RingInstant now = app->executor().timers().now();
    // Set with or without an open session: the page may load and report ready before the ring is
    // first opened.
    session.renderer_ready = healthy;
    reported.was_active = session.state == RingState::Active;
    // Health and heartbeat time belong to an open session. An unhealthy report leaves the time as
    // it was, so it cannot pass for a sign of life.
    if (reported.was_active) {
      session.healthy = healthy;
      if (healthy) session.last_heartbeat_at = now;
    }
    reported.capture_started = session.native_capture_started;
    reported.screen_x = session.screen_x;
    reported.screen_y = session.screen_y;
    reported.generation = session.generation;
  }

  // The buffered show goes out before capture starts, so the page is sent what to display before
  // the mouse is taken.
  if (healthy) {
    std::optional<nlohmann::json> buffered;
    {
      auto renderer = detail::required<SharedRendererState>(*app, "RendererState").lock();
      if (!renderer) return refusal(renderer.error());
      (*renderer)->ready = true;
      // The exchange empties the buffer under the lock, so a second healthy report cannot deliver
      // the same show again.
      buffered = std::exchange((*renderer)->buffered_show, std::nullopt);
    }
    // Sent after the renderer lock is released, from the local copy.
    if (buffered) {
      if (auto sent = deps.emit("ring:show", *buffered); !sent) return refusal(sent.error());
      observability::log_event("INFO", "vessa", "choice_ring.buffered_show_delivered",
                               {{"generation", reported.generation}});
    }
  }

  // Four cases follow. Healthy, open and not captured starts capture; healthy, open and captured
  // only confirms health to the platform; unhealthy and open releases the ring, captured or not;
  // with no open session nothing native is done.
  if (healthy && reported.was_active && !reported.capture_started) {
    if (auto started = start_capture(*app, p.window.label, ring, platform, reported); !started)
      return refusal(started.error());
  } else if (reported.was_active) {
    if (healthy) {
      platform.set_ring_healthy(true);
    } else {
      emergency_release_ring(*app, reasons::kRendererUnhealthy);
    }
  }

  // Read again because the steps above may have started capture or closed the session; the page
  // gets the state as it is now, not as it was when the report arrived.
  RingSnapshot snapshot;
  {
    auto record = ring.lock();
    if (!record) return refusal(record.error());
    snapshot = (*record)->snapshot();
  }
  // "active" tells whether a session was open when the report came in, while the other two values
  // come from the fresh snapshot.
  observability::log_event("INFO", "vessa", "choice_ring.renderer_ready",
                           {{"active", reported.was_active},
                            {"generation", snapshot.generation},
                            {"ready", snapshot.renderer_ready}});
  return ct::Outcome::value(to_json(snapshot));
}

// Keeps an open session alive. It neither starts capture nor opens anything; that is left to the
// health report and the activation commands.
ct::Outcome heartbeat(const Deps& deps, const cmd::ring_heartbeat::Params& p) {
  if (auto s = app_authority::require_command_window(p.window, kRingWindow); !s)
    return refusal(s.error());
  framework::App* app = deps.app ? deps.app() : nullptr;
  if (app == nullptr) return refusal(std::string(base::kTaskCancelled));
  bool first = false;
  RingSnapshot snapshot;
  {
    auto record = p.state.get().lock();
    if (!record) return refusal(record.error());
    auto& session = **record;
    // Noted before the flag is set below; afterwards the first heartbeat could not be told from
    // later ones.
    first = !session.heartbeat_seen;
    const RingInstant now = app->executor().timers().now();
    // Returns before any field is written, so a late heartbeat from a closed session cannot
    // refresh it or use up the "first" mark.
    if (session.state != RingState::Active) return refusal("choice ring is not active");
    session.healthy = true;
    session.heartbeat_seen = true;
    session.last_heartbeat_at = now;
    snapshot = session.snapshot();
  }
  // Called after the scope has ended, so the record is not locked during the platform call.
  p.backend.get().set_ring_healthy(true);
  if (first) {
    observability::log_event("INFO", "vessa", "choice_ring.first_heartbeat",
                             {{"generation", snapshot.generation}});
  }
  return ct::Outcome::value(to_json(snapshot));
}

ct::Outcome set_virtual_position(const cmd::ring_set_virtual_position::Params& p) {
  if (auto s = app_authority::require_command_window(p.window, kRingWindow); !s)
    return refusal(s.error());
  // NaN and infinities are stopped here, so the platform is only handed finite coordinates; their
  // range is not checked at this point.
  if (!std::isfinite(p.rel_x) || !std::isfinite(p.rel_y))
    return refusal("virtual ring position must be finite");
  p.backend.get().set_virtual_position(p.rel_x, p.rel_y);
  return ct::Outcome::value(nullptr);
}

ct::Outcome set_trigger_enabled(const cmd::ring_set_trigger_enabled::Params& p) {
  if (auto s = app_authority::require_command_window(p.window, kSessionWindow); !s)
    return refusal(s.error());
  auto& platform = p.backend.get();
  Status set;
  // Trigger names are matched exactly, case included: "Middle-click" ends in the refusal below,
  // with neither trigger changed.
  if (p.trigger == "middle-click") {
    set = platform.set_middle_click_enabled(p.enabled);
  } else if (p.trigger == "cmd-right-click") {
    set = platform.set_cmd_right_click_enabled(p.enabled);
  } else {
    return refusal("unknown Choice Ring trigger");
  }
  // Both accepted branches have assigned `set`, so this is the platform's own answer; its error
  // text goes to the page unchanged.
  if (!set) return refusal(set.error());
  return ct::Outcome::value(nullptr);
}

// A command of `label`'s page whose answer is the session routine's JSON or its error text.
ct::Outcome session_answer(const Deps& deps, const command_table::CallingWindow& window,
                           std::string_view label,
                           const std::function<Result<nlohmann::json>(framework::App&)>& routine) {
  // The window is checked before the application is looked up and before `routine` runs, so a call
  // from the wrong page never reaches the session. `routine` is called before this function
  // returns, which is why callers may capture their parameters by reference.
  if (auto s = app_authority::require_command_window(window, label); !s) return refusal(s.error());
  framework::App* app = deps.app ? deps.app() : nullptr;
  if (app == nullptr) return refusal(std::string(base::kTaskCancelled));
  auto answer = routine(*app);
  if (!answer) return refusal(answer.error());
  return ct::Outcome::value(std::move(*answer));
}

// Opens an ordinary session at the point the page names; the empty assignment is what sets it
// apart from opening for an assignment.
ct::Outcome activate(const Deps& deps, const cmd::ring_activate::Params& p) {
  return session_answer(
      deps, p.window, kSessionWindow, [&p](framework::App& app) -> Result<nlohmann::json> {
        // Asked first, so a refused opening never reaches the activation routine.
        if (auto allowed = activation::allow_page_opening(app, p.state.get()); !allowed)
          return fail(allowed.error());
        return activation::activate_ring_runtime_with_assignment(
            app, p.state.get(), p.backend.get(), std::nullopt, p.screen_x, p.screen_y);
      });
}

// The main page opens the ring at the cursor to put one item's action into a cell; the
// assignment is checked whole before the cursor is asked, so a refusal one changes nothing.
ct::Outcome open_for_assignment(const Deps& deps, const cmd::ring_open_for_assignment::Params& p) {
  return session_answer(
      deps, p.window, kSessionWindow, [&p](framework::App& app) -> Result<nlohmann::json> {
        if (auto allowed = activation::allow_page_opening(app, p.state.get()); !allowed)
          return fail(allowed.error());
        if (auto valid = assignment::validate_ring_assignment(p.assignment.get()); !valid) {
          return fail(valid.error());
        }
        // The page gives no coordinates here. If the cursor position cannot be read, the session
        // is not opened at all.
        auto cursor = p.backend.get().current_cursor_position();
        if (!cursor) return fail(cursor.error());
        // The pair holds x first, then y, and takes the place of the page's coordinates in the
        // plain opening.
        return activation::activate_ring_runtime_with_assignment(
            app, p.state.get(), p.backend.get(), p.assignment.get(), cursor->first, cursor->second);
      });
}

// The ring's page closes its own session through the shared close routine and gets that routine's
// JSON as the answer.
ct::Outcome deactivate(const Deps& deps, const cmd::ring_deactivate::Params& p) {
  return session_answer(deps, p.window, kRingWindow, [&p](framework::App& app) {
    return deactivate_ring_runtime(app, p.state.get(), p.backend.get());
  });
}

// Needs nothing from the parameters but the window: the recovery works from the application alone
// and decides itself whether the session has expired.
ct::Outcome watchdog(const Deps& deps, const cmd::ring_watchdog::Params& p) {
  return session_answer(deps, p.window, kRingWindow,
                        [](framework::App& app) { return recover_expired_ring(app); });
}

// Adds one command whose body takes the shared deps and the parameters.
template <typename Command, typename Body>
Status add(command_table::Registry& registry, const std::shared_ptr<const Deps>& deps, Body body) {
  // The lambda keeps its own share of the dependencies and a copy of the body, so both live as
  // long as the registered command. The parameters belong to the one call and are lent to the body
  // by reference.
  return registry.add<Command>([deps, body](typename Command::Params p, const ct::Call<Command>&) {
    return body(*deps, p);
  });
}

}  // namespace

Status register_session_commands(command_table::Registry& registry,
                                 const std::shared_ptr<const Deps>& deps) {
  // The commands below take the session record as a parameter, so its state is provided first. The
  // first failure ends the registration and is returned; what was added before it is not taken
  // back here.
  if (auto s = ct::provide_app_state<ct::states::ChoiceRingController>(registry, deps->app); !s)
    return s;
  if (auto s = add<cmd::ring_set_healthy>(registry, deps, set_healthy); !s) return s;
  if (auto s = add<cmd::ring_heartbeat>(registry, deps, heartbeat); !s) return s;
  // These two handlers need only their parameters, so a small lambda drops the dependencies that
  // `add` passes to every body.
  if (auto s = add<cmd::ring_set_virtual_position>(
          registry, deps, [](const Deps&, const auto& p) { return set_virtual_position(p); });
      !s)
    return s;
  if (auto s = add<cmd::ring_set_trigger_enabled>(
          registry, deps, [](const Deps&, const auto& p) { return set_trigger_enabled(p); });
      !s)
    return s;
  if (auto s = add<cmd::ring_activate>(registry, deps, activate); !s) return s;
  if (auto s = add<cmd::ring_open_for_assignment>(registry, deps, open_for_assignment); !s)
    return s;
  if (auto s = add<cmd::ring_deactivate>(registry, deps, deactivate); !s) return s;
  return add<cmd::ring_watchdog>(registry, deps, watchdog);
}

}  // namespace vessa::choice_ring::commands
