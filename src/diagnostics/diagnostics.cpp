/*
 * Gathers the logs under the application's temporary folder into one zip, with a JSON summary
 * beside them, and answers with its path and counts. create_archive drives everything under one
 * process-wide lock: it walks the folder for candidates, settles their entry names, then reads,
 * redacts and adds them one at a time. A log that cannot be read costs only a warning, while a
 * failure of the zip itself ends the export. The summary is written last because it lists the logs
 * that got in and the warnings raised on the way. The result stays under a temporary name until
 * the zip is finished.
 */
#include "diagnostics/diagnostics.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <map>
#include <mutex>

#include <fmt/format.h>

#include "archive/archive.hpp"
#include "base/env.hpp"
#include "base/os_error.hpp"
#include "build_config/build_config.hpp"
#include "filesystem/replace_file.hpp"
#include "filesystem/temporary_file.hpp"
#include "observability/text.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::diagnostics {
namespace fs = std::filesystem;
namespace text = observability::text;
namespace {

constexpr size_t kJwtMinSegment = 1;

#if defined(__x86_64__)
// Fixed by the compilation target, so an x86_64 build reports x86_64 even when it runs translated
// on an ARM machine.
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#else
constexpr const char* kArch = "unknown";
#endif

// Looks only at what follows the last dot, with ASCII case folded: "app.LOG" passes, "app.log.1"
// does not, and neither does a bare ".log", whose dot is at position 0.
bool has_log_extension(const std::string& name) {
  auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0) return false;
  std::string ext = name.substr(dot + 1);
  if (ext.size() != 3) return false;
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return ext == "log";
}

// Cleans each path component separately, so the slashes in the result come from the folder
// structure alone: "a b/x.log" under the root becomes "logs/a_b/x.log".
std::string entry_name_for(const fs::path& root, const fs::path& file) {
  std::string name = "logs";
  for (const auto& part : file.lexically_relative(root))
    name += "/" + safe_archive_component(part.string());
  return name;
}

// A second log whose safe name collides with an earlier one keeps its place as "<stem>-2<ext>".
void make_entry_names_unique(std::vector<CollectedLog>& logs) {
  // Holds every original name before any renaming, so a new name cannot take one that a later log
  // already has. With "a.log", "a.log" and "a-2.log", the second log finds "-2" taken and becomes
  // "a-3.log".
  std::map<std::string, int> seen;
  for (auto& log : logs) seen[log.entry_name] = 0;
  std::map<std::string, int> used;
  for (auto& log : logs) {
    if (used[log.entry_name]++ == 0) continue;
    auto slash = log.entry_name.rfind('/');
    auto dot = log.entry_name.rfind('.');
    std::string stem =
        dot == std::string::npos || dot < slash ? log.entry_name : log.entry_name.substr(0, dot);
    std::string ext = dot == std::string::npos || dot < slash ? "" : log.entry_name.substr(dot);
    for (int n = 2;; ++n) {
      std::string candidate = fmt::format("{}-{}{}", stem, n, ext);
      if (seen.find(candidate) == seen.end()) {
        seen[candidate] = 0;
        used[candidate] = 1;
        log.entry_name = candidate;
        break;
      }
    }
  }
}

// A value that is not valid UTF-8 counts as unset: the summary then shows null, or the built-in
// version in the case of the release version.
std::optional<std::string> env_text(std::string_view name) {
  auto value = base::env::get(name);
  if (value && text::to_valid_utf8(*value) != *value) return std::nullopt;
  return value;
}

nlohmann::json optional_text(const std::optional<std::string>& value) {
  return value ? nlohmann::json(*value) : nlohmann::json(nullptr);
}

// Reads one collected file through the descriptor that was checked: opened without following a
// link, its size taken from that descriptor, read to at most one byte past the limit.
Result<std::string> read_log(const fs::path& path, std::string* reason) {
  // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the folder
  // was listed; the fstat check below then turns it away.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *reason = base::os_error(errno);
    // The error text stays empty on every failure path here; the caller takes the explanation from
    // `reason`.
    return fail("");
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    *reason = base::os_error(errno);
    ::close(fd);
    return fail("");
  }
  if (!S_ISREG(st.st_mode)) {
    *reason = "not a regular file";
    ::close(fd);
    return fail("");
  }
  if (static_cast<uint64_t>(st.st_size) > kMaxFileBytes) {
    *reason = fmt::format("log exceeds the {} MiB per-file limit",
                          kMaxFileBytes / (std::uint64_t{1024} * 1024));
    ::close(fd);
    return fail("");
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buffer[65536];
  while (bytes.size() <= kMaxFileBytes) {
    // The one extra byte tells a full file from a grown one. A file exactly at the limit leaves
    // room for one byte and the read returns 0; if it has grown, that byte arrives and the size
    // check after the loop rejects it.
    size_t want = std::min(sizeof buffer, static_cast<size_t>(kMaxFileBytes + 1 - bytes.size()));
    ssize_t n = ::read(fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      *reason = base::os_error(errno);
      ::close(fd);
      return fail("");
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<size_t>(n));
  }
  ::close(fd);
  if (bytes.size() > kMaxFileBytes) {
    *reason = "log changed while being read and exceeded the limit";
    return fail("");
  }
  return bytes;
}

