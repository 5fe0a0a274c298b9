#pragma once

#include <string_view>

#include "base/result.hpp"
#include "update_framework/types.hpp"
#include "url/url.hpp"

// The pure rules of what the updater accepts: Core API origins, feed names, package assets,
// offered updates, and whether this process counts as packaged.
namespace vessa::updater::validation {

enum class Checksum { sha256, sha1 };

// Trimmed, trailing slashes removed, an absolute origin without credentials, path, query or
// fragment; HTTPS when required, else HTTP(S).
Result<url::Url> validate_core_api_origin(std::string_view origin, bool https_required);

// "osx-x64", "osx-arm64", "win-x64" or "win-arm64".
Status validate_velopack_feed_name(std::string_view feed);

// File name, size (1 byte to 2 GiB) and the checksum the package is verified with.
update_framework::FrameworkResult<Checksum> validate_velopack_asset(
    const update_framework::Asset& asset);
update_framework::FrameworkResult<Checksum> select_velopack_checksum(
    const update_framework::Asset& asset);

// A single full package: no base release, no deltas.
update_framework::FrameworkResult<void> validate_velopack_update(
    const update_framework::UpdateDescription& update);

// The target must be this installation's package.
update_framework::FrameworkResult<void> validate_velopack_update_identity(
    const update_framework::Asset& target, std::string_view installed_package_id);

// VESSA_PACKAGED is "true" in any ASCII case or exactly "1".
bool packaged();

inline constexpr std::uint64_t kMaxPackageBytes = 2'147'483'648;  // 2 GiB

}  // namespace vessa::updater::validation
