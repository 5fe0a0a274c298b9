#pragma once

#include <span>
#include <string_view>

// The 129 page commands as data, generated at build time from config/commands.json: each
// command's execution mode, its parameters in declaration order, the window gate its body runs
// and, for blocking-pool commands, the text a failed worker answers.
namespace vessa::command_table {

enum class Mode {
  dispatcher,  // answered by the dispatcher itself
  sync,        // answered before the dispatcher returns
  async,       // a task answers later
};

enum class ParamKind {
  window,  // the calling window, taken from the call; its key ("window", "caller") names it in
           // texts
  json,    // a member of the argument object
  state,   // a state object registered at start-up, found by type
};

enum class ValueType { none, text, boolean, number, u64, text_list, json, record };

// The shared window gate a command's body runs first. Gates are part of the body (it decides when
// to run it, and several subsystems wrap these in gates of their own wording), so the dispatcher
// only carries this; `none` means no shared gate, or one the owning subsystem defines itself.
enum class Gate {
  none,
  window_main,        // label "main"
  window_onboarding,  // label "onboarding"
  main_front,         // label "main" and a trusted front page
  migration_setup,    // the migration-setup window on its exact route
  release_channel,    // main window, non-production build, developer page
};

struct ParamSpec {
  std::string_view key;
  ParamKind kind;
  ValueType type;              // none for window and state parameters
  bool optional;               // absent or null reads as nothing
  std::string_view type_name;  // the state's type, or the record's name
};

struct CommandSpec {
  std::string_view name;
  Mode mode;
  bool blocking_pool;  // async commands whose blocking work runs on the pool
  std::span<const ParamSpec> params;
  Gate gate;
  std::string_view worker_failure;  // "… worker failed: {}", or empty
};

// Every command, in name order.
std::span<const CommandSpec> commands();

// Exact, case-sensitive match of the whole name; nullptr when the name is not a command.
const CommandSpec* find_command(std::string_view name);

}  // namespace vessa::command_table
