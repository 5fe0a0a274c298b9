#pragma once
// Canonical JSON, the document digest, signed documents, semantic versions and the active
// document of the process.
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "resources/resources.hpp"

namespace vessa::resources::signature {

// ---- canonical JSON ----

// A deep copy with every object's members in ascending byte order of their keys. The JSON model
// already keeps objects sorted that way, so this is a plain copy kept for the callers' sake.
Json canonicalize(const Json& value);
// The canonical compact text: no white space, the escapes of the canonical form (\" \\ \b \t \n
// \f \r, \u00xx for other controls, everything else raw), integers in plain decimal, doubles as
// the shortest round-trip digits in fixed notation for decimal exponents -5..15 ("100.0",
// "0.00001") and exponent notation otherwise ("1e+16", "1.5e-7"). Fails only on a string that is
// not UTF-8 or a non-finite double, which the reader never produces.
ResourceResult<std::string> canonical_compact_text(const Json& value);
// Appends to `out`; the same rules.
ResourceStatus write_canonical(const Json& value, std::string& out);
// One double in the canonical number form.
std::string format_double(double value);

// The SHA-256 (lowercase hex) of the canonical text of a valid V3 document; the validation error
// otherwise.
ResourceResult<std::string> app_resource_v3_document_digest(const Json& document);

// "App Resources runtime must be electron or vessa", "App Resources release channel must be
// stable or beta", "App Resources channel must be stable or beta".
ResourceStatus validate_app_resource_selection(std::string_view runtime,
                                               std::string_view release_channel,
                                               std::string_view app_resource_channel);

// ---- signed documents ----

inline constexpr std::string_view kTrustedKeyId = "core-app-resources-v3";

// The resource-signing key (from the settings) for a V3 document; for any other document its
// `keyId` must be "core-app-resources-v3" ("signed resource has no keyId", "packaged Vessa only
// trusts Core App Resources V3").
ResourceResult<std::string> resource_public_key_for_document(const Json& document);
// The canonical text of the object without its top-level signature, keyId, signatureAlgorithm,
// createdAt, updatedAt, publishedAt and revokedAt members.
ResourceResult<std::string> signed_document_text(const Json& document);
// Ed25519 over the signed document text with the 32-byte key.
ResourceStatus verify_signed_document(const Json& document, std::string_view public_key);

// ---- semantic versions ----

struct SemanticVersion {
  std::uint64_t major = 0, minor = 0, patch = 0;
  std::vector<std::string> pre_release;  // identifiers
  std::string build;
  // Semantic Versioning 2.0.0 precedence (build metadata ignored).
  std::strong_ordering operator<=>(const SemanticVersion& other) const;
  bool operator==(const SemanticVersion& other) const {
    return (*this <=> other) == std::strong_ordering::equal;
  }
};
// Every leading "v" removed, then a strict semantic version; "invalid semantic version {}: {}"
// with the text as given.
ResourceResult<SemanticVersion> parse_version(std::string_view text);

// ---- the active document ----

enum class AppResourceResolutionSource { Official, AssignedKey };
// "official" / "assigned-key".
std::string_view resolution_source_text(AppResourceResolutionSource source);

struct ActiveCoreV3Document {
  Json document;
  AppResourceResolutionSource source = AppResourceResolutionSource::Official;
};

// Checks the document (the packaged document check) and makes a copy of it the active one. The
// lock's poisoned text is "Core V3 active state is poisoned".
ResourceStatus activate_core_v3_document(const Json& document, AppResourceResolutionSource source);
// A deep copy of the record, or none.
ResourceResult<std::optional<ActiveCoreV3Document>> active_core_v3_document();
std::optional<AppResourceResolutionSource> current_app_resource_resolution_source();
// Always true in this build.
bool prefer_active_core_native_resources();
// Empties the record (the start of the synchronisation).
ResourceStatus clear_active_core_v3_document();
// For tests of the poisoned-lock texts: marks the record's lock poisoned, as a holder that
// failed would.
void poison_active_state_for_testing();
// For tests: empties the record and clears the poison.
void reset_active_state_for_testing();

}  // namespace vessa::resources::signature
