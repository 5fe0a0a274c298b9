/*
 * Answers the commands of the migration setup window, plus the legacy exec command, and supplies
 * the real effects that the migration steps act through. Every migration-setup command passes its
 * gate first, then finds its data or window, and turns an error into a plain text failure. Reading
 * the recorded state, running a step and consuming the PostHog id go to the blocking pool, while
 * finishing ends on a timer. The handlers that need the app or the effects share one constant copy
 * of the dependencies, made at registration. Finishing depends on the steps: it is refused until
 * the recorded state says setup is complete.
 */
#include "migration_flow/commands/commands.hpp"

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "adobe/installations.hpp"
#include "adobe_directories_config/adobe_directories_config.hpp"
#include "app_lifecycle/hand_over.hpp"
#include "app_lifecycle/reveal.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "host_process/results.hpp"
#include "host_setup_resources/preparation.hpp"
#include "legacy_exec/legacy_exec.hpp"
#include "migration/migration.hpp"
#include "observability/event_log.hpp"
#include "preload/storage.hpp"
#include "system_commands/launch_at_login.hpp"

namespace vessa::migration_flow {
namespace {

namespace fs = std::filesystem;
namespace ct = command_table;
namespace cmd = command_table::cmd;
using ct::Outcome;

constexpr const char* kNoApp = "the application is not running";
constexpr const char* kSetupWindow = "migration-setup";

Outcome failure(const std::string& text) {
  return Outcome::failure(nlohmann::json(text));
}

// The document as `migration.json` holds it, its keys in their written order.
Outcome document(const MigrationFlowState& state) {
  // The text is parsed back instead of building the JSON a second time, so the page's answer and
  // the stored document share one serializer and cannot drift apart. Parsing into `ordered_json`
  // matters, since plain `json` would sort the keys.
  return Outcome::value(
      base::json::in_written_order(nlohmann::ordered_json::parse(to_json_text(state))));
}

// Looks the variable up on each call and remembers nothing. Whether the folder exists is not
// checked here; that shows when a file in it is used.
Result<fs::path> user_data() {
  auto dir = base::env::get("KESTRO_USER_DATA_DIR");
  if (!dir) return fail(std::string(kUserDataUnavailable));
  return fs::path(*dir);
}

// The recorded document of the user-data directory, which must exist.
Result<MigrationFlowState> recorded(const fs::path& dir) {
  // Two different misses become errors here: a failed read keeps its own text, and a successful
  // read that found no document gives `kStateMissing`. Callers may therefore use the state without
  // a further check.
  auto read = read_state(dir);
  if (!read) return fail(read.error());
  if (!*read) return fail(std::string(kStateMissing));
  return std::move(**read);
}

// Held by shared pointer because work on the blocking pool or behind the timer can run after its
// handler has returned. `app()` asks the supplier each time and gives null when there is no
// supplier or no running application, so each use needs a null check.
struct Shared {
  Deps deps;
  framework::App* app() const { return deps.app ? deps.app() : nullptr; }
};

Outcome get_state(const cmd::migration_setup_get_state::Params&,
                  const ct::Call<cmd::migration_setup_get_state>& call) {
  if (auto gate = call.gate(); !gate) return failure(gate.error());
  auto dir = user_data();
  if (!dir) return failure(dir.error());
  // The folder moves into the lambda by value, since the handler's locals are gone by the time the
  // pool runs it.
  return call.blocking([dir = std::move(*dir)] {
    auto state = recorded(dir);
    if (!state) return failure(state.error());
    return document(*state);
  });
}

Outcome get_accessibility_status(
    const ct::Call<cmd::migration_setup_get_accessibility_status>& call, const Shared& shared) {
  if (auto gate = call.gate(); !gate) return failure(gate.error());
  // The probe is optional in the dependencies; without this check an unset one would be called.
  // `finish` gives the same text for the same case.
  if (!shared.deps.effects.accessibility) return failure("Accessibility probe is not available");
  return Outcome::value(
      base::json::in_written_order(shared.deps.effects.accessibility().to_json()));
}

Outcome open_accessibility_settings(
    const cmd::migration_setup_open_accessibility_settings::Params& p,
    const ct::Call<cmd::migration_setup_open_accessibility_settings>& call, const Shared& shared) {
  if (auto gate = call.gate(); !gate) return failure(gate.error());
  framework::App* app = shared.app();
  if (!app) return failure(kNoApp);
  // The label comes from the call's own parameters, so the settings open on behalf of the window
  // that asked. A label with no window is an error of its own, apart from a missing application.
  auto window = app->get_window(p.window.label);
  if (!window) return failure(fmt::format("window `{}` not found", p.window.label));
  if (auto opened = app_lifecycle::open_accessibility_settings_for_window(*app, *window); !opened) {
    return failure(opened.error());
  }
  return Outcome::value(nullptr);
}

// Resolves the folder, step and source before the work is queued, then runs `advance_locked` on
// the blocking pool. The answer is the state that call returns, so the page needs no second
// request to see the step's outcome.
Outcome run_step(cmd::migration_setup_run_step::Params p,
                 const ct::Call<cmd::migration_setup_run_step>& call,
                 const std::shared_ptr<const Shared>& shared) {
  if (auto gate = call.gate(); !gate) return failure(gate.error());
  auto dir = user_data();
  if (!dir) return failure(dir.error());
  const MigrationFlowStep step = p.step.get();
  // Only the work of the first two steps reads the source (the step machine refuses them without
  // one): a user handed over from another folder who starts again without the options can still
  // finish the later steps.
  std::optional<fs::path> source;
  if (auto value = base::env::get(migration::kSourceVariable)) source = fs::path(*value);
  // Copying the shared pointer keeps the effects alive until the step ends; a reference to
  // `shared` could dangle once the handler returns.
  return call.blocking([dir = std::move(*dir), source = std::move(source), step, shared] {
    auto state = advance_locked(dir, source, step, shared->deps.effects);
    if (!state) return failure(state.error());
    return document(*state);
  });
}

// Runs from checks to changes: the recorded status and the accessibility probe come first and
// alter nothing, then the accessibility check is written, the window hidden and the hand-over
// scheduled. Keep new refusals above the write, so that a refused call leaves nothing behind.
Outcome finish(const cmd::migration_setup_finish::Params& p,
               const ct::Call<cmd::migration_setup_finish>& call,
               const std::shared_ptr<const Shared>& shared) {
  if (auto gate = call.gate(); !gate) return failure(gate.error());
  auto dir = user_data();
  if (!dir) return failure(dir.error());
  auto state = recorded(*dir);
  if (!state) return failure(state.error());
  if (state->status != MigrationFlowStatus::setup_complete) {
    return failure("migration setup is not complete");
  }
  if (!shared->deps.effects.accessibility) return failure("Accessibility probe is not available");
  // Probes again instead of relying on an earlier status answer, because the user can withdraw the
  // permission in the system settings at any moment.
  if (auto trusted = require_accessibility(shared->deps.effects.accessibility()); !trusted) {
    return failure(trusted.error());
  }
  if (auto checked = write_accessibility_check(*dir); !checked) return failure(checked.error());
  framework::App* app = shared->app();
  if (!app) return failure(kNoApp);
  auto window = app->get_window(p.window.label);
  if (!window) return failure(fmt::format("window `{}` not found", p.window.label));
  if (auto hidden = window->hide(); !hidden) return failure(hidden.error());
  // Logged only once the window is hidden, and before the hand-over is tried, so the event marks a
  // start and not a success.
  observability::log_event("INFO", "vessa", "migration.transition_started",
                           nlohmann::json::object());
  // Lets the hidden window leave the screen before the resource splash takes its place; a timer,
  // so no worker waits through the pause.
  return call.after(std::chrono::milliseconds(25), [shared]() -> Outcome {
    // The application is looked up afresh, as it may have gone during the 25 ms pause; the earlier
    // `app` pointer is deliberately not captured.
    framework::App* running = shared->app();
    if (!running) return failure(kNoApp);
    if (auto handed =
            app_lifecycle::hand_over_to_resource_splash(*running, kSetupWindow, "migration");
        !handed) {
      return failure(handed.error());
    }
    return Outcome::value(nullptr);
  });
}

Outcome get_posthog_distinct_id(
    const ct::Call<cmd::migration_setup_get_posthog_distinct_id>& call) {
  if (auto gate = call.gate(); !gate) return failure(gate.error());
  auto pending = preload::posthog_identity::pending_electron_posthog_distinct_id();
  if (!pending) return failure(pending.error());
  // Null is a regular answer meaning that no id is pending, distinct from a failed lookup. Both
  // branches are wrapped in `json` because the conditional needs one common type.
  return Outcome::value(*pending ? nlohmann::json(**pending) : nlohmann::json(nullptr));
}

Outcome consume_posthog_distinct_id(
    const ct::Call<cmd::migration_setup_consume_posthog_distinct_id>& call) {
  if (auto gate = call.gate(); !gate) return failure(gate.error());
  // The consume persists storage.json: file work, so it runs on the blocking pool.
  return call.blocking([] {
    auto consumed = preload::posthog_identity::consume_electron_posthog_distinct_id();
    if (!consumed) return failure(consumed.error());
    // The fixed true reports that the call succeeded; the value inside `consumed` is not passed
    // on.
    return Outcome::value(true);
  });
}

Outcome legacy_exec_command(cmd::legacy_exec::Params p, const ct::Call<cmd::legacy_exec>&) {
  // Only an error from `legacy_exec` itself becomes a failure; whatever answer it gives is
  // returned as a value in the JSON form of `host_process`.
  auto answer = legacy_exec::legacy_exec(p.window.label, p.command);
  if (!answer) return failure(answer.error());
  return Outcome::value(nlohmann::json(host_process::to_json(*answer)));
}

// Premiere Pro: the manager extension downloaded, verified and installed, then the extensions
// folder it went into saved as natively verified. After Effects: its plug-in folder made writable
// and saved; the plug-in itself is host setup's to install, not the migration's.
Status grant_host_access(const fs::path& dir, std::string_view host) {
  // For "ppro" the order is prepare, install, save, each step running only if the one before
  // succeeded. Any other name takes the `ensure_access` branch, so a third host would be treated
  // like After Effects until it gets its own case.
  if (host == "ppro") {
    if (auto prepared = host_setup_resources::prepare(host); !prepared) return prepared;
    if (auto installed = host_setup_resources::install(host); !installed) return installed;
  } else if (auto access = host_setup_resources::ensure_access(host); !access) {
    return access;
  }
  // Reached only after the host's work succeeded, so a failed download or refused access leaves no
  // newly saved folder.
  return adobe_directories_config::save_detected_at(dir, host);
}

}  // namespace

StepEffects real_effects(std::function<framework::App*()> app) {
  StepEffects effects;
  effects.accessibility = MigrationAccessibilityStatus::current;
  // Keeps a failed detection apart from a plain "not installed": the first is an error, the second
  // a successful false.
  effects.host_installed = [](std::string_view host) -> Result<bool> {
    auto status = adobe::installations::host_installation_status(host);
    if (!status) return fail(status.error());
    return status->installed;
  };
  effects.grant_host_access = grant_host_access;
  // The supplier is stored and asked on each use, so these effects can be built before the
  // application runs. Without one the result is an error, not false, which could be mistaken for a
  // preference that is off.
  effects.apply_auto_launch = [app = std::move(app)](bool enabled) -> Result<bool> {
    framework::App* running = app ? app() : nullptr;
    if (!running) return fail(kNoApp);
    return system_commands::auto_launch::apply_auto_launch_preference(*running, enabled);
  };
  effects.finalize_adobe_directories = adobe_directories_config::finalize_at;
  return effects;
}

// Refuses with the expected names listed: 3 gives "invalid type: 3, expected one of ...", and
// "foo" gives "unknown variant `foo`, expected one of ...". The list is written by hand while
// `parse_step` decides, so a new step must be added to both.
Result<MigrationFlowStep> read_step(const nlohmann::json& value) {
  const std::string expected =
      "expected one of `source`, `storage`, `premiere_access`, `after_effects_access`, "
      "`adobe_directories`, `complete`";
  if (!value.is_string()) return fail(fmt::format("invalid type: {}, {}", value.dump(), expected));
  auto step = parse_step(value.get_ref<const std::string&>());
  if (!step) {
    return fail(
        fmt::format("unknown variant `{}`, {}", value.get_ref<const std::string&>(), expected));
  }
  return *step;
}

// Stops at the first registration that fails and returns its error; entries added before it are
// not withdrawn here. The reader for steps goes in first, ahead of the run-step command whose
// parameters contain one.
Status register_commands(command_table::Registry& registry, const Deps& deps) {
  auto shared = std::make_shared<const Shared>(Shared{deps});
  if (auto s = registry.add_record_reader<ct::records::MigrationFlowStep>(read_step); !s) return s;
  if (auto s = registry.add<cmd::migration_setup_get_state>(get_state); !s) return s;
  if (auto s = registry.add<cmd::migration_setup_get_accessibility_status>(
          [shared](const cmd::migration_setup_get_accessibility_status::Params&,
                   const ct::Call<cmd::migration_setup_get_accessibility_status>& call) {
            return get_accessibility_status(call, *shared);
          });
      !s) {
    return s;
  }
  if (auto s = registry.add<cmd::migration_setup_open_accessibility_settings>(
          [shared](const cmd::migration_setup_open_accessibility_settings::Params& p,
                   const ct::Call<cmd::migration_setup_open_accessibility_settings>& call) {
            return open_accessibility_settings(p, call, *shared);
          });
      !s) {
    return s;
  }
  // Passes the shared pointer itself, as `finish` does below, because both leave work behind that
  // needs it later. The two accessibility commands above finish before they return, so a plain
  // reference is enough there.
  if (auto s = registry.add<cmd::migration_setup_run_step>(
          [shared](cmd::migration_setup_run_step::Params p,
                   const ct::Call<cmd::migration_setup_run_step>& call) {
            return run_step(std::move(p), call, shared);
          });
      !s) {
    return s;
  }
  if (auto s = registry.add<cmd::migration_setup_finish>(
          [shared](const cmd::migration_setup_finish::Params& p,
                   const ct::Call<cmd::migration_setup_finish>& call) {
            return finish(p, call, shared);
          });
      !s) {
    return s;
  }
  if (auto s = registry.add<cmd::migration_setup_get_posthog_distinct_id>(
          [](const cmd::migration_setup_get_posthog_distinct_id::Params&,
             const ct::Call<cmd::migration_setup_get_posthog_distinct_id>& call) {
            return get_posthog_distinct_id(call);
          });
      !s) {
    return s;
  }
  if (auto s = registry.add<cmd::migration_setup_consume_posthog_distinct_id>(
          [](const cmd::migration_setup_consume_posthog_distinct_id::Params&,
             const ct::Call<cmd::migration_setup_consume_posthog_distinct_id>& call) {
            return consume_posthog_distinct_id(call);
          });
      !s) {
    return s;
  }
  return registry.add<cmd::legacy_exec>(legacy_exec_command);
}

}  // namespace vessa::migration_flow
