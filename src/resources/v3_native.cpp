/*
 * Turns a V3 resource document into checked native manifests: for each supported target a host
 * server, a compute router and a Node sidecar. app_resource_v3_native_manifests is the entry
 * point; it validates the document, picks the bundle or the per-target layout, and hands each slot
 * to a parser that also receives the storage origin. Each parser checks the slot's metadata
 * against the values the target calls for, resolves a URL and ends in fill, which validates the
 * finished manifest. When a document describes the same artifact twice, both forms are parsed and
 * must agree. The first error ends the whole run, so a caller gets the full list or none.
 */
#include "resources/v3_native.hpp"

#include <fmt/format.h>

#include "resources/json_member.hpp"
#include "resources/v3_schema.hpp"

namespace vessa::resources {
namespace {

using v3_schema::required_v3_metadata_string;

// The closing dot matters: a key such as "...host-server.macos-x64" matches this prefix, while
// "...host-server-bundle" does not, so the prefix scan never takes a bundle slot for a per-target
// one.
constexpr std::string_view kHostPrefix = "app:resource:io.kestro.native.host-server.";
constexpr std::string_view kRouterPrefix = "app:resource:io.kestro.native.compute-router.";
constexpr std::string_view kSidecarPrefix = "app:resource:io.kestro.native.node-sidecar.";
constexpr std::string_view kHostBundle = "app:resource:io.kestro.native.host-server-bundle";
constexpr std::string_view kRouterBundle = "app:resource:io.kestro.native.compute-router-bundle";
// Serves as the required `file` text, as the last part of a nested sidecar path and as the tail of
// the bundle's sidecar URL, so a change here moves all three together.
constexpr std::string_view kSidecarFile = "executor-sidecar.cjs";

// Null covers both an absent key and a value that is not a string, so callers report the two
// alike. The pointer refers into `object` and is good only while that JSON lives unchanged.
const std::string* string_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_string() ? &v->get_ref<const std::string&>() : nullptr;
}

// Not the opposite of is_false: an absent flag, or one that is not a boolean such as the text
// "true", gives false from both. Callers can therefore demand an explicit flag either way.
bool is_true(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}
bool is_false(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  return v != nullptr && v->is_boolean() && !v->get<bool>();
}

// Also acts as the target gate. Each parser calls it first, so a target outside these four
// spellings fails before any of the slot is read.
ResourceResult<std::string> architecture_of(std::string_view target) {
  if (target == "macos-arm64" || target == "windows-arm64") return std::string("arm64");
  if (target == "macos-x64" || target == "windows-x64") return std::string("x64");
  return manifest_error(fmt::format("unsupported App Resources V3 native target {}", target));
}

// substr clamps to the text's length, so a short target is no problem; "macos-x64" yields
// "macos-x6" and compares unequal.
bool is_windows(std::string_view target) {
  return target.substr(0, 8) == "windows-";
}

// Any service but "host-server" gets the router's name, so the caller must have ruled out other
// services first, as the bundle parser does.
std::string executable_name(std::string_view service, std::string_view target) {
  std::string name = service == "host-server" ? "kestro-host-server" : "kestro-compute-router";
  if (is_windows(target)) name += ".exe";
  return name;
}

// With an implementation setting of "abc", "host-server" gives "host-server-abc". The bundle root
// must start with this directory.
std::string bundle_directory(std::string_view service) {
  return fmt::format("{}-{}", service, settings().native_implementation);
}

// Size and digest of a metadata object; nullopt when unacceptable. A missing or malformed
// sha256 text is the required-text error.
ResourceResult<std::optional<std::pair<std::uint64_t, std::string>>> size_and_digest(
    const Json& metadata, std::string_view label) {
  // A size that is absent or cannot be read as unsigned becomes 0, which the lower bound below
  // then rejects. It needs no error path of its own.
  std::uint64_t size = 0;
  const Json* s = member(metadata, "size");
  if (s != nullptr) size = as_unsigned(*s).value_or(0);
  auto sha = required_v3_metadata_string(metadata, "sha256", label);
  if (!sha) return tl::unexpected(sha.error());
  // The upper bound is inclusive: 536870912 bytes (512 MiB) passes and one byte more does not. An
  // empty optional, not an error, goes back so that each caller can put its own service name in
  // the message.
  if (size < 1 || size > 536870912 || !is_hex64(*sha, false)) {
    return std::optional<std::pair<std::uint64_t, std::string>>();
  }
  // The digest is stored in lower case whatever the document used, so "AB12..." and "ab12..." lead
  // to the same manifest. Only A to F need folding because the hex check has already passed.
  std::string lower = *sha;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::optional(std::pair{size, lower});
}

// Shared last step of the slot parsers. It marks the manifest as verified without testing the
// slot, so call it only once the slot's own checks have passed.
ResourceResult<ResourceManifest> fill(std::string service, std::string version,
                                      std::string_view target, std::string architecture,
                                      std::string url, std::uint64_t size, std::string sha256,
                                      std::string min_app, std::optional<std::string> max_app,
                                      std::optional<std::string> sidecar_version, bool packaged) {
  ResourceManifest m;
  m.schemaVersion = 1;
  m.service = std::move(service);
  m.version = std::move(version);
  m.target = std::string(target);
  m.architecture = std::move(architecture);
  m.url = std::move(url);
  m.size = size;
  m.sha256 = std::move(sha256);
  // Fixed text, not values read from the document: manifests built here all carry the same
  // signature and key id.
  m.signature = "core-https-authority-v3";
  m.keyId = "core-app-resources-v3";
  m.minAppVersion = std::move(min_app);
  m.maxAppVersion = std::move(max_app);
  m.nodeSidecarVersion = std::move(sidecar_version);
  m.document_verified = true;
  // Runs after every field is set so that it judges the complete manifest; on failure the
  // half-accepted manifest is dropped and only the error leaves.
  if (auto s = m.validate(packaged); !s) return tl::unexpected(s.error());
  return m;
}

// Does the required text exist and equal `expected`? A missing text is its own error.
ResourceResult<bool> text_equals(const Json& metadata, std::string_view key, std::string_view label,
                                 std::string_view expected) {
  auto v = required_v3_metadata_string(metadata, key, label);
  if (!v) return tl::unexpected(v.error());
  return *v == expected;
}

}  // namespace

