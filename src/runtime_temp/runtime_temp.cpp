/*
 * Gives the process a private temp folder and moves the previous one aside.
 * runtime_directory_layout() derives the paths from the bundle id,
 * prepare_runtime_directory_lock() opens a lock file beside the root, and
 * acquire_runtime_directory_lock() takes the lock. initialize_environment() wants that lock: if
 * old logs exist, it renames the root to a numbered archive, has prune_temp_archives() remove
 * surplus archives, and creates the folders anew. Trouble while pruning becomes a warning, whereas
 * a failed lock, rename or folder creation is returned as an error.
 */
#include "runtime_temp/runtime_temp.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <iostream>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::runtime_temp {
namespace {

namespace fs = std::filesystem;
using base::os_error;

// The value becomes one folder name below the shared parent. A separator or ".." would let the
// root land somewhere else, where it would later be renamed and pruned.
bool is_safe_segment(std::string_view value) {
  return !value.empty() && value != "." && value != ".." &&
         value.find_first_of("/\\") == std::string_view::npos;
}

std::string error_text(const std::error_code& ec) {
  return os_error(ec.value());
}

// runtime_paths' private-directory check says why a folder is refused; the caller's template
// gives the context.
Status private_directory(const fs::path& directory, std::string_view what) {
  if (auto made = runtime_paths::ensure_private_directory(directory); !made) {
    return Error(fmt::format("failed to create {} {}: {}", what, directory.string(), made.error()));
  }
  return ok();
}

// The flag tells a clock set before 1970 from a true 0, as both return 0.
Millis wall_clock_millis_or_zero(bool& before_epoch) {
  auto since = std::chrono::system_clock::now().time_since_epoch();
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  before_epoch = ms < 0;
  return before_epoch ? Millis{0} : static_cast<Millis>(ms);
}

}  // namespace

std::string millis_text(Millis value) {
  // The loop below writes nothing for 0, so it needs its own answer.
  if (value == 0) return "0";
  std::string digits;
  while (value != 0) {
    // Digits come out lowest first and are reversed at the end: 120 gives "0", "2", "1", then
    // "120".
    digits.push_back(static_cast<char>('0' + static_cast<int>(value % 10)));
    value /= 10;
  }
  std::reverse(digits.begin(), digits.end());
  return digits;
}

Result<RuntimeDirectoryLayout> runtime_directory_layout(std::string_view bundle_id) {
  // Checked before a path is built, so each function that starts from the layout refuses a bad
  // bundle id without touching the disk.
  if (!is_safe_segment(bundle_id)) {
    return Error(fmt::format("Kestro {} must be a non-empty path segment", "bundle id"));
  }
  RuntimeDirectoryLayout layout;
  layout.bundle_id = std::string(bundle_id);
  layout.temp_root = runtime_paths::system_temp_directory() / kSharedParentName / layout.bundle_id;
  layout.log_directory = layout.temp_root / "logs";
  layout.main_log_file = layout.log_directory / fmt::format("{}.log", kSharedParentName);
  return layout;
}

Status configure_environment(std::string_view bundle_id) {
  auto layout = runtime_directory_layout(bundle_id);
  // Returns before the first variable is set, so a bad bundle id leaves the environment as it was.
  if (!layout) return Error(layout.error());
  base::env::set("APP_ID", kSharedParentName);
  base::env::set("APP_BUNDLE_ID", layout->bundle_id);
  base::env::set("TEMP_FOLDER_PATH", layout->temp_root.string());
  base::env::set("LOG_FOLDER_PATH", layout->log_directory.string());
  base::env::set("LOG_FILE_PATH", layout->main_log_file.string());
  return ok();
}

// Splits "/a/b" into "/a" and "b". Lock file and archives are named after the second part and
// placed in the first, so both must exist.
Result<std::pair<fs::path, fs::path>> temp_root_parent_and_name(const fs::path& temp_root) {
  if (temp_root.empty() || !temp_root.is_absolute()) {
    return Error(std::string("Kestro runtime temp directory must be a non-empty absolute path"));
  }
  // "/" has no parent; "/a/.." and "/a/." have no final component of their own.
  if (!temp_root.has_relative_path()) {
    return Error(std::string("Kestro runtime temp directory must have a parent"));
  }
  // "/a/" ends in an empty name and is refused here too.
  auto name = temp_root.filename();
  if (name.empty() || name == "." || name == "..") {
    return Error(std::string("Kestro runtime temp directory must have a final component"));
  }
  return std::pair{temp_root.parent_path(), name};
}

