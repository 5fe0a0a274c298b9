#include "app_config/context.hpp"

#include "app_config/app_config.hpp"
#include "app_config/pages.hpp"

namespace vessa::app_config {

Result<std::unique_ptr<framework::CommandAccessTable>> make_access_table() {
  std::map<std::string, std::vector<framework::CommandAccessTable::SeedEntry>> seed;
  for (const auto& list : access_table()) {
    auto& entries = seed[std::string(list.command)];
    for (const auto& e : list.entries) {
      entries.push_back({e.local,
                         std::string(e.url_pattern),
                         {e.windows.begin(), e.windows.end()},
                         {e.webviews.begin(), e.webviews.end()}});
    }
  }
  return framework::CommandAccessTable::build(
      std::move(seed), [](std::string_view id) -> std::optional<std::vector<std::string>> {
        const Permission* p = find_permission(id);
        if (!p) return std::nullopt;
        return std::vector<std::string>(p->commands.begin(), p->commands.end());
      });
}

Result<framework::Context> make_context() {
  auto table = make_access_table();
  if (!table) return fail(table.error());
  framework::Context context;
  auto id = identity();
  context.product_name = std::string(id.product_name);
  context.version = std::string(id.version);
  context.identifier = std::string(id.identifier);
  context.policy = std::string(applied_policy());
  context.assets = pages();
  context.access_table = std::move(*table);
  for (auto s : registered_schemes()) context.registered_schemes.emplace_back(s);
  return context;
}

}  // namespace vessa::app_config
