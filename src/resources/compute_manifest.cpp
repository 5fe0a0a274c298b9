/*
 * Reads, checks and writes the manifest of a compute task bundle, and turns the bundle list of a
 * signed document into manifests ready to install. Reading settles only presence and JSON type;
 * the field rules run in validate, the entry's own signature is checked over the text that to_json
 * yields, and the app version range is a separate test for the installer. The list reader goes
 * through document signature, reading, marking, validation, entry signature and duplicate scope in
 * that order. The first failure ends the whole list, so a caller gets all bundles or none.
 */
#include "resources/compute_manifest.hpp"

#include <array>
#include <set>

#include <fmt/format.h>

#include "crypto/crypto.hpp"
#include "resource_io/url_policy.hpp"
#include "resources/signature.hpp"
#include "resources/v3_legacy.hpp"

namespace vessa::resources {
namespace {

// The order is a contract: read_member tests indexes 4 and 9 by number, its pointer table runs
// parallel to this list, and the array form of a manifest is read by position. Moving a name means
// changing all three.
constexpr std::array<std::string_view, 12> kMembers = {
    "url",       "version", "target",        "architecture",  "size",  "sha256",
    "signature", "keyId",   "minAppVersion", "maxAppVersion", "scope", "bundleFormat"};

std::string_view type_word(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::boolean:
      return "a boolean";
    case Json::value_t::string:
      return "a string";
    case Json::value_t::array:
      return "a sequence";
    case Json::value_t::object:
      return "a map";
    case Json::value_t::number_float:
      return "a floating point number";
    default:
      return "an integer";
  }
}

// Reads member `index` (declaration order) from `value` into the record.
ResourceStatus read_member(ComputeTaskBundleManifest& m, std::size_t index, const Json* value) {
  std::string_view name = kMembers[index];
  if (index == 9) {  // maxAppVersion: missing or null is absent
    if (value == nullptr || value->is_null()) return {};
    if (!value->is_string()) {
      return manifest_error(
          fmt::format("invalid type: {}, expected a string for `{}`", type_word(*value), name));
    }
    m.maxAppVersion = value->get<std::string>();
    return {};
  }
  // Only the object form can pass a null pointer. A JSON null gets past this test and fails below
  // as a wrong type, so "missing field" means the member is really not there.
  if (value == nullptr) return manifest_error(fmt::format("missing field `{}`", name));
  if (index == 4) {
    auto size = as_unsigned(*value);
    if (!size) {
      return manifest_error(
          fmt::format("invalid type: {}, expected u64 for `{}`", type_word(*value), name));
    }
    m.size = *size;
    return {};
  }
  if (!value->is_string()) {
    return manifest_error(
        fmt::format("invalid type: {}, expected a string for `{}`", type_word(*value), name));
  }
  std::string text = value->get<std::string>();
  // Parallel to kMembers. The two null slots are size (4) and maxAppVersion (9), which have
  // returned above, so the assignment below never goes through a null pointer.
  std::string* fields[] = {&m.url,           &m.version, &m.target,    &m.architecture,
                           nullptr,          &m.sha256,  &m.signature, &m.keyId,
                           &m.minAppVersion, nullptr,    &m.scope,     &m.bundleFormat};
  *fields[index] = std::move(text);
  return {};
}

bool blank_text(std::string_view text) {
  return trim_white_space(text).empty();
}

bool hex64_any_case(std::string_view text) {
  return is_hex64(text, false);
}

}  // namespace

ResourceResult<ComputeTaskBundleManifest> ComputeTaskBundleManifest::from_json(const Json& value) {
  ComputeTaskBundleManifest m;
  if (value.is_object()) {
    // Walks the known names, not the object's members, so the first fault reported follows
    // declaration order whatever order the JSON has.
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      auto found = value.find(std::string(kMembers[i]));
      const Json* member = found == value.end() ? nullptr : &*found;
      if (auto read = read_member(m, i, member); !read) return tl::unexpected(read.error());
    }
    return m;
  }
  if (value.is_array()) {
    // The exact length keeps value[i] in range below. An array can't leave out maxAppVersion: it
    // needs a null in the tenth place, and eleven values fail with "invalid length 11".
    if (value.size() != kMembers.size()) {
      return manifest_error(fmt::format(
          "invalid length {}, expected struct ComputeTaskBundleManifest with 12 elements",
          value.size()));
    }
    for (std::size_t i = 0; i < kMembers.size(); ++i) {
      if (auto read = read_member(m, i, &value[i]); !read) return tl::unexpected(read.error());
    }
    return m;
  }
  return manifest_error(
      fmt::format("invalid type: {}, expected struct ComputeTaskBundleManifest", type_word(value)));
}