std::mutex& export_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

nlohmann::json to_json(const DiagnosticsArchiveSummary& s) {
  return {{"archivePath", s.archive_path},
          {"logFileCount", s.log_file_count},
          {"warningCount", s.warning_count}};
}

// Replaces each decoded character, not each byte, so "é.log" becomes "_.log" with a single
// underscore. Different inputs can give the same result ("a b" and "a_b"), which is why entry
// names are made unique afterwards.
std::string safe_archive_component(std::string_view component) {
  std::string valid = text::to_valid_utf8(component);
  std::string out;
  for (size_t i = 0; i < valid.size();) {
    size_t len;
    char32_t c = text::decode_at(valid, i, &len);
    bool keep = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                c == '-' || c == '.' || c == '_';
    out.push_back(keep ? static_cast<char>(c) : '_');
    i += len;
  }
  return out;
}

// The bearer pass works on the output of the JWT pass. Both the log texts and the serialised
// summary go through here.
std::string redact(std::string_view input) {
  return text::replace_bearer_tokens(text::replace_jwts(input, kJwtMinSegment), "\"\\");
}

// The recursion shares `collected` and `warnings`, so the file cap counts the whole tree, and it
// passes `root` on unchanged so that entry names stay relative to the top. Folders beyond the
// depth limit are left out without a warning.
void collect_log_files(const fs::path& root, const fs::path& directory, size_t depth,
                       std::vector<CollectedLog>& collected, std::vector<std::string>& warnings) {
  if (depth > kMaxDepth || collected.size() >= kMaxFiles) return;
  int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  DIR* dir = fd >= 0 ? ::fdopendir(fd) : nullptr;
  if (dir == nullptr) {
    // A successful fdopendir takes over the descriptor and closedir releases it; only when it
    // fails is the descriptor still ours to close.
    if (fd >= 0) ::close(fd);
    warnings.push_back(fmt::format("Log directory could not be read: {}", directory.string()));
    return;
  }
  // NOLINTNEXTLINE(concurrency-mt-unsafe): this stream is read by this thread only.
  while (struct dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    if (collected.size() >= kMaxFiles) {
      warnings.push_back(fmt::format("Log collection was capped at {} files", kMaxFiles));
      break;
    }
    struct stat st {};
    // Links are not followed, so a link is neither a regular file nor a directory and is passed
    // over, and a link cycle cannot be walked. An entry that vanished since it was listed is
    // skipped quietly.
    if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    fs::path path = directory / name;
    if (S_ISREG(st.st_mode)) {
      if (has_log_extension(name) &&
          text::to_valid_utf8(name.substr(name.rfind('.') + 1)) == name.substr(name.rfind('.') + 1))
        collected.push_back({entry_name_for(root, path), path});
    } else if (S_ISDIR(st.st_mode)) {
      collect_log_files(root, path, depth + 1, collected, warnings);
    }
  }
  ::closedir(dir);
}

