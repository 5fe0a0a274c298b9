#include "runtime_paths/runtime_paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "process/fd.hpp"

namespace vessa::runtime_paths {
namespace fs = std::filesystem;
namespace {

constexpr std::string_view kDefaultAppId = "io.kestro";

// A text variable: absent when unset or not valid UTF-8.
std::optional<std::string> text_var(std::string_view name) {
  auto value = base::env::get(name);
  if (value && !base::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

std::string environment_word() {
  auto value = text_var("CURRENT_ENV");
  if (!value) return {};
  std::string word = *value;
  for (char& c : word)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return word;
}

std::string_view fallback_bundle_id(const std::string& word) {
  if (word == "prod" || word == "production") return "io.kestro.vessa";
  if (word == "stage" || word == "staging") return "io.kestro.vessa-staging";
  return "io.kestro.vessa-dev";
}

std::string_view fallback_legacy_segment(const std::string& word) {
  if (word == "prod" || word == "production") return "io.kestro.ea";
  return "io.kestro-staging.ea";
}

std::string app_id() {
  return safe_segment(text_var("APP_ID"), kDefaultAppId);
}

using base::os_error;

// Lexical normalisation: "." dropped, ".." removes the last kept component (never the root).
fs::path normalise(const fs::path& candidate) {
  fs::path root = candidate.root_path();
  std::vector<fs::path> kept;
  for (const auto& part : candidate.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!kept.empty()) kept.pop_back();
      continue;
    }
    kept.push_back(part);
  }
  fs::path out = root;
  for (auto& part : kept) out /= part;
  return out;
}

bool inside_or_equal(const fs::path& inner, const fs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty()) continue;  // a trailing separator
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

}  // namespace

fs::path system_temp_directory() {
  auto tmpdir = base::env::get("TMPDIR");
  if (tmpdir && !tmpdir->empty() && (*tmpdir)[0] == '/') return fs::path(*tmpdir);
  return fs::path("/tmp");
}

std::string safe_segment(const std::optional<std::string>& value, std::string_view fallback) {
  if (!value || value->empty() || *value == "." || *value == ".." ||
      value->find_first_of("/\\") != std::string::npos)
    return std::string(fallback);
  return *value;
}

fs::path temp_directory() {
  if (auto raw = base::env::get("TEMP_FOLDER_PATH")) return fs::path(*raw);
  return system_temp_directory() / app_id() /
         safe_segment(text_var("APP_BUNDLE_ID"), fallback_bundle_id(environment_word()));
}

fs::path log_directory() {
  if (auto raw = base::env::get("LOG_FOLDER_PATH")) return fs::path(*raw);
  return temp_directory() / "logs";
}

void main_log_path_into(std::string& out) {
  static const std::string kVariable("LOG_FILE_PATH");
  bool set = base::env::with_locked([&](base::env::Snapshot& map) {
    auto it = map.find(kVariable);
    if (it == map.end()) return false;
    out.assign(it->second);
    return true;
  });
  if (!set) out = (log_directory() / fmt::format("{}.log", app_id())).native();
}

fs::path main_log_path() {
  std::string path;
  main_log_path_into(path);
  return path;
}

fs::path legacy_external_app_temp_directory() {
  return system_temp_directory() / app_id() /
         safe_segment(text_var("KESTRO_LEGACY_ELECTRON_BUNDLE_ID"),
                      fallback_legacy_segment(environment_word()));
}

Result<fs::path> resolve_user_data_directory(const fs::path& default_directory) {
  auto configured = base::env::get("KESTRO_USER_DATA_DIR");
  auto source = base::env::get("KESTRO_MIGRATION_SOURCE_USER_DATA_DIR");
  fs::path candidate = configured ? fs::path(*configured) : default_directory;
  if (candidate.empty() || !candidate.is_absolute())
    return fail("Kestro user-data directory must be a non-empty absolute path");
  fs::path normalised = normalise(candidate);

  if (source) {
    fs::path source_path(*source);
    struct stat st {};
    if (source_path.empty() || !source_path.is_absolute() ||
        ::lstat(source_path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
      return fail(
          "Kestro migration source user-data directory must be an existing regular directory");
    std::error_code ec;
    fs::path canonical_source = fs::canonical(source_path, ec);
    if (ec) return fail("Kestro migration source user-data directory cannot be resolved");

    // The candidate may not exist yet: resolve its nearest existing ancestor and keep the tail.
    fs::path current = normalised;
    std::vector<fs::path> tail;
    fs::path resolved;
    for (;;) {
      std::error_code cec;
      fs::path canonical = fs::canonical(current, cec);
      if (!cec) {
        resolved = canonical;
        for (auto it = tail.rbegin(); it != tail.rend(); ++it) resolved /= *it;
        break;
      }
      if (cec != std::errc::no_such_file_or_directory)
        return fail("Kestro Vessa user-data directory cannot be resolved");
      if (!current.has_filename() || current.parent_path() == current)
        return fail("Kestro Vessa user-data directory has no existing ancestor");
      tail.push_back(current.filename());
      current = current.parent_path();
    }
    if (inside_or_equal(resolved, canonical_source) || inside_or_equal(canonical_source, resolved))
      return fail(
          "Kestro Vessa user-data directory must not overlap the Electron migration source");
  }

  std::error_code ec;
  fs::create_directories(normalised, ec);
  if (ec)
    return fail(fmt::format("failed to create Kestro user-data directory {}: {}",
                            normalised.string(), os_error(ec.value())));
  fs::path canonical = fs::canonical(normalised, ec);
  if (ec)
    return fail(fmt::format("failed to resolve Kestro user-data directory {}: {}",
                            normalised.string(), os_error(ec.value())));
  return canonical;
}

Result<fs::path> initialized_user_data_directory() {
  auto configured = base::env::get("KESTRO_USER_DATA_DIR");
  if (!configured) return fail("Kestro user-data directory has not been initialized");
  fs::path path(*configured);
  if (path.empty() || !path.is_absolute())
    return fail("Kestro user-data directory must be a non-empty absolute path");
  std::error_code ec;
  fs::path canonical = fs::canonical(path, ec);
  if (ec)
    return fail(fmt::format("failed to resolve initialized Kestro user-data directory {}: {}",
                            *configured, os_error(ec.value())));
  return canonical;
}

Status create_private_directories(const fs::path& directory) {
  struct stat st {};
  if (directory.empty()) return ok();
  if (::stat(directory.c_str(), &st) == 0) {
    // A file where the folder should be would fail every later use of it.
    if (!S_ISDIR(st.st_mode)) return fail(os_error(ENOTDIR));
    return ok();
  }
  // Missing folders are made one by one so each gets 0700.
  fs::path built;
  for (const auto& part : directory) {
    built /= part;
    if (part.empty() || built == directory.root_path()) continue;
    if (::mkdir(built.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  }
  return ok();
}

namespace {

using process::Fd;

// How many symbolic links a walk follows before it gives up, as the system's own lookup does.
constexpr int kMaxLinks = 40;

// Someone other than this user and root could move or replace what the folder holds: it is
// theirs, or others may write to it without the sticky bit that keeps them off our entries.
bool others_may_rearrange(const struct stat& st) {
  if (st.st_uid != ::geteuid() && st.st_uid != 0) return true;
  return (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0;
}

// Why a folder on the way is refused, or nothing.
std::optional<std::string> untrusted_folder(const fs::path& directory, const fs::path& folder,
                                            const struct stat& st) {
  if (!others_may_rearrange(st)) return std::nullopt;
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fmt::format(
        "refusing runtime directory {}: the folder {} above it is owned by another user",
        directory.string(), folder.string());
  }
  return fmt::format(
      "refusing runtime directory {}: the folder {} above it is writable by other users and not "
      "sticky",
      directory.string(), folder.string());
}

Result<Fd> open_folder_at(int parent, const std::string& name) {
  Fd fd(::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fail(os_error(errno));
  return fd;
}

// The entry `name` of `parent` without following a link; made as a folder (0700) when missing.
Result<struct stat> stat_or_make_at(int parent, const std::string& name) {
  struct stat st {};
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return st;
  if (errno != ENOENT) return fail(os_error(errno));
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST) return fail(os_error(errno));
  if (::fstatat(parent, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return fail(os_error(errno));
  return st;
}

// The root folder, checked like every folder on the way.
Result<Fd> open_root(const fs::path& directory) {
  Fd root(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return fail(os_error(errno));
  struct stat st {};
  if (::fstat(root.get(), &st) != 0) return fail(os_error(errno));
  if (auto refused = untrusted_folder(directory, "/", st)) return fail(*refused);
  return root;
}

// The folder that holds the last component of `directory`, opened from the root one folder at a
// time: each is opened without following links from the descriptor of the one before, which has
// been checked already, so nothing can be swapped in between the check and the use. Missing
// folders are made 0700. A link on the way is followed when this user or root owns it (the
// folder holding it is checked, so nobody else could have put it there); its target is walked
// the same way. Answers the folder and the last component's name.
Result<std::pair<Fd, std::string>> open_checked_parent(const fs::path& directory) {
  std::error_code ec;
  fs::path absolute = fs::absolute(directory, ec);
  if (ec) return fail(os_error(ec.value()));
  std::deque<std::string> left;
  for (const auto& part : absolute.relative_path()) {
    if (!part.empty() && part != ".") left.push_back(part.string());
  }
  if (left.empty()) return fail(os_error(EINVAL));
  auto folder = open_root(directory);
  if (!folder) return fail(folder.error());
  fs::path where = "/";
  int links = 0;
  while (left.size() > 1) {
    std::string name = std::move(left.front());
    left.pop_front();
    auto st = stat_or_make_at(folder->get(), name);
    if (!st) return fail(st.error());
    if (S_ISLNK(st->st_mode)) {
      if (st->st_uid != ::geteuid() && st->st_uid != 0) {
        return fail(
            fmt::format("refusing runtime directory {}: the link {} on its way is owned by another "
                        "user",
                        directory.string(), (where / name).string()));
      }
      if (++links > kMaxLinks) return fail(os_error(ELOOP));
      std::string target(static_cast<std::size_t>(st->st_size) + 1, '\0');
      ssize_t n = ::readlinkat(folder->get(), name.c_str(), target.data(), target.size());
      if (n < 0) return fail(os_error(errno));
      // A link that changed size since it was looked at is read again on the next round.
      if (static_cast<std::size_t>(n) >= target.size()) {
        left.push_front(std::move(name));
        continue;
      }
      target.resize(static_cast<std::size_t>(n));
      fs::path to(target);
      std::vector<std::string> parts;
      for (const auto& part : to.relative_path()) {
        if (!part.empty() && part != ".") parts.push_back(part.string());
      }
      left.insert(left.begin(), parts.begin(), parts.end());
      if (to.is_absolute()) {
        folder = open_root(directory);
        if (!folder) return fail(folder.error());
        where = "/";
      }
      continue;
    }
    auto next = open_folder_at(folder->get(), name);
    if (!next) return fail(next.error());
    struct stat opened {};
    if (::fstat(next->get(), &opened) != 0) return fail(os_error(errno));
    where /= name;
    if (auto refused = untrusted_folder(directory, where, opened)) return fail(*refused);
    folder = std::move(next);
  }
  return std::pair<Fd, std::string>(std::move(*folder), std::move(left.front()));
}

}  // namespace

Status ensure_private_directory(const fs::path& directory) {
  if (directory.empty()) return ok();
  auto parent = open_checked_parent(directory);
  if (!parent) return fail(parent.error());
  auto& [folder, name] = *parent;
  auto st = stat_or_make_at(folder.get(), name);
  if (!st) return fail(st.error());
  if (S_ISLNK(st->st_mode))
    return fail(
        fmt::format("refusing runtime directory {}: it is a symbolic link", directory.string()));
  // A file where the folder should be would fail every later use of it.
  if (!S_ISDIR(st->st_mode)) return fail(os_error(ENOTDIR));
  auto opened = open_folder_at(folder.get(), name);
  if (!opened) return fail(opened.error());
  struct stat own {};
  if (::fstat(opened->get(), &own) != 0) return fail(os_error(errno));
  if (own.st_uid != ::geteuid())
    return fail(fmt::format("refusing runtime directory {}: it is owned by another user",
                            directory.string()));
  // A shared folder, sticky so that its users keep to their own entries (the system's temporary
  // folder, owned by root when the shell runs as root), is nobody's runtime directory: closing it
  // would lock every other user out of it.
  if ((own.st_mode & S_ISVTX) != 0)
    return fail(fmt::format("refusing runtime directory {}: it is a shared sticky folder",
                            directory.string()));
  // A folder of ours that others may read or enter (an older run, a hand-made one) is closed.
  if ((own.st_mode & 07777) != 0700 && ::fchmod(opened->get(), 0700) != 0)
    return fail(os_error(errno));
  return ok();
}

}  // namespace vessa::runtime_paths
