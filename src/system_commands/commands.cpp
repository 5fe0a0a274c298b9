/*
 * Lets the page read, replace and suspend the user's global shortcut while keeping the stored
 * text, the desktop registration and the shared registration state in step. Reading passes the
 * window gate and returns the stored text directly. The two changing commands pass the same gate,
 * wait for the registration lock, advance the retry generation and only then run replace_shortcut
 * or suspend_shortcut with the guard. Both of these read the stored shortcut first, because it
 * tells which registration is the user's. Errors travel as text up to answer, which makes them the
 * command's failure.
 */
#include "system_commands/commands.hpp"

#include <algorithm>
#include <memory>
#include <optional>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "app_authority/gates.hpp"
#include "command_table/commands.hpp"
#include "observability/event_log.hpp"
#include "system_commands/accelerator.hpp"
#include "system_commands/global_shortcut.hpp"

namespace vessa::system_commands {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;
using framework::App;
using framework::Shortcut;
using Guard = AsyncLock<ShortcutRegistration>::Guard;
using nlohmann::json;

constexpr const char* kNoApp = "the application is not running";
constexpr std::string_view kPersistedKillSwitch =
    "the persisted shortcut cannot replace the Ring kill switch";

Result<std::string> stored_shortcut(const Deps& deps) {
  if (!deps.preload_dispatch) return fail("the preload storage is not available");
  auto value =
      deps.preload_dispatch("storage", "getStorage", json::array({"default", "globalShortcut"}));
  if (!value) return fail(value.error());
  // A stored value that is not a string, such as null, falls back to the default shortcut. A
  // failed read does not: it is returned as an error, so an unreadable store is not mistaken for
  // an unset one.
  if (value->is_string()) return value->get<std::string>();
  return std::string(kDefaultShortcut);
}

Status store_shortcut(const Deps& deps, const std::string& accelerator) {
  if (!deps.preload_dispatch) return fail("the preload storage is not available");
  auto stored = deps.preload_dispatch("storage", "setStorage",
                                      json::array({"default", "globalShortcut", accelerator}));
  if (!stored) return fail(stored.error());
  return ok();
}

// Validated and parsed, with the parse failure written by `invalid` ("…: {}").
Result<Shortcut> read_text(const std::string& text, std::string_view invalid) {
  // Failures of the character check keep their own text; only parse failures get the caller's
  // prefix, which tells a bad new text from a bad stored one.
  if (auto valid = validate_accelerator(text); !valid) return fail(valid.error());
  auto parsed = parse_accelerator(text);
  if (!parsed) return fail(fmt::format("{}: {}", invalid, parsed.error()));
  return parsed;
}

// Compares parsed shortcuts, so a registration made from another spelling of the same keys is
// found too.
bool holds_registration(framework::GlobalShortcuts& plugin, const Shortcut& shortcut) {
  auto registered = plugin.registered();
  return std::find(registered.begin(), registered.end(), shortcut) != registered.end();
}

// The stored shortcut, parsed, refusing the kill switch.
Result<std::pair<std::string, Shortcut>> stored_user_shortcut(App& app, const Deps& deps,
                                                              std::string_view invalid) {
  auto text = stored_shortcut(deps);
  if (!text) return fail(text.error());
  auto parsed = read_text(*text, invalid);
  if (!parsed) return fail(parsed.error());
  // Callers unregister what this returns, so letting the kill switch's keys through would let a
  // page command remove the emergency grab.
  if (takes_kill_switch_keys(app.services().global_shortcuts, *parsed)) {
    return fail(std::string(kPersistedKillSwitch));
  }
  return std::make_pair(std::move(*text), *parsed);
}

// Has three results: true when the new shortcut is registered and stored, false when it could not
// be registered and the old state stands, and an error for bad input, failed storage or a failed
// restore. The order is register first, store second, so a text the desktop refuses never reaches
// storage.
Result<bool> replace_shortcut(App& app, Guard& state, const Deps& deps, const json& event) {
  const json* text =
      event.is_object() && event.contains("acceleratorStr") ? &event["acceleratorStr"] : nullptr;
  if (!text || !text->is_string()) return fail("global shortcut requires acceleratorStr");
  const std::string next = text->get<std::string>();
  auto wanted = read_text(next, "global shortcut accelerator is invalid");
  if (!wanted) return fail(wanted.error());
  if (takes_kill_switch_keys(app.services().global_shortcuts, *wanted)) {
    return fail(std::string(kReservedShortcut));
  }
  // Read before anything is changed: a stored text that cannot be read or parsed ends the command
  // with the registrations untouched.
  auto previous = stored_user_shortcut(app, deps, "persisted global shortcut is invalid");
  if (!previous) return fail(previous.error());
  const auto& [previous_text, previous_shortcut] = *previous;
  framework::GlobalShortcuts* plugin = app.services().global_shortcuts;
  if (!plugin) return fail("global shortcuts are not available");

  // Says whether the old shortcut has to come back on failure: either it was suspended under
  // exactly this text, or it is found registered and removed just below. If neither holds, it was
  // not in force and is not registered by a rollback.
  bool restore = state->suspended_shortcut == previous_text;
  // With an unchanged text the old registration stays, and the registration below succeeds at once
  // if the keys are already held.
  if (next != previous_text && holds_registration(*plugin, previous_shortcut)) {
    if (auto removed = plugin->unregister(previous_shortcut); !removed)
      return fail(removed.error());
    restore = true;
  }
  // The refusal's own text is dropped when the old shortcut is back or was not in force; the page
  // gets false. It is reported only together with a failed restore, when the user is left without
  // the old shortcut.
  if (auto registered = try_register_global_shortcut(app, next); !registered) {
    if (!restore) return false;
    if (auto back = try_register_global_shortcut(app, previous_text); !back) {
      return fail(fmt::format("{}; failed to restore {}: {}", registered.error(), previous_text,
                              back.error()));
    }
    // The old shortcut is registered again, so it no longer counts as suspended.
    state->suspended_shortcut.reset();
    return false;
  }
  auto written = store_shortcut(deps, next);
  if (written) {
    state->suspended_shortcut.reset();
    observability::log_event("INFO", "vessa", "global_shortcut.updated", {{"accelerator", next}});
    return true;
  }
  // The new shortcut is registered but not stored, so it is undone in two steps: remove the new
  // one, then bring back the old. Each failure is collected instead of returned, so a failed
  // removal does not prevent the restore and the page sees both.
  std::vector<std::string> rollback;
  // With an unchanged text, removing the new shortcut would remove the old one as well.
  if (next != previous_text) {
    if (auto removed = plugin->unregister(*wanted); !removed) {
      rollback.push_back(fmt::format("failed to remove {}: {}", next, removed.error()));
    }
  }
  if (restore) {
    if (auto back = try_register_global_shortcut(app, previous_text); back) {
      state->suspended_shortcut.reset();
    } else {
      rollback.push_back(fmt::format("failed to restore {}: {}", previous_text, back.error()));
    }
  }
  if (rollback.empty()) return fail(written.error());
  return fail(fmt::format("{}; rollback failed: {}", written.error(), fmt::join(rollback, "; ")));
}

// Removes only the user's stored shortcut, despite the command's wider name; other registrations,
// the kill switch among them, stay. The stored text is not changed.
Result<bool> suspend_shortcut(App& app, Guard& state, const Deps& deps) {
  auto stored = stored_user_shortcut(app, deps, "global shortcut accelerator is invalid");
  if (!stored) return fail(stored.error());
  framework::GlobalShortcuts* plugin = app.services().global_shortcuts;
  if (!plugin) return fail("global shortcuts are not available");
  if (holds_registration(*plugin, stored->second)) {
    if (auto removed = plugin->unregister(stored->second); !removed) return fail(removed.error());
  }
  // Recorded even when nothing was registered, so that a later replace_shortcut that fails will
  // register this text again. It is set only after a successful removal.
  state->suspended_shortcut = stored->first;
  return true;
}

// A false result is an ordinary value for the page, not a failure.
ct::Outcome answer(const Result<bool>& result) {
  if (!result) return ct::Outcome::failure(json(result.error()));
  return ct::Outcome::value(json(*result));
}

// The gate, then `body` once the registration lock is held, after advancing the user's retry
// generation, which stops the user's pending start-up retries whatever the body answers.
template <typename C>
ct::Outcome under_registration_lock(const ct::Call<C>& call, const framework::CallingWindow& window,
                                    const Deps& deps,
                                    std::function<Result<bool>(App&, Guard&)> body) {
  if (auto gate = require_trusted_config_window(window, deps.build); !gate) {
    return ct::Outcome::failure(json(gate.error()));
  }
  App* app = deps.app ? deps.app() : nullptr;
  if (!app) return ct::Outcome::failure(json(kNoApp));
  // Carries the guard from the step that gets the lock to the step that runs the body. It is an
  // optional filled by emplace, because a Guard has neither a default constructor nor move
  // assignment.
  auto held = std::make_shared<std::optional<Guard>>();
  return call.when(
      [app, held](std::function<void()> step) {
        lock_shortcut_registration(*app, [held, step = std::move(step)](Guard guard) {
          // The guard has to be in place before step is called, since the next stage takes it out
          // of held.
          held->emplace(std::move(guard));
          step();
        });
      },
      [app, held, body = std::move(body)]() -> ct::Outcome {
        // Moved into a local so that the lock is freed when this function returns, and not when
        // the last copy of held goes away.
        Guard guard = std::move(**held);
        held->reset();
        // A retry compares its number while holding this same lock. One started as generation 1
        // and still waiting finds 2 when its turn comes, and ends without registering over the
        // page's choice.
        USER_SHORTCUT_RETRY_GENERATION.fetch_add(1);
        return answer(body(*app, guard));
      });
}

}  // namespace