namespace v3_native_compat {

// Reads a slot that holds one service for one target. It is the main source when there are no
// bundles, and a cross-check against the bundle when there are. `service` is not checked here; the
// callers pass "host-server" or "compute-router".
ResourceResult<ResourceManifest> app_resource_v3_legacy_native_manifest(
    const Json& slot, std::string_view service, std::string_view target,
    const url::Url& storage_origin, bool packaged) {
  auto arch = architecture_of(target);
  if (!arch) return tl::unexpected(arch.error());
  const Json* metadata = member(slot, "metadata");
  if (metadata == nullptr || !metadata->is_object()) {
    return manifest_error(fmt::format("{} metadata is missing", service));
  }
  const std::pair<std::string_view, std::string> texts[] = {
      {"service", std::string(service)},
      {"platform", std::string(target)},
      {"architecture", *arch},
      {"implementation", settings().native_implementation}};
  // The order of the texts decides which error is seen. A wrong platform stops the loop, so a
  // missing architecture after it goes unreported, while a missing text reached before any
  // mismatch returns its own error.
  bool matches = true;
  for (const auto& [key, expected] : texts) {
    auto eq = text_equals(*metadata, key, service, expected);
    if (!eq) return tl::unexpected(eq.error());
    if (!*eq) matches = false;
    if (!matches) break;
  }
  if (!matches || !is_true(*metadata, "executable")) {
    return manifest_error(fmt::format("{} metadata does not match {}", service, target));
  }
  auto sd = size_and_digest(*metadata, service);
  if (!sd) return tl::unexpected(sd.error());
  if (!*sd) return manifest_error(fmt::format("{} size or SHA-256 is invalid", service));
  const std::string* version = string_member(slot, "version");
  if (version == nullptr) return manifest_error(fmt::format("{} version is missing", service));
  // The app version bounds are optional. A value that is absent or not a string falls back to
  // "0.0.0" for the lower bound and to no upper bound.
  std::string min_app = "0.0.0";
  if (const auto* v = string_member(*metadata, "minAppVersion")) min_app = *v;
  std::optional<std::string> max_app;
  if (const auto* v = string_member(*metadata, "maxAppVersion")) max_app = *v;
  auto url = v3_schema::app_resource_v3_artifact_url(slot, storage_origin, packaged);
  if (!url) return tl::unexpected(url.error());
  // The router's manifest names the sidecar version it goes with, which is the router's own
  // version. A host server leaves the field empty.
  std::optional<std::string> sidecar;
  if (service == "compute-router") sidecar = *version;
  return fill(std::string(service), *version, target, *arch, *url, (*sd)->first, (*sd)->second,
              min_app, max_app, sidecar, packaged);
}

// One bundle slot describes all targets, and this takes out the manifest for one of them. Since it
// is called once per target, the checks on the bundle as a whole run again each time.
ResourceResult<ResourceManifest> app_resource_v3_bundle_target_manifest(
    const Json& slot, std::string_view service, std::string_view target,
    const url::Url& storage_origin, bool packaged) {
  auto arch = architecture_of(target);
  if (!arch) return tl::unexpected(arch.error());
  // Must come before executable_name, which would give an unknown service the router's file name.
  if (service != "host-server" && service != "compute-router") {
    return manifest_error(fmt::format("unsupported App Resources V3 native service {}", service));
  }
  const std::string file = executable_name(service, target);
  const std::string* type = string_member(slot, "type");
  if (type == nullptr || *type != "bucket") {
    return manifest_error(fmt::format("{} bundle root must be a bucket artifact", service));
  }
  const std::string* version = string_member(slot, "version");
  if (version == nullptr) return manifest_error(fmt::format("{} version is missing", service));
  const std::string* root = string_member(slot, "value");
  if (root == nullptr) return manifest_error(fmt::format("{} bundle root is missing", service));
  if (auto s = v3_schema::validate_v3_bucket_path(*root); !s) return tl::unexpected(s.error());
  // Ties the path to the declared version: with implementation "abc" and version "1.2.0", the host
  // server root must be exactly "host-server-abc/1.2.0". A new version with an old directory is
  // refused.
  if (*root != fmt::format("{}/{}", bundle_directory(service), *version)) {
    return manifest_error(
        fmt::format("{} bundle root must match its versioned R2 directory", service));
  }
  const Json* metadata = member(slot, "metadata");
  if (metadata == nullptr || !metadata->is_object()) {
    return manifest_error(fmt::format("{} bundle metadata is missing", service));
  }
  if (!v3_schema::exact_object_keys(*metadata, {"service", "implementation", "targets"})) {
    return manifest_error(fmt::format("{} bundle metadata is invalid", service));
  }
  auto svc = text_equals(*metadata, "service", service, service);
  if (!svc) return tl::unexpected(svc.error());
  if (!*svc) return manifest_error(fmt::format("{} bundle metadata is invalid", service));
  auto impl = text_equals(*metadata, "implementation", service, settings().native_implementation);
  if (!impl) return tl::unexpected(impl.error());
  if (!*impl) return manifest_error(fmt::format("{} bundle metadata is invalid", service));
  const Json* targets = member(*metadata, "targets");
  if (targets == nullptr || !targets->is_object()) {
    return manifest_error(fmt::format("{} bundle targets are missing", service));
  }
  // The two tests work together: the count rules out extra targets and the lookups rule out
  // missing ones. A bundle lacking one target thus fails for every target asked for, not just for
  // the absent one.
  bool exact = targets->size() == 4;
  for (auto t : v3_native::kNativeTargets) {
    if (member(*targets, t) == nullptr) exact = false;
  }
  if (!exact) {
    return manifest_error(
        fmt::format("{} bundle must declare exactly the supported native targets", service));
  }
  const Json* descriptor = member(*targets, target);
  if (descriptor == nullptr || !descriptor->is_object()) {
    return manifest_error(fmt::format("{} bundle target {} is missing", service, target));
  }
  // The two dependency ids belong to the router alone, so the key list is built per service before
  // the exact key check. A host server descriptor that carries them is a mismatch.
  std::vector<std::string_view> allowed = {"platform",   "architecture", "file",
                                           "executable", "size",         "sha256"};
  if (service == "compute-router") {
    allowed.push_back("nodeRuntimeResourceId");
    allowed.push_back("nodeSidecarResourceId");
  }
  auto mismatch = [&] {
    return manifest_error(fmt::format("{} bundle descriptor does not match {}", service, target));
  };
  if (!v3_schema::exact_object_keys(*descriptor, allowed)) return mismatch();
  const std::pair<std::string_view, std::string> texts[] = {
      {"platform", std::string(target)}, {"architecture", *arch}, {"file", file}};
  for (const auto& [key, expected] : texts) {
    auto eq = text_equals(*descriptor, key, service, expected);
    if (!eq) return tl::unexpected(eq.error());
    if (!*eq) return mismatch();
  }
  if (!is_true(*descriptor, "executable")) return mismatch();
  // The router must name the runtime derived from this target and the sidecar of the same target.
  // The sidecar id is its resource key without the leading "app:resource:", for example
  // "io.kestro.native.node-sidecar.macos-arm64".
  if (service == "compute-router") {
    auto runtime_id = v3_schema::node_runtime_resource_id(target, *arch);
    if (!runtime_id) return tl::unexpected(runtime_id.error());
    const std::string* runtime = string_member(*descriptor, "nodeRuntimeResourceId");
    const std::string* sidecar = string_member(*descriptor, "nodeSidecarResourceId");
    if (runtime == nullptr || *runtime != *runtime_id || sidecar == nullptr ||
        *sidecar != fmt::format("io.kestro.native.node-sidecar.{}", target)) {
      return manifest_error(
          fmt::format("compute-router bundle dependencies do not match {}", target));
    }
  }
  auto sd = size_and_digest(*descriptor, service);
  if (!sd) return tl::unexpected(sd.error());
  if (!*sd) return manifest_error(fmt::format("{} size or SHA-256 is invalid", service));
  // The descriptor holds no path, so the location is put together from root, target and file:
  // "host-server-abc/1.2.0/windows-x64/kestro-host-server.exe" for the root above.
  auto url = v3_schema::app_resource_v3_value_url(
      "bucket", fmt::format("{}/{}/{}", *root, target, file), storage_origin, packaged);
  if (!url) return tl::unexpected(url.error());
  std::optional<std::string> sidecar;
  if (service == "compute-router") sidecar = *version;
  // The allowed descriptor keys include no app version bounds, so the open range "0.0.0" with no
  // upper limit is used.
  return fill(std::string(service), *version, target, *arch, *url, (*sd)->first, (*sd)->second,
              "0.0.0", std::nullopt, sidecar, packaged);
}

// Reads the sidecar described inside a router slot's metadata. The nested object has its own path,
// size and digest, but the version is taken from the router slot around it.
ResourceResult<ResourceManifest> app_resource_v3_nested_sidecar_manifest(
    const Json& slot, std::string_view target, const url::Url& storage_origin, bool packaged) {
  auto arch = architecture_of(target);
  if (!arch) return tl::unexpected(arch.error());
  const Json* metadata = member(slot, "metadata");
  if (metadata == nullptr || !metadata->is_object()) {
    return manifest_error("compute-router metadata is missing");
  }
  const Json* sidecar = member(*metadata, "sidecar");
  if (sidecar == nullptr || !sidecar->is_object()) {
    return manifest_error("compute-router sidecar metadata is missing");
  }
  auto runtime_id = v3_schema::node_runtime_resource_id(target, *arch);
  if (!runtime_id) return tl::unexpected(runtime_id.error());
  auto value = required_v3_metadata_string(*sidecar, "value", "node-sidecar");
  if (!value) return tl::unexpected(value.error());
  auto file = required_v3_metadata_string(*sidecar, "file", "node-sidecar");
  if (!file) return tl::unexpected(file.error());
  const std::string* runtime = string_member(*sidecar, "nodeRuntimeResourceId");
  // Keeps what follows the last slash, or the whole text when there is none:
  // "a/b/executor-sidecar.cjs" gives "executor-sidecar.cjs". The view points into `value`, which
  // outlives it.
  auto last_slash = value->rfind('/');
  std::string_view last = last_slash == std::string::npos
                              ? std::string_view(*value)
                              : std::string_view(*value).substr(last_slash + 1);
  // The file name is checked twice, in `file` and at the end of the path, so the two cannot
  // disagree. The flag must be present and false; leaving it out is an error.
  if (runtime == nullptr || *runtime != *runtime_id || *file != kSidecarFile ||
      last != kSidecarFile || !is_false(*sidecar, "executable")) {
    return manifest_error("compute-router sidecar metadata is invalid");
  }
  auto sd = size_and_digest(*sidecar, "node-sidecar");
  if (!sd) return tl::unexpected(sd.error());
  if (!*sd) return manifest_error("node-sidecar size or SHA-256 is invalid");
  const std::string* version = string_member(slot, "version");
  if (version == nullptr) return manifest_error("compute-router version is missing");
  // Uses the nested path, since the slot's own value locates the router and not the sidecar.
  auto url = v3_schema::app_resource_v3_value_url("bucket", *value, storage_origin, packaged);
  if (!url) return tl::unexpected(url.error());
  return fill("node-sidecar", *version, target, *arch, *url, (*sd)->first, (*sd)->second, "0.0.0",
              std::nullopt, std::nullopt, packaged);
}

// Compares two descriptions of one artifact by identity, location and content. App version bounds
// and the sidecar version are left out, so a legacy slot with a minAppVersion of "1.0.0" still
// matches a bundle entry that has "0.0.0".
ResourceStatus ensure_matching_native_manifests(const ResourceManifest& canonical,
                                                const ResourceManifest& other,
                                                std::string_view label) {
  // Takes its argument by value, so the manifests keep their own spelling of the digest.
  auto lower = [](std::string s) {
    for (char& c : s) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return s;
  };
  bool same = canonical.service == other.service && canonical.version == other.version &&
              canonical.target == other.target && canonical.architecture == other.architecture &&
              canonical.url == other.url && canonical.size == other.size &&
              lower(canonical.sha256) == lower(other.sha256);
  if (!same) {
    return manifest_error(
        fmt::format("{} conflicts with the canonical resource for {}", label, canonical.target));
  }
  return {};
}

}  // namespace v3_native_compat

