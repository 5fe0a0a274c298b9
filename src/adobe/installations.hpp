#pragma once

// The newest installed Premiere Pro or After Effects under the applications folder, recognised by
// the year in its folder or bundle name ("Adobe Premiere Pro 2025", 2024 and later; "Adobe After
// Effects 2025", 2025 and later). Every call scans again; missing or unreadable folders only
// reduce what is found.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::adobe::installations {

struct AdobeHostInstallation {
  std::string executable_path;  // UTF-8, invalid bytes replaced
  std::string version;          // "{year - 2000}.0"
  std::uint32_t year = 0;

  bool operator==(const AdobeHostInstallation&) const = default;
};

struct AdobeHostInstallationStatus {
  std::optional<AdobeHostInstallation> installation;
  bool installed = false;
};

// {"executablePath", "version", "year"} in this order.
nlohmann::ordered_json to_json(const AdobeHostInstallation& installation);
// {"installation", "installed"}; "installation" left out when there is none.
nlohmann::ordered_json to_json(const AdobeHostInstallationStatus& status);
// The command answer: the status as compact JSON text.
std::string body(const AdobeHostInstallationStatus& status);

// "ppro" or "aeft", else "unsupported Adobe directory access target".
Result<AdobeHostInstallationStatus> host_installation_status(std::string_view host);

// What one scan found, and what it could not read: an entry whose type cannot be read, or a
// listing that broke off, is skipped and recorded here as "{path}: {error text}" (and on standard
// error), and the scan goes on with the other entries.
struct HostInstallationScan {
  std::vector<AdobeHostInstallation> installations;
  std::vector<std::string> skipped;
};

// Every qualifying installation, newest year first, equal years by executable path.
HostInstallationScan scan_host_installations(std::string_view prefix, std::uint32_t lowest_year);
std::vector<AdobeHostInstallation> find_host_installations(std::string_view prefix,
                                                           std::uint32_t lowest_year);
// The regular files and links in <bundle>/Contents/MacOS, by name; what cannot be read is added
// to `skipped` when given.
std::vector<std::filesystem::path> executable_candidates(
    const std::filesystem::path& bundle, std::vector<std::string>* skipped = nullptr);

// One pass over a folder's listing: `visit` for each entry in listing order; the answer is the
// error that broke the listing off, or none at its end. A pass that breaks off is followed by a
// new one, whose entries already seen are not visited again, for as long as each pass brings
// new entries. The system's pass by default; tests put their own in place for a scope.
using FolderPass = std::function<std::error_code(
    const std::filesystem::path& folder,
    const std::function<void(const std::filesystem::directory_entry&)>& visit)>;
class ScopedFolderPass {
 public:
  explicit ScopedFolderPass(FolderPass pass);
  ~ScopedFolderPass();
  ScopedFolderPass(const ScopedFolderPass&) = delete;
  ScopedFolderPass& operator=(const ScopedFolderPass&) = delete;

 private:
  FolderPass saved_;
};

}  // namespace vessa::adobe::installations
