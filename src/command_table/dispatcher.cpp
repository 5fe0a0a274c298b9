#include "command_table/dispatcher.hpp"

#include <exception>

#include <fmt/format.h>

#include "app_authority/gates.hpp"

namespace vessa::command_table {
namespace {

Status check_json(const CommandSpec& spec, const ParamSpec& param, const nlohmann::json& args) {
  const nlohmann::json* member = find_member(args, param.key);
  if (member == nullptr || member->is_null()) {
    if (param.optional) return ok();
    // A required JSON value accepts null; absence is the missing key.
    if (member == nullptr) return fail(missing_key_error(spec.name, param.key));
    if (param.type == ValueType::json || param.type == ValueType::record) return ok();
  }
  Status read = ok();
  switch (param.type) {
    case ValueType::text:
      if (auto r = ArgReader<std::string>::read(*member); !r) read = fail(r.error());
      break;
    case ValueType::boolean:
      if (auto r = ArgReader<bool>::read(*member); !r) read = fail(r.error());
      break;
    case ValueType::number:
      if (auto r = ArgReader<double>::read(*member); !r) read = fail(r.error());
      break;
    case ValueType::u64:
      if (auto r = ArgReader<uint64_t>::read(*member); !r) read = fail(r.error());
      break;
    case ValueType::text_list:
      if (auto r = ArgReader<std::vector<std::string>>::read(*member); !r) read = fail(r.error());
      break;
    case ValueType::json:
    case ValueType::record:
    case ValueType::none:
      break;
  }
  if (!read)
    return fail(invalid_args_error(param.key, spec.name, key_detail(param.key, read.error())));
  return ok();
}

Answer reject(std::string text) {
  return tl::unexpected(nlohmann::json(std::move(text)));
}

}  // namespace

Status CommandCall::gate() const {
  return apply_gate(spec_, invocation_.window);
}

std::string CommandCall::worker_failure(std::string_view reason) const {
  if (spec_.worker_failure.empty()) return std::string(reason);
  return fmt::format(fmt::runtime(spec_.worker_failure), reason);
}

std::string state_not_managed_error(std::string_view key, std::string_view command) {
  return fmt::format(
      "state not managed for field `{}` on command `{}`. You must call `.manage()` before using "
      "this command",
      key, command);
}

Status read_parameters(const CommandSpec& spec, const Invocation& invocation,
                       const StateCheck& managed) {
  for (const auto& param : spec.params) {
    switch (param.kind) {
      case ParamKind::window:
        break;  // from the call itself, never from the arguments
      case ParamKind::json:
        if (auto s = check_json(spec, param, invocation.args); !s) return s;
        break;
      case ParamKind::state:
        if (!managed || !managed(param.type_name))
          return fail(state_not_managed_error(param.key, spec.name));
        break;
    }
  }
  return ok();
}

Status apply_gate(const CommandSpec& spec, const app_authority::CallingWindow& window) {
  namespace aa = app_authority;
  switch (spec.gate) {
    case Gate::none:
      return ok();
    case Gate::window_main:
      return aa::require_command_window(window, "main");
    case Gate::window_onboarding:
      return aa::require_command_window(window, "onboarding");
    case Gate::main_front:
      return aa::require_trusted_main_front_window(window);
    case Gate::migration_setup:
      return aa::migration_setup::require_trusted_migration_setup_window(window);
    case Gate::release_channel:
      return aa::require_release_channel_dev_page(window);
  }
  return ok();
}

Dispatcher::Dispatcher(Spawn spawn) : spawn_(std::move(spawn)) {}

Status Dispatcher::register_body(std::string_view name, CommandBody body) {
  if (find_command(name) == nullptr) return fail(fmt::format("{} is not a page command", name));
  std::lock_guard lock(mutex_);
  if (!bodies_.emplace(std::string(name), std::move(body)).second) {
    return fail(fmt::format("command {} is already registered", name));
  }
  return ok();
}

void Dispatcher::declare_state(std::string_view type_name, std::function<bool()> is_managed) {
  std::lock_guard lock(mutex_);
  states_[std::string(type_name)] = std::move(is_managed);
}

bool Dispatcher::has_body(std::string_view name) const {
  std::lock_guard lock(mutex_);
  return bodies_.find(name) != bodies_.end();
}

bool Dispatcher::dispatch(Invocation invocation) const {
  const CommandSpec* spec = find_command(invocation.command);
  if (spec == nullptr) return false;
  CommandBody body;
  {
    std::lock_guard lock(mutex_);
    auto it = bodies_.find(spec->name);
    if (it == bodies_.end()) return false;
    body = it->second;
  }

  StateCheck managed = [this](std::string_view type_name) {
    std::function<bool()> check;
    {
      std::lock_guard lock(mutex_);
      auto it = states_.find(type_name);
      if (it == states_.end()) return false;
      check = it->second;
    }
    return check();
  };
  auto run = [spec, body = std::move(body), managed = std::move(managed)](Invocation& inv) {
    Answer answer;
    if (auto read = read_parameters(*spec, inv, managed); !read) {
      answer = reject(read.error());
    } else {
      CommandCall call(*spec, inv);
      try {
        answer = body(call);
      } catch (const std::exception& e) {
        // A body that throws still answers: for blocking-pool commands with their own worker text.
        answer = reject(call.worker_failure(e.what()));
      } catch (...) {
        answer = reject(call.worker_failure("unknown panic"));
      }
    }
    inv.respond(std::move(answer));
  };

  if (spec->mode == Mode::async) {
    spawn_([run = std::move(run), inv = std::move(invocation)]() mutable { run(inv); });
  } else {
    run(invocation);
  }
  return true;
}

}  // namespace vessa::command_table
