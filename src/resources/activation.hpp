#pragma once
// The document check every trusted document passes, the start-up synchronisation that fetches,
// selects, caches and activates the App Resources V3 document, and the activation of the
// verified cache file without the network.
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "resources/resources.hpp"
#include "resources/signature.hpp"

namespace vessa::resources::activation {

// SHA-256 as 64 lowercase hexadecimal characters.
std::string hex_digest(std::string_view bytes);

// V3 (validation plus the whole legacy form) or signed schema-2 (key selection, signature and
// service manifests); "unsupported App Resource schemaVersion" otherwise. Returns the id.
ResourceResult<std::string> verify_app_resource_document_with(const Json& document, bool packaged);

// A missing file counts as removed; any other failure is Io with the system's text.
ResourceStatus remove_file_if_present(const std::filesystem::path& path);

bool candidate_front_matches_compiled_origin(const Json& document,
                                             const std::optional<std::string>& compiled_front_url);

struct SelectedDocument {
  Json document;
  signature::AppResourceResolutionSource source = signature::AppResourceResolutionSource::Official;
};
ResourceResult<SelectedDocument> select_effective_app_resource_v3(
    const Json& official, const std::optional<Json>& assigned, bool front_match_required,
    const std::optional<std::string>& compiled_front_url);

// ---- what the synchronisation needs of other subsystems ----

enum class UserReleaseChannel { Stable, Beta };
struct UserChannels {
  UserReleaseChannel releaseChannel = UserReleaseChannel::Stable;
  UserReleaseChannel appResourceChannel = UserReleaseChannel::Stable;
};

// A bearer for the assigned-key document that can tell later whether the stored token is still
// the one it vouches for (the authorisation module implements it).
class BearerLease {
 public:
  virtual ~BearerLease() = default;
  virtual const std::string& bearer() const = 0;
  virtual bool is_current() const = 0;
};

struct SyncServices {
  // The user's channels as read at setup; nullopt (never read) counts as both stable.
  std::function<std::optional<UserChannels>()> user_channels;
  // Asked once with the official document's "app:api" URL and HTTPS required; null: no bearer.
  std::function<std::unique_ptr<BearerLease>(const std::string& api_url, bool https_required)>
      refresh_bearer;
};

// The synchronisation of the start-up. Blocking. Returns the cache file path.
ResourceResult<std::filesystem::path> sync_manifest_from_env(const SyncServices& services);

// The start-up of a packaged process whose update check was skipped, without the network: the
// official document the last successful synchronisation wrote to the cache file, checked as a
// fetched one is and made the active document (source official). Blocking. False when there is
// no cache file; the read's or the check's error otherwise. Either way nothing else is active.
ResourceResult<bool> activate_verified_cache_file();

}  // namespace vessa::resources::activation
