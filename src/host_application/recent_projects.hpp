#pragma once

// The projects the user opened last in Premiere Pro or After Effects, read from the hosts' own
// preference files below the home folder; nothing is asked of a running host. Premiere Pro keeps
// numbered most-recently-used tags in "Documents/Adobe/Premiere Pro/<version>/Profile-*/Adobe
// Premiere Pro Prefs"; After Effects writes quoted ".aep" paths into its text preferences under
// "Library/Preferences/Adobe/After Effects" and "Documents/Adobe/After Effects".
//
// Every read is bounded whatever the files hold: files of at most 16 MiB, 2048 names per folder
// listing, the 100 highest version folders per root, references of 1 to 4096 characters and 256
// candidates. The references are found by scanners that look at each byte a bounded number of
// times, so a hostile preference file cannot make the scan slow. The home folder is the one of
// the Adobe paths ("home directory is unavailable" when it is missing, empty or relative).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "adobe/paths.hpp"
#include "base/result.hpp"

namespace vessa::host_application {

// Whole milliseconds since the Unix epoch.
__extension__ using ModifiedMs = unsigned __int128;

struct Project {
  ModifiedMs modified_ms = 0;  // of the project file's modification time
  std::filesystem::path canonical_path;
  std::string version_folder;  // the preference folder it was found under, "25.0"

  bool operator==(const Project&) const = default;
};

inline constexpr std::size_t kMaxFileBytes = std::size_t{16} * 1024 * 1024;
inline constexpr std::size_t kMaxListedNames = 2048;
inline constexpr std::size_t kMaxVersionFolders = 100;
inline constexpr std::size_t kMaxReferenceChars = 4096;
inline constexpr std::size_t kMaxProjects = 256;

// An unsigned 32-bit decimal with at most one leading "+", as version folders and versions write
// their numbers.
std::optional<std::uint32_t> version_number(std::string_view text);

// Newest first, at most 256, one per canonical path.
Result<std::vector<Project>> recent_projects(adobe::AdobeHost host);

// The names of `folder`'s own subfolders (links not followed) that are valid UTF-8, the first
// 2048 of the listing, sorted by bytes. A folder that does not exist lists nothing.
Result<std::vector<std::string>> bounded_directories(const std::filesystem::path& folder);
// The subfolders named "{major}.{minor}" (each an unsigned 32-bit decimal, one "+" allowed) with
// a major of at least `lowest_major`, highest first, at most 100.
Result<std::vector<std::string>> version_folders(const std::filesystem::path& root,
                                                 std::uint32_t lowest_major);
// The file's text; none when it cannot be inspected, is not a regular file or is above 16 MiB.
// A failed read or text that is not UTF-8 is the system's error text.
Result<std::optional<std::string>> bounded_text_file(const std::filesystem::path& file);
// The record of an existing regular file, by its canonical path; none otherwise.
std::optional<Project> project_from_path(std::string_view path, std::string_view version_folder);
// "\\?\UNC\x" -> "\\x", "\\?\x" -> "x".
std::string strip_extended_prefix(std::string_view text);
// One entry per canonical path, the newest time kept, equal times the first seen; the entries
// stay in the order their paths were first seen.
std::vector<Project> dedupe_projects(std::vector<Project> projects);

// The captured references of the two preference formats, in order of appearance, as the
// patterns <BE\.Prefs\.MRU\.Document\.\d+>([^<]{1,4096})</BE\.Prefs\.MRU\.Document\.\d+> and
// (?i)"([^"\r\n]{1,4096}\.aep)" find them (leftmost, non-overlapping; \d is an ASCII digit). The
// visitor answers false to stop the scan.
using ReferenceVisitor = std::function<bool(std::string_view reference)>;
void premiere_references(std::string_view text, const ReferenceVisitor& visit);
void after_effects_references(std::string_view text, const ReferenceVisitor& visit);

}  // namespace vessa::host_application
