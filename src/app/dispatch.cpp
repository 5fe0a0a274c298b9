#include "app/dispatch.hpp"

#include <stdexcept>

namespace vessa::app {
namespace {

// The page script's probe of the native side: no parameters, no window check.
app_authority::Answer health(const command_table::CommandCall&) {
  return nlohmann::json("vessa-ready");
}

void must(Status status) {
  if (!status) throw std::logic_error(status.error());
}

}  // namespace

std::unique_ptr<command_table::Dispatcher> make_dispatcher(command_table::Dispatcher::Spawn spawn) {
  auto dispatcher = std::make_unique<command_table::Dispatcher>(std::move(spawn));
  must(dispatcher->register_body("health", health));
  return dispatcher;
}

bool dispatch_command(const command_table::Dispatcher& dispatcher,
                      app_authority::Invocation invocation) {
  return dispatcher.dispatch(std::move(invocation));
}

}  // namespace vessa::app
