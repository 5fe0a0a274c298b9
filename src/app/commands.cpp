#include "app/commands.hpp"

#include "app_authority/dev_migration.hpp"
#include "app_authority/gates.hpp"
#include "base/json.hpp"
#include "command_table/commands.hpp"

namespace vessa::app {
namespace {

namespace aa = app_authority;
namespace ct = command_table;
namespace cmd = command_table::cmd;

// The page script's probe of the native side: no parameters, no window check.
ct::Outcome health(cmd::health::Params, const ct::Call<cmd::health>&) {
  return ct::Outcome::value("vessa-ready");
}

// The developer page's question whether a hand-over may take place: three gates in order, then
// the request, whose value stays unread until every gate has passed.
ct::Outcome migration_request_dev_handover(
    cmd::migration_request_dev_handover::Params params,
    const ct::Call<cmd::migration_request_dev_handover>& call,
    const build_config::BuildSettings& build) {
  if (auto gate = call.gate(); !gate) return ct::Outcome::failure(gate.error());
  if (auto context = aa::require_local_debug_dev_migration_handover_context(build); !context) {
    return ct::Outcome::failure(context.error());
  }
  if (auto page = aa::require_dev_migration_handover_dev_page(params.window, build); !page) {
    return ct::Outcome::failure(page.error());
  }
  auto text = call.member_text("request");
  auto target = aa::parse_dev_migration_handover_request(
      std::move(params.request), text ? std::optional<std::string_view>(*text) : std::nullopt);
  if (!target) return ct::Outcome::failure(target.error());
  auto status = aa::closed_dev_migration_handover_status(*target);
  if (!status) return ct::Outcome::failure(status.error());
  return ct::Outcome::value(base::json::in_written_order(aa::to_json(*status)));
}

}  // namespace

Status register_commands(command_table::Registry& registry, const Deps& deps) {
  if (auto s = registry.add<cmd::health>(health); !s) return s;
  return registry.add<cmd::migration_request_dev_handover>(
      [build = deps.build](cmd::migration_request_dev_handover::Params params,
                           const ct::Call<cmd::migration_request_dev_handover>& call) {
        return migration_request_dev_handover(std::move(params), call, build);
      });
}

}  // namespace vessa::app
