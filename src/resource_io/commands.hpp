#pragma once
// The page's `download` and `unzip` commands, registered with the command dispatcher.
#include <filesystem>
#include <functional>
#include <memory>

#include "base/executor.hpp"
#include "base/result.hpp"
#include "command_table/dispatcher.hpp"
#include "resource_io/renderer_policy.hpp"

namespace vessa::resource_io {

struct CommandDeps {
  std::shared_ptr<base::Executor> executor;          // the file work runs on its blocking pool
  std::shared_ptr<const RendererFilePolicy> policy;  // the preload bridge's renderer file policy
  // The runtime temporary root (its "downloads" folder is the default output directory).
  std::function<std::filesystem::path()> temp_directory;
};

// Fails when a body is already registered or a dependency is missing.
Status register_commands(command_table::Dispatcher& dispatcher, CommandDeps deps);

}  // namespace vessa::resource_io
