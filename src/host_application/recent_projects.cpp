/*
 * Gathers recent projects by walking the hosts' preference folders and scanning the files there
 * for references. Each host has its own walk, from version folders through preference files to a
 * scanner that hands every reference to a visitor. The visitor adds a Project when the referenced
 * file exists and answers false once the list is full, which ends both scan and walk. What was
 * gathered then passes through finish, which drops duplicates before it sorts. A missing folder or
 * file is passed over, but a failed read ends the whole search with an error.
 */
#include "host_application/recent_projects.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <system_error>

#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace vessa::host_application {
namespace {

namespace fs = std::filesystem;
using adobe::AdobeHost;

std::string error_text(const std::error_code& ec) {
  return base::os_error(ec.value());
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}
// Continuation bytes of UTF-8 have the bits 10xxxxxx. In C3 A9, one character, C3 is counted and
// A9 is not, since A9 & C0 is 80.
bool is_continuation(char c) {
  return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Past "<prefix>\d+>" at `at`, or npos.
std::size_t numbered_tag_end(std::string_view text, std::size_t at, std::string_view prefix) {
  // compare clips the range at the end of the text, so a prefix that is cut off there is merely
  // unequal. `at` must not lie past the end.
  if (text.compare(at, prefix.size(), prefix) != 0) return std::string_view::npos;
  std::size_t i = at + prefix.size();
  const std::size_t digits = i;
  while (i < text.size() && is_digit(text[i])) ++i;
  // At least one digit is required: after the prefix, "12>" is accepted and ">" alone is not.
  if (i == digits || i >= text.size() || text[i] != '>') return std::string_view::npos;
  return i + 1;
}

// Where the run from `from` up to the first byte of `stops` (or the end) stops; `chars` receives
// its length in characters (code points).
std::size_t bounded_run(std::string_view text, std::size_t from, std::string_view stops,
                        std::size_t* chars) {
  std::size_t count = 0;
  std::size_t i = from;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // The stop bytes passed in are ASCII, which never occurs inside a longer UTF-8 character, so
    // looking byte by byte cannot split one.
    if (stops.find(c) != std::string_view::npos) break;
    if (!is_continuation(c)) ++count;
  }
  *chars = count;
  // Equals text.size() when no stop byte was met; callers must test for that before they read
  // text[stop].
  return i;
}

// Appends the project of one reference when its file exists; false once the list is full.
bool append_project(std::vector<Project>& projects, std::string_view path,
                    std::string_view version) {
  if (auto project = project_from_path(path, version)) projects.push_back(std::move(*project));
  // The count includes repeated paths, which are dropped only in finish, so a full list can end as
  // fewer than 256 projects.
  return projects.size() < kMaxProjects;
}

std::vector<Project> finish(std::vector<Project> projects) {
  auto kept = dedupe_projects(std::move(projects));
  // Runs after the duplicates are gone, so each path is ranked by its newest time. Being stable,
  // the sort leaves projects of equal time in the order they were found.
  std::stable_sort(kept.begin(), kept.end(), [](const Project& a, const Project& b) {
    return a.modified_ms > b.modified_ms;
  });
  if (kept.size() > kMaxProjects) kept.resize(kMaxProjects);
  return kept;
}

Result<std::vector<Project>> premiere_projects(const fs::path& home) {
  const auto root = home / "Documents" / "Adobe" / "Premiere Pro";
  // The same bound as lowest_major gives for Premiere Pro; the two have to change together, or
  // projects are read that no bundle is offered for.
  auto versions = version_folders(root, 24);
  if (!versions) return fail(versions.error());
  std::vector<Project> projects;
  for (const auto& version : *versions) {
    auto profiles = bounded_directories(root / version);
    if (!profiles) return fail(profiles.error());
    for (const auto& profile : *profiles) {
      if (!profile.starts_with("Profile-")) continue;
      auto text = bounded_text_file(root / version / profile / "Adobe Premiere Pro Prefs");
      if (!text) return fail(text.error());
      if (!*text) continue;
      // The visitor's answer ends only the scan of one text; this flag tells the loops around it
      // to end as well.
      bool full = false;
      premiere_references(**text, [&](std::string_view reference) {
        auto path = strip_extended_prefix(reference);
        // The tags can hold any text, so the suffix is tested here, in any case: "A.PRPROJ"
        // passes. Answering true skips the reference and goes on.
        if (path.empty() || !base::ascii_lower(path).ends_with(".prproj")) return true;
        full = !append_project(projects, path, version);
        return !full;
      });
      if (full) return finish(std::move(projects));
    }
  }
  return finish(std::move(projects));
}

Result<std::vector<Project>> after_effects_projects(const fs::path& home) {
  const fs::path roots[] = {home / "Library" / "Preferences" / "Adobe" / "After Effects",
                            home / "Documents" / "Adobe" / "After Effects"};
  // Shared by both roots, so the limit of 256 covers them together and a full list from the first
  // leaves the second unread.
  std::vector<Project> projects;
  for (const auto& root : roots) {
    auto versions = version_folders(root, 25);
    if (!versions) return fail(versions.error());
    for (const auto& version : *versions) {
      // Both names are read where both exist; a project listed in each comes out once, because
      // finish folds equal paths.
      for (const char* name : {"Adobe After Effects Prefs.txt", "Adobe After Effects Prefs"}) {
        auto text = bounded_text_file(root / version / name);
        if (!text) return fail(text.error());
        if (!*text) continue;
        bool full = false;
        after_effects_references(**text, [&](std::string_view reference) {
          auto path = strip_extended_prefix(reference);
          // No suffix test is needed, since the scanner hands over only references that end in
          // ".aep".
          if (path.empty()) return true;
          full = !append_project(projects, path, version);
          return !full;
        });
        if (full) return finish(std::move(projects));
      }
    }
  }
  return finish(std::move(projects));
}

}  // namespace

