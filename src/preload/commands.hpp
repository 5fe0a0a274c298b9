#pragma once

// The page command `preload_command`: the window access list, the size bound of the arguments,
// and the dispatch of the call, the access list and the pool both read from the dispatcher's
// method table (storage and the computer id on the blocking pool).

#include <cstddef>
#include <string_view>

#include "base/result.hpp"
#include "command_table/dispatcher.hpp"
#include "preload/dispatch.hpp"

namespace vessa::preload::preload_commands {

inline constexpr std::size_t kMaxArgsBytes = 1'048'576;

// Whether the window may make the call, by the windows of the call's row in `method_table()`:
// "main" everything; the local surfaces ("onboarding", "choice-ring", "announcement",
// "quest-unlock", "resource-splash") their small set; "migration-setup" four electron methods;
// any other label nothing. Exact, case-sensitive.
bool authorize_preload_command(std::string_view window_label, std::string_view namespace_name,
                               std::string_view method);

struct Deps {
  Namespaces namespaces;
};

// Registers the body of `preload_command`. Refusals: "{}.{} is not authorized for the {} window",
// "preload command arguments exceed 1 MiB", "{} worker failed: {}" (worker "storage" or
// "computer identity"), or the dispatcher's text unchanged.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::preload::preload_commands
