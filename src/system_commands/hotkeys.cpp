/*
 * Keeps one lock-guarded table of hot-key actions for the pages' commands and sends its whole
 * content out again after a change. A command that changes the table passes the window gate,
 * alters the table under the lock, then emits the footer from a fresh snapshot. JSON is written
 * before the lock is taken and joined after it is released, so large payloads do not hold up other
 * callers. Triggering an action leaves the table alone and emits only that action's stored value.
 */
#include "system_commands/hotkeys.hpp"

#include <array>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/uuid.hpp"
#include "command_table/app_state.hpp"
#include "system_commands/command_answer.hpp"

namespace vessa::system_commands {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;
using nlohmann::json;

constexpr const char* kInvalid = "hotkey subscription is invalid";

// The gate, then the table's change, then the footer to every page: a change stays made even
// when the footer then fails.
template <typename C>
ct::Outcome changed_then_footer(const HotKeysDeps& deps, const typename C::Params& p,
                                const std::function<Status(HotKeysState&)>& change) {
  if (auto gate = require_hotkeys_window(p.window.label); !gate) return null_or_error(gate);
  auto& state = p.state.get();
  // An empty `change` is the resend case: the table stays as it is and only the footer goes out.
  if (change) {
    if (auto changed = change(state); !changed) return null_or_error(changed);
  }
  framework::App* app = deps.app ? deps.app() : nullptr;
  if (!app) return null_or_error(fail(kNotRunning));
  // The lock was released after the change, so this footer shows the table as it is now, including
  // what another command may have changed in between.
  return null_or_error(emit_hotkeys_footer(*app, state));
}

}  // namespace

Status require_hotkeys_window(std::string_view label) {
  static constexpr std::array<std::string_view, 5> kAccepted = {"main", "onboarding", "choice-ring",
                                                                "announcement", "quest-unlock"};
  for (auto accepted : kAccepted) {
    if (label == accepted) return ok();
  }
  return fail("hotkey subscription is restricted to Kestro windows");
}

Status subscribe_hotkey(HotKeysState& state, const std::string& action_id, const json& payload) {
  if (!base::Uuid::parse(action_id) || !payload.is_object()) return fail(kInvalid);
  // Written before the lock: the table is held only for the insertion.
  auto stored = std::make_shared<HotKeyAction>();
  // Writing a string that is not valid UTF-8 throws; caught here, before the table is touched, it
  // becomes an ordinary failure.
  try {
    // The limit covers the payload as given, before "actionId" is added, so a stored entry can be
    // somewhat longer than the limit.
    if (payload.dump().size() > kMaxHotKeyPayloadBytes) return fail(kInvalid);
    json entry = payload;
    // Replaces an "actionId" the page put in itself, so the footer entry agrees with the table's
    // key.
    entry["actionId"] = action_id;
    stored->footer_entry = entry.dump();
  } catch (const json::exception& e) {
    return fail(e.what());
  }
  stored->trigger = payload.value("trigger", json(nullptr));
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  auto& actions = **guard;
  // With 256 actions held, a registered id can still be replaced, while a 257th id is refused.
  if (actions.size() >= kMaxHotKeyActions && !actions.contains(action_id)) {
    return fail("hotkey subscription limit reached");
  }
  actions.insert_or_assign(action_id, std::move(stored));
  return ok();
}

// Removing an id that is not in the table succeeds too.
Status remove_hotkey(HotKeysState& state, const std::string& action_id) {
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  (*guard)->erase(action_id);
  return ok();
}

Status clear_hotkeys(HotKeysState& state) {
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  (*guard)->clear();
  return ok();
}

Result<json> hotkey_trigger_value(HotKeysState& state, const std::string& action_id) {
  auto guard = state.lock();
  if (!guard) return fail(guard.error());
  auto found = (*guard)->find(action_id);
  if (found == (*guard)->end()) return fail("hotkey action is not registered");
  // An action without a trigger answers null; only an unknown id is a failure.
  return found->second->trigger;
}

Result<std::string> hotkeys_footer(HotKeysState& state) {
  std::vector<HotKeysState::Payload> snapshot;
  {
    auto guard = state.lock();
    if (!guard) return fail(guard.error());
    snapshot.reserve((*guard)->size());
    // Copies pointers, not text; the shared ownership keeps an entry alive if it is replaced or
    // removed once the lock is gone.
    for (const auto& [id, action] : **guard) snapshot.push_back(action);
  }
  // Two brackets, plus a comma's room per entry: entries of 10 and 20 bytes reserve 34 for a text
  // of 33.
  std::size_t size = 2;
  for (const auto& action : snapshot) size += action->footer_entry.size() + 1;
  std::string footer;
  footer.reserve(size);
  footer.push_back('[');
  for (const auto& action : snapshot) {
    // Anything beyond the opening bracket means an entry came before. An empty table gives "[]".
    if (footer.size() > 1) footer.push_back(',');
    footer.append(action->footer_entry);
  }
  footer.push_back(']');
  return footer;
}

Status emit_hotkeys_footer(framework::App& app, HotKeysState& state) {
  auto footer = hotkeys_footer(state);
  if (!footer) return fail(footer.error());
  return app.emit_json_text(std::string(kFooterEvent), *footer);
}

Status register_hotkey_commands(command_table::Registry& registry, const HotKeysDeps& deps) {
  if (auto s = ct::provide_app_state<ct::states::HotKeysState>(registry, deps.app); !s) return s;
  using Subscribe = cmd::hotkeys_subscribe;
  if (auto s = registry.add<Subscribe>([deps](Subscribe::Params p, const ct::Call<Subscribe>&) {
        // Capturing `p` by reference holds because the change runs before `changed_then_footer`
        // returns.
        return changed_then_footer<Subscribe>(deps, p, [&p](HotKeysState& state) {
          return subscribe_hotkey(state, p.action_id, p.payload);
        });
      });
      !s)
    return s;
  using Remove = cmd::hotkeys_remove;
  if (auto s = registry.add<Remove>([deps](Remove::Params p, const ct::Call<Remove>&) {
        return changed_then_footer<Remove>(
            deps, p, [&p](HotKeysState& state) { return remove_hotkey(state, p.action_id); });
      });
      !s)
    return s;
  using Clear = cmd::hotkeys_clear;
  if (auto s = registry.add<Clear>([deps](Clear::Params p, const ct::Call<Clear>&) {
        return changed_then_footer<Clear>(deps, p, clear_hotkeys);
      });
      !s)
    return s;
  using Resend = cmd::hotkeys_resend;
  if (auto s = registry.add<Resend>([deps](Resend::Params p, const ct::Call<Resend>&) {
        return changed_then_footer<Resend>(deps, p, nullptr);
      });
      !s)
    return s;
  using Trigger = cmd::hotkeys_trigger;
  return registry.add<Trigger>([deps](Trigger::Params p, const ct::Call<Trigger>&) {
    if (auto gate = require_hotkeys_window(p.window.label); !gate) return null_or_error(gate);
    // The value is a copy, so the lock is no longer held during the emit.
    auto value = hotkey_trigger_value(p.state.get(), p.action_id);
    if (!value) return null_or_error(fail(value.error()));
    framework::App* app = deps.app ? deps.app() : nullptr;
    if (!app) return null_or_error(fail(kNotRunning));
    // The id matched a stored key exactly, so the event name carries only text that passed the
    // UUID check at subscription.
    return null_or_error(app->emit(fmt::format("hotKeys:action:{}", p.action_id), *value));
  });
}

}  // namespace vessa::system_commands
