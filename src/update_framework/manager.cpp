/*
 * Finds the installed application from the record beside its executable, picks the newest full
 * release from the source's feed, stores its package and starts the helper that installs it. The
 * steps share the packages folder, where a download holds a locked marker beside its package and a
 * later check deletes whatever has an unlocked one. A caller goes from create through
 * check_for_updates and download_updates to wait_exit_then_apply_updates, passing the same update
 * description to the last two because the package path is derived from it. Failures come back as
 * results, while cleanup errors are ignored.
 */
#include "update_framework/manager.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/executable.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "base/uuid.hpp"
#include "filesystem/temporary_file.hpp"
#include "process/process.hpp"
#include "update_framework/apply.hpp"

namespace vessa::update_framework {
namespace json = base::json;
namespace {

// A function-local static is built on first use, so a locator can be set even during the static
// initialization of another source file.
std::mutex& locator_mutex() {
  static std::mutex m;
  return m;
}
// The reference is unguarded: callers hold locator_mutex for as long as they use it.
std::optional<Locator>& default_locator() {
  static std::optional<Locator> value;
  return value;
}

// Appended to the whole file name: "app.pkg" gets the marker "app.pkg.partial".
constexpr std::string_view kPartialMarkerSuffix = ".partial";

// The packages folder, private to the user: what waits there is installed by the helper.
FrameworkResult<void> ensure_packages_folder(const std::filesystem::path& packages) {
  std::error_code ec;
  // Creates the parents only, so that the mkdir below makes the last folder with its private mode
  // from the start.
  std::filesystem::create_directories(packages.parent_path(), ec);
  if (ec) return failure(Error::io_error(ec.message()));
  if (::mkdir(packages.c_str(), 0700) == 0) return {};
  if (errno != EEXIST)
    return failure(
        Error::io_error(fmt::format("{}: {}", packages.string(), base::os_error(errno))));
  struct stat st {};
  // lstat does not follow links, so a symbolic link is refused even when it points to a folder.
  if (::lstat(packages.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return failure(
        Error::plain(fmt::format("packages folder {} is not a folder", packages.string())));
  // One made by an earlier version may be open to others.
  if ((st.st_mode & 077) != 0 && ::chmod(packages.c_str(), 0700) != 0)
    return failure(
        Error::io_error(fmt::format("{}: {}", packages.string(), base::os_error(errno))));
  return {};
}

std::filesystem::path partial_marker_of(const std::filesystem::path& package) {
  return package.parent_path() / (package.filename().string() + std::string(kPartialMarkerSuffix));
}

// A download in progress holds the lock of its marker beside the package; a process that ends in
// the middle of one, killed or not, leaves the marker unlocked.
int hold_partial_marker(const std::filesystem::path& package) {
  // O_CREAT without O_EXCL reuses a marker left by an ended process; the lock, not the file's
  // existence, tells whether a download is running.
  int fd =
      ::open(partial_marker_of(package).c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // close may overwrite errno, and the caller builds its message from it.
    int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  // The open descriptor is the lock: the caller keeps it until the download is over, then closes
  // it. A result of -1 leaves the reason in errno.
  return fd;
}

// Removes every package whose download ended without completing, with its marker; a download
// still running keeps its lock and its file.
void prune_stale_partials(const std::filesystem::path& packages) {
  std::error_code ec;
  // Names are collected first because removing entries during the iteration leaves it unspecified
  // whether the iterator still sees them. A missing folder yields an empty list.
  std::vector<std::filesystem::path> markers;
  for (std::filesystem::directory_iterator it(packages, ec), end; !ec && it != end;
       it.increment(ec)) {
    std::string name = it->path().filename().string();
    // The strict comparison skips a file named just ".partial": cutting off the suffix would leave
    // an empty name, and the path to remove would be the packages folder itself.
    if (name.size() > kPartialMarkerSuffix.size() && name.ends_with(kPartialMarkerSuffix))
      markers.push_back(it->path());
  }
  for (const auto& marker : markers) {
    // O_NONBLOCK keeps the open from hanging when the name belongs to a FIFO.
    int fd = ::open(marker.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) continue;
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      std::string name = marker.filename().string();
      std::error_code ignored;
      // The package goes before its marker: if the process ends between the two removals, the
      // marker is still there for the next prune to find.
      std::filesystem::remove(
          marker.parent_path() / name.substr(0, name.size() - kPartialMarkerSuffix.size()),
          ignored);
      std::filesystem::remove(marker, ignored);
    }
    ::close(fd);
  }
}

// Accepts either letter case; wait_exit_then_apply_updates lowers it before the helper gets it.
bool is_sha256_digest(std::string_view text) {
  return text.size() == 64 && std::all_of(text.begin(), text.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
         });
}

}  // namespace

void set_default_locator(std::optional<Locator> locator) {
  std::lock_guard lock(locator_mutex());
  default_locator() = std::move(locator);
}

// Returns a copy made under the lock, so a later set_default_locator cannot change it in the
// caller's hands.
std::optional<Locator> configured_locator() {
  std::lock_guard lock(locator_mutex());
  return default_locator();
}

FrameworkResult<InstalledApp> locate(const Locator& locator) {
  std::filesystem::path root = locator.executable.parent_path();
  std::filesystem::path record = root / kPackageRecord;
  json::ReadOptions options;
  options.cap = std::size_t{64} * 1024;
  options.no_follow = true;
  auto text = json::read_file_capped(record, options);
  if (!text) {
    // A missing record has its own error kind, so callers can tell an application that is not
    // installed from one whose record cannot be read.
    if (text.error().kind == json::FileReadError::Kind::not_found)
      return failure(
          {ErrorKind::not_installed, fmt::format("no package record at {}", record.string())});
    return failure(Error::io_error(fmt::format("{}: {}", record.string(), text.error().message)));
  }
  auto value = json::parse_strict(*text);
  if (!value) return failure(Error::json_error(value.error()));
  json::RecordReader r(*value, "struct PackageRecord");
  auto id = r.required<std::string>("id");
  if (!id) return failure(Error::json_error(id.error()));
  auto version_text = r.required<std::string>("version");
  if (!version_text) return failure(Error::json_error(version_text.error()));
  auto channel = r.required<std::string>("channel");
  if (!channel) return failure(Error::json_error(channel.error()));
  auto version = semver::Version::parse(*version_text);
  if (!version)
    return failure(Error::plain(fmt::format("installed version is invalid: {}", version.error())));
  InstalledApp app;
  app.id = std::move(*id);
  app.version = std::move(*version);
  app.channel = std::move(*channel);
  app.root = root;
  app.executable = locator.executable;
  app.packages = packages_folder_of(root);
  app.helper = locator.helper.value_or(root / kApplyHelper);
  return app;
}

UpdateManager::UpdateManager(std::shared_ptr<UpdateSource> source, ManagerOptions options,
                             InstalledApp app)
    : source_(std::move(source)), options_(std::move(options)), app_(std::move(app)) {}

FrameworkResult<std::shared_ptr<UpdateManager>> UpdateManager::create(
    std::shared_ptr<UpdateSource> source, ManagerOptions options, std::optional<Locator> locator) {
  // An explicit locator wins over the process-wide one, which wins over the running program's
  // path.
  if (!locator) locator = configured_locator();
  if (!locator) {
    auto exe = base::executable_path();
    if (!exe) return failure(Error::io_error(exe.error()));
    locator = Locator{*exe, std::nullopt};
  }
  auto app = locate(*locator);
  if (!app) return failure(app.error());
  return std::shared_ptr<UpdateManager>(
      new UpdateManager(std::move(source), std::move(options), std::move(*app)));
}

std::string UpdateManager::staging_id() {
  // One identifier per installation, kept beside the downloads, so a staged rollout sees the
  // same machine the same way on every check.
  std::filesystem::path file = app_.packages / ".staging-id";
  json::ReadOptions options;
  options.cap = 64;
  // An unreadable or empty file counts as no identifier, and a new one is drawn below.
  if (auto text = json::read_file_capped(file, options); text && !text->empty()) return *text;
  auto id = base::Uuid::generate();
  // Without an identifier the check goes on with an empty one; nothing is stored, so the next
  // check tries again.
  if (!id) return {};
  std::string text = id->to_string();
  if (ensure_packages_folder(app_.packages))
    (void)filesystem::write_file_durably(file, text);  // a lost id is drawn again
  return text;
}

FrameworkResult<UpdateCheck> UpdateManager::check_for_updates() {
  // Downloads of earlier launches that never completed are of no use to this check or any later.
  prune_stale_partials(app_.packages);
  std::string channel = options_.explicit_channel.value_or(app_.channel);
  auto feed = source_->get_release_feed(channel, app_, staging_id());
  if (!feed) return failure(feed.error());
  // Points into the feed's assets, so the feed has to stay alive until the asset is copied into
  // the update below.
  const Asset* newest = nullptr;
  semver::Version newest_version;
  for (const auto& asset : feed->assets) {
    if (!base::ascii_iequals(asset.type, "full")) continue;
    auto v = semver::Version::parse(asset.version);
    // One full asset with an invalid version fails the whole check; assets of other types are
    // skipped before their version is parsed.
    if (!v)
      return failure(Error::plain(
          fmt::format("feed asset {} has an invalid version: {}", asset.file_name, v.error())));
    // Strictly greater, so the first of equal versions stays: from 1.9.0, 1.10.0 and 1.10.0 the
    // second asset is chosen.
    if (newest == nullptr || semver::compare_precedence(*v, newest_version) > 0) {
      newest = &asset;
      newest_version = std::move(*v);
    }
  }
  if (newest == nullptr) return UpdateCheck(RemoteIsEmpty{});
  auto order = semver::compare_precedence(newest_version, app_.version);
  // With 2.0.0 installed and 1.9.0 the newest, order is negative: no update by default, an update
  // marked as a downgrade when downgrades are allowed.
  if (order == 0 || (order < 0 && !options_.allow_version_downgrade))
    return UpdateCheck(NoUpdateAvailable{});
  UpdateDescription update;
  update.target_full_release = *newest;
  update.is_downgrade = order < 0;
  return UpdateCheck(UpdateAvailable{std::move(update)});
}

std::filesystem::path UpdateManager::package_path(const UpdateDescription& update) const {
  return app_.packages / update.target_full_release.file_name;
}

FrameworkResult<void> UpdateManager::download_updates(const UpdateDescription& update,
                                                      std::optional<ProgressSender> progress) {
  if (auto made = ensure_packages_folder(app_.packages); !made) return made;
  std::filesystem::path package = package_path(update);
  // Locked before the source writes anything, so a prune in another process leaves the growing
  // package alone. A second download of the same package fails here instead of writing to the same
  // file.
  int marker = hold_partial_marker(package);
  if (marker < 0)
    return failure(Error::io_error(
        fmt::format("{}: {}", partial_marker_of(package).string(), base::os_error(errno))));
  auto downloaded =
      source_->download_release_entry(update.target_full_release, package, std::move(progress));
  // Complete, or removed by the source: either way no longer partial.
  std::error_code ignored;
  // Removed while the lock is still held: closing first would let a prune lock the marker and
  // delete the finished package.
  std::filesystem::remove(partial_marker_of(package), ignored);
  ::close(marker);
  return downloaded;
}

FrameworkResult<void> UpdateManager::wait_exit_then_apply_updates(
    const UpdateDescription& update, bool restart, const std::vector<std::string>& restart_args) {
  const Asset& target = update.target_full_release;
  if (!is_sha256_digest(target.sha256))
    return failure(Error::plain(
        fmt::format("update {} has no SHA-256 digest to verify its package", target.version)));
  std::filesystem::path package = package_path(update);
  // Checked while the application can still report an error; a link fails to open, and O_NONBLOCK
  // avoids waiting on a FIFO.
  int fd = ::open(package.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0)
    return failure(Error::io_error(fmt::format("{}: {}", package.string(), base::os_error(errno))));
  struct stat st {};
  bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
  ::close(fd);
  if (!regular)
    return failure(
        Error::plain(fmt::format("downloaded package {} is not a regular file", package.string())));
  ApplyRequest request;
  request.wait_pid = ::getpid();
  request.package = package;
  // ApplyRequest carries lower-case digits, while the feed may use upper case.
  request.sha256 = base::ascii_lower(target.sha256);
  request.size = target.size;
  request.root = app_.root;
  // The root is the executable's parent folder, so the file name alone is the relative path:
  // "/opt/app/tool" gives the root "/opt/app" and "tool".
  request.executable = app_.executable.filename();
  request.restart = restart;
  request.restart_args = restart_args;
  process::Command command;
  command.program = app_.helper;
  command.args = helper_arguments(request);
  command.input = process::Redirect::null();
  // Its own group: a signal meant for the shell's group does not end the helper with it.
  command.own_process_group = true;
  // Success means only that the helper was started; a failed install shows up later, through the
  // record that run_startup reads.
  auto child = process::spawn(std::move(command));
  if (!child)
    return failure(Error::io_error(
        fmt::format("failed to start {}: {}", app_.helper.string(), child.error())));
  // The helper outlives this process; the dropped child is only reaped should it end first.
  return {};
}

}  // namespace vessa::update_framework
