/*
 * Puts the dispatcher's method table behind the page command. A call finds its row, is checked
 * against the window's bit, has its arguments measured, and then runs the row's handler either in
 * place or on the blocking pool. The access check comes first, so a refused window costs no
 * serialization.
 */
#include "preload/commands.hpp"

#include <memory>
#include <string>

#include <fmt/format.h>

#include "command_table/commands.hpp"

namespace vessa::preload::preload_commands {
namespace {

namespace ct = command_table;
using Command = ct::cmd::preload_command;
using nlohmann::json;

ct::Outcome answer(Reply result) {
  if (result) return ct::Outcome::value(std::move(*result));
  return ct::Outcome::failure(json(std::move(result.error())));
}

}  // namespace

// A label without a bit gives 0, and 0 masked with the row's windows stays 0, so unknown windows
// are refused.
bool authorize_preload_command(std::string_view window_label, std::string_view namespace_name,
                               std::string_view method) {
  return (find_method(namespace_name, method).windows & window_bit(window_label)) != 0;
}

Status register_commands(command_table::Registry& registry, const Deps& deps) {
  // One copy of the callbacks, shared with the pool's tasks, so a task still running holds what it
  // calls.
  auto namespaces = std::make_shared<const Namespaces>(deps.namespaces);
  return registry.add<Command>([namespaces](Command::Params p, const ct::Call<Command>& call) {
    const Method& row = find_method(p.namespace_, p.method);
    if ((row.windows & window_bit(p.window.label)) == 0) {
      return ct::Outcome::failure(json(fmt::format("{}.{} is not authorized for the {} window",
                                                   p.namespace_, p.method, p.window.label)));
    }
    std::size_t size = 0;
    // The limit applies to the serialized length in bytes. dump() throws on a string that is not
    // valid UTF-8, and that becomes an ordinary failure here.
    try {
      size = p.args.dump().size();
    } catch (const json::exception& error) {
      return ct::Outcome::failure(json(error.what()));
    }
    if (size > kMaxArgsBytes) {
      return ct::Outcome::failure(json("preload command arguments exceed 1 MiB"));
    }
    if (!row.blocking_worker.empty()) {
      // The task outlives this call's frame, so it takes the names and arguments by move instead
      // of referring to them. The worker name is passed along for the failure text.
      Command::WorkerFills fills;
      fills.worker = std::string(row.blocking_worker);
      return call.blocking(
          [namespaces, handler = row.handler, ns = std::move(p.namespace_),
           method = std::move(p.method),
           args = std::move(p.args)] { return answer(handler(*namespaces, ns, method, args)); },
          fills);
    }
    return answer(row.handler(*namespaces, p.namespace_, p.method, p.args));
  });
}

}  // namespace vessa::preload::preload_commands
