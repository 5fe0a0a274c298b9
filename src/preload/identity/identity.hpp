#pragma once
// The encrypted computer id the maker's APIs identify a machine by: the compact JSON
// {"_date", "_name", "_uuid"} (milliseconds since 1970, the platform serial number, the machine
// id) encrypted with RSA-OAEP (SHA-256, MGF1 with SHA-1, empty label) under the public key the
// Core API hands out at "{}/v1/auth/computer/public-key", as standard Base64.
//
// The machine id: KESTRO_COMPUTER_ID when set and not blank; else, cached for the process, the
// hardware UUID ioreg reports, the UUID stored in the user-data directory's "computer-id", or a
// new random one written there through computer-id.tmp and filesystem::replace_file.
//
// The key is fetched over HTTPS. With `https_only` false, plain HTTP is also accepted, but only
// to a loopback host and only in an unpackaged build (VESSA_PACKAGED is not "true"): a key
// fetched in the clear from anywhere else could be swapped by anyone on the path.
//
// Texts: "API_URL is not configured for computer identity", "computer identity API URL is
// invalid", "computer identity API URL is not trusted", "computer identity client is
// unavailable", "failed to fetch computer public key", "computer public key response is too
// large", "failed to read computer public key response", "invalid computer public key
// response", "computer public key response has no key", "invalid computer public key: {}",
// "macOS platform serial number is unavailable for computer identity", "computer id lock
// poisoned", "Vessa setup invariant violated: {}", "failed to encrypt computer identity: {}".
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.hpp"

namespace vessa::preload::identity {

Result<std::string> persistent_machine_uuid();
Result<std::string> computer_name();
std::optional<std::string> parse_ioreg_string_property(std::string_view output,
                                                       std::string_view property);
Result<std::string> normalize_public_key_pem(std::string_view key);
Result<std::string> encrypted_computer_id_for_api(std::string_view api_base_url, bool https_only);
// The electron method "getComputerId": API_URL with `https_only`.
Result<std::string> encrypted_computer_id();

// Tests only: `encrypted_computer_id` answers what `source` gives (it may throw) instead of asking
// the Core API; empty restores the real one.
void set_encrypted_computer_id_for_testing(std::function<Result<std::string>()> source);

// Tests only: forgets the cached machine id, as a new process would.
void reset_machine_id_cache_for_testing();

}  // namespace vessa::preload::identity