// Also the source of the signed message: verify_signature starts from this record, so a renamed,
// added or retyped member here makes existing signatures fail.
Json ComputeTaskBundleManifest::to_json() const {
  Json out = Json::object();
  out["url"] = url;
  out["version"] = version;
  out["target"] = target;
  out["architecture"] = architecture;
  out["size"] = size;
  out["sha256"] = sha256;
  out["signature"] = signature;
  out["keyId"] = keyId;
  out["minAppVersion"] = minAppVersion;
  // Left out instead of written as null, since a null member would change the signed text. An
  // input with null and one without the member therefore give the same message.
  if (maxAppVersion) out["maxAppVersion"] = *maxAppVersion;
  out["scope"] = scope;
  out["bundleFormat"] = bundleFormat;
  return out;
}

ResourceStatus ComputeTaskBundleManifest::validate(bool packaged) const {
  const std::pair<std::string_view, const std::string*> required[] = {
      {"version", &version},
      {"url", &url},
      {"signature", &signature},
      {"keyId", &keyId},
      {"minAppVersion", &minAppVersion},
      {"scope", &scope}};
  // White space alone counts as missing. The fields not listed here have tests of their own
  // further down.
  for (const auto& [name, text] : required) {
    if (blank_text(*text)) return manifest_error(fmt::format("{} is required", name));
  }
  if (target != "any" || architecture != "any") {
    return manifest_error("compute task bundles must be platform independent");
  }
  if (bundleFormat != kComputeTaskBundleFormat) {
    return manifest_error("unsupported compute task bundle format");
  }
  // The installer uses the scope as a folder name and within the archive's file name, so it must
  // be a single portable component. The version isn't held to this, because the installer passes
  // it through safe_path_component.
  if (!compute_prepare::portable_compute_path_component(scope)) {
    return manifest_error("compute task bundle scope contains unsafe characters");
  }
  // Both ends are exact: 1 and 536,870,912 bytes pass, 0 and 536,870,913 do not.
  if (size == 0 || size > kMaxComputeTaskBundleBytes || !hex64_any_case(sha256)) {
    return manifest_error("compute task bundle size or sha256 is invalid");
  }
  auto decoded = crypto::base64_decode(signature);
  if (!decoded) return signature_error(decoded.error());
  // Tests the form only, 64 bytes being the length of an Ed25519 signature. Whether it matches the
  // record is for verify_signature to say.
  if (decoded->size() != 64 || !compute_prepare::portable_compute_path_component(keyId)) {
    return signature_error("compute task bundle signature or keyId is invalid");
  }
  if (auto parsed = resource_io::validate_download_url(url, packaged); !parsed) {
    return manifest_error(parsed.error());
  }
  auto min = signature::parse_version(minAppVersion);
  if (!min) return tl::unexpected(min.error());
  if (auto v = signature::parse_version(version); !v) return tl::unexpected(v.error());
  if (maxAppVersion) {
    auto max = signature::parse_version(*maxAppVersion);
    if (!max) return tl::unexpected(max.error());
    // Equal bounds pass, which ties a bundle to a single app version.
    if (*max < *min) {
      return manifest_error("maxAppVersion must be greater than or equal to minAppVersion");
    }
  }
  // Comes last, so a field fault is reported first. from_json leaves the flag false; a caller must
  // set it before validating in packaged mode.
  if (packaged && !document_signed) {
    return signature_error("compute task bundle metadata was not document-signed");
  }
  return {};
}

