/*
 * Adapts each `report` call to the function of that name: the page URL and a captured copy of the
 * storage callback go in, and its result becomes the command's outcome.
 */
#include "quests/commands.hpp"

#include "command_table/commands.hpp"

namespace vessa::quests {

Status register_commands(command_table::Registry& registry, const Deps& deps) {
  using Report = command_table::cmd::report;
  return registry.add<Report>(
      [storage = deps.storage](Report::Params params, const command_table::Call<Report>&) {
        const auto& page = params.window.page;
        // A missing page travels as an error, so the event name is still checked first.
        auto answer =
            report(params.name, page ? *page : Result<url::Url>(fail("no web view")), storage);
        if (!answer) return command_table::Outcome::failure(nlohmann::json(answer.error()));
        return command_table::Outcome::value(std::move(*answer));
      });
}

}  // namespace vessa::quests
