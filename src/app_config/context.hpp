#pragma once

// The configuration handed to the framework: the compiled access table with its patterns
// compiled, and the rest of the application context.

#include <memory>

#include "base/result.hpp"
#include "framework/access.hpp"
#include "framework/app.hpp"

namespace vessa::app_config {

// The command access table of the build; run-time capabilities are expanded against the
// configured permissions. Fails only when a pattern of the configuration does not parse.
Result<std::unique_ptr<framework::CommandAccessTable>> make_access_table();

// The whole application context for the framework's builder.
Result<framework::Context> make_context();

}  // namespace vessa::app_config