Status require_trusted_config_window(const framework::CallingWindow& window,
                                     const build_config::BuildSettings& build) {
  // The label only selects which gate applies; the chosen gate still has to accept the window.
  if (window.label == "onboarding") {
    return app_authority::require_trusted_onboarding_front_window(window, build);
  }
  if (window.label == "main")
    return app_authority::require_trusted_main_front_window(window, build);
  return fail("configuration changes are restricted to main or onboarding");
}

Status register_commands(command_table::Registry& registry, const Deps& deps) {
  using Current = cmd::global_shortcut_get_current;
  // The handlers capture deps by value, so they do not depend on the caller's object staying
  // alive. The first registration that fails ends the function, and commands added before it are
  // not taken back.
  if (auto s = registry.add<Current>([deps](Current::Params p, const ct::Call<Current>&) {
        if (auto gate = require_trusted_config_window(p.window, deps.build); !gate) {
          return ct::Outcome::failure(json(gate.error()));
        }
        // No lock and no validation: the stored text as it is.
        auto text = stored_shortcut(deps);
        if (!text) return ct::Outcome::failure(json(text.error()));
        return ct::Outcome::value(json(*text));
      });
      !s)
    return s;
  using Register = cmd::global_shortcut_register;
  if (auto s = registry.add<Register>([deps](Register::Params p, const ct::Call<Register>& call) {
        // The body may run after this handler has returned, so the event is moved into it rather
        // than referred to.
        return under_registration_lock(call, p.window, deps,
                                       [deps, event = std::move(p.event)](App& app, Guard& state) {
                                         return replace_shortcut(app, state, deps, event);
                                       });
      });
      !s)
    return s;
  using Suspend = cmd::global_shortcut_unregister_all;
  return registry.add<Suspend>([deps](Suspend::Params p, const ct::Call<Suspend>& call) {
    return under_registration_lock(call, p.window, deps, [deps](App& app, Guard& state) {
      return suspend_shortcut(app, state, deps);
    });
  });
}

}  // namespace vessa::system_commands