Result<RuntimeLockPreparation> prepare_runtime_directory_lock(std::string_view bundle_id) {
  auto layout = runtime_directory_layout(bundle_id);
  if (!layout) return Error(layout.error());
  auto split = temp_root_parent_and_name(layout->temp_root);
  if (!split) return Error(split.error());
  // Beside the root, not inside it: initialize_environment() renames the root, and a lock file
  // within would move into the archive with it.
  auto lock_path = split->first / (split->second.string() + std::string(kLockSuffix));
  if (!lock_path.has_relative_path() || lock_path.parent_path().empty()) {
    return Error(std::string("Kestro runtime lock must have a parent"));
  }
  auto directory = lock_path.parent_path();
  if (auto made = private_directory(directory, "runtime lock directory"); !made) {
    return Error(made.error());
  }
  // O_NOFOLLOW makes the open fail if the last component is a link. O_CLOEXEC keeps the descriptor
  // out of programs started later, which would otherwise hold the lock on after this process ends.
  // The mode 0600 counts only when the file is created.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) {
    return Error(fmt::format("failed to open runtime temp directory lock {}: {}",
                             lock_path.string(), os_error(errno)));
  }
  process::Fd file(fd);
  struct stat st {};
  // Asks about the open descriptor and not the path, so the answer concerns the very file that
  // will be locked, even if the path is replaced meanwhile.
  if (::fstat(file.get(), &st) != 0) {
    return Error(fmt::format("failed to open runtime temp directory lock {}: {}",
                             lock_path.string(), os_error(errno)));
  }
  // A lock file someone else planted could be held by them forever, or be a device.
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return Error(fmt::format("failed to open runtime temp directory lock {}: {}",
                             lock_path.string(), "not a regular file owned by this user"));
  }
  return RuntimeLockPreparation{lock_path, layout->temp_root, std::move(file)};
}

Result<RuntimeDirectoryLock> acquire_runtime_directory_lock(RuntimeLockPreparation preparation,
                                                            const LockTiming& timing) {
  using Clock = std::chrono::steady_clock;
  // The steady clock keeps the wait limit right when the system time is changed during the wait.
  const auto deadline = Clock::now() + timing.wait_limit;
  for (;;) {
    // Tried without blocking, so that the deadline can be kept. The lock belongs to the open file
    // and lasts while the descriptor stays open, which is why the result takes the descriptor
    // over.
    if (::flock(preparation.lock_file.get(), LOCK_EX | LOCK_NB) == 0) {
      return RuntimeDirectoryLock{std::move(preparation.temp_root),
                                  std::move(preparation.lock_file)};
    }
    // Saved at once, because later calls may overwrite errno.
    int error = errno;
    if (error == EINTR) continue;
    if (error != EWOULDBLOCK) {
      return Error(fmt::format("failed to acquire runtime temp directory lock {}: {}",
                               preparation.lock_path.string(), os_error(error)));
    }
    auto now = Clock::now();
    auto left = now >= deadline ? Clock::duration::zero() : deadline - now;
    // Tested only after an attempt, so even a wait limit of 0 tries once.
    if (left == Clock::duration::zero()) {
      return Error(
          fmt::format("Kestro runtime temp directory is already owned by another process ({}): {}",
                      preparation.lock_path.string(), os_error(error)));
    }
    // The last sleep is cut to the time left. With a limit of 100 ms and an interval of 30 ms,
    // attempts fall at about 0, 30, 60, 90 and 100 ms, and the one at 100 ends in the error.
    std::this_thread::sleep_for(std::min<Clock::duration>(timing.retry_interval, left));
  }
}

