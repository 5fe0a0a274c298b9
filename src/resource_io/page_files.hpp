#pragma once
// The bodies of the page's `download` and `unzip` commands, as plain functions of their
// arguments. Both admit only the window "main" and hold every path to the renderer file policy.
// They block; the command layer runs them off the event loop.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "resource_io/renderer_policy.hpp"
#include "url/url.hpp"

namespace vessa::resource_io {

inline constexpr std::uint64_t kMaxPageDownloadBytes = 536'870'912;
inline constexpr std::uint64_t kMaxPageArchiveBytes = 536'870'912;

struct DownloadOptions {
  std::optional<std::string> output_dir;
};

// `options` as the page sends it: null (none), an object with at most `outputDir` (text or
// null), or an array holding exactly that one value. The JSON reader's texts otherwise.
Result<std::optional<DownloadOptions>> read_download_options(const nlohmann::json& options);

// The last path segment as written (percent escapes kept), at most 180 characters, each outside
// [A-Za-z0-9._-] as "_"; "resource" when nothing usable is left. A leading "." becomes "_" so a
// page cannot plant a hidden file.
std::string safe_download_name(const url::Url& url);

struct PageFileDeps {
  const RendererFilePolicy* policy = nullptr;  // required
  // The runtime temporary root; the default downloads go to its "downloads" folder.
  std::function<std::filesystem::path()> temp_directory;
};

// The final path as text, or the first refusal ("resource downloads are restricted to the main
// window", the URL policy's, the path policy's, "resource download failed: {}", "resource
// download failed with status {}", "resource download exceeds the 512 MiB limit", "resource
// download size overflow", "resource download stream failed: {}", the system's and
// `replace_file`'s texts). An existing file of that name is replaced durably.
Result<std::string> download_impl(std::string_view window_label, std::string_view url,
                                  const std::optional<DownloadOptions>& options, bool packaged,
                                  const PageFileDeps& deps);

// The destination as text; an existing destination is replaced as a whole wherever the renderer
// file policy allows removing that folder recursively, and refused with the policy's text where
// it does not. Other texts: "resource extraction is restricted to the main window", the path
// policy's, "resource archive does not exist or is not a file", "resource archive exceeds the
// 512 MiB limit", "resource archive has no parent directory", "resource archive has no file
// name" and the extraction's.
Result<std::string> unzip_impl(std::string_view window_label, std::string_view file_path,
                               const std::optional<std::string>& unzip_path,
                               const PageFileDeps& deps);

// A path as text, invalid UTF-8 replaced by U+FFFD.
std::string lossy_path_text(const std::filesystem::path& path);

}  // namespace vessa::resource_io
