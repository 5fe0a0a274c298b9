#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

// The apply helper: a small program of the framework that the manager starts before the
// application quits. It waits for the application's process to end, extracts the full package
// safely into a staging folder beside the install folder, swaps it in by rename and starts the
// new version as a restart. Anything that fails before the swap leaves the installed folder as it
// was.
namespace vessa::update_framework {

// What a restarted process finds in its environment, so that the restarted hook fires there.
inline constexpr std::string_view kHookVariable = "KESTRO_UPDATE_FRAMEWORK_HOOK";
inline constexpr std::string_view kHookRestarted = "restarted";
inline constexpr std::string_view kHookFirstRun = "first-run";

// Where the helper leaves the reason of an install that failed, in the packages folder, for the
// next start of the application to report.
inline constexpr std::string_view kInstallFailureRecord = "install-failure.json";

// The folder beside the install folder where downloads wait: "<root>.packages".
std::filesystem::path packages_folder_of(const std::filesystem::path& root);

struct ApplyRequest {
  pid_t wait_pid = 0;
  std::filesystem::path package;
  // What the release feed states of the package; the helper installs only a package that still
  // matches both, read from the one descriptor it extracts from.
  std::string sha256;  // 64 lower-case hexadecimal digits
  std::uint64_t size = 0;
  std::filesystem::path root;
  std::filesystem::path executable;  // relative to the root
  bool restart = false;
  std::vector<std::string> restart_args;
  bool operator==(const ApplyRequest&) const = default;
};

// "--wait-pid <pid> --package <path> --sha256 <hex> --size <bytes> --root <path> --executable
// <name> [--restart] -- args..."
std::vector<std::string> helper_arguments(const ApplyRequest& request);
Result<ApplyRequest> parse_helper_arguments(const std::vector<std::string>& args);

// The helper's work; its error says which step failed. Blocks until the process has ended. When
// the package cannot be installed, the installed version stays, is started again as a restart
// when one was asked for, and the reason is left in the install failure record.
Status apply(const ApplyRequest& request);

// Reads and removes the install failure record of `packages`: the reason the helper gave, or
// nothing when no install failed since the last start.
std::optional<std::string> take_install_failure(const std::filesystem::path& packages);

// The helper program's body: parses, applies, reports a failure on standard error. Exit status.
int apply_helper_main(int argc, char** argv);

}  // namespace vessa::update_framework
