#include "migration/migration.hpp"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "desktop_runtime/desktop_runtime.hpp"

namespace vessa::migration {
namespace {

namespace fs = std::filesystem;

// Forgets an inherited variable everywhere this process keeps one.
void forget(std::string_view name) {
  // Runs before any other thread exists, so editing `environ` races with nobody.
  ::unsetenv(std::string(name).c_str());  // NOLINT(concurrency-mt-unsafe)
  base::env::remove(name);
}

bool is_real_directory(const fs::path& path) {
  struct stat info {};
  return ::lstat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

// The marker's bytes, read from one descriptor that was judged by fstat: a link is refused by
// O_NOFOLLOW, and O_NONBLOCK keeps a FIFO put in its place from blocking the start-up.
std::optional<std::string> read_marker(const fs::path& directory) {
  const fs::path path = directory / kMarkerFileName;
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::optional<std::string> bytes;
  struct stat info {};
  if (::fstat(fd, &info) == 0 && S_ISREG(info.st_mode) &&
      static_cast<std::uint64_t>(info.st_size) <= kMarkerCap) {
    std::string text(kMarkerCap + 1, '\0');
    std::size_t used = 0;
    bool failed = false;
    while (used < text.size()) {
      ssize_t got = ::read(fd, text.data() + used, text.size() - used);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) failed = true;
      if (got <= 0) break;
      used += static_cast<std::size_t>(got);
    }
    // A marker that grew past the cap while being read is refused like a large one.
    if (!failed && used <= kMarkerCap) {
      text.resize(used);
      bytes = std::move(text);
    }
  }
  ::close(fd);
  return bytes;
}

std::optional<std::string> marker_token(std::string_view bytes) {
  auto parsed = base::json::parse_strict(bytes);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  auto token = parsed->find("token");
  if (token == parsed->end() || !token->is_string()) return std::nullopt;
  return token->get<std::string>();
}

}  // namespace

void set_migration_source_from_args() {
  auto arguments = desktop_runtime::process_arguments();
  set_migration_source_from_args(arguments);
}

void set_migration_source_from_args(std::span<const std::string> arguments) {
  forget(kSourceVariable);
  forget(kTokenVariable);

  std::optional<std::string> directory;
  std::optional<std::string> token;
  for (const auto& raw : arguments) {
    const std::string argument = base::utf8::to_valid(raw);
    for (auto [prefix, slot] :
         {std::pair{kUserDataDirOption, &directory}, std::pair{kTokenOption, &token}}) {
      if (!argument.starts_with(prefix)) continue;
      // A repeated option is a confused or forged hand-over, even with the same value.
      if (slot->has_value()) return;
      *slot = argument.substr(prefix.size());
    }
  }

  if (!directory) return;
  const fs::path source(*directory);
  if (!source.is_absolute() || !is_real_directory(source)) return;
  if (!token || !base::Uuid::parse(*token)) return;
  auto bytes = read_marker(source);
  if (!bytes) return;
  auto recorded = marker_token(*bytes);
  if (!recorded || *recorded != *token) return;
  base::env::set(kSourceVariable, *directory);
}

Status set_default_migration_source_from_app_data(const fs::path& app_data_dir, bool packaged) {
  if (!packaged) return ok();
  if (base::env::get(kSourceVariable)) return ok();
  if (app_data_dir.empty() || !app_data_dir.has_relative_path()) {
    return fail("Vessa app-data directory has no parent for Electron storage import");
  }
  const fs::path candidate = app_data_dir.parent_path() / kPreviousAppFolderName;
  if (candidate.is_absolute() && is_real_directory(candidate)) {
    base::env::set(kSourceVariable, candidate.string());
  }
  return ok();
}

}  // namespace vessa::migration
