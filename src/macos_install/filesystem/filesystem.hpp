#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <tl/expected.hpp>

#include "base/result.hpp"
#include "macos_install/signing/signing.hpp"

namespace vessa::macos_install {

// The failure of one install attempt. `unavailable`: this folder or target cannot be used and
// another folder may be tried; `failed`: start-up stops with the text.
struct InstallError {
  enum class Kind { unavailable, failed };
  Kind kind = Kind::failed;
  std::string text;
  static InstallError unavailable(std::string text) { return {Kind::unavailable, std::move(text)}; }
  static InstallError failed(std::string text) { return {Kind::failed, std::move(text)}; }
  bool operator==(const InstallError&) const = default;
};
using InstallStatus = tl::expected<void, InstallError>;

}  // namespace vessa::macos_install

namespace vessa::macos_install::filesystem {

// The folder, the target and the bundle moves of one install attempt. Metadata is read without
// following a final symbolic link, so a link never counts as a folder or a bundle.

// A directory: ready. Missing with `create_missing`: created one level deep. Errors:
//   unavailable "Applications location must be a regular directory: {}"
//   unavailable "cannot create Applications location {}: {}"
//   unavailable "Applications location is unavailable {}: {}"  (missing, or access refused)
//   failed      "cannot inspect Applications location {}: {}"
InstallStatus prepare_applications_directory(const std::filesystem::path& folder,
                                             bool create_missing);

// Missing: ready (a fresh install). A bundle of this same application: ready (a replacement).
//   unavailable "macOS installation target is not accessible {}: {}"
//   failed      "cannot inspect macOS installation target {}: {}"
//   unavailable "macOS installation target cannot be identified safely ({}): {}"
//   unavailable "macOS installation target is occupied by another application: {}"
//   unavailable "macOS installation target is occupied by a non-bundle: {}"
InstallStatus ensure_target_is_replaceable(
    const std::filesystem::path& target, std::string_view expected_identifier,
    const signing::ExpectedIdentity& identity = signing::compiled_identity());

// ditto --rsrc --extattr --acl --preserveHFSCompression <source> <destination>, output captured.
// Errors: "cannot execute ditto for macOS installation: {}", or the "ditto macOS app copy"
// failure text.
Status copy_bundle(const std::filesystem::path& source, const std::filesystem::path& destination);

// Exchanges two existing entries in one atomic step. Errors: "macOS installation path contains a
// NUL byte: {}", "cannot atomically replace macOS app bundle: {}".
Status rename_swap(const std::filesystem::path& first, const std::filesystem::path& second);

// Moves `from` to `to` only when nothing is at `to`. Errors: the NUL text, "cannot atomically
// install macOS app bundle: {}".
Status rename_exclusive(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes a bundle directory with everything in it; links inside are removed, never followed.
// Errors: require_regular_bundle's with "discarded macOS app bundle", "cannot remove discarded
// macOS app bundle {}: {}".
Status remove_regular_bundle(const std::filesystem::path& path);

// open -n <bundle> --args <arguments...>, standard streams inherited, waited for. Errors:
// "cannot relaunch installed macOS app: {}", "open failed to relaunch installed macOS app: {}".
Status launch_installed_bundle(const std::filesystem::path& bundle,
                               const std::vector<std::string>& arguments);

}  // namespace vessa::macos_install::filesystem