std::optional<Millis> archive_number(std::string_view name, std::string_view root_name) {
  if (!base::utf8::is_valid(name) || !base::utf8::is_valid(root_name)) return std::nullopt;
  // Needs the root name, a dash and at least one more character. For the root "app", "app-7" goes
  // on, while "app-" and "apple-7" are no archives and so are never pruned.
  if (name.size() <= root_name.size() + 1 || name.substr(0, root_name.size()) != root_name ||
      name[root_name.size()] != '-') {
    return std::nullopt;
  }
  Millis value = 0;
  constexpr Millis kMax = ~Millis{0};
  for (char c : name.substr(root_name.size() + 1)) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<Millis>(c - '0');
    // Tests for overflow before multiplying. If the maximum were 255, a value of 25 could still
    // take the digit 5, as (255 - 5) / 10 is 25, but not 6, as (255 - 6) / 10 is 24.
    if (value > (kMax - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

Result<DirectoryEntries> list_directory(const fs::path& directory) {
  DIR* listing = ::opendir(directory.c_str());
  if (!listing) return Error(os_error(errno));
  DirectoryEntries entries;
  bool failed_last = false;
  for (;;) {
    // readdir returns null at the end and on an error alike; only errno tells them apart, and it
    // is left unchanged at the end.
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (entry) {
      failed_last = false;
      std::string_view name(entry->d_name);
      if (name != "." && name != "..") entries.emplace_back(std::string(name));
      continue;
    }
    const int error = errno;
    // One failure is recorded and reading goes on, but a second in a row ends the loop, so a
    // lasting error cannot keep it running. A good entry in between resets the count.
    if (error == 0 || failed_last) break;
    failed_last = true;
    entries.emplace_back(Error(os_error(error)));
  }
  ::closedir(listing);
  return entries;
}

// Reports problems as warnings and goes on where it can, so old archives that cannot be removed do
// not stop the start.
TempRootPreparation prune_temp_archives(const fs::path& temp_root, const fs::path& fresh_archive,
                                        const ListDirectory& list) {
  TempRootPreparation out;
  auto split = temp_root_parent_and_name(temp_root);
  if (!split) {
    out.warnings.emplace_back("runtime temp archive cleanup could not resolve the temp root");
    return out;
  }
  const auto& [parent, root_name] = *split;
  auto listed = list(parent);
  if (!listed) {
    out.warnings.push_back(fmt::format("failed to read runtime temp archive directory {}: {}",
                                       parent.string(), listed.error()));
    return out;
  }
  struct Archive {
    fs::path path;
    Millis number;
  };
  std::vector<Archive> archives;
  const std::string root_text = root_name.string();
  for (const auto& name : *listed) {
    // An unreadable entry costs one warning; the other names are still considered.
    if (!name) {
      out.warnings.push_back(
          fmt::format("failed to inspect a runtime temp archive entry: {}", name.error()));
      continue;
    }
    if (auto number = archive_number(*name, root_text))
      archives.push_back({parent / *name, *number});
  }
  std::error_code ec;
  std::sort(archives.begin(), archives.end(), [&](const Archive& a, const Archive& b) {
    bool a_fresh = a.path == fresh_archive;
    bool b_fresh = b.path == fresh_archive;
    // The archive just made comes first whatever its number. If the clock was set back, it could
    // be numbered 500 beside older ones at 900 and would otherwise be sorted towards removal.
    if (a_fresh != b_fresh) return a_fresh;
    if (a.number != b.number) return a.number > b.number;
    // Equal numbers are possible, as "app-7" and "app-007" both read as 7; the path then settles
    // the order.
    return a.path.compare(b.path) > 0;
  });
  // The sort put the archives to keep in front, so removal starts right behind them. With no more
  // than kArchivesKept archives the loop does not run.
  for (std::size_t i = kArchivesKept; i < archives.size(); ++i) {
    const auto& path = archives[i].path;
    // Looks at the entry itself and not at a link's target. It also sets ec afresh, so a failed
    // removal does not carry over to the next archive.
    auto status = fs::symlink_status(path, ec);
    if (!ec) {
      // remove_all never follows a link: a link is removed itself, a folder with its contents.
      if (fs::is_directory(status)) {
        fs::remove_all(path, ec);
      } else {
        fs::remove(path, ec);
      }
    }
    if (ec) {
      out.warnings.push_back(fmt::format("failed to remove old runtime temp archive {}: {}",
                                         path.string(), error_text(ec)));
      continue;
    }
    out.removed_archives.push_back(path);
  }
  return out;
}

Result<RuntimeTempSummary> initialize_environment(const RuntimeDirectoryLock& lock,
                                                  std::string_view bundle_id) {
  bool before_epoch = false;
  Millis now = wall_clock_millis_or_zero(before_epoch);
  // An archive name holds only digits, so a time before 1970 cannot be used as its number.
  if (before_epoch) {
    return Error(std::string(
        "failed to resolve runtime temp archive timestamp: second time provided was later than "
        "self"));
  }
  return initialize_environment(lock, bundle_id, now);
}

Result<RuntimeTempSummary> initialize_environment(const RuntimeDirectoryLock& lock,
                                                  std::string_view bundle_id, Millis now_millis) {
  auto layout = runtime_directory_layout(bundle_id);
  if (!layout) return Error(layout.error());
  // The lock must belong to the root that is about to be renamed; one taken for another bundle id
  // gives no right to move this one.
  if (lock.temp_root != layout->temp_root) {
    return Error(
        std::string("runtime temp directory lock does not match the canonical Vessa root"));
  }
  auto split = temp_root_parent_and_name(layout->temp_root);
  if (!split) return Error(split.error());
  const auto& [parent, root_name] = *split;

  std::error_code ec;
  // The logs folder is the sign of an earlier run. A root without it is not archived but used
  // again as it is. A missing folder leaves ec clear, so a set ec is a real failure.
  bool logs_exist = fs::exists(layout->log_directory, ec);
  if (ec) {
    return Error(fmt::format("failed to inspect runtime log directory {}: {}",
                             layout->log_directory.string(), error_text(ec)));
  }

  TempRootPreparation preparation;
  if (logs_exist) {
    std::optional<fs::path> chosen;
    for (std::size_t k = 0; k < kArchiveNameAttempts; ++k) {
      // Counts up from the current time until a name is free: if 1000 and 1001 are taken, the
      // archive gets 1002.
      auto candidate = parent / (root_name.string() + "-" + millis_text(now_millis + k));
      auto status = fs::symlink_status(candidate, ec);
      // A missing path may set ec as well, and here it is the wanted result, so the type decides.
      // A dangling link counts as taken.
      if (ec && status.type() != fs::file_type::not_found) {
        return Error(fmt::format("failed to inspect runtime temp archive {}: {}",
                                 candidate.string(), error_text(ec)));
      }
      if (status.type() == fs::file_type::not_found) {
        chosen = candidate;
        break;
      }
    }
    if (!chosen) {
      return Error(fmt::format("failed to allocate a runtime temp archive after {} collisions",
                               kArchiveNameAttempts));
    }
    // One rename moves the whole tree; a directory move is not a file replace, so the durable
    // file writer does not apply.
    if (::renameat(AT_FDCWD, layout->temp_root.c_str(), AT_FDCWD, chosen->c_str()) != 0) {
      return Error(fmt::format("failed to archive runtime temp directory {} as {}: {}",
                               layout->temp_root.string(), chosen->string(), os_error(errno)));
    }
    preparation.archived_root = chosen;
    // Runs after the rename, so the new archive is in the listing and counts among those kept.
    auto pruned = prune_temp_archives(layout->temp_root, *chosen);
    preparation.removed_archives = std::move(pruned.removed_archives);
    preparation.warnings = std::move(pruned.warnings);
  }

  // After an archiving the root no longer exists and is made here. It comes before the logs folder
  // so that both pass the private-directory check.
  if (auto made = private_directory(layout->temp_root, "runtime temp directory"); !made) {
    return Error(made.error());
  }
  if (auto made = private_directory(layout->log_directory, "runtime log directory"); !made) {
    return Error(made.error());
  }

  if (preparation.archived_root) {
    std::cerr << fmt::format("[runtime-paths] archived previous temp directory as {}\n",
                             preparation.archived_root->string());
  }
  // The summary carries only the number of warnings, so their texts are printed here.
  for (const auto& warning : preparation.warnings) {
    std::cerr << fmt::format("[runtime-paths] {}\n", warning);
  }
  std::cerr.flush();
  return RuntimeTempSummary{preparation.removed_archives.size(), preparation.warnings.size(),
                            preparation.archived_root.has_value()};
}

}  // namespace vessa::runtime_temp
