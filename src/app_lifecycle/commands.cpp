/*
 * Answers the commands that pages send while the application starts up: probing the front, moving
 * a startup window on to it, finishing onboarding or an announcement, and showing celebration and
 * preview pages. register_commands binds each command to a function in the unnamed namespace,
 * which checks the calling window or the call's gate where the command has one, looks up the
 * running application if it needs it, and then works through the launcher, the shared application
 * states and the lifecycle helpers. Failures from those layers come back as text in an Outcome,
 * except a failed launch-at-login default, which is only logged. Work that probes the front runs
 * inside call.blocking, and the end of onboarding continues from a timer.
 */
#include "app_lifecycle/commands.hpp"
#include "base/json.hpp"
#include "command_table/app_state.hpp"

#include <chrono>

#include "app_authority/dev_migration.hpp"
#include "app_authority/front_authority.hpp"
#include "app_authority/gates.hpp"
#include "app_lifecycle/hand_over.hpp"
#include "app_lifecycle/reveal.hpp"
#include "app_lifecycle/second_instance.hpp"
#include "base/env.hpp"
#include "base/utf8.hpp"
#include "launcher/launcher.hpp"
#include "observability/event_log.hpp"

namespace vessa::app_lifecycle {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;
namespace aa = app_authority;
using ct::Outcome;

// The process name under which both onboarding log events are written.
constexpr const char* kCommandsLogProcess = "vessa";

// Wraps the text as a JSON string, so a failed command answers with a JSON value just as a
// successful one does.
Outcome failure(const std::string& text) {
  return Outcome::failure(nlohmann::json(text));
}

// Gives nothing both when ONBOARDING_URL is unset and when its bytes are not valid UTF-8, so a
// malformed value counts as not configured. A variable that is set but empty still comes back as
// an empty string.
std::optional<std::string> configured_onboarding_text() {
  auto value = base::env::get("ONBOARDING_URL");
  if (value && !base::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

// The result is null when no accessor was supplied or when the accessor has no application to
// give, so callers test it before use. Asking on each call, instead of keeping a pointer from
// registration, means a command sees the application as it is when the command runs.
framework::App* running_app(const Deps& deps) {
  return deps.app ? deps.app() : nullptr;
}

// Shared by the commands that need the application, so they refuse in the same words when there is
// none.
constexpr const char* kNoApp = "the application is not running";

// Shared body of the two commands that fetch something held in StartupState; the member pointer
// picks which one. The window check comes before the take, so a call from a window other than main
// is refused without touching the slot.
Outcome take_slot(const ct::CallingWindow& window, Result<nlohmann::json> (StartupState::*take)(),
                  StartupState& state) {
  if (auto gate = aa::require_command_window(window, "main"); !gate) return failure(gate.error());
  auto value = (state.*take)();
  if (!value) return failure(value.error());
  return Outcome::value(std::move(*value));
}

Outcome open_accessibility_settings(const cmd::open_accessibility_settings::Params& p,
                                    const Deps& deps) {
  // g++ 12 at -O2, inlining this into the dispatcher's body that moves the parameters into a
  // temporary, reads the compare against "main" as 4 bytes of the moved label's inline buffer
  // and calls them maybe uninitialized; the compare only reads the label's own characters.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
  const bool allowed = p.window.label == "main" || p.window.label == "onboarding";
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
  if (!allowed) return failure("Accessibility settings are restricted to main or onboarding");
  framework::App* app = running_app(deps);
  if (!app) return failure(kNoApp);
  // The label passed the check above, yet a window by that name may not be found, so the lookup
  // has its own failure.
  auto window = app->get_window(p.window.label);
  if (!window) return failure(fmt::format("window `{}` not found", p.window.label));
  if (auto opened = open_accessibility_settings_for_window(*app, *window); !opened) {
    return failure(opened.error());
  }
  // Success with nothing to report is answered as JSON null, here and in the other commands that
  // only act.
  return Outcome::value(nullptr);
}

// The table hands these commands the ring's session record (`p.ring`), which belongs to the
// Choice Ring; the lifecycle drives the ring through its seam, registered beside it.
Result<std::shared_ptr<ChoiceRingController>> ring_seam(framework::App& app,
                                                        std::string_view command) {
  return app.states().get_for<ChoiceRingController>("ring", command);
}

Outcome announcement_close(cmd::announcement_close::Params p, const Deps& deps) {
  framework::App* app = running_app(deps);
  if (!app) return failure(kNoApp);
  // Resolved before the window is finished, so a missing ring controller fails the command while
  // the launcher window is still as it was.
  auto ring = ring_seam(*app, cmd::announcement_close::name);
  if (!ring) return failure(ring.error());
  // The false asks for no ring at the end; the sibling command below passes true. The shared
  // pointer held in the local result keeps the controller alive for the length of the call.
  if (auto done = finish_launcher_window(*app, p.window.label, false, **ring, p.backend.get());
      !done) {
    return failure(done.error());
  }
  return Outcome::value(nullptr);
}

// The same hand-over as announcement_close, ending with the ring open at the cursor.
Outcome announcement_complete_and_open_ring(cmd::announcement_complete_and_open_ring::Params p,
                                            const Deps& deps) {
  framework::App* app = running_app(deps);
  if (!app) return failure(kNoApp);
  auto ring = ring_seam(*app, cmd::announcement_complete_and_open_ring::name);
  if (!ring) return failure(ring.error());
  if (auto done = finish_launcher_window(*app, p.window.label, true, **ring, p.backend.get());
      !done) {
    return failure(done.error());
  }
  return Outcome::value(nullptr);
}

// The celebration page of an unlocked quest, opened from the main page. The identifier is checked
// and encoded before any window changes, so a bad one leaves open launcher windows alone.
Outcome quest_unlock_show(const cmd::quest_unlock_show::Params& p,
                          const ct::Call<cmd::quest_unlock_show>& call, const Deps& deps) {
  if (auto gate = call.gate(); !gate) return failure(gate.error());
  auto route = launcher::safe_celebration_route(p.celebration_id);
  if (!route) return failure(route.error());
  const std::string front = aa::effective_front_url(deps.build);
  framework::App* app = running_app(deps);
  if (!app) return failure(kNoApp);
  if (auto window = launcher::show_announcement(*app, front, *route, true); !window) {
    return failure(window.error());
  }
  return Outcome::value(nullptr);
}

Outcome dev_open_setup_preview(const cmd::dev_open_setup_preview::Params& p,
                               const ct::Call<cmd::dev_open_setup_preview>& call,
                               const Deps& deps) {
  // Three checks run in turn before the setup name is even looked at: the command's own gate, the
  // build's context, and the calling page. The first refusal is the one reported, and nothing has
  // been opened by then.
  if (auto gate = call.gate(); !gate) return failure(gate.error());
  if (auto context = aa::require_local_debug_dev_migration_handover_context(deps.build); !context) {
    return failure(context.error());
  }
  if (auto page = aa::require_dev_migration_handover_dev_page(p.window, deps.build); !page) {
    return failure(page.error());
  }
  // Only these two exact names go further, so the code below can treat anything that is not
  // onboarding as the migration setup.
  if (p.setup != "migration-setup" && p.setup != "onboarding") {
    return failure("unsupported development setup preview");
  }
  const std::string front = launcher::front_url();
  // Stays empty for migration-setup, so a missing or bad onboarding address cannot block that
  // preview.
  std::optional<std::string> onboarding;
  if (p.setup == "onboarding") {
    auto url = aa::configured_onboarding_url(front);
    if (!url) return failure(url.error());
    onboarding = url->href();
  }
  framework::App* app = running_app(deps);
  if (!app) return failure(kNoApp);
  auto window = launcher::show_dev_setup_preview(*app, front, onboarding, p.setup);
  if (!window) return failure(window.error());
  return Outcome::value(nullptr);
}

Outcome startup_check(cmd::startup_check::Params p, const ct::Call<cmd::startup_check>& call) {
  const std::string& label = p.window.label;
  if (label != "main" && label != "onboarding" && label != "announcement") {
    return failure("startup checks are restricted to startup windows");
  }
  // Main and announcement are judged by the front itself, while onboarding is judged by its own
  // configured page, which may be somewhere else.
  std::string probe = launcher::front_url();
  if (label == "onboarding") {
    auto url = aa::configured_onboarding_url(probe);
    if (!url) return failure(url.error());
    probe = url->href();
  }
  // The closure owns the runtime handle and the probe address, so it needs neither the parameters
  // nor this function's locals when it runs.
  return call.blocking([runtime = std::move(p.runtime), probe]() -> Outcome {
    return Outcome::value(
        base::json::in_written_order(startup::to_json(runtime.get().inspect(probe))));
  });
}

Outcome startup_open_front(cmd::startup_open_front::Params p,
                           const ct::Call<cmd::startup_open_front>& call, const Deps& deps) {
  const std::string label = p.window.label;
  const std::string front = launcher::front_url();
  // This function has no list of allowed labels; the label goes to startup_remote_url together
  // with the front and the raw onboarding text, and a refusal there ends the command before any
  // probe.
  auto remote = startup_remote_url(label, front, configured_onboarding_text());
  if (!remote) return failure(remote.error());
  framework::App* app = running_app(deps);
  if (!app) return failure(kNoApp);
  // The onboarding window probes its own page; main and announcement probe the front itself.
  std::string probe = label == "onboarding" ? *remote : front;
  return call.blocking(
      [runtime = std::move(p.runtime), probe, front, label, url = *remote, app]() -> Outcome {
        // Probes afresh at the moment of opening, so an earlier startup_check answer is not relied
        // on. If the front is offline the window stays on its present page and the call can be
        // repeated.
        if (!runtime.get().inspect(probe).front_online) return failure("front is still offline");
        auto builders = app->state<MainWindowBuilders>();
        if (!builders) return failure("Choice Ring window builder is not available");
        // The ring window is secured before the navigation, so if it cannot be built the startup
        // window has not yet been sent to the front.
        if (auto ring = builders->ensure_choice_ring_window(*app, front); !ring) {
          return failure(ring.error());
        }
        // Looked up only now, because the window may have closed while the probe was running.
        auto window = app->get_window(label);
        if (!window) return failure(fmt::format("window `{}` not found", label));
        if (auto navigated = window->navigate(url); !navigated) return failure(navigated.error());
        // Marked only after the navigation was accepted, so an announcement that failed to open is
        // not counted as seen.
        if (label == "announcement") {
          if (auto seen = launcher::mark_startup_announcement_seen(); !seen) {
            return failure(seen.error());
          }
        }
        return Outcome::value(nullptr);
      });
}

Outcome onboarding_ping_front(const cmd::onboarding_ping_front::Params& p,
                              const ct::Call<cmd::onboarding_ping_front>& call, const Deps& deps) {
  if (auto gate = aa::require_command_window(p.window, "onboarding"); !gate) {
    return failure(gate.error());
  }
  auto url = aa::configured_onboarding_url(launcher::front_url());
  if (!url) return failure(url.error());
  return call.blocking([probe = url->href(), dispatch = deps.preload_dispatch]() -> Outcome {
    // An unreachable front is not a failure of the command: the result travels as the first
    // element of the answer, and the identifier is still asked for.
    auto ping = launcher::ping_front(probe);
    if (!dispatch) return failure("preload dispatcher is not available");
    auto id = dispatch("electron", "getComputerId", nlohmann::json::array());
    if (!id) return failure(id.error());
    // The page reads the answer by position: reachable, echoed address or null, a fixed marker,
    // computer identifier. With an unreachable front, no echo and an identifier that is not a
    // string, it is [false, null, "vessa-ready", ""].
    nlohmann::json answer = nlohmann::json::array();
    answer.push_back(ping.reachable);
    answer.push_back(ping.echoed_url ? nlohmann::json(*ping.echoed_url) : nlohmann::json(nullptr));
    answer.push_back("vessa-ready");
    answer.push_back(id->is_string() ? *id : nlohmann::json(""));
    return Outcome::value(std::move(answer));
  });
}

// Declared ahead because the timer callback in the next function calls it, and its definition
// follows that function.
Outcome hand_over_to_resource_splash(const Deps& deps);

Outcome onboarding_complete_and_open_ring(
    const cmd::onboarding_complete_and_open_ring::Params& p,
    const ct::Call<cmd::onboarding_complete_and_open_ring>& call, const Deps& deps) {
  if (auto gate = aa::require_command_window(p.window, "onboarding"); !gate) {
    return failure(gate.error());
  }
  framework::App* app = running_app(deps);
  if (!app) return failure(kNoApp);
  // Recorded before any window changes, so if the record cannot be written the onboarding window
  // stays up and the command can be tried again.
  if (auto marked = launcher::mark_onboarding_complete(); !marked) return failure(marked.error());

  auto auto_launch = app->state<AutoLaunchDefault>();
  // A missing launch-at-login state is turned into an error result, so it takes the same path as a
  // failed attempt. Either one is logged as a warning and onboarding goes on; the boolean of a
  // successful attempt is not used.
  Result<bool> enabled = auto_launch ? auto_launch->ensure_default_auto_launch(*app)
                                     : Result<bool>(fail("launch at login is not available"));
  if (!enabled) {
    observability::log_event("WARN", kCommandsLogProcess, "autostart.default_enable_failed",
                             {{"error", enabled.error()}});
  }

  auto onboarding = app->get_window("onboarding");
  if (!onboarding) return failure("window `onboarding` not found");
  // The window is hidden, not closed, since the hand-over after the pause still refers to it by
  // its label. If hiding fails, no timer is started.
  if (auto hidden = onboarding->hide(); !hidden) return failure(hidden.error());
  observability::log_event("INFO", kCommandsLogProcess, "onboarding.transition_started",
                           nlohmann::json::object());
  // Lets the hidden window leave the screen before the resource splash takes its place; a timer,
  // so no worker waits through the pause.
  return call.after(std::chrono::milliseconds(25),
                    [deps] { return hand_over_to_resource_splash(deps); });
}

// The hand-over after the pause: the resource splash takes the hidden onboarding window's place.
Outcome hand_over_to_resource_splash(const Deps& deps) {
  // Asked for again instead of carried over from before the pause, as the application may have
  // gone in the meantime.
  framework::App* app = running_app(deps);
  if (!app) return failure(kNoApp);
  if (auto handed = app_lifecycle::hand_over_to_resource_splash(*app, "onboarding", "onboarding");
      !handed) {
    return failure(handed.error());
  }
  return Outcome::value(nullptr);
}

}  // namespace

// Provides the three states first, then adds the commands. It stops at the first failure and
// returns it, and nothing here takes back what was registered before that point. Handlers that
// need deps capture their own copy, so they do not depend on the caller's object after this
// returns.
Status register_commands(ct::Registry& registry, const Deps& deps) {
  // The provider is built from the application accessor, not from a state object, so the state is
  // found through the running application.
  if (auto s = registry.provide_state<ct::states::StartupState>(
          command_table::from_running_app<StartupState>(deps.app));
      !s)
    return s;
  if (auto s = registry.provide_state<ct::states::StartupRuntime>(
          command_table::from_running_app<startup::StartupRuntime>(deps.app));
      !s)
    return s;
  if (auto s = registry.provide_state<ct::states::NativePlatform>(
          command_table::from_running_app<NativePlatform>(deps.app));
      !s)
    return s;

  using GetPanel = cmd::startup_get_open_panel_request;
  // Needs no deps: the state arrives with the parameters. This handler and the next differ only in
  // the member pointer they hand to take_slot.
  if (auto s = registry.add<GetPanel>([](GetPanel::Params p, const ct::Call<GetPanel>&) {
        return take_slot(p.window, &StartupState::take_open_panel_request, p.state.get());
      });
      !s)
    return s;
  using GetEvent = cmd::startup_get_zerka_event;
  if (auto s = registry.add<GetEvent>([](GetEvent::Params p, const ct::Call<GetEvent>&) {
        return take_slot(p.window, &StartupState::take_zerka_event, p.state.get());
      });
      !s)
    return s;
  using OpenSettings = cmd::open_accessibility_settings;
  if (auto s =
          registry.add<OpenSettings>([deps](OpenSettings::Params p, const ct::Call<OpenSettings>&) {
            return open_accessibility_settings(p, deps);
          });
      !s)
    return s;
  using Close = cmd::announcement_close;
  if (auto s = registry.add<Close>([deps](Close::Params p, const ct::Call<Close>&) {
        return announcement_close(std::move(p), deps);
      });
      !s)
    return s;
  using CompleteAnnouncement = cmd::announcement_complete_and_open_ring;
  if (auto s = registry.add<CompleteAnnouncement>(
          [deps](CompleteAnnouncement::Params p, const ct::Call<CompleteAnnouncement>&) {
            return announcement_complete_and_open_ring(std::move(p), deps);
          });
      !s)
    return s;
  using QuestUnlock = cmd::quest_unlock_show;
  if (auto s = registry.add<QuestUnlock>(
          [deps](QuestUnlock::Params p, const ct::Call<QuestUnlock>& call) {
            return quest_unlock_show(p, call, deps);
          });
      !s)
    return s;
  using Preview = cmd::dev_open_setup_preview;
  if (auto s = registry.add<Preview>([deps](Preview::Params p, const ct::Call<Preview>& call) {
        return dev_open_setup_preview(p, call, deps);
      });
      !s)
    return s;
  // Registered directly, without a lambda, because it already has the handler's signature and uses
  // nothing from deps.
  if (auto s = registry.add<cmd::startup_check>(startup_check); !s) return s;
  using OpenFront = cmd::startup_open_front;
  if (auto s =
          registry.add<OpenFront>([deps](OpenFront::Params p, const ct::Call<OpenFront>& call) {
            return startup_open_front(std::move(p), call, deps);
          });
      !s)
    return s;
  using Ping = cmd::onboarding_ping_front;
  if (auto s = registry.add<Ping>([deps](Ping::Params p, const ct::Call<Ping>& call) {
        return onboarding_ping_front(p, call, deps);
      });
      !s)
    return s;
  using Complete = cmd::onboarding_complete_and_open_ring;
  // As the last registration, its status is the result of the whole function.
  return registry.add<Complete>([deps](Complete::Params p, const ct::Call<Complete>& call) {
    return onboarding_complete_and_open_ring(p, call, deps);
  });
}

}  // namespace vessa::app_lifecycle