Result<DiagnosticsArchiveSummary> create_archive(const nlohmann::json& renderer_diagnostics) {
  // Two exports in the same second would share a name; one at a time keeps each answered archive
  // whole.
  std::lock_guard serial(export_mutex());

  fs::path root = runtime_paths::system_temp_directory() / "io.kestro";
  if (auto made = runtime_paths::ensure_private_directory(root); !made) return fail(made.error());

  std::vector<CollectedLog> logs;
  std::vector<std::string> warnings;
  collect_log_files(root, root, 0, logs, warnings);
  // readdir promises no order. Equal names keep the order they were found in, and the first of
  // them keeps the plain name.
  std::stable_sort(logs.begin(), logs.end(), [](const CollectedLog& a, const CollectedLog& b) {
    return a.entry_name < b.entry_name;
  });
  make_entry_names_unique(logs);
  // A "-2" name may sort before its original ("-" is below "."): the archive keeps byte order of
  // the names it holds.
  std::stable_sort(logs.begin(), logs.end(), [](const CollectedLog& a, const CollectedLog& b) {
    return a.entry_name < b.entry_name;
  });

  auto since = std::chrono::system_clock::now().time_since_epoch();
  if (since.count() < 0) return fail("the system clock is set before the Unix epoch");
  uint64_t seconds =
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(since).count());
  // An archive already answered in this second keeps its name; a later one takes the next free
  // "-<n>" name (exports are serialised, so the name stays free until the rename).
  fs::path final_path = root / fmt::format("kestro-logs_{}.zip", seconds);
  // errno is read only when access has failed, and any error but ENOENT counts as a taken name. A
  // lasting error therefore ends in the failure below after "-10000" has been tried.
  for (int n = 2; ::access(final_path.c_str(), F_OK) == 0 || errno != ENOENT; ++n) {
    if (n > 10'000) return fail(fmt::format("no free archive name for {}", final_path.string()));
    final_path = root / fmt::format("kestro-logs_{}-{}.zip", seconds, n);
  }

  // The archive is written under a unique temporary name (O_EXCL) beside its final name and
  // removed again whenever the export fails.
  auto reserved = filesystem::create_temporary_sibling(final_path, 0600);
  if (!reserved) return fail(reserved.error());
  fs::path temporary_path = reserved->path();
  // The reservation's descriptor is closed first because the zip writer opens the file again by
  // its path.
  if (auto closed = reserved->close(); !closed) {
    std::error_code ignored;
    fs::remove(temporary_path, ignored);
    return fail(closed.error());
  }
  // Every failure from here until the rename goes through this, so no partial archive stays
  // behind; a failed removal is ignored in favour of the original error.
  auto discard = [&](std::string error) -> Result<DiagnosticsArchiveSummary> {
    std::error_code ignored;
    fs::remove(temporary_path, ignored);
    return fail(std::move(error));
  };
  auto zip = archive::Writer::create(temporary_path);
  if (!zip) return discard(zip.error());
  const archive::EntryOptions entry{.level = 6, .time = {}, .unix_mode = 0100600};

  std::vector<std::string> archived;
  uint64_t total = 0;
  for (const auto& log : logs) {
    std::string reason;
    auto bytes = read_log(log.path, &reason);
    if (!bytes) {
      warnings.push_back(fmt::format("{}: {}", log.entry_name, reason));
      continue;
    }
    std::string redacted = redact(text::to_valid_utf8(*bytes));
    // Counts redacted, uncompressed bytes and sticks at the maximum instead of wrapping, since a
    // wrapped total would slip under the limit.
    total = total > UINT64_MAX - redacted.size() ? UINT64_MAX : total + redacted.size();
    if (total > kMaxTotalBytes) {
      warnings.push_back("Log collection reached the 64 MiB archive limit");
      // The log that crosses the limit is left out, and so are all after it, even smaller ones:
      // with 60 MiB counted, a 5 MiB log ends the loop.
      break;
    }
    if (auto added = zip->add(log.entry_name, std::move(redacted), entry); !added)
      return discard(added.error());
    archived.push_back(log.entry_name);
  }

  nlohmann::json summary = nlohmann::json::object();
  summary["app"] = {
      {"appResourceVersion", optional_text(env_text("APP_RESOURCE_ID"))},
      {"environment", optional_text(env_text("CURRENT_ENV"))},
      {"releaseVersion",
       env_text("KESTRO_APP_VERSION").value_or(std::string(build_config::app_version()))}};
  summary["generatedAtUnixSeconds"] = seconds;
  summary["logs"] = {{"archivedFiles", archived}, {"root", "$TMPDIR/io.kestro"}};
  summary["os"] = {{"arch", kArch}, {"platform", "macos"}};
  summary["renderer"] = renderer_diagnostics;
  // Copied only after the loop, so that read failures and the size limit are included.
  summary["warnings"] = warnings;
  // Invalid UTF-8 in a warning or in the renderer's data is replaced here; the default handler
  // would throw. Redacting the serialised text covers both of those as well.
  std::string document =
      redact(summary.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
  // Cannot clash with a log, because those names all begin with "logs/".
  if (auto added = zip->add("diagnostics.json", std::move(document), entry); !added)
    return discard(added.error());
  if (auto finished = zip->finish(); !finished) return discard(finished.error());

  if (auto replaced = filesystem::replace_file(temporary_path, final_path); !replaced) {
    // Only the flush of the folder failed: the archive is in place, the error is still answered.
    if (!fs::exists(temporary_path)) return fail(replaced.error());
    return discard(replaced.error());
  }
  // The count leaves out diagnostics.json, so an export that found no logs still succeeds with 0.
  return DiagnosticsArchiveSummary{text::to_valid_utf8(final_path.string()), archived.size(),
                                   warnings.size()};
}

}  // namespace vessa::diagnostics
