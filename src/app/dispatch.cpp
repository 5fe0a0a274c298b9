/*
 * Builds the dispatcher and fills it in a fixed order, the shared window gates first and the
 * shell's own commands after them. Registration stops at the first failure, and nothing added
 * before it is taken back.
 */
#include "app/dispatch.hpp"

#include "app_authority/gates.hpp"

namespace vessa::app {

Status register_shell_commands(command_table::Registry& registry, const Deps& deps) {
  for (auto& gate : app_authority::shared_gates(deps.build)) {
    if (auto s = registry.add_gate(gate.name, std::move(gate.check)); !s) return s;
  }
  return register_commands(registry, deps);
}

Result<std::shared_ptr<command_table::Dispatcher>> make_dispatcher(command_table::Pools pools,
                                                                   const Deps& deps) {
  auto dispatcher = std::make_shared<command_table::Dispatcher>(std::move(pools));
  // A partly filled dispatcher is not handed out: the caller gets the error in its place.
  if (auto s = register_shell_commands(*dispatcher, deps); !s) return fail(s.error());
  return dispatcher;
}

}  // namespace vessa::app