namespace v3_native {

// Reads a sidecar that has a slot of its own. `compute_router_bundle` is null when the document
// has no bundles, and the check that ties the sidecar to the bundle is then skipped.
ResourceResult<ResourceManifest> app_resource_v3_explicit_sidecar_manifest(
    const Json& slot, std::string_view target, const url::Url& storage_origin, bool packaged,
    const Json* compute_router_bundle) {
  auto arch = architecture_of(target);
  if (!arch) return tl::unexpected(arch.error());
  const std::string* type = string_member(slot, "type");
  if (type == nullptr || *type != "bucket") {
    return manifest_error("node-sidecar must be a bucket artifact");
  }
  const std::string* value = string_member(slot, "value");
  if (value == nullptr) return manifest_error("node-sidecar value is missing");
  const Json* metadata = member(slot, "metadata");
  if (metadata == nullptr || !metadata->is_object()) {
    return manifest_error("node-sidecar metadata is missing");
  }
  auto mismatch = [&] {
    return manifest_error(fmt::format("node-sidecar metadata does not match {}", target));
  };
  if (!v3_schema::exact_object_keys(
          *metadata, {"service", "implementation", "platform", "architecture", "file", "executable",
                      "size", "sha256", "nodeRuntimeResourceId"})) {
    return mismatch();
  }
  // The implementation here is the fixed text "node", unlike the host server and router, which
  // must match the configured native implementation.
  const std::pair<std::string_view, std::string> texts[] = {{"service", "node-sidecar"},
                                                            {"implementation", "node"},
                                                            {"platform", std::string(target)},
                                                            {"architecture", *arch},
                                                            {"file", std::string(kSidecarFile)}};
  for (const auto& [key, expected] : texts) {
    auto eq = text_equals(*metadata, key, "node-sidecar", expected);
    if (!eq) return tl::unexpected(eq.error());
    if (!*eq) return mismatch();
  }
  if (!is_false(*metadata, "executable")) return mismatch();
  auto runtime_id = v3_schema::node_runtime_resource_id(target, *arch);
  if (!runtime_id) return tl::unexpected(runtime_id.error());
  const std::string* runtime = string_member(*metadata, "nodeRuntimeResourceId");
  if (runtime == nullptr || *runtime != *runtime_id) {
    return manifest_error(fmt::format("node-sidecar runtime dependency does not match {}", target));
  }
  auto sd = size_and_digest(*metadata, "node-sidecar");
  if (!sd) return tl::unexpected(sd.error());
  if (!*sd) return manifest_error("node-sidecar size or SHA-256 is invalid");
  const std::string* version = string_member(slot, "version");
  if (version == nullptr) return manifest_error("node-sidecar version is missing");
  // The path must equal this tail or end with it after a slash. For version 1.2.0 on macos-arm64,
  // "x/1.2.0/macos-arm64/executor-sidecar.cjs" passes; "x1.2.0/macos-arm64/executor-sidecar.cjs"
  // fails because the character before the tail is "x", which would make it another directory.
  const std::string expected = fmt::format("{}/{}/{}", *version, target, kSidecarFile);
  bool path_ok = *value == expected ||
                 (value->size() > expected.size() &&
                  value->compare(value->size() - expected.size(), expected.size(), expected) == 0 &&
                  (*value)[value->size() - expected.size() - 1] == '/');
  if (!path_ok) {
    return manifest_error(
        fmt::format("node-sidecar path does not match {} and version {}", target, *version));
  }
  auto url = v3_schema::app_resource_v3_artifact_url(slot, storage_origin, packaged);
  if (!url) return tl::unexpected(url.error());
  // The tail check leaves the leading directories open. Here the URL is rebuilt from the bundle's
  // root and must equal the sidecar's own, and the versions must match, so a sidecar stored under
  // another root is refused.
  if (compute_router_bundle != nullptr) {
    const std::string* bundle_version = string_member(*compute_router_bundle, "version");
    if (bundle_version == nullptr) return manifest_error("compute-router version is missing");
    const std::string* root = string_member(*compute_router_bundle, "value");
    if (root == nullptr) return manifest_error("compute-router bundle root is missing");
    auto bundle_url = v3_schema::app_resource_v3_value_url(
        "bucket", fmt::format("{}/{}/{}", *root, target, kSidecarFile), storage_origin, packaged);
    if (!bundle_url) return tl::unexpected(bundle_url.error());
    if (*version != *bundle_version || *url != *bundle_url) {
      return manifest_error(
          fmt::format("node-sidecar does not belong to the compute-router bundle for {}", target));
    }
  }
  return fill("node-sidecar", *version, target, *arch, *url, (*sd)->first, (*sd)->second, "0.0.0",
              std::nullopt, std::nullopt, packaged);
}

// On success the list holds host server, router and sidecar for each target in turn, in the order
// of kNativeTargets.
ResourceResult<std::vector<ResourceManifest>> app_resource_v3_native_manifests(const Json& document,
                                                                               bool packaged) {
  if (auto id = v3_schema::validate_app_resource_v3_manifest(document); !id) {
    return tl::unexpected(id.error());
  }
  const Json* resources = member(document, "resources");
  if (resources == nullptr || !resources->is_object()) {
    return manifest_error("App Resources V3 resources are missing");
  }
  auto origin = v3_schema::app_resource_v3_storage_origin(document, packaged);
  if (!origin) return tl::unexpected(origin.error());

  const std::pair<std::string_view, std::string_view> passes[] = {{kHostPrefix, "host-server"},
                                                                  {kRouterPrefix, "compute-router"},
                                                                  {kSidecarPrefix, "node-sidecar"}};
  // The loop further down looks slots up by exact key and would pass over an unknown target in
  // silence. This scan turns such a key into an error first.
  for (const auto& [prefix, service] : passes) {
    for (const auto& [key, value] : resources->items()) {
      // A key shorter than the prefix compares unequal, so the substr below is reached only when
      // the key is long enough.
      if (key.compare(0, prefix.size(), prefix) != 0) continue;
      std::string_view rest = std::string_view(key).substr(prefix.size());
      bool known = false;
      for (auto t : kNativeTargets) known = known || rest == t;
      if (!known) {
        return manifest_error(
            fmt::format("App Resources V3 contains an invalid {} target {}", service, rest));
      }
    }
  }
  const Json* host_bundle = member(*resources, kHostBundle);
  const Json* router_bundle = member(*resources, kRouterBundle);
  if ((host_bundle == nullptr) != (router_bundle == nullptr)) {
    return manifest_error(fmt::format("official App Resources V3 must contain both {} and {}",
                                      kHostBundle, kRouterBundle));
  }
  // Testing one pointer is enough because the check above lets through both bundles or neither.
  // Without it the router bundle could be null where it is dereferenced below.
  const bool bundle_layout = host_bundle != nullptr;

  std::vector<ResourceManifest> list;
  // Three manifests for each of four targets.
  list.reserve(12);
  for (auto target : kNativeTargets) {
    const Json* host = member(*resources, fmt::format("{}{}", kHostPrefix, target));
    const Json* router = member(*resources, fmt::format("{}{}", kRouterPrefix, target));
    const Json* explicit_sidecar = member(*resources, fmt::format("{}{}", kSidecarPrefix, target));
    ResourceManifest host_manifest, router_manifest;
    // Without bundles the per-target slots are the only source, so both are required. With bundles
    // they are optional.
    if (!bundle_layout) {
      if (host == nullptr) {
        return manifest_error(
            fmt::format("official App Resources V3 is missing host-server for {}", target));
      }
      if (router == nullptr) {
        return manifest_error(
            fmt::format("official App Resources V3 is missing compute-router for {}", target));
      }
      auto h = v3_native_compat::app_resource_v3_legacy_native_manifest(*host, "host-server",
                                                                        target, *origin, packaged);
      if (!h) return tl::unexpected(h.error());
      auto r = v3_native_compat::app_resource_v3_legacy_native_manifest(*router, "compute-router",
                                                                        target, *origin, packaged);
      if (!r) return tl::unexpected(r.error());
      host_manifest = std::move(*h);
      router_manifest = std::move(*r);
    } else {
      auto h = v3_native_compat::app_resource_v3_bundle_target_manifest(*host_bundle, "host-server",
                                                                        target, *origin, packaged);
      if (!h) return tl::unexpected(h.error());
      auto r = v3_native_compat::app_resource_v3_bundle_target_manifest(
          *router_bundle, "compute-router", target, *origin, packaged);
      if (!r) return tl::unexpected(r.error());
      host_manifest = std::move(*h);
      router_manifest = std::move(*r);
      // A per-target slot beside a bundle is still parsed in full and must agree with it. The
      // bundle's manifest is the one kept, so the slot can cause an error but never change the
      // result.
      if (host != nullptr) {
        auto legacy = v3_native_compat::app_resource_v3_legacy_native_manifest(
            *host, "host-server", target, *origin, packaged);
        if (!legacy) return tl::unexpected(legacy.error());
        if (auto s = v3_native_compat::ensure_matching_native_manifests(
                host_manifest, *legacy, "legacy host-server resource");
            !s) {
          return tl::unexpected(s.error());
        }
      }
      if (router != nullptr) {
        auto legacy = v3_native_compat::app_resource_v3_legacy_native_manifest(
            *router, "compute-router", target, *origin, packaged);
        if (!legacy) return tl::unexpected(legacy.error());
        if (auto s = v3_native_compat::ensure_matching_native_manifests(
                router_manifest, *legacy, "legacy compute-router resource");
            !s) {
          return tl::unexpected(s.error());
        }
      }
    }
    std::optional<ResourceManifest> explicit_manifest, nested_manifest;
    // The bundle is passed on only in the bundle layout, which turns on the sidecar's version and
    // URL comparison.
    if (explicit_sidecar != nullptr) {
      auto e = app_resource_v3_explicit_sidecar_manifest(
          *explicit_sidecar, target, *origin, packaged, bundle_layout ? router_bundle : nullptr);
      if (!e) return tl::unexpected(e.error());
      explicit_manifest = std::move(*e);
    }
    if (router != nullptr) {
      const Json* metadata = member(*router, "metadata");
      // Having no nested sidecar is fine at this point. Once the key exists its content must be
      // valid, even if an explicit sidecar is used in the end.
      if (metadata != nullptr && metadata->is_object() && member(*metadata, "sidecar") != nullptr) {
        auto n = v3_native_compat::app_resource_v3_nested_sidecar_manifest(*router, target, *origin,
                                                                           packaged);
        if (!n) return tl::unexpected(n.error());
        nested_manifest = std::move(*n);
      }
    }
    ResourceManifest sidecar;
    // An explicit sidecar wins, after agreeing with a nested one if both exist. A nested sidecar
    // alone is enough only without bundles; in the bundle layout that case falls through to the
    // missing sidecar error.
    if (explicit_manifest && nested_manifest) {
      if (auto s = v3_native_compat::ensure_matching_native_manifests(
              *explicit_manifest, *nested_manifest, "nested compute-router sidecar");
          !s) {
        return tl::unexpected(s.error());
      }
      sidecar = std::move(*explicit_manifest);
    } else if (explicit_manifest) {
      sidecar = std::move(*explicit_manifest);
    } else if (nested_manifest && !bundle_layout) {
      sidecar = std::move(*nested_manifest);
    } else {
      return manifest_error(
          fmt::format("official App Resources V3 is missing explicit node-sidecar for {}", target));
    }
    // Nothing is added for a target until all three of its manifests have passed. The moved-from
    // locals are declared inside the loop, so the next target starts with fresh ones.
    list.push_back(std::move(host_manifest));
    list.push_back(std::move(router_manifest));
    list.push_back(std::move(sidecar));
  }
  return list;
}

}  // namespace v3_native
}  // namespace vessa::resources
