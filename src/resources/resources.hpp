#pragma once
// The App Resources subsystem: the error type every resource module returns, the process-wide
// build constants it reads, the native-service manifest record and the Node.js version rules.
//
// Sub-modules (one header each): v3_schema (the V3 document and its validation), signature
// (canonical JSON, digests, signed documents, versions, the active document), v3_native (native
// service manifests), v3_legacy (the legacy form), cache (active-document accessors and schema-2
// documents), v3_fetch (Core API requests), activation (document check and start-up
// synchronisation) and environment (the environment export).
#include <cstdint>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vessa::resources {

using Json = nlohmann::json;

// One error for every resource module. `message()` is the display form other subsystems show:
// "invalid resource manifest: {}", "resource I/O error: {}",
// "resource checksum mismatch: expected {}, got {}", "resource signature error: {}".
struct ResourceError {
  enum class Kind { manifest, io, checksum_mismatch, signature };
  Kind kind = Kind::manifest;
  std::string text;    // the carried text (the expected text of a checksum mismatch)
  std::string actual;  // checksum mismatch only

  static ResourceError Manifest(std::string text) { return {Kind::manifest, std::move(text), {}}; }
  static ResourceError Io(std::string text) { return {Kind::io, std::move(text), {}}; }
  static ResourceError Signature(std::string text) {
    return {Kind::signature, std::move(text), {}};
  }
  static ResourceError ChecksumMismatch(std::string expected, std::string got) {
    return {Kind::checksum_mismatch, std::move(expected), std::move(got)};
  }
  std::string message() const;
  bool operator==(const ResourceError&) const = default;
};

template <typename T>
using ResourceResult = tl::expected<T, ResourceError>;
using ResourceStatus = ResourceResult<void>;

inline tl::unexpected<ResourceError> manifest_error(std::string text) {
  return tl::unexpected(ResourceError::Manifest(std::move(text)));
}
inline tl::unexpected<ResourceError> io_error(std::string text) {
  return tl::unexpected(ResourceError::Io(std::move(text)));
}
inline tl::unexpected<ResourceError> signature_error(std::string text) {
  return tl::unexpected(ResourceError::Signature(std::move(text)));
}

// Build constants the subsystem reads. The running shell uses the compiled values
// (config/build-settings.json); tests install their own origin, key and identifiers with
// `ScopedSettings`. Nothing here is read from the environment.
struct Settings {
  std::string core_api_origin;                    // KESTRO_CORE_API_ORIGIN (untrimmed)
  std::string app_id;                             // the compiled APP_ID
  std::optional<std::string> compiled_front_url;  // the compiled FRONT_URL
  std::string signing_public_key;                 // 32 raw bytes
  std::string native_implementation;              // the native services' implementation word
  std::string node_runtime_version_text;          // the pinned Node.js version file's text
  std::string app_version;                        // the application version ("2.4.0")
};
Settings compiled_settings();
Settings settings();
void set_settings(Settings settings);
class ScopedSettings {
 public:
  explicit ScopedSettings(Settings replacement);
  ~ScopedSettings();
  ScopedSettings(const ScopedSettings&) = delete;
  ScopedSettings& operator=(const ScopedSettings&) = delete;

 private:
  Settings saved_;
};

// ---- Node.js version rules ----

// The pinned Node.js version, normalised ("24.19.0"). A pinned text that is not an exact
// version is a defect of the build: it throws ".nvmrc must contain an exact Node.js version".
std::string required_node_runtime_version();
// Surrounding white space and one leading "v" removed; then exactly three "."-separated runs
// of ASCII digits. Nothing otherwise.
std::optional<std::string> normalize_node_runtime_version(std::string_view text);
// As above, optionally followed by "-" and seven hexadecimal digits (kept in the result).
std::optional<std::string> normalize_node_runtime_release_version(std::string_view text);

// ---- native-service manifest ----

// One downloadable native-service artifact for one target. Built only from a document trusted
// as a whole (a V3 document, or a schema-2 document whose signature was checked), which
// `document_verified` records; that mark is never written to or read from JSON.
struct ResourceManifest {
  std::uint32_t schemaVersion = 1;
  std::string service;
  std::string version;
  std::string target;
  std::string architecture;
  std::string url;
  std::uint64_t size = 0;
  std::string sha256;
  std::string signature;
  std::string keyId;
  std::string minAppVersion;
  std::optional<std::string> maxAppVersion;
  std::optional<std::string> nodeSidecarVersion;
  bool document_verified = false;

  // Field rules, first failure wins: "unsupported schemaVersion", "unsupported service",
  // "{} is required", "packaged resources must use HTTPS", "size and sha256 are invalid",
  // "signature is required", then the version parser's errors and
  // "maxAppVersion must be greater than or equal to minAppVersion".
  ResourceStatus validate(bool packaged) const;
  // "{} {} requires app version >= {}" / "{} {} requires app version <= {}" (bounds inclusive).
  ResourceStatus ensure_app_compatible(std::string_view app_version) const;
  // Passes for a document-verified manifest. Any other manifest is refused
  // ("resource manifest was not derived from a verified document"): none arises here.
  ResourceStatus verify_signature(std::string_view public_key) const;
  // The thirteen members; absent optionals are null.
  Json to_json() const;
  bool operator==(const ResourceManifest&) const = default;
};
Json manifests_to_json(const std::vector<ResourceManifest>& manifests);

// ---- text helpers shared by the sub-modules ----

// Removes leading and trailing Unicode White_Space from UTF-8 text.
std::string_view trim_white_space(std::string_view text);
bool contains_white_space(std::string_view text);
// Non-empty and unchanged by trimming.
bool non_blank_trimmed(std::string_view text);
// U+0000 to U+001F or U+007F to U+009F.
bool has_control_character(std::string_view text);
bool is_hex64(std::string_view text, bool lowercase_only);
// A JSON integer that is not negative, whichever way the value holds it (the reader keeps
// non-negative literals unsigned; values built in code are often signed).
std::optional<std::uint64_t> as_unsigned(const Json& value);
bool is_unsigned_equal(const Json& value, std::uint64_t expected);

// For test failure messages.
void PrintTo(const ResourceError& error, std::ostream* os);

}  // namespace vessa::resources
