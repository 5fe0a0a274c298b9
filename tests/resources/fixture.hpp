#pragma once
// Valid App Resources V3 documents for the tests, built from parts so each test can break one
// thing. Both layouts pass the whole packaged document check.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "resources/resources.hpp"

namespace vessa::test::resources {

using Json = nlohmann::json;

// The test build's constants: a loopback-mappable Core API origin, the given signing key, the
// native implementation word "native", Node.js 24.19.0, app version 2.4.0.
vessa::resources::Settings test_settings(std::string signing_public_key = std::string(32, '\0'));

inline constexpr std::string_view kStorageOrigin = "https://storage.kestro.example";
inline constexpr std::string_view kDocumentId = "ar_2024-05-01_12-30_abc1234";
inline constexpr std::string_view kTargets[] = {"macos-arm64", "macos-x64", "windows-arm64",
                                                "windows-x64"};

Json artifact(std::string_view slot, std::string_view type, std::string_view value,
              std::string_view version, Json metadata = Json::object());
// A hex digest that differs per label.
std::string digest_of(std::string_view label);
// A compute slot whose integrity metadata is complete and whose digest matches.
Json compute_slot(std::string_view id, std::string_view version);
Json node_runtime_slot(std::string_view platform, std::string_view arch);
Json per_target_host(std::string_view target);
Json per_target_router(std::string_view target, bool nested_sidecar = true);
Json explicit_sidecar(std::string_view target, std::string_view version);
Json host_bundle();
Json router_bundle();

// Per-target layout with nested sidecars.
Json valid_document();
// Bundle layout with explicit sidecars.
Json bundle_document();

// The slot map of a document, for mutation.
Json& slots(Json& document);

}  // namespace vessa::test::resources

namespace vessa::test::resources {

// The test tree's independent signer (signer/sign.js, its own canonical writer, signing with
// `openssl pkeyutl`) with an Ed25519 key made for this test process.
class NodeSigner {
 public:
  NodeSigner();
  ~NodeSigner();
  NodeSigner(const NodeSigner&) = delete;
  NodeSigner& operator=(const NodeSigner&) = delete;
  // The 32 raw bytes of the public key.
  const std::string& public_key() const { return public_key_; }
  // The document with `signature` and `keyId` set, as the signer's canonical text.
  std::string sign(const Json& document, std::string_view key_id = "core-app-resources-v3") const;
  // The signer's canonical text of a JSON text.
  std::string canonical(const std::string& json_text) const;

 private:
  std::string directory_;
  std::string public_key_;
};

// Runs a shell command and returns its standard output; throws when it fails.
std::string run_command(const std::string& command);

}  // namespace vessa::test::resources
