#pragma once

#include <span>
#include <string>
#include <string_view>

// The 129 page commands as data, generated at build time from config/commands.json by
// vessa-config-gen: each command's execution mode, its parameters in declaration order, the name
// of the window gate its body runs and the text a failed worker answers. The typed side of the
// same table (a name constant and a parameter struct per command) is "command_table/commands.hpp".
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

struct ParamSpec {
  std::string_view key;
  ParamKind kind;
  ValueType type;              // none for window and state parameters
  bool optional;               // absent or null reads as nothing
  std::string_view type_name;  // the state's type, or the record's name
};

// One placeholder of a worker-failure text, in order. "reason" is the runtime's text of the
// failed job; any other name is a value the body gives when it hands work to the blocking pool,
// with the default used when an exception escapes the body itself.
struct WorkerFill {
  std::string_view name;
  std::string_view default_value;
};

inline constexpr std::string_view kReasonFill = "reason";

struct CommandSpec {
  std::string_view name;
  Mode mode;
  bool blocking_pool;  // async commands whose blocking work runs on the blocking pool
  std::span<const ParamSpec> params;
  // The shared window gate the body runs, by its name in the gate registry; empty for none (or a
  // gate the owning subsystem words itself).
  std::string_view gate;
  std::string_view worker_failure;  // the failed-worker text, or empty
  std::span<const WorkerFill> worker_fills;
};

// Every command, in name order.
std::span<const CommandSpec> commands();

// Exact, case-sensitive match of the whole name; nullptr when the name is not a command.
const CommandSpec* find_command(std::string_view name);

// The command's failed-worker text with its placeholders filled: "reason" with `reason`, the
// others in order from `values` (their table defaults where `values` runs short). A command
// without a text answers the reason itself.
std::string worker_failure_text(const CommandSpec& spec, std::string_view reason,
                                std::span<const std::string> values = {});

}  // namespace vessa::command_table
