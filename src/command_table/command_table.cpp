#include "command_table/command_table.hpp"

#include <algorithm>

namespace vessa::command_table {

const CommandSpec* find_command(std::string_view name) {
  auto table = commands();
  auto it =
      std::lower_bound(table.begin(), table.end(), name,
                       [](const CommandSpec& spec, std::string_view n) { return spec.name < n; });
  if (it == table.end() || it->name != name) return nullptr;
  return &*it;
}

}  // namespace vessa::command_table
