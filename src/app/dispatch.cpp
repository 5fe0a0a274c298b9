#include "app/dispatch.hpp"

#include <stdexcept>

#include "app_authority/gates.hpp"

namespace vessa::app {
namespace {

void must(Status status) {
  if (!status) throw std::logic_error(status.error());
}

}  // namespace

std::shared_ptr<command_table::Dispatcher> make_dispatcher(command_table::Pools pools,
                                                           const CommandDeps& deps) {
  auto dispatcher = std::make_shared<command_table::Dispatcher>(std::move(pools));
  for (auto& gate : app_authority::shared_gates(deps.build)) {
    must(dispatcher->add_gate(gate.name, std::move(gate.check)));
  }
  must(register_commands(*dispatcher, deps));
  return dispatcher;
}

}  // namespace vessa::app
