#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "app_authority/invocation.hpp"
#include "command_table/args.hpp"
#include "command_table/command_table.hpp"

namespace vessa::command_table {

using app_authority::Answer;
using app_authority::Invocation;

// What a command body sees once the dispatcher has read its parameters and passed its gate.
class CommandCall {
 public:
  CommandCall(const CommandSpec& spec, const Invocation& invocation)
      : spec_(spec), invocation_(invocation) {}

  const CommandSpec& spec() const { return spec_; }
  std::string_view command() const { return spec_.name; }
  const app_authority::CallingWindow& window() const { return invocation_.window; }
  const nlohmann::json& args() const { return invocation_.args; }

  // The JSON parameters, already checked against their declared types.
  template <typename T>
  Result<T> arg(std::string_view key) const {
    return required_arg<T>(invocation_.args, spec_.name, key);
  }
  template <typename T>
  Result<std::optional<T>> optional(std::string_view key) const {
    return optional_arg<T>(invocation_.args, spec_.name, key);
  }
  template <typename T>
  Result<T> record(std::string_view key, const RecordReader<T>& reader) const {
    return required_record<T>(invocation_.args, spec_.name, key, reader);
  }

  // The table's shared window gate for this call; bodies run it where their command says (after
  // the parameters, which the dispatcher has read already).
  Status gate() const;

  // The command's own "… worker failed: {}" text for a blocking job that panicked or was cancelled.
  std::string worker_failure(std::string_view reason) const;

 private:
  const CommandSpec& spec_;
  const Invocation& invocation_;
};

using CommandBody = std::function<Answer(const CommandCall&)>;

// The dispatcher: exact name match against the command table, the parameters read in declaration
// order (first failure answers and stops), then the body — inline for dispatcher and sync
// commands, as a task for async ones. A command whose body no subsystem has
// registered is unknown, like any other name.
class Dispatcher {
 public:
  using Spawn = std::function<void(std::function<void()>)>;

  // `spawn` starts a task on the async worker pool.
  explicit Dispatcher(Spawn spawn);

  // Fails for a name outside the table and for a second registration.
  Status register_body(std::string_view name, CommandBody body);

  // Tells the dispatcher how to see whether the state type the table names (for example
  // "ServiceSupervisor") is registered. A type nobody declared counts as never registered.
  void declare_state(std::string_view type_name, std::function<bool()> is_managed);
  bool has_body(std::string_view name) const;

  bool dispatch(Invocation invocation) const;

 private:
  Spawn spawn_;
  mutable std::mutex mutex_;
  std::map<std::string, CommandBody, std::less<>> bodies_;
  std::map<std::string, std::function<bool()>, std::less<>> states_;
};

// "state not managed for field `{}` on command `{}`. You must call `.manage()` before using this
// command"
std::string state_not_managed_error(std::string_view key, std::string_view command);

// Reads the table's parameters of one call in order: the first one that cannot be read gives its
// error text. Record parameters are checked for presence here and read by the body.
using StateCheck = std::function<bool(std::string_view type_name)>;
Status read_parameters(const CommandSpec& spec, const Invocation& invocation,
                       const StateCheck& managed);

// The table's window gate for one call.
Status apply_gate(const CommandSpec& spec, const app_authority::CallingWindow& window);

}  // namespace vessa::command_table
