#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"

namespace vessa::diagnostics {

// The support archive: the ".log" files below <system temp>/io.kestro (down to 8 levels, at most
// 200 files of at most 5 MiB, 64 MiB in all) and a summary "diagnostics.json", each text with
// JSON Web Tokens and bearer words removed, packed into "kestro-logs_<seconds>.zip" in that folder.

inline constexpr size_t kMaxDepth = 8;
inline constexpr size_t kMaxFiles = 200;
inline constexpr uint64_t kMaxFileBytes = 5'242'880;
inline constexpr uint64_t kMaxTotalBytes = 67'108'864;

struct CollectedLog {
  std::string entry_name;      // "logs/<relative path, each component made safe>"
  std::filesystem::path path;  // where it was found
};

struct DiagnosticsArchiveSummary {
  std::string archive_path;
  uint64_t log_file_count = 0;
  uint64_t warning_count = 0;
};
nlohmann::json to_json(const DiagnosticsArchiveSummary& summary);

// Builds the archive for the page's diagnostics value.
Result<DiagnosticsArchiveSummary> create_archive(const nlohmann::json& renderer_diagnostics);

// Appends the log files of `directory` (at `depth` below `root`) and any warnings. Nothing is
// followed through a symbolic link.
void collect_log_files(const std::filesystem::path& root, const std::filesystem::path& directory,
                       size_t depth, std::vector<CollectedLog>& collected,
                       std::vector<std::string>& warnings);

// One path component for an entry name: ASCII letters, digits, "-", "." and "_" stay, every
// other character (after reading the bytes as UTF-8) becomes "_".
std::string safe_archive_component(std::string_view component);

// The text rule of the archive: every JSON Web Token becomes "[REDACTED_JWT]" and the word after
// each "bearer " becomes "[REDACTED]".
std::string redact(std::string_view text);

}  // namespace vessa::diagnostics
