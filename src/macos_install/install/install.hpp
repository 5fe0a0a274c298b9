#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "macos_install/filesystem/filesystem.hpp"
#include "macos_install/signing/signing.hpp"

namespace vessa::macos_install::install {

// One attempt to install the running bundle at one target: check the folder and the target,
// copy into a staging directory beside the target that only this attempt owns
// (".<name>.install-<pid>-<uuid>.app"), verify the copy, move it into place (an exclusive
// rename onto a free target, an atomic exchange with a previous copy of this same application),
// verify the installed copy, start it, remove the replaced copy. A failure after the move undoes
// it, so the target always holds a whole bundle: the previous one or the new one.

// The moves and removals, a seam for tests that inject failures at each step.
struct Operations {
  std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> copy_bundle =
      filesystem::copy_bundle;
  std::function<Status(const std::filesystem::path&, const std::filesystem::path&)> rename_swap =
      filesystem::rename_swap;
  std::function<Status(const std::filesystem::path&, const std::filesystem::path&)>
      rename_exclusive = filesystem::rename_exclusive;
  std::function<Status(const std::filesystem::path&)> remove_regular_bundle =
      filesystem::remove_regular_bundle;
  std::function<Status(const std::filesystem::path&, const std::vector<std::string>&)>
      launch_installed_bundle = filesystem::launch_installed_bundle;
};

// Success: the installed copy was started. A replaced copy that cannot be removed afterwards
// (tried twice) fails the attempt with the removal's text, although the new copy already runs.
InstallStatus install_and_relaunch(
    std::string_view expected_identifier, const std::filesystem::path& source,
    const std::filesystem::path& target, const std::vector<std::string>& arguments,
    bool create_missing, const signing::ExpectedIdentity& identity = signing::compiled_identity(),
    const Operations& operations = {});

// ".{}.install-{}-{}.app": the target's name without its last extension, the process id, 32
// lowercase hexadecimal digits of a fresh version-4 UUID.
Result<std::filesystem::path> staging_path(const std::filesystem::path& target);

}  // namespace vessa::macos_install::install
