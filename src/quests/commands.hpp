#pragma once

#include "base/result.hpp"
#include "command_table/dispatcher.hpp"
#include "quests/quests.hpp"

namespace vessa::quests {

struct Deps {
  StorageValue storage;
};

// Registers the body of `report`.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::quests
