#include "adobe/installations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "adobe/paths.hpp"
#include "base/utf8.hpp"

namespace vessa::adobe::installations {
namespace {

namespace fs = std::filesystem;

// "+"? digits, within 32 bits; leading zeros allowed.
std::optional<std::uint32_t> read_year(std::string_view rest) {
  if (rest.starts_with('+')) rest.remove_prefix(1);
  if (rest.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

}  // namespace

nlohmann::ordered_json to_json(const AdobeHostInstallation& installation) {
  nlohmann::ordered_json out;
  out["executablePath"] = installation.executable_path;
  out["version"] = installation.version;
  out["year"] = installation.year;
  return out;
}

nlohmann::ordered_json to_json(const AdobeHostInstallationStatus& status) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  if (status.installation) out["installation"] = to_json(*status.installation);
  out["installed"] = status.installed;
  return out;
}

std::string body(const AdobeHostInstallationStatus& status) {
  return to_json(status).dump();
}

std::vector<fs::path> executable_candidates(const fs::path& bundle) {
  std::vector<fs::path> kept;
  std::error_code ec;
  fs::directory_iterator it(bundle / "Contents" / "MacOS", ec);
  if (ec) return kept;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_error;
    auto st = it->symlink_status(type_error);
    if (type_error) continue;
    if (fs::is_regular_file(st) || fs::is_symlink(st)) kept.push_back(it->path());
  }
  std::sort(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return kept;
}

std::vector<AdobeHostInstallation> find_host_installations(std::string_view prefix,
                                                           std::uint32_t lowest_year) {
  std::vector<AdobeHostInstallation> found;
  const auto root = applications_root();
  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return found;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_error;
    auto st = it->symlink_status(type_error);
    if (type_error || !fs::is_directory(st)) continue;
    auto name = base::utf8::to_valid(it->path().filename().native());
    std::string_view stem = name;
    if (stem.size() > 3 && stem.ends_with(".app")) stem.remove_suffix(4);
    if (!stem.starts_with(prefix) || stem.size() == prefix.size()) continue;
    auto year = read_year(stem.substr(prefix.size()));
    if (!year || *year < lowest_year) continue;
    auto candidate = root / it->path().filename();
    auto bundle =
        candidate.extension() == ".app" ? candidate : candidate / (std::string(stem) + ".app");
    std::optional<fs::path> executable;
    for (const auto& path : executable_candidates(bundle)) {
      std::error_code followed;
      if (fs::is_regular_file(fs::status(path, followed)) && !followed) {
        executable = path;
        break;
      }
    }
    if (!executable) continue;
    auto text = base::utf8::to_valid(executable->native());
    if (std::any_of(found.begin(), found.end(),
                    [&](const auto& known) { return known.executable_path == text; })) {
      continue;
    }
    found.push_back({text, fmt::format("{}.0", static_cast<std::int64_t>(*year) - 2000), *year});
  }
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.year != b.year) return a.year > b.year;
    return a.executable_path < b.executable_path;
  });
  return found;
}

Result<AdobeHostInstallationStatus> host_installation_status(std::string_view host) {
  auto parsed = parse_host_word(host);
  if (!parsed) return fail(std::string("unsupported Adobe directory access target"));
  auto found = *parsed == AdobeHost::premiere_pro
                   ? find_host_installations("Adobe Premiere Pro ", 2024)
                   : find_host_installations("Adobe After Effects ", 2025);
  AdobeHostInstallationStatus status;
  if (!found.empty()) {
    status.installation = std::move(found.front());
    status.installed = true;
  }
  return status;
}

}  // namespace vessa::adobe::installations
