#pragma once

// The access table of a test whose pages call the shell's own commands: the test's seed, and
// capabilities it appends that name the application's configured permissions.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "app_config/app_config.hpp"
#include "framework/access.hpp"

namespace vessa::test::conformance {

inline std::unique_ptr<framework::CommandAccessTable> configured_access_table(
    std::map<std::string, std::vector<framework::CommandAccessTable::SeedEntry>> seed) {
  auto table = framework::CommandAccessTable::build(
      std::move(seed), [](std::string_view id) -> std::optional<std::vector<std::string>> {
        const auto* permission = app_config::find_permission(id);
        if (!permission) return std::nullopt;
        return std::vector<std::string>(permission->commands.begin(), permission->commands.end());
      });
  EXPECT_TRUE(table) << table.error();
  return table ? std::move(*table) : nullptr;
}

}  // namespace vessa::test::conformance
