/*
 * Derives the hosts' extension folders from the home folder and holds the applications root that
 * installation scans read. The folder functions build on each other: home_directory supplies the
 * home, directory_paths appends the host's part, and host_extension_root and
 * ppro_cep_extensions_root take the extension root from it. They read the environment on every
 * call, while the applications root is process-wide state behind a mutex.
 */
#include "adobe/paths.hpp"

#include <mutex>

#include "base/env.hpp"

namespace vessa::adobe {
namespace {

namespace fs = std::filesystem;

std::mutex root_lock;
fs::path& current_root() {
  static fs::path root = "/Applications";
  return root;
}

}  // namespace

std::string_view host_word(AdobeHost host) {
  return host == AdobeHost::premiere_pro ? "ppro" : "aeft";
}

std::string_view display_name(AdobeHost host) {
  return host == AdobeHost::premiere_pro ? "Adobe Premiere Pro" : "Adobe After Effects";
}

std::optional<AdobeHost> parse_host_word(std::string_view word) {
  if (word == "ppro") return AdobeHost::premiere_pro;
  if (word == "aeft") return AdobeHost::after_effects;
  return std::nullopt;
}

fs::path applications_root() {
  std::lock_guard g(root_lock);
  // Returns a copy made under the lock; a reference would be read after the lock is gone.
  return current_root();
}
void set_applications_root(fs::path root) {
  std::lock_guard g(root_lock);
  current_root() = std::move(root);
}
// The member initialiser saves the old root before the body replaces it. The mutex is not
// recursive, so each step takes it separately.
ScopedApplicationsRoot::ScopedApplicationsRoot(fs::path root) : saved_(applications_root()) {
  set_applications_root(std::move(root));
}
ScopedApplicationsRoot::~ScopedApplicationsRoot() {
  set_applications_root(saved_);
}

Result<fs::path> host_extension_root(std::string_view host) {
  auto parsed = parse_host_word(host);
  if (!parsed) return fail(std::string("Adobe directory host must be ppro or aeft"));
  auto paths = paths::directory_paths(*parsed == AdobeHost::premiere_pro);
  if (!paths) return fail(paths.error());
  return paths->extension_root;
}

}  // namespace vessa::adobe

namespace vessa::adobe::paths {

Result<fs::path> home_directory() {
  auto home = base::env::get("HOME");
  if (!home) home = base::env::get("USERPROFILE");
  if (!home || home->empty() || !fs::path(*home).is_absolute()) {
    return fail(std::string("home directory is unavailable"));
  }
  return fs::path(*home);
}

Result<AdobeDirectoryPaths> directory_paths(bool is_premiere) {
  auto home = home_directory();
  if (!home) return fail(home.error());
  AdobeDirectoryPaths paths;
  paths.base = *home / "Library" / "Application Support" / "Adobe";
  paths.extension_root = is_premiere ? paths.base / "CEP" / "extensions"
                                     : paths.base / "Common" / "Plug-ins" / "7.0" / "MediaCore" /
                                           std::string(kVendorFolder);
  return paths;
}

std::optional<fs::path> ppro_cep_extensions_root() {
  auto paths = directory_paths(true);
  // The error text is dropped here; host_extension_root keeps it.
  if (!paths) return std::nullopt;
  return paths->extension_root;
}

}  // namespace vessa::adobe::paths
