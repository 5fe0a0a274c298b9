/*
 * Takes the main page's readiness report and its hand-off, updates the shared states and tells the
 * windows through page events. Both handlers check the calling window before they touch a state,
 * copy what they need under a lock, and let go of it before sending, so no event is emitted with a
 * lock held and the two states are never locked together. Registration makes one shared copy of
 * the dependencies, adds the record readers and the states the commands draw on, and then adds the
 * commands, stopping at the first failure.
 */
#include "choice_ring/commands/commands.hpp"

#include <optional>
#include <string_view>
#include <utility>

#include "app_authority/gates.hpp"
#include "base/executor.hpp"
#include "choice_ring/commands/session_commands.hpp"
#include "command_table/app_state.hpp"
#include "command_table/args.hpp"
#include "observability/event_log.hpp"

namespace vessa::choice_ring::commands {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;
using ring_readiness::RingReadinessState;

constexpr std::string_view kMainWindow = "main";

// Page-facing failures are plain JSON strings, not objects.
ct::Outcome refused(const std::string& text) {
  return ct::Outcome::failure(nlohmann::json(text));
}

// The readiness once more from the page's own text, where a key written twice shows; refused as
// the argument reader refuses.
Status strict_payload(const ct::CallContext& call) {
  // Without source text there is nothing more to compare, and the value the argument reader
  // already accepted stands.
  auto text = call.member_text("payload");
  if (!text) return {};
  auto strict = ring_readiness::read_ring_readiness(call.args()["payload"], *text);
  if (strict) return {};
  return fail(
      ct::invalid_args_error("payload", call.command(), ct::key_detail("payload", strict.error())));
}

ct::Outcome report_ring_readiness(const Deps& deps, cmd::navigation_report_ring_readiness::Params p,
                                  const ct::CallContext& call) {
  // Runs before the window check, so a malformed payload is reported as such whichever window sent
  // it.
  if (auto s = strict_payload(call); !s) return refused(s.error());
  if (auto s = app_authority::require_command_window(p.window, kMainWindow); !s)
    return refused(s.error());
  const RingReadinessState& reported = p.payload.get();
  if (auto s = reported.validate(); !s) return refused(s.error());

  bool main_app_ready = false;
  {
    // The scope ends the hand-off lock before the readiness lock is taken, so this handler adds no
    // lock order that others would have to follow.
    auto handoff = p.navigation_state.get().lock();
    if (!handoff) return refused(handoff.error());
    main_app_ready = (*handoff)->main_ready;
  }
  // What the page reported is adjusted to whether the main page has finished its hand-off; only
  // the adjusted value is stored and sent, while the log keeps both flags to show a difference.
  RingReadinessState effective = reported.effective_for_main_handoff(main_app_ready);
  {
    auto kept = p.state.get().lock();
    if (!kept) return refused(kept.error());
    **kept = effective;
  }
  // The readiness stays kept when the event cannot be sent.
  if (auto s = deps.emit("ring:readiness", ring_readiness::to_json(effective)); !s)
    return refused(s.error());
  observability::log_event("INFO", "vessa", "choice_ring.readiness_reported",
                           {{"reportedHubReady", reported.hub_ready},
                            {"effectiveHubReady", effective.hub_ready},
                            {"mainAppReady", main_app_ready},
                            {"zerkaStatusCount", effective.zerka_statuses.size()}});
  return ct::Outcome::value(nullptr);
}

ct::Outcome mark_ring_handoff_ready(const Deps& deps,
                                    cmd::navigation_mark_ring_handoff_ready::Params p) {
  if (auto s = app_authority::require_command_window(p.window, kMainWindow); !s)
    return refused(s.error());
  auto& handoff = p.state.get();
  // Declared outside the lock's scope because the taken navigation is sent after the lock is gone
  // and may have to be put back.
  NavigationHandoffState::Taken taken;
  {
    auto slot = handoff.lock();
    if (!slot) return refused(slot.error());
    (*slot)->main_ready = true;
    // Readiness is set and the parked navigation taken under one lock, so no other holder can see
    // the main page ready with the old navigation still to be collected.
    taken = (*slot)->take();
  }
  // The parked navigation goes out once, and before the ring hears that the main page is ready.
  if (taken.navigation) {
    if (auto s = deps.emit("navigation:onNavigateToZerka", *taken.navigation); !s) {
      // The user's pick is not lost: it waits for the next hand-off, unless a newer one came.
      if (auto slot = handoff.lock()) (*slot)->put_back(std::move(taken));
      return refused(s.error());
    }
  }
  // A failure here returns before the readiness below is touched, so `hub_ready` changes only
  // after the ring could be told.
  if (auto s = deps.emit("ring:main-ready", nullptr); !s) return refused(s.error());
  RingReadinessState kept;
  {
    auto readiness = p.ring_readiness_state.get().lock();
    if (!readiness) return refused(readiness.error());
    (*readiness)->hub_ready = true;
    // The copy lets the event and the log show the same state, even if another report replaces the
    // stored one meanwhile.
    kept = **readiness;
  }
  if (auto s = deps.emit("ring:readiness", ring_readiness::to_json(kept)); !s)
    return refused(s.error());
  observability::log_event(
      "INFO", "vessa", "choice_ring.main_handoff_ready",
      {{"hubReady", kept.hub_ready}, {"zerkaStatusCount", kept.zerka_statuses.size()}});
  return ct::Outcome::value(nullptr);
}

}  // namespace

