#pragma once

// The main window's open panel (`show_open_dialog`): the request checked against fixed limits
// before any panel is shown, the panel attached to "main" while a blocking-pool thread waits for
// the user, and the picks checked (at most 100, each absolute) before they are answered as
// {"canceled", "filePaths"}. Nothing serialises calls: each has its own job and panel.

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "command_table/commands.hpp"
#include "command_table/dispatcher.hpp"
#include "framework/app.hpp"

namespace vessa::dialog {

struct OpenDialogFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct OpenDialogOptions {
  std::vector<OpenDialogFilter> filters;
  std::vector<std::string> properties;
};

struct OpenDialogMode {
  bool directory = false;
  bool multiple = false;
};

// `options` as a JSON object (keys "filters" and "properties", both optional, others ignored) or
// as an array [filters, properties] with trailing elements left out; each filter an object with
// both keys or an array [name, extensions]. With the page's text of the value, a key written twice
// anywhere is refused ("duplicate field `{}`").
Result<OpenDialogOptions> read_options(const nlohmann::json& value);
Status refuse_duplicate_keys(std::string_view text);

// The limits, in their order; the first broken one's text.
Result<OpenDialogMode> validate_options(const OpenDialogOptions& options);

// A picked item as a path: a path unchanged, a file URL (no host or "localhost") with its path
// percent-decoded; "URL is not a valid path" otherwise.
Result<std::filesystem::path> picked_path(const std::string& item);

// Every path absolute ("showOpenDialog returned a non-absolute path"), as text with ill-formed
// UTF-8 replaced by U+FFFD.
Result<std::vector<std::string>> validate_paths(const std::vector<std::filesystem::path>& paths);

// Shows the panel attached to `window` and waits for the user: for the blocking pool only.
Result<nlohmann::json> show_blocking(framework::App& app, const framework::CallingWindow& window,
                                     const std::vector<OpenDialogFilter>& filters,
                                     OpenDialogMode mode);

struct Deps {
  std::function<framework::App*()> app;
};

// The `OpenDialogOptions` reader and `show_open_dialog`.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::dialog

namespace vessa::command_table {
template <>
struct RecordType<records::OpenDialogOptions> {
  using type = dialog::OpenDialogOptions;
};
}  // namespace vessa::command_table
