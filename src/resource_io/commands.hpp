#pragma once
// The page's `download` and `unzip` commands, registered with the command dispatcher.
#include <filesystem>
#include <functional>
#include <memory>

#include "base/result.hpp"
#include "command_table/commands.hpp"
#include "command_table/dispatcher.hpp"
#include "resource_io/page_files.hpp"
#include "resource_io/renderer_policy.hpp"

namespace vessa::command_table {
template <>
struct RecordType<records::DownloadOptions> {
  using type = resource_io::DownloadOptions;
};
}  // namespace vessa::command_table

namespace vessa::resource_io {

struct Deps {
  std::shared_ptr<const RendererFilePolicy> policy;  // the preload bridge's renderer file policy
  // The runtime temporary root (its "downloads" folder is the default output directory).
  std::function<std::filesystem::path()> temp_directory;
};

// Registers the `DownloadOptions` reader and both bodies; the first failing registration's
// status, or a refusal when a dependency is missing.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::resource_io
