/*
 * Finds a page command by binary search over the generated table, and builds a failed worker's
 * answer from that command's template and fills.
 */
#include "command_table/command_table.hpp"

#include <algorithm>

#include <fmt/args.h>
#include <fmt/format.h>

namespace vessa::command_table {

const CommandSpec* find_command(std::string_view name) {
  auto table = commands();
  // Relies on the table being sorted by name in this same byte order; otherwise existing commands
  // could be missed.
  auto it =
      std::lower_bound(table.begin(), table.end(), name,
                       [](const CommandSpec& spec, std::string_view n) { return spec.name < n; });
  if (it == table.end() || it->name != name) return nullptr;
  // The span only views the table, so this pointer stays valid after `table` goes away.
  return &*it;
}

std::string worker_failure_text(const CommandSpec& spec, std::string_view reason,
                                std::span<const std::string> values) {
  if (spec.worker_failure.empty()) return std::string(reason);
  fmt::dynamic_format_arg_store<fmt::format_context> store;
  // Advances only on fills other than "reason": fills a, reason, b with the single value x give x,
  // the reason, then b's default.
  size_t next = 0;
  for (const auto& fill : spec.worker_fills) {
    if (fill.name == kReasonFill) {
      store.push_back(std::string(reason));
    } else if (next < values.size()) {
      store.push_back(values[next++]);
    } else {
      store.push_back(std::string(fill.default_value));
    }
  }
  // The generator has matched every text's placeholders with its fills, so this cannot throw.
  return fmt::vformat(spec.worker_failure, store);
}

}  // namespace vessa::command_table
