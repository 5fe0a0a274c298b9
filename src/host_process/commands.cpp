/*
 * Makes the host process functions callable from pages and turns their results into outcomes. The
 * handlers refuse a wrong window or argument at once and leave restarting and listing, which both
 * wait on other processes, to the blocking pool. A restart that worked answers with null, a query
 * with its result as JSON.
 */
#include "host_process/commands.hpp"

#include "command_table/commands.hpp"
#include "host_process/query.hpp"
#include "host_process/restart.hpp"

namespace vessa::host_process {
namespace {

namespace ct = command_table;
using RestartAfterUpdate = ct::cmd::restart_after_update;
using Query = ct::cmd::query;

ct::Outcome restart_after_update(RestartAfterUpdate::Params params,
                                 const ct::Call<RestartAfterUpdate>& call) {
  if (params.window.label != "resource-splash") {
    return ct::Outcome::failure("Adobe update restart is restricted to the resource splash");
  }
  auto host = adobe::parse_host_word(params.host);
  if (!host) return ct::Outcome::failure("Adobe host must be ppro or aeft");
  return call.blocking([host = *host] {
    auto reopened = restart::reopen_closed_host(host);
    if (!reopened) return ct::Outcome::failure(reopened.error());
    return ct::Outcome::value(nullptr);
  });
}

ct::Outcome query(Query::Params params, const ct::Call<Query>& call) {
  if (params.window.label != "main") {
    return ct::Outcome::failure("Adobe process queries are restricted to the main window");
  }
  auto parsed = parse_query(params.command);
  if (!parsed) return ct::Outcome::failure(parsed.error());
  // The parsed query is moved into the closure, so nothing there refers to params after the
  // handler has returned.
  return call.blocking([parsed = std::move(*parsed)] {
    auto result = execute(parsed);
    if (!result) return ct::Outcome::failure(result.error());
    return ct::Outcome::value(nlohmann::json(to_json(*result)));
  });
}

}  // namespace

Status register_commands(command_table::Registry& registry) {
  // When this registration fails, its error is returned and the query command is not added.
  if (auto s = registry.add<RestartAfterUpdate>(restart_after_update); !s) return s;
  return registry.add<Query>(query);
}

}  // namespace vessa::host_process