ResourceStatus ComputeTaskBundleManifest::verify_signature(std::string_view public_key) const {
  Json record = to_json();
  if (!record.is_object()) return manifest_error("task bundle must be an object");
  record.erase("signature");
  record.erase("keyId");
  // The text must equal the signer's byte for byte. It is built from the parsed fields, so members
  // that from_json ignored are not part of it.
  auto message = signature::canonical_compact_text(record);
  if (!message) return tl::unexpected(message.error());
  auto bytes = crypto::base64_decode(signature);
  if (!bytes) return signature_error(bytes.error());
  // Repeats validate's length test because this method can be called without it.
  if (bytes->size() != 64) {
    return signature_error(
        fmt::format("Ed25519 signature must be 64 bytes, got {} bytes", bytes->size()));
  }
  if (public_key.size() != 32) {
    return signature_error(
        fmt::format("Ed25519 public key must be 32 bytes, got {} bytes", public_key.size()));
  }
  auto verified = crypto::ed25519_verify(public_key, *message, *bytes);
  // An error means the check could not be carried out; a false result means it ran and the
  // signature doesn't match.
  if (!verified) return signature_error(verified.error());
  if (!*verified) return signature_error("Ed25519 signature verification failed");
  return {};
}

ResourceStatus ComputeTaskBundleManifest::ensure_app_compatible(
    std::string_view app_version) const {
  auto app = signature::parse_version(app_version);
  if (!app) return tl::unexpected(app.error());
  auto min = signature::parse_version(minAppVersion);
  if (!min) return tl::unexpected(min.error());
  // Compares parsed versions, not text. With bounds 2.0.0 and 2.3.0, an app at either bound passes
  // and 2.3.1 fails the upper test below.
  if (*app < *min) {
    return manifest_error(
        fmt::format("compute task bundle {} requires app version >= {}", scope, minAppVersion));
  }
  if (!maxAppVersion) return {};
  auto max = signature::parse_version(*maxAppVersion);
  if (!max) return tl::unexpected(max.error());
  if (*app > *max) {
    return manifest_error(
        fmt::format("compute task bundle {} requires app version <= {}", scope, *maxAppVersion));
  }
  return {};
}

}  // namespace vessa::resources

namespace vessa::resources::legacy_manifest {

ResourceResult<std::vector<ComputeTaskBundleManifest>> compute_task_bundle_manifests(
    const Json& document, std::string_view public_key) {
  auto schema = document.is_object() ? document.find("schemaVersion") : document.end();
  // The order of the tests matters: the iterator is dereferenced only once it is known not to be
  // the end. A missing schemaVersion gets the same error as a wrong one.
  if (!document.is_object() || schema == document.end() || !is_unsigned_equal(*schema, 2)) {
    return manifest_error("unsupported app-resource-v2 schemaVersion");
  }
  // Nothing under "resources" is read until the document's signature holds.
  if (auto verified = signature::verify_signed_document(document, public_key); !verified) {
    return tl::unexpected(verified.error());
  }
  auto resources = document.find("resources");
  if (resources == document.end() || !resources->is_object() ||
      !resources->contains("computeTaskBundles")) {
    return manifest_error("app-resource-v2 has no computeTaskBundles");
  }
  // Indexing a const JSON object needs the key to exist, which the contains test above ensures.
  const Json& list = (*resources)["computeTaskBundles"];
  if (!list.is_array()) return manifest_error("computeTaskBundles must be an array");
  if (list.empty() || list.size() > kMaxComputeTaskBundles) {
    return manifest_error(
        fmt::format("computeTaskBundles must contain 1-{} entries", kMaxComputeTaskBundles));
  }
  std::vector<ComputeTaskBundleManifest> out;
  out.reserve(list.size());
  std::set<std::string> scopes;
  for (const Json& entry : list) {
    const Json& raw = entry.is_object() && entry.contains("manifest") ? entry["manifest"] : entry;
    auto manifest = ComputeTaskBundleManifest::from_json(raw);
    if (!manifest) return tl::unexpected(manifest.error());
    // Must precede validate(true), which refuses an unmarked manifest. The mark is true here
    // because the enclosing document was verified above.
    manifest->document_signed = true;
    if (auto valid = manifest->validate(true); !valid) return tl::unexpected(valid.error());
    if (auto signed_ok = manifest->verify_signature(public_key); !signed_ok) {
      return tl::unexpected(signed_ok.error());
    }
    // Scopes must be unique since they name the install folders: two entries with the same scope
    // and version would unpack into the same place.
    if (!scopes.insert(manifest->scope).second) {
      return manifest_error(fmt::format("duplicate compute task bundle scope {}", manifest->scope));
    }
    out.push_back(std::move(*manifest));
  }
  return out;
}

}  // namespace vessa::resources::legacy_manifest
