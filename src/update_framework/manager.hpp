#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "semver/semver.hpp"
#include "update_framework/channel.hpp"
#include "update_framework/types.hpp"

// The update manager of our update framework: an installed application is a folder holding the
// executable and the package record "kestro-package.json" (id, version, channel); a feed source
// supplies the releases; a downloaded full package waits in the folder's "packages" sibling; the
// apply helper program "kestro-update-helper" beside the executable installs it once the
// application has exited.
namespace vessa::update_framework {

inline constexpr std::string_view kPackageRecord = "kestro-package.json";
inline constexpr std::string_view kApplyHelper = "kestro-update-helper";

// The installed application as the framework reports it.
struct InstalledApp {
  std::string id;
  semver::Version version;
  std::string channel;
  std::filesystem::path root;        // the install folder
  std::filesystem::path executable;  // the running program inside it
  std::filesystem::path packages;    // where downloads wait: "<root>.packages" beside it
  std::filesystem::path helper;      // the apply helper program
};

// Where the installed application is found: by default the running program's folder, with the
// apply helper beside the program.
struct Locator {
  std::filesystem::path executable;
  std::optional<std::filesystem::path> helper;
};

// Reads the record beside `executable`. No record: the not-installed error.
FrameworkResult<InstalledApp> locate(const Locator& locator);

// The feed-source interface: the framework asks its source for the feed and for one package.
class UpdateSource {
 public:
  virtual ~UpdateSource() = default;
  virtual FrameworkResult<Feed> get_release_feed(const std::string& channel,
                                                 const InstalledApp& app,
                                                 const std::string& staging_id) = 0;
  virtual FrameworkResult<void> download_release_entry(const Asset& asset,
                                                       const std::filesystem::path& local_file,
                                                       std::optional<ProgressSender> progress) = 0;
};

struct ManagerOptions {
  std::optional<std::string> explicit_channel;
  // Delta packages are never applied by this framework; the number is kept for callers.
  int maximum_deltas_before_fallback = 10;
  bool allow_version_downgrade = false;
};

struct RemoteIsEmpty {};
struct NoUpdateAvailable {};
struct UpdateAvailable {
  UpdateDescription update;
};
using UpdateCheck = std::variant<RemoteIsEmpty, NoUpdateAvailable, UpdateAvailable>;

class UpdateManager {
 public:
  // Not installed: the not-installed error with its reason. No locator: the running program's.
  static FrameworkResult<std::shared_ptr<UpdateManager>> create(
      std::shared_ptr<UpdateSource> source, ManagerOptions options,
      std::optional<Locator> locator = std::nullopt);

  const std::string& app_id() const { return app_.id; }
  const semver::Version& current_version() const { return app_.version; }
  const InstalledApp& app() const { return app_; }

  // The newest full release of the feed; an update when its version differs in precedence from
  // the installed one (a lower one only when downgrades are allowed).
  FrameworkResult<UpdateCheck> check_for_updates();

  // Fetches the target package into the packages folder (made private to the user) through the
  // source. A check first removes the packages of downloads that ended without completing.
  FrameworkResult<void> download_updates(const UpdateDescription& update,
                                         std::optional<ProgressSender> progress);

  // The downloaded package of `update`.
  [[nodiscard]] std::filesystem::path package_path(const UpdateDescription& update) const;

  // Starts the apply helper, which waits until this process has exited, swaps the downloaded
  // full package of `update` in for the installed folder and, when `restart` is set, starts the
  // new version's executable with exactly `restart_args` as a restart (the restarted hook fires
  // there). The helper installs only a regular file (links are not followed) of the size and
  // SHA-256 digest the feed stated; otherwise, or when the package cannot be extracted, it starts
  // the installed version the same way and leaves the reason for its next start (the
  // install-failed hook). An update without a SHA-256 digest is refused here. Once this succeeds
  // the application has to quit.
  FrameworkResult<void> wait_exit_then_apply_updates(const UpdateDescription& update, bool restart,
                                                     const std::vector<std::string>& restart_args);

 private:
  UpdateManager(std::shared_ptr<UpdateSource> source, ManagerOptions options, InstalledApp app);
  std::string staging_id();

  std::shared_ptr<UpdateSource> source_;
  ManagerOptions options_;
  InstalledApp app_;
};

// The process-wide locator used when a manager is created without one (tests set theirs).
void set_default_locator(std::optional<Locator> locator);
std::optional<Locator> configured_locator();

}  // namespace vessa::update_framework
