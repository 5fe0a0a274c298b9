/*
 * Checks what the page asks to open, then starts the system's open tool on it. Each argument
 * passes a chain of refusals, cheap text tests first and URL parsing or file system lookups after,
 * and the first that fails answers with its own text. Success answers JSON null and means only
 * that the tool was started. No state is kept between calls.
 */
#include "preload/browser/browser.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "preload/args/args.hpp"
#include "system_tools/system_tools.hpp"
#include "url/url.hpp"

namespace vessa::preload::browser {

namespace fs = std::filesystem;

Result<nlohmann::json> open_link_in_browser(const nlohmann::json& args) {
  auto text = preload::string_arg(args, 0, "url");
  if (!text) return fail(text.error());
  if (text->empty() || text->size() > 8192) {
    return fail(std::string("browser URL must contain between 1 and 8192 bytes"));
  }
  auto parsed = url::Url::parse(*text);
  if (!parsed) return fail(fmt::format("invalid browser URL: {}", parsed.error()));
  std::string scheme = parsed->scheme();
  if (scheme != "http" && scheme != "https" && scheme != "mailto") {
    return fail(std::string("only http, https, and mailto URLs can be opened"));
  }
  if (!parsed->username().empty() || !parsed->password().empty()) {
    return fail(std::string("browser URLs cannot contain credentials"));
  }
  // A mailto URL keeps its recipient in the path and has no host, so this rule covers http and
  // https alone.
  if (scheme != "mailto" && (!parsed->has_host() || parsed->hostname().empty())) {
    return fail(std::string("HTTP(S) browser URLs require a host"));
  }
  auto started =
      system_tools::spawn(system_tools::command(system_tools::Tool::open, {parsed->href()}));
  if (!started) return fail(fmt::format("failed to open browser: {}", started.error()));
  return nullptr;
}

// Repeats none of open_folder's checks: the path goes to the tool as given.
Status open_folder_with_system_handler(const fs::path& path) {
  auto started =
      system_tools::spawn(system_tools::command(system_tools::Tool::open, {path.string()}));
  if (!started) return fail(fmt::format("failed to open folder: {}", started.error()));
  return ok();
}

Result<nlohmann::json> open_folder(const nlohmann::json& args) {
  auto text = preload::string_arg(args, 0, "folderPath");
  if (!text) return fail(text.error());
  // Trimming serves the emptiness test alone, so " /tmp" passes here and is refused below as not
  // absolute. A NUL would cut the path short at c_str().
  if (base::strings::trim(*text).empty() || base::holds_nul(*text) || text->size() > 32768) {
    return fail(std::string("folderPath must be a bounded non-empty path"));
  }
  if (text->front() != '/') return fail(std::string("folderPath must be absolute"));
  // realpath follows symbolic links, so the checks below judge the target: a link named docs that
  // leads to Foo.app is refused. It allocates the buffer, which is freed once copied.
  char* resolved = ::realpath(text->c_str(), nullptr);
  if (resolved == nullptr) return fail(base::os_error(errno));
  fs::path canonical(resolved);
  std::free(resolved);
  struct stat info {};
  if (::stat(canonical.c_str(), &info) != 0) return fail(base::os_error(errno));
  if (!S_ISDIR(info.st_mode)) {
    return fail(std::string("folderPath must identify an existing directory"));
  }
  // The length test keeps the subtraction from wrapping on short names, such as the empty filename
  // of "/". Lower-casing makes Foo.APP match as well.
  std::string name = canonical.filename().string();
  if (name.size() >= 4 && base::ascii_lower(name.substr(name.size() - 4)) == ".app") {
    return fail(std::string("folderPath must not be an application bundle"));
  }
  if (auto opened = open_folder_with_system_handler(canonical); !opened)
    return fail(opened.error());
  return nullptr;
}

}  // namespace vessa::preload::browser
