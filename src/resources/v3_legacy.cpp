/*
 * Rewrites a V3 document in the legacy layout and checks the compute bundle metadata it carries.
 * The document is validated first, then the fixed slots become named members and the remaining
 * resources are sorted by key prefix into three lists. Each entry is built by the same artifact
 * function, which adds the stricter Node runtime rules when the id calls for them. In a packaged
 * build a compute artifact must also pass the bundle integrity check, which rests on the path
 * helpers at the end. The first failure ends the conversion, so a partly built document is never
 * returned.
 */
#include "resources/v3_legacy.hpp"

#include <algorithm>
#include <set>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "resources/activation.hpp"
#include "resources/json_member.hpp"
#include "resources/v3_native.hpp"
#include "resources/v3_schema.hpp"

namespace vessa::resources {
namespace {

// substr clamps to the length of the text, so a text shorter than the prefix compares unequal
// instead of failing.
bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

// A missing member gives nothing, which lets callers treat it like a value out of range.
std::optional<std::uint64_t> unsigned_member(const Json& object, std::string_view key) {
  const Json* v = member(object, key);
  if (v == nullptr) return std::nullopt;
  return as_unsigned(*v);
}

// The Node.js runtime rules of one entry: checks the metadata and writes the normalised values.
ResourceStatus apply_node_runtime_rules(const std::string& id, const Json& artifact, Json& entry,
                                        Json& metadata) {
  // Splits the id at its dots and keeps empty pieces: "node-runtime.darwin.arm64" gives three
  // parts, and "node-runtime..x64" also gives three, with an empty platform that the check below
  // refuses.
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    auto dot = id.find('.', start);
    parts.push_back(id.substr(start, dot == std::string::npos ? dot : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  if (parts.size() != 3 || parts[0] != "node-runtime") {
    return manifest_error("App Resources V3 Node runtime id is invalid");
  }
  const Json* version = member(artifact, "version");
  if (version == nullptr || !version->is_string()) {
    return manifest_error("V3 artifact version is missing");
  }
  // The normalised form is what gets compared with the metadata and later written out, so two
  // spellings with the same normal form agree.
  auto release = normalize_node_runtime_release_version(version->get_ref<const std::string&>());
  if (!release) return manifest_error("V3 Node runtime release version must be an exact semver");

  // Stays empty when the metadata version is absent, not a string or not normalisable; the
  // combined check then fails.
  std::optional<std::string> metadata_release;
  if (const Json* mv = member(metadata, "version"); mv && mv->is_string()) {
    metadata_release = normalize_node_runtime_release_version(mv->get_ref<const std::string&>());
  }
  std::optional<std::string> source_version;
  // Only an absent nodeSourceVersion falls back to the artifact version. One that is present but
  // not a string leaves the value empty and so fails, rather than being ignored.
  if (const Json* nsv = member(metadata, "nodeSourceVersion")) {
    if (nsv->is_string()) {
      source_version = normalize_node_runtime_version(nsv->get_ref<const std::string&>());
    }
  } else {
    source_version = normalize_node_runtime_version(version->get_ref<const std::string&>());
  }
  const std::string& platform = parts[1];
  const std::string& arch = parts[2];
  const std::string target = fmt::format("{}-{}", platform, arch);
  auto string_is = [&](std::string_view key, std::string_view expected) {
    const Json* v = member(metadata, key);
    return v != nullptr && v->is_string() && v->get_ref<const std::string&>() == expected;
  };
  // The range is 1 byte to 256 MiB; a missing member fails as well.
  auto bounded_size = [&](std::string_view key) {
    auto v = unsigned_member(metadata, key);
    return v && *v >= 1 && *v <= 268435456;
  };
  auto hex = [&](std::string_view key) {
    const Json* v = member(metadata, key);
    return v != nullptr && v->is_string() && is_hex64(v->get_ref<const std::string&>(), false);
  };
  const Json* executable = member(metadata, "executable");
  // The optionals are tested before they are dereferenced, so the order of the terms matters.
  // Platform and arch come from the id, which ties "target" to it: the id ending in "darwin.arm64"
  // needs "darwin-arm64". Any mismatch gives the same message with the id.
  const bool ok =
      (platform == "darwin" || platform == "win32") && (arch == "x64" || arch == "arm64") &&
      string_is("id", id) && metadata_release && *metadata_release == *release && source_version &&
      *source_version == required_node_runtime_version() && string_is("target", target) &&
      string_is("file", "node.gz") && string_is("compression", "gzip") && executable != nullptr &&
      executable->is_boolean() && executable->get<bool>() && bounded_size("size") &&
      bounded_size("binarySize") && hex("sha256") && hex("binarySha256");
  if (!ok) {
    return manifest_error(
        fmt::format("App Resources V3 Node runtime metadata does not match {}", id));
  }
  // Nothing is written until every check has passed, so a failure leaves both objects as they
  // were. nodeSourceVersion is filled in even when the input left it out.
  entry["version"] = *release;
  metadata["version"] = *release;
  metadata["nodeSourceVersion"] = *source_version;
  metadata["toolId"] = "node-runtime";
  metadata["platform"] = platform;
  metadata["arch"] = arch;
  return {};
}

// Legacy member name, then the V3 slot it is read from. Every slot listed is mandatory, so adding
// a row makes documents without that slot fail.
constexpr std::pair<std::string_view, std::string_view> kNamedEntries[] = {
    {"front", "app:front"},
    {"onboarding", "app:onboarding"},
    {"appApi", "app:api"},
    {"updater", "app:updater"},
    {"storageOrigin", "app:storage-origin"},
    {"coreApi", "core:api"},
    {"featureApi", "feature:api"},
    {"hostServer", "runtime:host-server"},
    {"computeRouter", "runtime:compute-router"},
    {"ppro", "adobe:ppro"},
    {"davinci", "app:resource:davinci"}};

}  // namespace

namespace v3_legacy {

// The id is optional because named entries carry none; when given, it is written to the entry and
// also decides whether the Node runtime rules run.
ResourceResult<Json> app_resource_v3_legacy_artifact(const Json& artifact,
                                                     const std::optional<std::string>& id,
                                                     const url::Url& storage_origin,
                                                     bool packaged) {
  Json entry = Json::object();
  if (id) entry["id"] = *id;
  const Json* version = member(artifact, "version");
  if (version == nullptr) return manifest_error("V3 artifact version is missing");
  // Copied as it stands, whatever its JSON type; for Node runtimes the normalised string replaces
  // it below.
  entry["version"] = *version;
  auto url = v3_schema::app_resource_v3_artifact_url(artifact, storage_origin, packaged);
  if (!url) return tl::unexpected(url.error());
  entry["url"] = *url;
  const Json* metadata_in = member(artifact, "metadata");
  if (metadata_in == nullptr || !metadata_in->is_object()) {
    return manifest_error("V3 artifact metadata is missing");
  }
  // A copy, because the Node rules rewrite members and the source document must not change.
  Json metadata = *metadata_in;
  // The prefix alone selects the rules, so "node-runtime.foo" is refused there for its two parts
  // instead of passing as an ordinary resource.
  if (id && id->size() >= 13 && starts_with(*id, "node-runtime.")) {
    if (auto s = apply_node_runtime_rules(*id, artifact, entry, metadata); !s) {
      return tl::unexpected(s.error());
    }
  }
  entry["metadata"] = std::move(metadata);
  return entry;
}

ResourceResult<Json> app_resource_v3_legacy_document(const Json& document, bool packaged) {
  auto id = v3_schema::validate_app_resource_v3_manifest(document);
  if (!id) return tl::unexpected(id.error());
  // Run only for its checks; the manifests themselves are not used. The native resources are left
  // out of the lists below, so this is where their errors surface in the conversion.
  if (auto natives = v3_native::app_resource_v3_native_manifests(document, packaged); !natives) {
    return tl::unexpected(natives.error());
  }
  const Json* resources = member(document, "resources");
  if (resources == nullptr || !resources->is_object()) {
    return manifest_error("App Resources V3 resources are missing");
  }
  auto origin = v3_schema::app_resource_v3_storage_origin(document, packaged);
  if (!origin) return tl::unexpected(origin.error());

  Json legacy = Json::object();
  legacy["schemaVersion"] = 3;
  // The same id goes under both member names.
  legacy["id"] = *id;
  legacy["appResourceId"] = *id;
  for (const auto& [key, slot] : kNamedEntries) {
    const Json* artifact = member(*resources, slot);
    if (artifact == nullptr) {
      return manifest_error(fmt::format("official App Resources V3 is missing {}", slot));
    }
    // Without an id the entry gets no "id" member; its key in the legacy object identifies it.
    auto entry = app_resource_v3_legacy_artifact(*artifact, std::nullopt, *origin, packaged);
    if (!entry) return tl::unexpected(entry.error());
    legacy[std::string(key)] = std::move(*entry);
  }
  std::vector<Json> computes, aeft, additional;
  for (const auto& [name, artifact] : resources->items()) {
    std::string entry_id;
    // Each branch picks an id and a target list, and the shared code after them builds the entry.
    std::vector<Json>* list = nullptr;
    if (starts_with(name, "runtime:compute:")) {
      // 16 is the length of "runtime:compute:"; the offsets 11 and 13 below match their prefixes
      // in the same way and must change with them.
      entry_id = name.substr(16);
      list = &computes;
      // Checks the artifact before it is converted; the returned file list is dropped. Development
      // builds skip this and accept compute artifacts without bundle metadata.
      if (packaged) {
        if (auto integrity = migration_download::compute_bundle_integrity(artifact); !integrity) {
          return tl::unexpected(integrity.error());
        }
      }
    } else if (starts_with(name, "adobe:aeft:")) {
      std::string rest = name.substr(11);
      // Cuts up to the first colon after the prefix: "adobe:aeft:24:panel" and "adobe:aeft:panel"
      // both give "panel". Ids in this list can therefore repeat.
      auto colon = rest.find(':');
      entry_id = colon == std::string::npos ? rest : rest.substr(colon + 1);
      list = &aeft;
    } else if (starts_with(name, "app:resource:")) {
      entry_id = name.substr(13);
      // davinci already has its own member from the named table, and native resources were handled
      // by the manifest call above.
      if (entry_id == "davinci" || starts_with(entry_id, "io.kestro.native.")) continue;
      list = &additional;
    } else {
      // Named slots end up here, having been converted already; a key with an unknown prefix is
      // ignored without an error.
      continue;
    }
    auto entry = app_resource_v3_legacy_artifact(artifact, entry_id, *origin, packaged);
    if (!entry) return tl::unexpected(entry.error());
    list->push_back(std::move(*entry));
  }
  // Relies on every listed entry having a string id, which holds because the loop above passes one
  // for each.
  auto by_id = [](const Json& a, const Json& b) {
    return a["id"].get_ref<const std::string&>() < b["id"].get_ref<const std::string&>();
  };
  std::stable_sort(computes.begin(), computes.end(), by_id);
  // Key order is not id order once the middle part is cut: "24:b" and "25:a" must become a, b.
  // Entries with equal ids keep the order in which they were read.
  std::stable_sort(aeft.begin(), aeft.end(), by_id);
  std::stable_sort(additional.begin(), additional.end(), by_id);
  if (packaged && computes.empty()) {
    return manifest_error("official App Resources V3 has no runtime:compute slots");
  }
  // These ids have been through the Node rules, which admit only darwin and win32 with x64 and
  // arm64, so the loop below asks for the complete set. It applies to development builds too.
  std::set<std::string> runtime_ids;
  for (const auto& entry : additional) {
    const auto& eid = entry["id"].get_ref<const std::string&>();
    if (starts_with(eid, "node-runtime.")) runtime_ids.insert(eid);
  }
  for (const char* required : {"node-runtime.darwin.arm64", "node-runtime.darwin.x64",
                               "node-runtime.win32.arm64", "node-runtime.win32.x64"}) {
    if (runtime_ids.count(required) == 0) {
      return manifest_error(fmt::format("official App Resources V3 is missing {}", required));
    }
  }
  // A list without entries is written as an empty array, so the member is present either way.
  legacy["computes"] = Json(std::move(computes));
  legacy["aeft"] = Json(std::move(aeft));
  legacy["additionalResources"] = Json(std::move(additional));
  return legacy;
}

}  // namespace v3_legacy

namespace compute_prepare {

bool portable_compute_path_component(std::string_view text) {
  // The empty test comes first because back() needs a character. A final dot is refused since
  // Windows drops it, which would make "a." and "a" the same name.
  if (text.empty() || text.size() > 128 || text == "." || text == ".." || text.back() == '.') {
    return false;
  }
  // An allow list of ASCII bytes, so separators, colons, spaces and anything beyond ASCII are
  // refused.
  for (char c : text) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.' || c == '_' || c == '@';
    if (!ok) return false;
  }
  // Windows reserves device names whatever the case or extension, so only the lowered part before
  // the first dot is compared: "CON.cjs" gives "con" and is refused.
  std::string stem = base::ascii_lower(text.substr(0, text.find('.')));
  static const std::set<std::string> kReserved = {
      "con",  "prn",  "aux",  "nul",  "com1", "com2", "com3", "com4", "com5", "com6", "com7",
      "com8", "com9", "lpt1", "lpt2", "lpt3", "lpt4", "lpt5", "lpt6", "lpt7", "lpt8", "lpt9"};
  return kReserved.count(stem) == 0;
}

}  // namespace compute_prepare

namespace migration_download {

// Accepts a relative path with forward slashes whose last segment ends in ".cjs"; the flag
// additionally admits the one JSON file.
bool normalized_compute_bundle_path(std::string_view path, bool allow_task_router_json) {
  if (path.empty() || path.size() > 512 || path.find('\\') != std::string_view::npos) return false;
  std::string_view last;
  std::size_t start = 0;
  while (true) {
    auto slash = path.find('/', start);
    auto segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // A leading, trailing or doubled slash yields an empty segment, which fails here, as ".."
    // does.
    if (!compute_prepare::portable_compute_path_component(segment)) return false;
    last = segment;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  // Compares the whole path, so "sub/task-router.json" is not covered and fails on its extension.
  if (allow_task_router_json && path == "task-router.json") return true;
  auto dot = last.rfind('.');
  // "lib/run.cjs" passes; ".cjs" has no stem and "run.CJS" has the wrong case, so both fail.
  return dot != std::string_view::npos && dot != 0 && last.substr(dot + 1) == "cjs";
}

// Tells whether no path is also a directory of another, as "a.cjs" would be beside "a.cjs/b.cjs".
// Duplicates merge in the set and go unnoticed, so the caller must rule them out first.
bool compute_bundle_paths_are_non_overlapping(const std::vector<std::string>& paths) {
  std::set<std::string> set(paths.begin(), paths.end());
  for (const auto& p : set) {
    // For "a/b/c.cjs" this looks up "a" and "a/b".
    for (std::size_t i = p.find('/'); i != std::string::npos; i = p.find('/', i + 1)) {
      if (set.count(p.substr(0, i)) != 0) return false;
    }
  }
  return true;
}

bool compute_bundle_location_matches(const Json& entry) {
  std::string location;
  const Json* value = member(entry, "value");
  // A string "value" settles the form: it must then have the type "bucket", and "url" is not
  // consulted.
  if (value != nullptr && value->is_string()) {
    const Json* type = member(entry, "type");
    if (type == nullptr || !type->is_string() || type->get_ref<const std::string&>() != "bucket") {
      return false;
    }
    location = value->get<std::string>();
  } else {
    const Json* u = member(entry, "url");
    if (u == nullptr || !u->is_string()) return false;
    auto parsed = url::Url::parse(u->get_ref<const std::string&>());
    if (!parsed) return false;
    std::string_view path = parsed->pathname_view();
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Leading slashes are removed so that a URL path compares like a bucket key, which has none.
    location = std::string(path);
  }
  std::string id;
  const Json* slot = member(entry, "slot");
  // A slot with another prefix does not fail but falls through to "id". The key under which the
  // artifact sits in the document is not known here, so it must carry one of the two.
  if (slot != nullptr && slot->is_string() &&
      starts_with(slot->get_ref<const std::string&>(), "runtime:compute:")) {
    id = slot->get_ref<const std::string&>().substr(16);
  } else if (const Json* i = member(entry, "id"); i != nullptr && i->is_string()) {
    id = i->get<std::string>();
  } else {
    return false;
  }
  const Json* version = member(entry, "version");
  if (version == nullptr || !version->is_string()) return false;
  const auto& v = version->get_ref<const std::string&>();
  // Both go into the expected path, so a slash in either could add a segment; the check rules that
  // out.
  if (!compute_prepare::portable_compute_path_component(id) ||
      !compute_prepare::portable_compute_path_component(v)) {
    return false;
  }
  // Id "render" with version "1.2.0" must be at "compute/render/1.2.0/task-router.json".
  return location == fmt::format("compute/{}/{}/task-router.json", id, v);
}

std::string compute_bundle_digest_input(const std::vector<ComputeBundleFileIntegrity>& files) {
  std::string input("compute-bundle-v1");
  // Appended separately because the constructor above stops at the first NUL of a literal. NUL
  // after path and size and a newline after each hash keep the fields apart, as a checked path
  // contains neither. The files go in as ordered, so another order gives another digest.
  input.push_back('\0');
  for (const auto& f : files) {
    input.append(f.path);
    input.push_back('\0');
    input.append(std::to_string(f.size));
    input.push_back('\0');
    input.append(f.sha256);
    input.push_back('\n');
  }
  return input;
}

// Works on the metadata alone: it proves that the file list is well formed and agrees with its
// digest and location, not that any downloaded bytes match.
ResourceResult<ComputeBundleIntegrity> compute_bundle_integrity(const Json& entry) {
  const Json* metadata = member(entry, "metadata");
  if (metadata == nullptr || !metadata->is_object()) {
    return manifest_error("V3 compute integrity metadata is missing");
  }
  if (!v3_schema::exact_object_keys(*metadata, {"computeBundle"})) {
    return manifest_error("V3 compute metadata may contain only computeBundle");
  }
  const Json* bundle = member(*metadata, "computeBundle");
  if (bundle == nullptr || !bundle->is_object()) {
    return manifest_error("V3 computeBundle metadata is missing");
  }
  const Json* schema = member(*bundle, "schemaVersion");
  if (!v3_schema::exact_object_keys(*bundle, {"schemaVersion", "digest", "files"}) ||
      schema == nullptr || !is_unsigned_equal(*schema, 1)) {
    return manifest_error("V3 computeBundle metadata has an invalid contract");
  }
  const Json* files = member(*bundle, "files");
  if (files == nullptr || !files->is_array()) {
    return manifest_error("V3 computeBundle files are missing");
  }
  // One task-router.json plus 1 to 4096 ".cjs" files.
  if (files->size() < 2 || files->size() > 4097) {
    return manifest_error(fmt::format("V3 computeBundle must contain 2-{} files", 4097));
  }
  ComputeBundleIntegrity result;
  // Lowered paths find names that differ only in case, which would collide on a case-insensitive
  // file system. The set serves the duplicate test, the list the overlap test.
  std::set<std::string> lowered;
  std::vector<std::string> lowered_list;
  for (std::size_t i = 0; i < files->size(); ++i) {
    const Json& file = (*files)[i];
    if (!file.is_object()) return manifest_error("V3 computeBundle file must be an object");
    if (!v3_schema::exact_object_keys(file, {"path", "size", "sha256"})) {
      return manifest_error("V3 computeBundle file has an invalid contract");
    }
    const Json* path = member(file, "path");
    if (path == nullptr || !path->is_string()) {
      return manifest_error("V3 computeBundle path is missing");
    }
    const auto& p = path->get_ref<const std::string&>();
    std::string low = base::ascii_lower(p);
    // Index 0 must be task-router.json and no other index may be. The test for i == 0 also keeps
    // back() from being called on an empty list.
    bool path_ok = normalized_compute_bundle_path(p, i == 0) &&
                   ((i == 0) == (p == "task-router.json")) &&
                   (i == 0 || p > result.files.back().path) && lowered.count(low) == 0;
    if (!path_ok) {
      return manifest_error(
          "V3 computeBundle paths must be normalized, portable-unique, and sorted");
    }
    auto size = unsigned_member(file, "size");
    const Json* sha = member(file, "sha256");
    // 2 MiB for task-router.json, 16 MiB for each other file.
    const std::uint64_t cap = i == 0 ? 2097152 : 16777216;
    if (!size || *size < 1 || *size > cap || sha == nullptr || !sha->is_string() ||
        !is_hex64(sha->get_ref<const std::string&>(), true)) {
      return manifest_error("V3 computeBundle file size or SHA-256 is invalid");
    }
    // Adding before testing cannot overflow: the total was at most 512 MiB and one file adds at
    // most 16 MiB.
    result.total_size += *size;
    if (result.total_size > 536870912) {
      return manifest_error("V3 computeBundle exceeds the 512 MiB limit");
    }
    lowered.insert(low);
    lowered_list.push_back(low);
    result.files.push_back({p, *size, sha->get<std::string>()});
  }
  // Uses the lowered paths, so "Lib.cjs" and "lib.cjs/x.cjs" count as overlapping.
  if (!compute_bundle_paths_are_non_overlapping(lowered_list)) {
    return manifest_error("V3 computeBundle paths must be non-overlapping portable files");
  }
  const Json* digest = member(*bundle, "digest");
  // Recomputed from the entries just checked, in their listed order; a change to any path, size or
  // hash needs a new digest.
  bool digest_ok = digest != nullptr && digest->is_string() &&
                   is_hex64(digest->get_ref<const std::string&>(), true) &&
                   digest->get_ref<const std::string&>() ==
                       activation::hex_digest(compute_bundle_digest_input(result.files));
  if (!digest_ok || !compute_bundle_location_matches(entry)) {
    return manifest_error("V3 computeBundle digest or canonical artifact path is invalid");
  }
  return result;
}

}  // namespace migration_download
}  // namespace vessa::resources
