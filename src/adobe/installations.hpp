#pragma once

// The newest installed Premiere Pro or After Effects under the applications folder, recognised by
// the year in its folder or bundle name ("Adobe Premiere Pro 2025", 2024 and later; "Adobe After
// Effects 2025", 2025 and later). Every call scans again; missing or unreadable folders only
// reduce what is found.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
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

// Every qualifying installation, newest year first, equal years by executable path.
std::vector<AdobeHostInstallation> find_host_installations(std::string_view prefix,
                                                           std::uint32_t lowest_year);
// The regular files and links in <bundle>/Contents/MacOS, by name.
std::vector<std::filesystem::path> executable_candidates(const std::filesystem::path& bundle);

}  // namespace vessa::adobe::installations