Emit framework_emit(std::function<framework::App*()> app) {
  // The application is looked up on every send instead of being kept as a pointer, so a sender
  // that outlives it gets a failure, not a dangling pointer. An empty `app` function counts as
  // gone too.
  return [app = std::move(app)](const std::string& event, const nlohmann::json& payload) -> Status {
    framework::App* running = app ? app() : nullptr;
    if (running == nullptr) return fail(std::string(base::kTaskCancelled));
    return running->emit(event, payload);
  };
}

Status register_commands(command_table::Registry& registry, const Deps& deps) {
  // Works on a copy because the caller's `deps` is const and its missing `emit` may have to be
  // filled in.
  auto own = deps;
  if (!own.emit) own.emit = framework_emit(own.app);
  // The handlers run long after this call returns, so each holds a share of this object and none
  // refers to the caller's.
  auto shared = std::make_shared<const Deps>(std::move(own));
  // A registered reader sees only the parsed value and leaves the optional text out; repeated keys
  // in the readiness report are looked for later, in `strict_payload`.
  if (auto s = registry.add_record_reader<ct::records::RingReadinessState>(
          [](const nlohmann::json& value) { return ring_readiness::read_ring_readiness(value); });
      !s)
    return s;
  if (auto s = registry.add_record_reader<ct::records::RingAssignment>(
          [](const nlohmann::json& value) { return assignment::read_ring_assignment(value); });
      !s)
    return s;
  if (auto s =
          registry.add_record_reader<ct::records::IconBounds>(docked_geometry::read_icon_bounds);
      !s)
    return s;
  if (auto s = registry.provide_state<ct::states::RingReadinessState>(
          command_table::from_running_app<ring_readiness::SharedRingReadiness>(deps.app));
      !s)
    return s;
  if (auto s = registry.provide_state<ct::states::NavigationHandoffState>(
          command_table::from_running_app<NavigationHandoffState>(deps.app));
      !s)
    return s;

  using Report = cmd::navigation_report_ring_readiness;
  if (auto s = registry.add<Report>([shared](Report::Params p, const ct::Call<Report>& call) {
        return report_ring_readiness(*shared, std::move(p), call);
      });
      !s)
    return s;
  using Handoff = cmd::navigation_mark_ring_handoff_ready;
  if (auto s = registry.add<Handoff>([shared](Handoff::Params p, const ct::Call<Handoff>&) {
        return mark_ring_handoff_ready(*shared, std::move(p));
      });
      !s)
    return s;
  // The session commands get the same shared dependencies, so their events go out through the
  // `emit` chosen above.
  return register_session_commands(registry, shared);
}

}  // namespace vessa::choice_ring::commands
