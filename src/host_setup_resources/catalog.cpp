/*
 * Turns environment values and the active App Resource document into resource descriptions, all of
 * which must pass `bounded_resource`. Document data goes through `document_list`, which yields a
 * plain vector of JSON elements; `resource_for_id` or `resource_for_tool` then takes the first
 * match and `element_resource` reads its fields. Premiere Pro goes from two environment variables
 * straight to the same checks. Each failure travels back as a text in the `Result`, and no state
 * is kept here between calls.
 */
#include "host_setup_resources/catalog.hpp"

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"
#include "resource_io/url_policy.hpp"
#include "resources/cache.hpp"
#include "resources/resources.hpp"

namespace vessa::host_setup_resources {
namespace catalog {
namespace {

using Json = nlohmann::json;

// Both limits count bytes. For ids that equals characters, since `id_byte` admits ASCII only; a
// version may hold multi-byte characters and then reaches its limit sooner.
constexpr std::size_t kMaxIdBytes = 256;
constexpr std::size_t kMaxVersionBytes = 128;
constexpr std::uint64_t kMaxExpectedBytes = 536'870'912;

// Answers null for a non-object as well as for a missing key, so lookups can be chained on JSON of
// unknown shape. The pointer borrows from `object` and must not outlive it.
const Json* member(const Json& object, std::string_view key) {
  if (!object.is_object()) return nullptr;
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

// A value of another type, such as a number or a JSON null, reads the same as a missing key. The
// string is borrowed from `object`, not copied.
const std::string* string_member(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() ? &value->get_ref<const std::string&>() : nullptr;
}

// Spelled out as ASCII ranges so the answer does not depend on the locale and every byte of a
// multi-byte character is refused.
bool id_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

// A value that is not valid UTF-8 counts as unset, so the caller reports it as unavailable.
std::optional<std::string> unicode_env(std::string_view name) {
  auto value = base::env::get(name);
  if (!value || !base::utf8::is_valid(*value)) return std::nullopt;
  return value;
}

// Only a complete, well-formed promise binds the download; anything less leaves it unchecked.
std::optional<ExpectedContent> expected_content(const Json& element) {
  const Json* metadata = member(element, "metadata");
  if (metadata == nullptr) return std::nullopt;
  const Json* size = member(*metadata, "size");
  const std::string* sha256 = string_member(*metadata, "sha256");
  if (size == nullptr || sha256 == nullptr || !resources::is_hex64(*sha256, false)) {
    return std::nullopt;
  }
  auto bytes = resources::as_unsigned(*size);
  // The upper bound is inclusive: 536,870,912 (512 * 1,048,576) still binds the download, while 0
  // or 536,870,913 gives no promise at all.
  if (!bytes || *bytes < 1 || *bytes > kMaxExpectedBytes) return std::nullopt;
  return ExpectedContent{*bytes, *sha256};
}

// The element's own "url" and "version" (the placeholder names the wanted id or tool).
Result<NativeHostResource> element_resource(const Json& element, std::string_view id,
                                            std::string_view label) {
  const std::string* url = string_member(element, "url");
  if (url == nullptr) return fail(fmt::format("{} resource URL is unavailable", label));
  const std::string* version = string_member(element, "version");
  if (version == nullptr) return fail(fmt::format("{} resource version is unavailable", label));
  auto resource = bounded_resource(id, *url, *version);
  // Attached afterwards because `bounded_resource` leaves `expected` empty. A malformed promise
  // does not fail the resource.
  if (resource) resource->expected = expected_content(element);
  return resource;
}

// `from_document` picks which list to take, so both lists share the same document checks.
// `invalid` is the text for a list that was extracted but is not an array.
Result<std::vector<Json>> document_list(
    resources::ResourceResult<Json> (*from_document)(const Json&), std::string_view invalid) {
  auto document = resources::cache::verified_cached_app_resource_document();
  if (!document) return fail(document.error().message());
  // An outer error means the lookup failed; an empty value inside a successful result means no
  // document is active. The two need separate checks before the double dereference.
  if (!*document) return fail("Adobe Host Setup requires an active App Resource document");
  auto list = from_document(**document);
  if (!list) return fail(list.error().message());
  if (!list->is_array()) return fail(std::string(invalid));
  // Copies the elements, so the answer stays valid after the local document is gone.
  return list->get<std::vector<Json>>();
}

}  // namespace

Result<NativeHostResource> bounded_resource(std::string_view id, std::string_view url,
                                            std::string_view version) {
  // The empty check is needed because `all_of` is true for an empty range.
  const bool id_ok =
      !id.empty() && id.size() <= kMaxIdBytes && std::all_of(id.begin(), id.end(), id_byte);
  // Length and control characters are judged before trimming: 120 characters followed by 10 spaces
  // make 130 bytes and are refused, although only 120 would be kept.
  const bool version_ok = version.size() <= kMaxVersionBytes && !base::strings::is_blank(version) &&
                          !resources::has_control_character(version);
  if (!id_ok || !version_ok) return fail("Adobe Host Setup resource metadata is invalid");
  if (auto checked = resource_io::validate_download_url(url, true); !checked) {
    return fail(checked.error());
  }
  return NativeHostResource{std::string(id), std::string(url),
                            std::string(base::strings::trim(version)), std::nullopt};
}

// The URL is looked up first, so its text is the answer when both variables are missing. The
// environment supplies no size or digest, so `expected` stays empty.
Result<NativeHostResource> ppro_resource() {
  auto url = unicode_env("PPRO_DOWNLOAD_URL");
  if (!url) return fail("Premiere Pro extension resource is unavailable");
  auto version = unicode_env("PPRO_EXTENSION_VERSION");
  if (!version) return fail("Premiere Pro extension version is unavailable");
  return bounded_resource(kPproResourceId, *url, *version);
}

Result<std::vector<nlohmann::json>> current_additional_resources() {
  return document_list(&resources::cache::additional_resources_from_document,
                       "App Resource additional resources are invalid");
}

// The plug-in comes from the After Effects list and the main extension from the additional
// resources. One missing resource fails the whole call, so a caller gets both or neither. The ids
// built here must stay equal to `kManagerResourceId` and `kMainResourceId`, the catalog ids of the
// same two archives in the install step.
Result<std::vector<NativeHostResource>> aeft_resources() {
  const std::string plugin_id = fmt::format("io.kestro.manager-aegp.{}", kAeftPlatformWord);
  const std::string main_id = fmt::format("io.kestro.aeft.main.{}", kAeftPlatformWord);
  auto artifacts = document_list(&resources::cache::aeft_resources_from_document,
                                 "App Resource After Effects resources are invalid");
  if (!artifacts) return fail(artifacts.error());
  auto plugin = resource_for_id(*artifacts, plugin_id);
  if (!plugin) return fail(plugin.error());
  auto additional = current_additional_resources();
  if (!additional) return fail(additional.error());
  auto main = resource_for_id(*additional, main_id);
  if (!main) return fail(main.error());
  return std::vector<NativeHostResource>{std::move(*plugin), std::move(*main)};
}

Result<NativeHostResource> resource_for_id(const std::vector<nlohmann::json>& list,
                                           std::string_view id) {
  for (const Json& element : list) {
    const std::string* element_id = string_member(element, "id");
    // Elements without a string "id" are passed over, but once an id matches, a missing URL or
    // version ends the search with an error.
    if (element_id != nullptr && *element_id == id) return element_resource(element, id, id);
  }
  return fail(fmt::format("{} resource is unavailable for this platform", id));
}

Result<NativeHostResource> resource_for_tool(const std::vector<nlohmann::json>& list,
                                             std::string_view tool_id,
                                             const std::optional<ToolFilter>& filter) {
  // A missing or non-string member equals nothing, so an element without "platform" can never
  // satisfy a filter.
  auto equals = [](const Json& metadata, std::string_view key, std::string_view want) {
    const std::string* value = string_member(metadata, key);
    return value != nullptr && *value == want;
  };
  for (const Json& element : list) {
    const Json* metadata = member(element, "metadata");
    if (metadata == nullptr || !equals(*metadata, "toolId", tool_id)) continue;
    // With a darwin/x64 filter, a darwin/arm64 element of the same tool is skipped and the search
    // goes on; without a filter the tool id alone decides.
    if (filter && !(equals(*metadata, "platform", filter->platform) &&
                    equals(*metadata, "arch", filter->arch))) {
      continue;
    }
    const std::string* id = string_member(element, "id");
    if (id == nullptr) return fail(fmt::format("{} resource id is unavailable", tool_id));
    // The element's own id goes into the resource, while the tool id serves as the label in error
    // texts.
    return element_resource(element, *id, tool_id);
  }
  return fail(fmt::format("{} resource is unavailable for this platform", tool_id));
}

}  // namespace catalog

}  // namespace vessa::host_setup_resources
