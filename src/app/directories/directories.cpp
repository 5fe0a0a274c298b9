/*
 * Builds the user's folder paths from HOME, for setup and for the pages' directory questions. Both
 * entry points read HOME through one helper and only join path text, so nothing here creates a
 * folder or checks that it exists. The application-data path is spelled out in both, and the two
 * spellings have to stay equal, or setup and pages would use different folders.
 */
#include "app/directories/directories.hpp"

#include <optional>
#include <utility>

#include "base/env.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::app {

namespace {

namespace fs = std::filesystem;
using framework::BaseDirectory;

std::optional<fs::path> home() {
  auto home = base::env::get("HOME");
  // An empty or relative HOME counts as unset; joined as it is, it would give paths that depend on
  // the working directory.
  if (!home || home->empty() || !fs::path(*home).is_absolute()) return std::nullopt;
  return fs::path(*home);
}

}  // namespace

Result<fs::path> app_data_directory(const std::string& identifier) {
  auto base = home();
  if (!base) return fail(framework::unknown_path_text());
  // With HOME "/Users/ana" and identifier "a.b" this gives "/Users/ana/Library/Application
  // Support/a.b". An identifier that began with a slash would replace the whole path, as
  // `operator/` does for an absolute right side.
  return *base / "Library" / "Application Support" / identifier;
}

framework::DirectoryResolver shell_directories(std::string identifier) {
  return [identifier = std::move(identifier)](BaseDirectory directory) -> Result<std::string> {
    // The shell's own runtime folders stand whatever HOME says.
    if (directory == BaseDirectory::app_log) return runtime_paths::log_directory().string();
    if (directory == BaseDirectory::temp) return runtime_paths::temp_directory().string();
    auto base = home();
    if (!base) return fail(framework::unknown_path_text());
    const fs::path library = *base / "Library";
    const fs::path support = library / "Application Support";
    switch (directory) {
      case BaseDirectory::app_data:
      case BaseDirectory::app_config:
      case BaseDirectory::app_local_data:
        return (support / identifier).string();
      case BaseDirectory::app_cache:
        return (library / "Caches" / identifier).string();
      case BaseDirectory::home:
        return base->string();
      case BaseDirectory::config:
      case BaseDirectory::data:
      case BaseDirectory::local_data:
        return support.string();
      case BaseDirectory::cache:
        return (library / "Caches").string();
      case BaseDirectory::font:
        return (library / "Fonts").string();
      case BaseDirectory::audio:
        return (*base / "Music").string();
      case BaseDirectory::document:
        return (*base / "Documents").string();
      case BaseDirectory::download:
        return (*base / "Downloads").string();
      case BaseDirectory::picture:
        return (*base / "Pictures").string();
      case BaseDirectory::public_share:
        return (*base / "Public").string();
      case BaseDirectory::video:
        return (*base / "Movies").string();
      case BaseDirectory::desktop:
        return (*base / "Desktop").string();
      // A directory without a case of its own is answered with an error, and so is one added to
      // the enumeration later until it gets a case.
      default:
        return fail(framework::unknown_path_text());
    }
  };
}

}  // namespace vessa::app