std::optional<std::uint32_t> version_number(std::string_view text) {
  // from_chars takes no plus sign, so one is removed first: "+25" gives 25, while "+" and "++25"
  // give nothing.
  if (text.starts_with('+')) text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint32_t value = 0;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  // A number too large is an error, and trailing characters leave `end` short of the text's end,
  // so "4294967296" and "25x" both give nothing.
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

void premiere_references(std::string_view text, const ReferenceVisitor& visit) {
  static constexpr std::string_view kOpen = "<BE.Prefs.MRU.Document.";
  static constexpr std::string_view kClose = "</BE.Prefs.MRU.Document.";
  std::size_t at = 0;
  while ((at = text.find(kOpen, at)) != std::string_view::npos) {
    const std::size_t start = numbered_tag_end(text, at, kOpen);
    if (start == std::string_view::npos) {
      // One step is enough, as find then jumps to the next opening tag.
      ++at;
      continue;
    }
    std::size_t chars = 0;
    const std::size_t stop = bounded_run(text, start, "<", &chars);
    // A run that reaches the end of the text has no closing tag. The two tags need not carry the
    // same number: one opened with 0 and closed with 7 still matches.
    const std::size_t end = chars >= 1 && chars <= kMaxReferenceChars && stop < text.size()
                                ? numbered_tag_end(text, stop, kClose)
                                : std::string_view::npos;
    if (end == std::string_view::npos) {
      // No match starts here; the next candidate is the next opening tag. The run held no '<',
      // so none lies before where it stopped.
      at = std::max(at + 1, stop);
      continue;
    }
    // The view points into `text`, so a visitor that keeps a reference has to copy it.
    if (!visit(text.substr(start, stop - start))) return;
    at = end;
  }
}

void after_effects_references(std::string_view text, const ReferenceVisitor& visit) {
  std::size_t at = 0;
  while ((at = text.find('"', at)) != std::string_view::npos) {
    const std::size_t start = at + 1;
    std::size_t chars = 0;
    const std::size_t stop = bounded_run(text, start, "\"\r\n", &chars);
    // For "/p/a.aep" the run has 8 characters, 4 of them before the suffix, and matches. ".aep"
    // alone has 4 bytes and fails the size test. With fewer than 4 characters the unsigned chars -
    // 4 wraps to a huge number and fails the bound.
    const std::string_view captured = text.substr(start, stop - start);
    // The run is the group: 1 to 4096 characters, then ".aep" in any case, then the quote.
    const bool matched = stop < text.size() && text[stop] == '"' && captured.size() >= 5 &&
                         chars - 4 <= kMaxReferenceChars &&
                         base::ascii_iequals(captured.substr(captured.size() - 4), ".aep");
    if (!matched) {
      // The next candidate is the next quote: the one that ended the run, if any.
      at = stop;
      continue;
    }
    if (!visit(captured)) return;
    // The closing quote is used up by the match, so it cannot open the next reference.
    at = stop + 1;
  }
}

Result<std::vector<std::string>> bounded_directories(const fs::path& folder) {
  std::vector<std::string> names;
  std::error_code ec;
  // A folder that cannot be inspected counts as empty; from here on a failure is reported.
  if (!fs::is_directory(fs::status(folder, ec)) || ec) return names;
  fs::directory_iterator it(folder, ec);
  if (ec) return fail(error_text(ec));
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return fail(error_text(ec));
    std::error_code type_error;
    const auto st = it->symlink_status(type_error);
    if (type_error) return fail(error_text(type_error));
    auto name = it->path().filename().native();
    if (fs::is_directory(st) && base::utf8::is_valid(name)) names.push_back(std::move(name));
    // The bound counts names kept, so files and links that are passed over do not use it up.
    if (names.size() >= kMaxListedNames) break;
  }
  // An increment that fails turns the iterator into the end iterator, which leaves the loop as a
  // complete listing would; this test tells the two apart.
  if (ec) return fail(error_text(ec));
  std::sort(names.begin(), names.end());
  return names;
}

