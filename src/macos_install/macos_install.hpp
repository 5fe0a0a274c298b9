#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "macos_install/filesystem/filesystem.hpp"
#include "macos_install/install/install.hpp"

namespace vessa::macos_install {

// The shipped application runs only from an Applications folder. Before anything else of the
// shell exists, start-up asks whether the running bundle is the installed copy; when it is not,
// a verified copy is installed ("/Applications" first, then the user's own folder), started
// with the forwarded arguments and the post-install marker, and this process ends.

inline constexpr std::string_view kPostInstallMarker = "--kestro-post-install-relaunch";

// The bundle names of one environment, without ".app". Only the primary name is installed; the
// alternative one is recognised as already installed.
struct BundleNames {
  std::string expected_identifier;
  std::string primary;
  std::string alternative;
};

struct BootstrapInputs {
  Result<std::filesystem::path> executable;  // as the system reports it, links unresolved
  std::optional<std::string> home;           // HOME
  std::vector<std::string> arguments;        // after the program name, raw bytes
  std::optional<std::string> compiled_env;   // the build's CURRENT_ENV
  std::filesystem::path system_applications = "/Applications";
  // The attempt at one target (install::install_and_relaunch in the shell).
  std::function<InstallStatus(std::string_view expected_identifier,
                              const std::filesystem::path& source,
                              const std::filesystem::path& target,
                              const std::vector<std::string>& arguments, bool create_missing)>
      install;
};

struct BootstrapOutcome {
  // The installed copy was started: the caller ends the process with status 0 at once.
  bool relaunched = false;
};

// The compiled bundle names for "production" and "staging" (none for other environments).
std::optional<BundleNames> bundle_names(std::string_view environment);

// The decision and the install. Errors are texts the caller prints as "[macos-install] {}\n"
// before exiting with status 1. A replaced copy that cannot be removed after the installed copy
// was started fails the bootstrap with the removal's text (so this process exits with status 1),
// although the installed copy already runs; no other location is tried.
Result<BootstrapOutcome> bootstrap(const BootstrapInputs& inputs);

// The same with the process's own executable, HOME, the compiled settings and the real install.
Result<BootstrapOutcome> bootstrap_before_runtime(const std::vector<std::string>& arguments);

}  // namespace vessa::macos_install
