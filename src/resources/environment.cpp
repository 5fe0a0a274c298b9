/*
 * Turns a verified App Resources document into named environment variables.
 * dev_override_environment reads the source object table by table and builds an ordered list,
 * stopping at the first value that fails its check. hydrate_current_app_resource_environment
 * fetches the cached document, brings a schema 3 document into its legacy form, has the list
 * built, and only then takes the environment's lock to write it. The small readers at the top
 * treat absent, mistyped and blank members alike, so callers decide whether a missing value
 * matters.
 */
#include "resources/environment.hpp"

#include <fmt/format.h>

#include "base/env.hpp"
#include "resources/cache.hpp"
#include "resources/json_member.hpp"
#include "resources/signature.hpp"
#include "resources/v3_legacy.hpp"

namespace vessa::resources::environment {
namespace {

// A member that is a string with something besides white space, trimmed.
std::optional<std::string> take(const Json& object, std::string_view key) {
  // A missing key, a number, null and "   " all give an empty result; " 2.1 " gives "2.1".
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  auto trimmed = trim_white_space(v->get_ref<const std::string&>());
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// An entry that exists but is not an object also gives an empty result, because the member lookup
// inside take returns null for it.
std::optional<std::string> take_nested(const Json& source, std::string_view entry,
                                       std::string_view key) {
  const Json* e = member(source, entry);
  return e == nullptr ? std::nullopt : take(*e, key);
}

// The limit counts bytes and is inclusive: 128 pass, 129 do not. Empty text would pass too, but
// the callers hand in results of take, which are not empty.
bool version_text_ok(std::string_view text) {
  return text.size() <= 128 && !has_control_character(text);
}

// Pairs of variable and source entry; their order is the order of export. computeRouter appears
// twice on purpose of the lookup, so one URL is written under both COMPUTE_ROUTER_URL and
// COMPUTE_URL.
constexpr std::pair<std::string_view, std::string_view> kUrlVariables[] = {
    {"ONBOARDING_URL", "onboarding"},
    {"STORAGE_ORIGIN", "storageOrigin"},
    {"COMPUTE_ROUTER_URL", "computeRouter"},
    {"COMPUTE_URL", "computeRouter"},
    {"HOST_SERVER_URL", "hostServer"},
    {"DAVINCI_DOWNLOAD_URL", "davinci"},
    {"API_URL", "appApi"},
    {"KESTRO_CORE_API_CORE_URL", "coreApi"},
    {"KESTRO_CORE_API_FEATURE_URL", "featureApi"},
    {"UPDATER_URL", "updater"},
    {"PPRO_DOWNLOAD_URL", "ppro"}};
constexpr std::pair<std::string_view, std::string_view> kVersionVariables[] = {
    {"PPRO_EXTENSION_VERSION", "ppro"},
    {"COMPUTE_ROUTER_VERSION", "computeRouter"},
    {"HOST_SERVER_VERSION", "hostServer"}};

}  // namespace

std::string current_app_version() {
  return std::string(trim_white_space(settings().app_version));
}

// An entry without a usable value is skipped, while one whose value fails its check ends the whole
// call, so the caller receives either a complete list or an error.
ResourceResult<EnvironmentList> dev_override_environment(const Json& source) {
  EnvironmentList list;
  // The front URL is kept out of the table because its normalised form is exported, not the text
  // found in the document.
  if (auto front = take_nested(source, "front", "url")) {
    auto normalised = cache::normalize_front_base_url(*front);
    if (!normalised) return tl::unexpected(normalised.error());
    list.emplace_back("FRONT_URL", std::move(*normalised));
  }
  for (const auto& [variable, entry] : kUrlVariables) {
    auto value = take_nested(source, entry, "url");
    if (!value) continue;
    if (auto s = cache::validate_dev_remote_url(variable, *value); !s) {
      return tl::unexpected(s.error());
    }
    list.emplace_back(variable, std::move(*value));
  }
  for (const auto& [variable, entry] : kVersionVariables) {
    auto value = take_nested(source, entry, "version");
    if (!value) continue;
    if (!version_text_ok(*value)) return manifest_error(fmt::format("{} is invalid", variable));
    list.emplace_back(variable, std::move(*value));
  }
  // An absent aeft member, or one that is not an array, adds no variables and is not an error.
  if (const Json* aeft = member(source, "aeft"); aeft != nullptr && aeft->is_array()) {
    const Json* package = nullptr;
    // The first object whose id ends in "macos-universal" wins; later matches are ignored, as are
    // elements that are not objects or have no string id.
    for (const auto& element : *aeft) {
      const Json* id = member(element, "id");
      if (element.is_object() && id != nullptr && id->is_string() &&
          id->get_ref<const std::string&>().ends_with("macos-universal")) {
        package = &element;
        break;
      }
    }
    // Once a package is chosen its url and version are mandatory, unlike the table entries above,
    // which may be absent.
    if (package != nullptr) {
      auto url = take(*package, "url");
      if (!url) return manifest_error("AEFT_DOWNLOAD_URL is missing");
      if (auto s = cache::validate_dev_remote_url("AEFT_DOWNLOAD_URL", *url); !s) {
        return tl::unexpected(s.error());
      }
      auto version = take(*package, "version");
      if (!version) return manifest_error("AEFT_VERSION is missing");
      if (!version_text_ok(*version)) return manifest_error("AEFT_VERSION is invalid");
      list.emplace_back("AEFT_DOWNLOAD_URL", std::move(*url));
      // One version fills two variables: this line copies it and the next moves it, so the two
      // cannot trade places as written.
      list.emplace_back("AEFT_VERSION", *version);
      list.emplace_back("AEFT_EXTENSION_VERSION", std::move(*version));
    }
  }
  // The result has three outcomes: an error, success without an id, which adds nothing, and
  // success with an id.
  auto id = cache::app_resource_id_from_document(source);
  if (!id) return tl::unexpected(id.error());
  if (*id) list.emplace_back("APP_RESOURCE_ID", std::move(**id));
  // The environment map cannot hold a NUL; refusing here keeps the export all-or-nothing.
  for (const auto& [variable, value] : list) {
    if (value.find('\0') != std::string::npos) {
      return manifest_error(fmt::format("{} is invalid", variable));
    }
  }
  return list;
}

ResourceResult<bool> hydrate_current_app_resource_environment() {
  auto document = cache::verified_cached_app_resource_document();
  if (!document) return tl::unexpected(document.error());
  // Success without a document means nothing is active, which is reported as false and not as an
  // error.
  if (!*document) return false;
  Json source;
  const Json* schema = member(**document, "schemaVersion");
  // Only an unsigned schemaVersion of 3 is converted; a document with another value, or with none,
  // is used as it stands.
  if (schema != nullptr && is_unsigned_equal(*schema, 3)) {
    auto legacy = v3_legacy::app_resource_v3_legacy_document(**document, true);
    if (!legacy) return tl::unexpected(legacy.error());
    source = std::move(*legacy);
  } else {
    source = std::move(**document);
  }
  auto list = dev_override_environment(source);
  if (!list) return tl::unexpected(list.error());
  // Read before the environment's lock is taken: the active document's lock is never held
  // together with another one.
  auto provenance = signature::current_app_resource_resolution_source();
  // The list is already complete here, so no validation runs under the lock. Existing values of
  // listed variables are overwritten, and variables not in the list keep theirs.
  base::env::with_locked([&](base::env::Snapshot& map) {
    for (const auto& [variable, value] : *list) map[variable] = value;
    if (provenance) {
      map["APP_RESOURCE_RESOLUTION_SOURCE"] =
          std::string(signature::resolution_source_text(*provenance));
    }
    return 0;
  });
  if (!provenance) return manifest_error("active App Resources V3 provenance is unavailable");
  return true;
}

}  // namespace vessa::resources::environment
