#pragma once

// The framework's own queries a page may make: paths (plugin:path|…), its window and the
// desktop's monitors (plugin:window|…), its web view (plugin:webview|…) and the application
// (plugin:app|…). Each answers one JSON shape on every backend (docs/framework-commands.md); bad
// arguments are refused with a text and change nothing.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace vessa::framework {

class App;
struct CommandCall;
class Responder;

// The framework's own version, answered to pages as plugin:app|vessa_version.
inline constexpr std::string_view kFrameworkVersion = "1.0.0";

// The directories a page may ask for, by the numbers pages name them with.
enum class BaseDirectory : int {
  audio = 1,
  cache,
  config,
  data,
  local_data,
  document,
  download,
  picture,
  public_share,
  video,
  resource,
  temp,
  app_config,
  app_data,
  app_local_data,
  app_cache,
  app_log,
  desktop,
  executable,
  font,
  home,
  runtime,
  templates,
};
inline constexpr int kLastBaseDirectory = static_cast<int>(BaseDirectory::templates);

// The absolute path of one directory as the application keeps it, or why it has none ("unknown
// path"). The application hands its own to the builder (`Builder::directories`); without one
// every directory is unknown.
using DirectoryResolver = std::function<Result<std::string>(BaseDirectory)>;

// "unknown path": the answer for a directory the application has none of.
std::string unknown_path_text();
// "invalid args `{key}` for command `{command}`: {why}": the refusal of an argument.
std::string invalid_args_text(std::string_view command, std::string_view key, std::string_view why);
// "invalid args for command `{command}`: expected an object"
std::string args_not_object_text(std::string_view command);
// The longest path string a page may hand over, and the most paths one call joins.
inline constexpr std::size_t kMaxPathBytes = 4096;
inline constexpr std::size_t kMaxPathParts = 256;

// The path functions over the page's strings, as POSIX paths; nothing on disk is read.
namespace paths {
// "." for an empty path; "." and ".." segments and repeated "/" resolved, a trailing "/" kept.
std::string normalize(std::string_view path);
// The non-empty paths joined with "/" and normalised; "." when all are empty.
std::string join(const std::vector<std::string>& parts);
// From right to left until a path is absolute, `base` (absolute) when none is; normalised,
// without a trailing "/" (except the root).
std::string resolve(const std::vector<std::string>& parts, std::string_view base);
std::string dirname(std::string_view path);
// The last segment; `ext` is taken off its end when it ends so and is not all of it.
std::string basename(std::string_view path, std::string_view ext = {});
// From the last "." of the last segment (".txt"); empty when there is none or the segment only
// starts with one.
std::string extname(std::string_view path);
bool is_absolute(std::string_view path);
}  // namespace paths

// The bodies, one per kind of answer; the rows of the framework's command table
// (query_command_rows.inc) name them. A body that serves several commands reads the name.
struct QueryCommands {
  // plugin:path|…
  static void resolve_directory(App&, const CommandCall&, Responder&);
  static void resolve(App&, const CommandCall&, Responder&);
  static void normalize(App&, const CommandCall&, Responder&);
  static void join(App&, const CommandCall&, Responder&);
  static void dirname(App&, const CommandCall&, Responder&);
  static void extname(App&, const CommandCall&, Responder&);
  static void basename(App&, const CommandCall&, Responder&);
  static void is_absolute(App&, const CommandCall&, Responder&);
  // plugin:window|… and plugin:webview|…
  static void all_windows(App&, const CommandCall&, Responder&);
  static void all_webviews(App&, const CommandCall&, Responder&);
  // One fact of the target window (sizes, positions, flags, title, theme), by the command.
  static void window_fact(App&, const CommandCall&, Responder&);
  static void current_monitor(App&, const CommandCall&, Responder&);
  static void primary_monitor(App&, const CommandCall&, Responder&);
  static void monitor_from_point(App&, const CommandCall&, Responder&);
  static void available_monitors(App&, const CommandCall&, Responder&);
  static void cursor_position(App&, const CommandCall&, Responder&);
  // The phone platforms' activity and scene: a desktop window has neither.
  static void no_mobile_identity(App&, const CommandCall&, Responder&);
  static void toggle_maximize(App&, const CommandCall&, Responder&);
  static void toggle_devtools(App&, const CommandCall&, Responder&);
  // plugin:app|…
  static void framework_version(App&, const CommandCall&, Responder&);
  static void bundle_type(App&, const CommandCall&, Responder&);
  static void register_listener(App&, const CommandCall&, Responder&);
  static void remove_listener(App&, const CommandCall&, Responder&);
  static void supports_multiple_windows(App&, const CommandCall&, Responder&);

 private:
  struct Target;
};

}  // namespace vessa::framework
