#pragma once

// Hot-key actions of the shell's own pages: one shared table of action id → payload (what the
// front's footer shows), re-sent whole to every page as "hotKeys:subscribeToFooterUpdates"
// whenever it changes or a page asks, and each action's trigger value sent as
// "hotKeys:action:{id}" when a page triggers it. Payloads are never interpreted beyond their
// form and size; the keys themselves are the pages' business.
//
// Texts: "hotkey subscription is restricted to Kestro windows", "hotkey subscription is invalid",
// "hotkey subscription limit reached", "hotkey action is not registered", "hotkeys state
// poisoned"; the JSON writer's message for a payload it cannot write and the framework's emit
// texts pass through.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "base/sync.hpp"
#include "command_table/commands.hpp"
#include "command_table/dispatcher.hpp"
#include "framework/app.hpp"

namespace vessa::system_commands {

inline constexpr std::size_t kMaxHotKeyActions = 256;
// Of a payload's compact JSON text.
inline constexpr std::size_t kMaxHotKeyPayloadBytes = 65536;
inline constexpr std::string_view kHotKeysPoisoned = "hotkeys state poisoned";
inline constexpr std::string_view kFooterEvent = "hotKeys:subscribeToFooterUpdates";

// What the table keeps of one action: its footer object already written (the payload with
// "actionId" set, keys in order) and the payload's "trigger" member (null without one). Never
// changed once stored (a new subscription replaces it whole), so a snapshot shares them, and a
// footer of many large payloads is put together without writing any of them again.
struct HotKeyAction {
  std::string footer_entry;
  nlohmann::json trigger;
};

// The registered actions behind one lock, empty at start.
class HotKeysState {
 public:
  using Payload = std::shared_ptr<const HotKeyAction>;
  using Actions = std::unordered_map<std::string, Payload>;
  using Guard = base::Poisonable<Actions>::Guard;

  // Fails with "hotkeys state poisoned" once a holder ended by exception; nothing recovers it.
  Result<Guard> lock() { return actions_.lock(kHotKeysPoisoned); }

 private:
  base::Poisonable<Actions> actions_;
};

// Accepts "main", "onboarding", "choice-ring", "announcement" and "quest-unlock"; any other
// label: "hotkey subscription is restricted to Kestro windows".
Status require_hotkeys_window(std::string_view label);

// The table's changes, each leaving it as it was on failure (the window gate is the caller's).
// An id must read as a UUID (kept as written; look-ups compare the exact text) and a payload
// must be an object of at most `kMaxHotKeyPayloadBytes`; a new id beyond `kMaxHotKeyActions` is
// refused, a new payload for a registered id is not.
Status subscribe_hotkey(HotKeysState& state, const std::string& action_id,
                        const nlohmann::json& payload);
Status remove_hotkey(HotKeysState& state, const std::string& action_id);
Status clear_hotkeys(HotKeysState& state);
// The registered payload's "trigger" member (null without one).
Result<nlohmann::json> hotkey_trigger_value(HotKeysState& state, const std::string& action_id);

// The footer as JSON text: an array of one object per action, in the table's order, each the
// payload with "actionId" set to the id.
Result<std::string> hotkeys_footer(HotKeysState& state);
// The footer, to every page. A failed emit answers its text.
Status emit_hotkeys_footer(framework::App& app, HotKeysState& state);

struct HotKeysDeps {
  std::function<framework::App*()> app;
};

// `hotkeys_subscribe`, `hotkeys_remove`, `hotkeys_clear`, `hotkeys_resend`, `hotkeys_trigger`
// and the state's provider; each answers null, the window gate first.
Status register_hotkey_commands(command_table::Registry& registry, const HotKeysDeps& deps);

}  // namespace vessa::system_commands

template <>
struct vessa::command_table::StateType<vessa::command_table::states::HotKeysState> {
  using type = vessa::system_commands::HotKeysState;
};
