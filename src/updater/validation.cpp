/*
 * Turns values from configuration, a feed and the environment into a pass or the first failure
 * met, with a message that says which rule was broken. An offered update goes through
 * validate_velopack_update, which hands its target to the asset check, which in turn ends by
 * choosing the checksum. The identity check is not part of that chain and has to be called
 * separately. No state is kept between calls.
 */
#include "updater/validation.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/strings.hpp"

namespace vessa::updater::validation {
namespace uf = update_framework;
namespace {

bool is_safe_name_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool is_hex_of(std::string_view text, std::size_t digits) {
  return text.size() == digits &&
         std::all_of(text.begin(), text.end(), [](char c) { return base::hex_value(c) >= 0; });
}

bool ends_with_nupkg(std::string_view name) {
  constexpr std::string_view kSuffix = ".nupkg";
  // The length test must come first: for a five-character name the subtraction 5 - 6 would wrap
  // around and substr would throw.
  return name.size() >= kSuffix.size() &&
         base::ascii_iequals(name.substr(name.size() - kSuffix.size()), kSuffix);
}

}  // namespace

Result<url::Url> validate_core_api_origin(std::string_view origin, bool https_required) {
  std::string_view text = base::strings::trim(origin);
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  auto parsed = url::Url::parse(text);
  if (!parsed) return fail(fmt::format("Kestro Core API origin is invalid: {}", parsed.error()));
  if (!parsed->has_host() || parsed->has_credentials() || parsed->pathname_view() != "/" ||
      parsed->query_view() || parsed->fragment_view())
    return fail(
        "Kestro Core API origin must be an absolute origin without credentials, path, query or "
        "fragment");
  std::string_view scheme = parsed->scheme_view();
  if (https_required && scheme != "https")
    return fail("packaged Velopack updates require an HTTPS Core API origin");
  if (scheme != "https" && scheme != "http") return fail("Kestro Core API origin must use HTTP(S)");
  return parsed;
}

Status validate_velopack_feed_name(std::string_view feed) {
  if (feed == "osx-x64" || feed == "osx-arm64" || feed == "win-x64" || feed == "win-arm64")
    return ok();
  return fail(fmt::format("unsupported Velopack feed: {}", feed));
}

uf::FrameworkResult<Checksum> select_velopack_checksum(const uf::Asset& asset) {
  // SHA-256 wins whenever it is present. A malformed one, say 63 digits, fails at once and does
  // not fall back to a valid SHA-1.
  if (!asset.sha256.empty()) {
    if (!is_hex_of(asset.sha256, 64))
      return uf::failure(uf::Error::plain(fmt::format(
          "Velopack feed contains an invalid SHA-256 checksum for {}", asset.file_name)));
    return Checksum::sha256;
  }
  if (!is_hex_of(asset.sha1, 40))
    return uf::failure(uf::Error::plain(
        fmt::format("Velopack feed contains an invalid SHA-1 checksum for {}", asset.file_name)));
  return Checksum::sha1;
}

uf::FrameworkResult<Checksum> validate_velopack_asset(const uf::Asset& asset) {
  const std::string& name = asset.file_name;
  // The character set has no slash, backslash or colon, so a name cannot carry a directory or
  // drive. Later messages quote the name only once it has passed here.
  if (name.empty() || name.size() > 240 ||
      !std::all_of(name.begin(), name.end(), is_safe_name_char) || !ends_with_nupkg(name))
    return uf::failure(uf::Error::plain("Velopack feed contains an unsafe package file name"));
  if (asset.size < 1 || asset.size > kMaxPackageBytes)
    return uf::failure(uf::Error::plain(
        fmt::format("Velopack feed contains an invalid package size for {}", name)));
  return select_velopack_checksum(asset);
}

uf::FrameworkResult<void> validate_velopack_update(const uf::UpdateDescription& update) {
  if (!base::ascii_iequals(update.target_full_release.type, "full"))
    return uf::failure(uf::Error::plain("Velopack feed target must be a full package"));
  // Only the failure is used; the chosen Checksum is dropped, so a caller that needs it asks
  // again.
  if (auto asset = validate_velopack_asset(update.target_full_release); !asset)
    return uf::failure(asset.error());
  if (update.base_release || !update.deltas_to_target.empty())
    return uf::failure(
        uf::Error::plain("Kestro Core Velopack updates must use a full package only"));
  return {};
}

uf::FrameworkResult<void> validate_velopack_update_identity(const uf::Asset& target,
                                                            std::string_view installed_package_id) {
  // Without this test an empty installed ID would equal an empty ID in the feed. Trimming serves
  // this test alone; the comparison below is exact, including case and spaces.
  if (base::strings::trim(installed_package_id).empty())
    return uf::failure(uf::Error::plain("installed Velopack package ID is empty"));
  if (target.package_id != installed_package_id)
    return uf::failure(uf::Error::plain(fmt::format(
        "Velopack asset {} does not match the installed package identity", target.file_name)));
  return {};
}

bool packaged() {
  auto value = base::env::get("VESSA_PACKAGED");
  if (!value) return false;
  return *value == "1" || base::ascii_iequals(*value, "true");
}

}  // namespace vessa::updater::validation