Result<std::vector<std::string>> version_folders(const fs::path& root, std::uint32_t lowest_major) {
  auto names = bounded_directories(root);
  if (!names) return fail(names.error());
  struct Version {
    std::uint32_t major, minor;
    std::string name;
  };
  std::vector<Version> versions;
  for (auto& name : *names) {
    // Splits at the first dot, so "25.0.1" has the minor text "0.1", which is no number, and is
    // left out.
    const auto dot = name.find('.');
    if (dot == std::string::npos) continue;
    auto major = version_number(std::string_view(name).substr(0, dot));
    auto minor = version_number(std::string_view(name).substr(dot + 1));
    if (!major || !minor || *major < lowest_major) continue;
    versions.push_back({*major, *minor, std::move(name)});
  }
  // Compares numbers, not text: "25.10" comes before "25.9". Sorting before the cut below means
  // the lowest versions are the ones dropped.
  std::stable_sort(versions.begin(), versions.end(), [](const Version& a, const Version& b) {
    return a.major != b.major ? a.major > b.major : a.minor > b.minor;
  });
  std::vector<std::string> kept;
  for (auto& version : versions) {
    if (kept.size() == kMaxVersionFolders) break;
    kept.push_back(std::move(version.name));
  }
  return kept;
}

Result<std::optional<std::string>> bounded_text_file(const fs::path& file) {
  std::error_code ec;
  const auto st = fs::status(file, ec);
  if (ec || !fs::is_regular_file(st)) return std::optional<std::string>();
  const auto size = fs::file_size(file, ec);
  if (ec || size > kMaxFileBytes) return std::optional<std::string>();
  base::json::ReadOptions options;
  // The size above was taken before the file is read, so the bound has to hold during the read
  // too.
  options.cap = kMaxFileBytes;
  auto read = base::json::read_file_capped(file, options);
  if (!read) {
    using Kind = base::json::FileReadError::Kind;
    // Gone, grown past the bound or replaced since the look: as if never there.
    if (read.error().kind != Kind::io) return std::optional<std::string>();
    return fail(read.error().message);
  }
  std::string text = std::move(*read);
  // The text must be UTF-8 as a whole; the refusal reads like the system's "invalid data".
  if (!base::utf8::is_valid(text)) return fail(std::string("stream did not contain valid UTF-8"));
  return std::optional<std::string>(std::move(text));
}

std::optional<Project> project_from_path(std::string_view path, std::string_view version_folder) {
  if (path.empty() || base::holds_nul(path)) return std::nullopt;
  std::error_code ec;
  // Resolves links and dots, so two spellings of one file get the same path, which dedupe_projects
  // relies on. It fails for a file that does not exist.
  auto canonical = fs::canonical(fs::path(path), ec);
  if (ec) return std::nullopt;
  struct stat st {};
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // modified_ms is unsigned and cannot hold a time before 1970, so such a file is left out.
  if (st.st_mtim.tv_sec < 0) return std::nullopt;
  Project project;
  // Widened before the multiplication. 1700000000 s and 123456789 ns give 1700000000123.
  project.modified_ms = static_cast<ModifiedMs>(st.st_mtim.tv_sec) * 1000 +
                        static_cast<ModifiedMs>(st.st_mtim.tv_nsec / 1000000);
  project.canonical_path = std::move(canonical);
  project.version_folder = std::string(version_folder);
  return project;
}

std::string strip_extended_prefix(std::string_view text) {
  // Has to come before the shorter prefix, which matches this text too and would leave "UNC" at
  // the front.
  if (text.starts_with("\\\\?\\UNC\\")) return "\\\\" + std::string(text.substr(8));
  if (text.starts_with("\\\\?\\")) return std::string(text.substr(4));
  return std::string(text);
}

std::vector<Project> dedupe_projects(std::vector<Project> projects) {
  std::vector<Project> kept;
  std::map<fs::path, std::size_t> index;
  for (auto& project : projects) {
    // The index maps a path to its place in `kept`. The key is a copy, so moving the project
    // afterwards does not disturb it.
    auto [it, inserted] = index.try_emplace(project.canonical_path, kept.size());
    if (inserted) {
      kept.push_back(std::move(project));
    } else if (project.modified_ms > kept[it->second].modified_ms) {
      // Overwriting in place keeps the stored positions right; the version folder changes along
      // with the time.
      kept[it->second] = std::move(project);
    }
  }
  return kept;
}

Result<std::vector<Project>> recent_projects(AdobeHost host) {
  auto home = adobe::paths::home_directory();
  if (!home) return fail(home.error());
  // Here, as in lowest_major, whatever is not Premiere Pro is handled as After Effects, so a
  // further host would need its own case in both.
  return host == AdobeHost::premiere_pro ? premiere_projects(*home) : after_effects_projects(*home);
}

}  // namespace vessa::host_application
