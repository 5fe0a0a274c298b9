/*
 * Answers questions about App Resources documents: where the cache files lie, which document is
 * active, what its id, lists and service manifests are, and whether the cached service files match
 * them. Queries on the active document go through one function that takes it from the signature
 * module and verifies it again. Readers that take a document branch on schemaVersion: 3 goes
 * through the V3 converters, others are read from their own members or refused. Every path derives
 * from one data root, read from the environment at each call.
 */
#include "resources/cache.hpp"

#include <sys/stat.h>

#include <cerrno>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "base/os_error.hpp"
#include "resources/activation.hpp"
#include "resources/json_member.hpp"
#include "resources/signature.hpp"
#include "resources/v3_legacy.hpp"
#include "resources/v3_native.hpp"
#include "url/url.hpp"

namespace vessa::resources {
namespace {

// 2 × 1024 × 1024 bytes, applied both to a whole document file and to one resource list in compact
// form.
constexpr std::size_t kMetadataCap = 2097152;

// A relative TMPDIR is passed over, since the data root would then depend on the current
// directory.
std::filesystem::path system_temp_directory() {
  auto tmpdir = base::env::get("TMPDIR");
  if (tmpdir && !tmpdir->empty() && (*tmpdir)[0] == '/') return *tmpdir;
  return "/tmp";
}

bool is_v3(const Json& document) {
  const Json* s = member(document, "schemaVersion");
  return s != nullptr && is_unsigned_equal(*s, 3);
}

// The list under `key` of the legacy form (V3) or of the document, with the reader's limits.
ResourceResult<Json> resource_list(const Json& document, const std::string& key,
                                   std::size_t max_entries, const std::string& too_many) {
  // For V3 the list pointer refers into this value, so it has to live until the list is copied out
  // at the end.
  Json source;
  const Json* list = nullptr;
  if (is_v3(document)) {
    auto legacy = v3_legacy::app_resource_v3_legacy_document(document, true);
    if (!legacy) return tl::unexpected(legacy.error());
    source = std::move(*legacy);
    list = member(source, key);
  } else {
    // The top level wins over "resources": once the key is found there, the nested object is not
    // consulted, even if the found value is no array.
    list = member(document, key);
    if (list == nullptr) {
      if (const Json* resources = member(document, "resources")) list = member(*resources, key);
    }
  }
  // A document without the list is valid and yields an empty array; a list of the wrong type is an
  // error.
  if (list == nullptr) return Json::array();
  if (!list->is_array()) return manifest_error(fmt::format("{} must be an array", key));
  // The count is checked before the dump, so a list with too many entries is never serialised.
  if (list->size() > max_entries) return manifest_error(too_many);
  std::string compact;
  try {
    compact = list->dump();
  } catch (const nlohmann::json::exception& e) {
    return manifest_error(e.what());
  }
  // The compact text is measured, so indentation in the source file does not count towards the
  // limit.
  if (compact.size() > kMetadataCap) {
    return manifest_error(fmt::format("{} exceeds the 2 MiB metadata limit", key));
  }
  return *list;
}

bool safe_id_character(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '-' || c == '_';
}

// One schema-2 service entry as a manifest (missing or mistyped members take their defaults).
ResourceManifest schema2_manifest(const Json& entry, const std::string& service,
                                  const Json& document) {
  const Json* m = member(entry, "manifest");
  // An entry may wrap its fields in a "manifest" object or carry them itself; both shapes are read
  // by the same code below.
  const Json& manifest = m != nullptr ? *m : entry;
  // A member of the wrong type reads as missing, so it gets the default here and is left to the
  // validation that follows in the caller.
  auto text = [&](const Json& from, std::string_view key) -> std::optional<std::string> {
    const Json* v = member(from, key);
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
  };
  ResourceManifest out;
  out.schemaVersion = 1;
  out.service = service;
  out.version = text(manifest, "version").value_or("");
  out.target = text(manifest, "target").value_or("desktop");
  out.architecture = text(manifest, "architecture").value_or("unknown");
  out.url = text(manifest, "url").value_or("");
  if (const Json* size = member(manifest, "size"); size && as_unsigned(*size)) {
    out.size = *as_unsigned(*size);
  }
  out.sha256 = text(manifest, "sha256").value_or("");
  // The nearest value wins: first the entry's own signature, then the document's, then empty text.
  // The key id below follows the same order.
  out.signature = text(manifest, "signature").value_or(text(document, "signature").value_or(""));
  out.keyId = text(manifest, "keyId").value_or(text(document, "keyId").value_or(""));
  out.minAppVersion = text(manifest, "minAppVersion").value_or("0.0.0");
  out.maxAppVersion = text(manifest, "maxAppVersion");
  out.nodeSidecarVersion = text(manifest, "nodeSidecarVersion");
  // This holds only because the caller has checked the signature of the whole document first.
  // Building a manifest from an unchecked document would set the mark wrongly.
  out.document_verified = true;
  return out;
}

}  // namespace

namespace compute_prepare {

// With neither this variable nor TMPDIR set, the root is "/tmp/Kestro".
std::filesystem::path data_root() {
  if (auto dir = base::env::get("KESTRO_USER_DATA_DIR")) return *dir;
  return system_temp_directory() / "Kestro";
}
// The synchronisation stores the official document under this name whatever its schema, despite
// the "v2" in it.
std::filesystem::path manifest_cache_path() {
  return data_root() / "app-resource-v2.json";
}
// Built from the cache file's parent, so the pending and previous files stay beside it if its
// directory moves.
std::filesystem::path pending_manifest_cache_path() {
  return manifest_cache_path().parent_path() / "app-resource-v2.pending.json";
}
std::filesystem::path previous_manifest_cache_path() {
  return manifest_cache_path().parent_path() / "app-resource-v2.previous.json";
}
std::filesystem::path service_cache_directory() {
  return data_root() / "services";
}
std::filesystem::path compute_task_root_directory() {
  return data_root() / "compute-tasks";
}

}  // namespace compute_prepare

namespace cache {

// The size is checked twice: stat refuses a large file before it is read, and the capped read
// catches one that grows in between. Size and parse failures are manifest errors, failures of the
// system are I/O errors.
ResourceResult<Json> read_bounded_json_file(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return io_error(base::os_error(errno));
  // A file of exactly 2097152 bytes passes this test; one of 2097153 is refused.
  if (static_cast<std::uint64_t>(st.st_size) > kMetadataCap) {
    return manifest_error(fmt::format("{} exceeds the 2 MiB metadata limit", path.string()));
  }
  base::json::ReadOptions options;
  options.cap = kMetadataCap;
  options.too_large = [p = path.string()](std::size_t, std::uint64_t) {
    return fmt::format("{} exceeds the 2 MiB metadata limit", p);
  };
  auto text = base::json::read_file_capped(path, options);
  if (!text) {
    if (text.error().kind == base::json::FileReadError::Kind::too_large) {
      return manifest_error(text.error().message);
    }
    return io_error(text.error().message);
  }
  base::json::ParseOptions parse;
  // A document that repeats a key is not refused at this point.
  parse.refuse_duplicate_keys = false;
  auto parsed = base::json::parse_strict(*text, parse);
  if (!parsed) return manifest_error(parsed.error());
  return std::move(*parsed);
}

// There are three outcomes: an error, an empty optional when no document is active, and the
// verified document. Callers must test both levels before they dereference.
ResourceResult<std::optional<Json>> verified_cached_app_resource_document() {
  auto active = signature::active_core_v3_document();
  if (!active) return tl::unexpected(active.error());
  if (!*active) return std::optional<Json>();
  // The check is repeated on every call, so each query built on this function pays for a full
  // verification.
  if (auto id = activation::verify_app_resource_document_with((*active)->document, true); !id) {
    return tl::unexpected(id.error());
  }
  return std::optional<Json>(std::move((*active)->document));
}

// An error and the absence of a document both become false, and the reason is lost.
bool cached_manifest_is_usable() {
  auto document = verified_cached_app_resource_document();
  return document && document->has_value();
}

ResourceResult<std::optional<std::string>> current_app_resource_id() {
  auto document = verified_cached_app_resource_document();
  if (!document) return tl::unexpected(document.error());
  // An empty result means either that no document is active or that the active one has no id as
  // text.
  if (!*document) return std::optional<std::string>();
  return app_resource_id_from_document(**document);
}

ResourceResult<std::vector<ResourceManifest>> active_app_resource_native_manifests() {
  auto document = verified_cached_app_resource_document();
  if (!document) return tl::unexpected(document.error());
  // Unlike the id query, this one treats the absence of an active document as an error, because a
  // caller could not tell an empty list from a document without services.
  if (!*document) return manifest_error("no active App Resources V3 document is available");
  return v3_native::app_resource_v3_native_manifests(**document, true);
}

// The limit is inclusive: 64 entries pass, 65 fail.
ResourceResult<Json> aeft_resources_from_document(const Json& document) {
  return resource_list(document, "aeft", 64, "aeft exceeds 64 platform artifacts");
}

ResourceResult<Json> additional_resources_from_document(const Json& document) {
  return resource_list(document, "additionalResources", 4096,
                       "additionalResources exceeds 4096 entries");
}

// Characters outside the kept set become underscores, so a slash in the version cannot add a
// directory. For service "node-sidecar", version "1.2.0+b/7" and target "macos-x64" the name is
// "node-sidecar-1.2.0_b_7-macos-x64.cjs". Versions "1.0+1" and "1.0_1" share one name; the size
// and digest check tells their files apart.
std::filesystem::path cached_artifact_path(const ResourceManifest& manifest) {
  std::string version = manifest.version;
  for (char& c : version) {
    bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                c == '.' || c == '-';
    if (!keep) c = '_';
  }
  std::string name = fmt::format("{}-{}-{}{}", manifest.service, version, manifest.target,
                                 manifest.service == "node-sidecar" ? ".cjs" : "");
  return compute_prepare::service_cache_directory() / name;
}

// True only when the Node runtime is ready and all three services have a compatible manifest whose
// cached file matches. Every failure on the way, including the lack of an active document, is
// reported as false.
bool cached_native_services_ready(const NodeRuntimeReady& node_runtime_ready) {
  auto manifests = active_app_resource_native_manifests();
  if (!manifests) return false;
  const std::string target = "macos-x64";
  // An unset callback counts as not ready. The question comes before the loop, so the files are
  // not hashed in vain.
  if (!node_runtime_ready || !node_runtime_ready()) return false;
  const std::string app_version = settings().app_version;
  for (const char* service : {"host-server", "compute-router", "node-sidecar"}) {
    const ResourceManifest* found = nullptr;
    // The first manifest for the service and target decides; a later one for the same pair is not
    // tried if the first fails.
    for (const auto& m : *manifests) {
      if (m.service == service && m.target == target) {
        found = &m;
        break;
      }
    }
    if (found == nullptr) return false;
    if (!found->ensure_app_compatible(app_version)) return false;
    if (!artifact::verify_artifact_file(cached_artifact_path(*found), found->size, found->sha256)) {
      return false;
    }
  }
  return true;
}

// The length is checked before parsing, and size counts bytes, so text outside ASCII reaches the
// limit with fewer characters. Plain HTTP is accepted here, unlike in the front origin match of
// the activation.
ResourceStatus validate_dev_remote_url(std::string_view name, std::string_view text) {
  if (text.size() > 4096) return manifest_error(fmt::format("{} exceeds 4096 characters", name));
  auto parsed = url::Url::parse(text);
  if (!parsed) return manifest_error(fmt::format("{} is invalid: {}", name, parsed.error()));
  auto scheme = parsed->scheme_view();
  if ((scheme != "http" && scheme != "https") || !parsed->username().empty() ||
      !parsed->password().empty() || !parsed->has_host() || parsed->hostname().empty()) {
    return manifest_error(fmt::format("{} must be an HTTP(S) URL without credentials", name));
  }
  return {};
}

ResourceResult<std::string> normalize_front_base_url(std::string_view text) {
  if (auto s = validate_dev_remote_url("FRONT_URL", text); !s) return tl::unexpected(s.error());
  auto parsed = url::Url::parse(text);
  if (!parsed) return manifest_error(fmt::format("FRONT_URL is invalid: {}", parsed.error()));
  std::string path = parsed->pathname();
  // The closing slash makes the URL usable as a base: a relative "x" resolved against "/app" gives
  // "/x", but against "/app/" it gives "/app/x".
  if (path.empty() || path.back() != '/') parsed->set_pathname(path + "/");
  return parsed->href();
}

// "id" takes precedence over "appResourceId". If "id" is present but no string, the result is
// empty and the other field is not tried. Text must have 1 to 256 characters from the permitted
// set, otherwise it is an error and not an empty result.
ResourceResult<std::optional<std::string>> app_resource_id_from_document(const Json& document) {
  const Json* id = member(document, "id");
  if (id == nullptr) id = member(document, "appResourceId");
  if (id == nullptr || !id->is_string()) return std::optional<std::string>();
  const auto& text = id->get_ref<const std::string&>();
  bool safe = !text.empty() && text.size() <= 256;
  for (char c : text) safe = safe && safe_id_character(c);
  if (!safe) return manifest_error("app resource id contains unsafe characters");
  return std::optional<std::string>(text);
}

// Stricter than the plain reader above: a missing id is an error, and the text must start with one
// of two prefixes. Searching backwards from position 0 can match only at the start, so "x_ar_1" is
// refused.
ResourceResult<std::string> canonical_signed_app_resource_id(const Json& document) {
  auto id = app_resource_id_from_document(document);
  if (!id) return tl::unexpected(id.error());
  if (!*id) return manifest_error("signed app resource id is missing");
  const std::string& text = **id;
  if (text.rfind("ar_", 0) != 0 && text.rfind("app-resource_", 0) != 0) {
    return manifest_error("signed app resource id must use a trusted ar_ or app-resource_ prefix");
  }
  const Json* a = member(document, "id");
  const Json* b = member(document, "appResourceId");
  // Both fields must agree, because this function returns "id" first while the selection in
  // activation.cpp compares "appResourceId".
  if (a != nullptr && b != nullptr && a->is_string() && b->is_string() && *a != *b) {
    return manifest_error("signed app resource id fields do not match");
  }
  return text;
}

}  // namespace cache

namespace legacy_manifest {

// Schema 3 is handed on at once and does not use the public key. For schema 2 the id and the
// signature are checked before the resources are read, and that order is what the verified mark on
// each manifest relies on.
ResourceResult<std::vector<ResourceManifest>> app_resource_v2_manifests(
    const Json& document, bool packaged, std::string_view public_key) {
  const Json* schema = member(document, "schemaVersion");
  if (schema != nullptr && is_unsigned_equal(*schema, 3)) {
    return v3_native::app_resource_v3_native_manifests(document, packaged);
  }
  if (schema == nullptr || !is_unsigned_equal(*schema, 2)) {
    return manifest_error("unsupported app-resource-v2 schemaVersion");
  }
  if (auto id = cache::canonical_signed_app_resource_id(document); !id) {
    return tl::unexpected(id.error());
  }
  if (auto verified = signature::verify_signed_document(document, public_key); !verified) {
    return tl::unexpected(verified.error());
  }
  const Json* resources = member(document, "resources");
  if (resources == nullptr || !resources->is_object()) {
    return manifest_error("app-resource-v2.resources must be an object");
  }
  // Two spellings of a key can lead to the same service, so one document may yield several
  // manifests for it. The list follows the order of this table, not that of the document.
  static const std::pair<const char*, const char*> kServiceKeys[] = {
      {"computeRouter", "compute-router"},
      {"computeRouterNative", "compute-router"},
      {"hostServer", "host-server"},
      {"hostServerNative", "host-server"},
      {"nodeSidecar", "node-sidecar"}};
  std::vector<ResourceManifest> list;
  for (const auto& [key, service] : kServiceKeys) {
    const Json* value = member(*resources, key);
    if (value == nullptr) continue;
    std::vector<const Json*> entries;
    // A service may hold one entry or an array of them. The pointers refer into the document,
    // which outlives this loop.
    if (value->is_array()) {
      for (const auto& e : *value) entries.push_back(&e);
    } else {
      entries.push_back(value);
    }
    for (const Json* entry : entries) {
      auto manifest = schema2_manifest(*entry, service, document);
      // One invalid entry rejects the whole document, even when the entries before it were valid.
      if (auto s = manifest.validate(packaged); !s) return tl::unexpected(s.error());
      list.push_back(std::move(manifest));
    }
  }
  // Reached with an empty list when none of the keys is present or when those present hold only
  // empty arrays.
  if (list.empty()) return manifest_error("app-resource-v2 has no native resources");
  return list;
}

}  // namespace legacy_manifest
}  // namespace vessa::resources
