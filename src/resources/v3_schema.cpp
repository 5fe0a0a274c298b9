/*
 * Checks an App Resources V3 document and turns its slots into absolute URLs. Validation covers
 * the shape of the document: allowed keys, field formats, known and required slots and the form of
 * each artifact, stopping at the first failure. It does not resolve artifact values, so a
 * malformed URL or bucket path comes to light only when a URL is asked for. For that, the storage
 * origin is read from the document first and passed on, since bucket values are resolved against
 * it. The URL functions test the members they read themselves and do not call the validator.
 */
#include "resources/v3_schema.hpp"
#include "resources/json_member.hpp"

#include <array>
#include <regex>

#include <fmt/format.h>

namespace vessa::resources::v3_schema {
namespace {

constexpr std::array<std::string_view, 10> kExactSlots = {
    "app:front",   "app:onboarding",      "app:api",
    "app:updater", "app:storage-origin",  "core:api",
    "feature:api", "runtime:host-server", "runtime:compute-router",
    "adobe:ppro"};
// A prefix needs a tail after it, so "runtime:compute:" alone is no slot. "runtime:compute-router"
// has a hyphen where this prefix has its last colon, and so it stands in the exact list.
constexpr std::array<std::string_view, 4> kSlotPrefixes = {
    "runtime:compute:", "adobe:aeft:darwin:", "adobe:aeft:win32:", "app:resource:"};
// Each name here must also pass valid_app_resource_v3_slot, or no document could validate: the
// slot would be refused when present and reported when absent. "app:resource:davinci" passes
// through its prefix, the others through kExactSlots.
constexpr std::array<std::string_view, 11> kRequiredSlots = {
    "app:front",   "app:onboarding",       "app:api",
    "app:updater", "runtime:host-server",  "runtime:compute-router",
    "adobe:ppro",  "app:resource:davinci", "core:api",
    "feature:api", "app:storage-origin"};
// Must stay a subset of kRequiredSlots, because the validator indexes these slots without looking
// for them again.
constexpr std::array<std::string_view, 3> kDeploymentOwned = {"core:api", "feature:api",
                                                              "app:storage-origin"};

// The identifier pattern, compiled once and shared read-only.
const std::regex& canonical_app_resource_v3_id() {
  static const std::regex pattern = [] {
    try {
      return std::regex(R"(^ar_\d{4}-\d{2}-\d{2}_\d{2}-\d{2}_[0-9a-f]{7}$)",
                        std::regex::ECMAScript);
    } catch (const std::regex_error&) {
      // A throw here leaves the static uninitialised, so the next call would compile the pattern
      // again.
      throw std::logic_error("canonical App Resources V3 id regex");
    }
  }();
  return pattern;
}

// Takes a pointer so that the result of a member lookup can be passed straight in; an absent
// member counts as blank.
bool is_string_non_blank(const Json* value) {
  return value != nullptr && value->is_string() &&
         non_blank_trimmed(value->get_ref<const std::string&>());
}

// Accepts 7 to 40 hex digits in either case, so a shortened hash passes as well as a full one.
bool commit_sha_ok(const Json& value) {
  if (!value.is_string()) return false;
  const auto& s = value.get_ref<const std::string&>();
  if (s.size() < 7 || s.size() > 40) return false;
  for (char c : s) {
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

// The artifact must repeat its own key in "slot", so an entry copied under another name is
// refused. The value is only required to be non-blank text here; whether it forms a usable URL is
// decided in app_resource_v3_value_url.
bool artifact_ok(const std::string& slot, const Json& artifact) {
  if (!exact_object_keys(artifact, {"slot", "version", "type", "value", "metadata"})) return false;
  const Json* s = member(artifact, "slot");
  if (s == nullptr || !s->is_string() || s->get_ref<const std::string&>() != slot) return false;
  const Json* type = member(artifact, "type");
  if (type == nullptr || !type->is_string()) return false;
  const auto& t = type->get_ref<const std::string&>();
  if (t != "url" && t != "bucket") return false;
  if (!is_string_non_blank(member(artifact, "version"))) return false;
  if (!is_string_non_blank(member(artifact, "value"))) return false;
  const Json* metadata = member(artifact, "metadata");
  return metadata != nullptr && metadata->is_object();
}

bool scheme_allowed(const url::Url& u, bool https_required) {
  auto scheme = u.scheme_view();
  return scheme == "https" || (!https_required && scheme == "http");
}

}  // namespace

// Finds unexpected keys only. A missing key goes unnoticed, so callers look up the members they
// need themselves.
bool exact_object_keys(const Json& object, const std::vector<std::string_view>& allowed) {
  if (!object.is_object()) return true;
  for (const auto& [key, value] : object.items()) {
    bool found = false;
    for (auto a : allowed) {
      if (a == key) {
        found = true;
        break;
      }
    }
    if (!found) return false;
  }
  return true;
}

bool valid_app_resource_v3_slot(std::string_view name) {
  for (auto exact : kExactSlots) {
    if (name == exact) return true;
  }
  for (auto prefix : kSlotPrefixes) {
    if (name.substr(0, prefix.size()) != prefix) continue;
    auto rest = name.substr(prefix.size());
    // The tail must hold something and no white space anywhere: "app:resource:x" passes,
    // "app:resource:" and "app:resource:a b" do not.
    if (!trim_white_space(rest).empty() && !contains_white_space(rest)) return true;
  }
  return false;
}

ResourceResult<std::string> validate_app_resource_v3_manifest(const Json& document) {
  if (!document.is_object()) return manifest_error("App Resources V3 must be an object");
  static const std::vector<std::string_view> kTop = {"schemaVersion", "appResourceId", "createdAt",
                                                     "source", "resources"};
  const Json* schema = member(document, "schemaVersion");
  if (document.empty() || !exact_object_keys(document, kTop) || schema == nullptr ||
      !is_unsigned_equal(*schema, 3)) {
    return manifest_error("App Resources V3 has an invalid top-level contract");
  }
  const Json* id = member(document, "appResourceId");
  if (id == nullptr || !id->is_string()) return manifest_error("App Resources V3 id is missing");
  const auto& id_text = id->get_ref<const std::string&>();
  // Only the shape is checked, not the calendar: "ar_2025-01-31_09-05_0a1b2c3" matches, and so
  // would a month of 99. Uppercase hex digits are refused.
  if (!std::regex_match(id_text, canonical_app_resource_v3_id())) {
    return manifest_error("App Resources V3 id must match ar_YYYY-MM-DD_HH-MM_<7hex>");
  }
  const Json* created = member(document, "createdAt");
  // The text is not parsed as a date. It must contain a 'T', take at most 64 bytes and have no
  // white space at either end, which shows as a trimmed size that differs from the full size.
  if (created == nullptr || !created->is_string() ||
      created->get_ref<const std::string&>().find('T') == std::string::npos ||
      created->get_ref<const std::string&>().size() > 64 ||
      trim_white_space(created->get_ref<const std::string&>()).size() !=
          created->get_ref<const std::string&>().size()) {
    return manifest_error("App Resources V3 createdAt is invalid");
  }
  // "source" is optional, and so are both its members: an empty object passes, but a member that
  // is present must be well formed.
  if (const Json* source = member(document, "source")) {
    bool ok = source->is_object() && exact_object_keys(*source, {"commitSha", "workflowRunId"});
    if (ok) {
      if (const Json* sha = member(*source, "commitSha"); sha && !commit_sha_ok(*sha)) ok = false;
    }
    if (ok) {
      if (const Json* run = member(*source, "workflowRunId"); run && !is_string_non_blank(run)) {
        ok = false;
      }
    }
    if (!ok) return manifest_error("App Resources V3 source is invalid");
  }
  const Json* resources = member(document, "resources");
  if (resources == nullptr || !resources->is_object()) {
    return manifest_error("App Resources V3 resources are missing");
  }
  for (const auto& [slot, artifact] : resources->items()) {
    if (!valid_app_resource_v3_slot(slot)) {
      return manifest_error(fmt::format("App Resources V3 slot {} is invalid", slot));
    }
    if (!artifact.is_object()) {
      return manifest_error(fmt::format("App Resources V3 slot {} is not an object", slot));
    }
    if (!artifact_ok(slot, artifact)) {
      return manifest_error(fmt::format("App Resources V3 slot {} has an invalid artifact", slot));
    }
  }
  for (auto slot : kRequiredSlots) {
    if (member(*resources, slot) == nullptr) {
      return manifest_error(
          fmt::format("official App Resources V3 is missing required slot {}", slot));
    }
  }
  // Runs after the loops above, which have established that these slots exist and that each
  // artifact has a text "type". The const lookups by [] rely on this, since they must not meet a
  // missing key.
  for (auto slot : kDeploymentOwned) {
    if ((*resources)[std::string(slot)]["type"] != "url") {
      return manifest_error(fmt::format(
          "official App Resources V3 deployment-owned slot {} must be a URL artifact", slot));
    }
  }
  return id_text;
}

ResourceStatus validate_v3_bucket_path(std::string_view value) {
  auto refuse = [] {
    return manifest_error("App Resources V3 bucket value must be a normalized relative path");
  };
  // An empty value would resolve to the origin itself, and a leading slash makes the path
  // absolute.
  if (value.empty() || value.front() == '/') return refuse();
  // In a URL a backslash can act as a slash, while '?' and '#' would end the path and start a
  // query or fragment.
  if (value.find_first_of("\\?#") != std::string_view::npos) return refuse();
  if (has_control_character(value)) return refuse();
  std::size_t start = 0;
  // Walks the segments between slashes. For "a/b" the first pass takes "a" and sets start to 2,
  // the second finds no further slash, takes "b" and ends. "a//b" and "a/" are refused because
  // each yields an empty segment.
  while (true) {
    auto slash = value.find('/', start);
    auto segment = value.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (segment.empty() || segment == "." || segment == "..") return refuse();
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  return {};
}

ResourceResult<url::Url> app_resource_v3_storage_origin(const Json& document, bool https_required) {
  const Json* resources = member(document, "resources");
  if (resources == nullptr || !resources->is_object()) {
    return manifest_error("App Resources V3 resources are missing");
  }
  const Json* artifact = member(*resources, "app:storage-origin");
  if (artifact == nullptr) return manifest_error("App Resources V3 storage origin is missing");
  const Json* value = member(*artifact, "value");
  if (!artifact->is_object() || value == nullptr || !value->is_string()) {
    return manifest_error("App Resources V3 storage origin is invalid");
  }
  auto parsed = url::Url::parse(value->get_ref<const std::string&>());
  if (!parsed) {
    return manifest_error(
        fmt::format("App Resources V3 storage origin is invalid: {}", parsed.error()));
  }
  auto path = parsed->pathname_view();
  // An origin is scheme, host and port alone, so credentials, a query, a fragment or a path beyond
  // "/" are refused. Plain http passes only when https_required is false, although the message
  // names HTTPS in both cases.
  if (!scheme_allowed(*parsed, https_required) || !parsed->username().empty() ||
      !parsed->password().empty() || parsed->query_view() || parsed->fragment_view() ||
      !(path.empty() || path == "/")) {
    return manifest_error("App Resources V3 storage origin must be a clean HTTPS origin");
  }
  // Gives the origin a root path, so that relative bucket paths are joined directly below it.
  parsed->set_pathname("/");
  return *parsed;
}

ResourceResult<std::string> app_resource_v3_value_url(std::string_view type, std::string_view value,
                                                      const url::Url& storage_origin,
                                                      bool https_required) {
  std::optional<url::Url> resolved;
  if (type == "bucket") {
    if (auto s = validate_v3_bucket_path(value); !s) return tl::unexpected(s.error());
    auto joined = storage_origin.join(value);
    if (!joined) return manifest_error(joined.error());
    // A segment may contain a colon, so a value like "data:x" gets past the path check, yet URL
    // joining can read it as an absolute URL. Comparing origins stops such a value from leaving
    // the storage host.
    if (joined->origin() != storage_origin.origin()) {
      return manifest_error("App Resources V3 bucket value changed storage origin");
    }
    resolved = std::move(*joined);
  } else if (type == "url") {
    auto parsed = url::Url::parse(value);
    if (!parsed) {
      return manifest_error(fmt::format("App Resources V3 URL is invalid: {}", parsed.error()));
    }
    resolved = std::move(*parsed);
  } else {
    return manifest_error("App Resources V3 artifact type is invalid");
  }
  // Applies to both types. A "url" value may carry a query, which a bucket path cannot, but
  // credentials and fragments are refused for either.
  if (!scheme_allowed(*resolved, https_required) || !resolved->username().empty() ||
      !resolved->password().empty() || !resolved->has_host() || resolved->hostname().empty() ||
      resolved->fragment_view()) {
    return manifest_error(
        "App Resources V3 artifact must resolve to an HTTPS URL without credentials or fragment");
  }
  // Returns the serialised form of the parsed URL, which may differ in spelling from the text in
  // the document.
  return resolved->href();
}

ResourceResult<std::string> app_resource_v3_artifact_url(const Json& artifact,
                                                         const url::Url& storage_origin,
                                                         bool https_required) {
  const Json* type = member(artifact, "type");
  if (type == nullptr || !type->is_string()) {
    return manifest_error("App Resources V3 artifact type is missing");
  }
  const Json* value = member(artifact, "value");
  if (value == nullptr || !value->is_string()) {
    return manifest_error("App Resources V3 artifact value is missing");
  }
  return app_resource_v3_value_url(type->get_ref<const std::string&>(),
                                   value->get_ref<const std::string&>(), storage_origin,
                                   https_required);
}

// A member of the wrong kind or a blank one is also reported as missing. The context comes first
// in the message: context "sidecar" with key "sha256" gives "sidecar sha256 is missing".
ResourceResult<std::string> required_v3_metadata_string(const Json& metadata, std::string_view key,
                                                        std::string_view context) {
  const Json* value = member(metadata, key);
  if (!is_string_non_blank(value)) {
    return manifest_error(fmt::format("{} {} is missing", context, key));
  }
  return value->get<std::string>();
}

// Only the target selects the platform; the architecture is inserted as given and not compared
// with the target. "windows-x64" with "x64" gives "node-runtime.win32.x64".
ResourceResult<std::string> node_runtime_resource_id(std::string_view target,
                                                     std::string_view architecture) {
  std::string_view platform;
  if (target == "macos-x64" || target == "macos-arm64") {
    platform = "darwin";
  } else if (target == "windows-x64" || target == "windows-arm64") {
    platform = "win32";
  } else {
    return manifest_error(fmt::format("unsupported App Resources V3 native target {}", target));
  }
  return fmt::format("node-runtime.{}.{}", platform, architecture);
}

}  // namespace vessa::resources::v3_schema

namespace vessa::resources::activation {

ResourceResult<std::string> app_resource_v3_slot_url(const Json& document, std::string_view slot) {
  auto resources = document.is_object() ? document.find("resources") : document.end();
  if (!document.is_object() || resources == document.end() || !resources->is_object()) {
    return manifest_error("App Resources V3 resources are missing");
  }
  auto artifact = resources->find(slot);
  if (artifact == resources->end()) {
    return manifest_error(fmt::format("App Resources V3 is missing {}", slot));
  }
  // The origin is resolved even when the slot holds a "url" artifact, so a bad
  // "app:storage-origin" makes the lookup of any slot fail.
  auto origin = v3_schema::app_resource_v3_storage_origin(document, true);
  if (!origin) return tl::unexpected(origin.error());
  return v3_schema::app_resource_v3_artifact_url(*artifact, *origin, true);
}

}  // namespace vessa::resources::activation
