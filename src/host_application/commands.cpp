/*
 * Connects the page command to the launch code. The handler judges the caller's window and the
 * host word at once, then leaves the slow part, finding a target and opening it, to a closure on
 * the blocking pool.
 */
#include "host_application/commands.hpp"

#include "command_table/commands.hpp"
#include "host_application/launch.hpp"

namespace vessa::host_application {
namespace {

namespace ct = command_table;
using Open = ct::cmd::open_host_application;

ct::Outcome open_host_application(Open::Params params, const ct::Call<Open>& call) {
  if (params.window.label != "main") {
    return ct::Outcome::failure("Adobe launch is restricted to the main window");
  }
  auto host = adobe::parse_host_word(params.host);
  if (!host) return ct::Outcome::failure("host application must be ppro or aeft");
  // The parsed host is captured by value, so the closure holds no reference to params, which ends
  // with this handler.
  return call.blocking([host = *host] {
    auto target = find_target(host);
    if (!target) return ct::Outcome::failure(target.error());
    if (auto launched = launch(*target); !launched) return ct::Outcome::failure(launched.error());
    return ct::Outcome::value(nullptr);
  });
}

}  // namespace

Status register_commands(command_table::Registry& registry) {
  return registry.add<Open>(open_host_application);
}

}  // namespace vessa::host_application
