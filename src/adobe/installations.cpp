/*
 * Finds installed hosts by listing the applications root, taking a year from each matching name
 * and looking for a regular file in the bundle's Contents/MacOS. Both listings go through
 * read_folder, which runs the current FolderPass and resumes after a broken listing; what could
 * not be read collects in the scan's skipped list instead of failing the scan.
 * host_installation_status picks the name prefix and lowest year for a host and answers the first
 * result of the sorted scan. The folder pass is replaceable state shared between calls, kept
 * behind a mutex.
 */
#include "adobe/installations.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <mutex>
#include <set>
#include <system_error>
#include <utility>

#include "adobe/paths.hpp"
#include "base/os_error.hpp"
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
  // The whole rest must be digits: "2025" gives 2025, "2025 Beta" stops early and gives none, and
  // 4294967296 is out of range for 32 bits.
  if (error != std::errc() || end != rest.data() + rest.size()) return std::nullopt;
  return value;
}

std::error_code system_folder_pass(const fs::path& folder,
                                   const std::function<void(const fs::directory_entry&)>& visit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec);
  if (ec) return ec;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return ec;
    visit(*it);
  }
  // A failed increment turns the iterator into the end iterator, so the loop stops and this return
  // carries the error out.
  return ec;
}

std::mutex& folder_pass_lock() {
  static std::mutex lock;
  return lock;
}

FolderPass& installed_folder_pass() {
  static FolderPass pass;
  return pass;
}

// Hands out a copy, so a listing under way keeps its pass when another is installed, and the lock
// is not held while listing. An empty pass stands for the system's.
FolderPass current_folder_pass() {
  std::lock_guard lock(folder_pass_lock());
  return installed_folder_pass() ? installed_folder_pass() : FolderPass(system_folder_pass);
}

std::string unreadable_text(const fs::path& path, const std::error_code& error) {
  return fmt::format("{}: {}", base::utf8::to_valid(path.native()), base::os_error(error.value()));
}

// The entries of `folder` in listing order. A missing or unlistable folder has none. A listing
// that breaks off is recorded in `skipped` and taken up again, past the entries already seen,
// for as long as each new pass brings entries the earlier ones did not: the entry it broke at is
// lost, the rest are not.
std::vector<fs::directory_entry> read_folder(const fs::path& folder,
                                             std::vector<std::string>& skipped) {
  const FolderPass pass = current_folder_pass();
  std::vector<fs::directory_entry> entries;
  std::set<fs::path> seen;
  for (bool first = true;; first = false) {
    bool progressed = false;
    // Names seen in earlier passes are dropped here. If pass one gives a and b and breaks, and
    // pass two gives a, b and c and breaks, c is added; a third broken pass without a new name
    // ends the loop. Each repeat needs a new name, so a folder that keeps breaking cannot hold the
    // loop forever.
    std::error_code broke = pass(folder, [&](const fs::directory_entry& entry) {
      if (seen.insert(entry.path().filename()).second) {
        entries.push_back(entry);
        progressed = true;
      }
    });
    if (!broke) break;
    if (first && seen.empty()) {
      // A folder that is not there simply holds nothing; one that cannot be listed is noted.
      if (broke != std::errc::no_such_file_or_directory && broke != std::errc::not_a_directory)
        skipped.push_back(unreadable_text(folder, broke));
      break;
    }
    // The same break again: what lies beyond it cannot be reached this time.
    if (!progressed) break;
    skipped.push_back(unreadable_text(folder, broke));
  }
  return entries;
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

std::vector<fs::path> executable_candidates(const fs::path& bundle,
                                            std::vector<std::string>* skipped) {
  std::vector<fs::path> kept;
  std::vector<std::string> unread;
  for (const auto& entry : read_folder(bundle / "Contents" / "MacOS", unread)) {
    std::error_code type_error;
    // Looks at the entry itself, so a link is kept even if its target is missing; the scan follows
    // it later.
    auto st = entry.symlink_status(type_error);
    if (type_error) {
      unread.push_back(unreadable_text(entry.path(), type_error));
      continue;
    }
    if (fs::is_regular_file(st) || fs::is_symlink(st)) kept.push_back(entry.path());
  }
  if (skipped != nullptr) skipped->insert(skipped->end(), unread.begin(), unread.end());
  // Listing order is up to the file system; sorting by name bytes makes the scan's first match
  // repeatable.
  std::sort(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) {
    return a.filename().native() < b.filename().native();
  });
  return kept;
}

HostInstallationScan scan_host_installations(std::string_view prefix, std::uint32_t lowest_year) {
  HostInstallationScan scan;
  auto& found = scan.installations;
  const auto root = applications_root();
  for (const auto& entry : read_folder(root, scan.skipped)) {
    std::error_code type_error;
    auto st = entry.symlink_status(type_error);
    if (type_error) {
      scan.skipped.push_back(unreadable_text(entry.path(), type_error));
      continue;
    }
    // A link to a folder does not count as a directory here, since its type was read without
    // following it.
    if (!fs::is_directory(st)) continue;
    auto name = base::utf8::to_valid(entry.path().filename().native());
    std::string_view stem = name;
    if (stem.size() > 3 && stem.ends_with(".app")) stem.remove_suffix(4);
    if (!stem.starts_with(prefix) || stem.size() == prefix.size()) continue;
    auto year = read_year(stem.substr(prefix.size()));
    if (!year || *year < lowest_year) continue;
    auto candidate = root / entry.path().filename();
    // "Adobe Premiere Pro 2025.app" is itself the bundle; a folder "Adobe Premiere Pro 2025" is
    // expected to hold a bundle of the same name with .app added.
    auto bundle =
        candidate.extension() == ".app" ? candidate : candidate / (std::string(stem) + ".app");
    std::optional<fs::path> executable;
    for (const auto& path : executable_candidates(bundle, &scan.skipped)) {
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
    // The signed 64-bit cast lets a year below 2000 give a negative number instead of wrapping:
    // 2025 gives "25.0", 1999 would give "-1.0".
    found.push_back({text, fmt::format("{}.0", static_cast<std::int64_t>(*year) - 2000), *year});
  }
  // The newest year comes first because host_installation_status takes the front. Paths are
  // distinct by now, so the path settles ties and listing order has no influence.
  std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.year != b.year) return a.year > b.year;
    return a.executable_path < b.executable_path;
  });
  for (const auto& text : scan.skipped)
    std::fprintf(stderr, "[adobe] installations scan skipped %s\n", text.c_str());
  return scan;
}

std::vector<AdobeHostInstallation> find_host_installations(std::string_view prefix,
                                                           std::uint32_t lowest_year) {
  return scan_host_installations(prefix, lowest_year).installations;
}

ScopedFolderPass::ScopedFolderPass(FolderPass pass) {
  std::lock_guard lock(folder_pass_lock());
  // An earlier replacement is saved too, so scopes can nest, provided they end in reverse order of
  // creation.
  saved_ = std::exchange(installed_folder_pass(), std::move(pass));
}

ScopedFolderPass::~ScopedFolderPass() {
  std::lock_guard lock(folder_pass_lock());
  installed_folder_pass() = std::move(saved_);
}

Result<AdobeHostInstallationStatus> host_installation_status(std::string_view host) {
  auto parsed = parse_host_word(host);
  if (!parsed) return fail(std::string("unsupported Adobe directory access target"));
  // The trailing space in the prefix leaves just the year for read_year.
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
