/*
 * Turns a JSON value into typed configuration records and writes such records back as JSON text.
 * Reading runs through build_validated_config, which fetches members with type-checking helpers
 * and gives up at the first one it cannot accept. Writing runs through to_json, on which both text
 * forms rest, so a member added there appears in each. The schema number picks the variant
 * alternative on reading; on writing, the held alternative decides whether a computes list can
 * appear.
 */
#include "local_custom_config/model/model.hpp"

#include "base/strings.hpp"

namespace vessa::local_custom_config::model {
namespace {

// Absent and wrongly typed members give the same empty answer. The type is tested first because
// get would throw on a mismatch: a numeric 5 under "url" comes back empty, not as "5".
std::optional<std::string> string_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::optional<bool> bool_member(const Json& object, const char* name) {
  auto it = object.find(name);
  if (it == object.end() || !it->is_boolean()) return std::nullopt;
  return it->get<bool>();
}

// A note is taken only when it is a string; anything else leaves it absent.
std::optional<std::string> note_member(const Json& object) {
  return string_member(object, "note");
}

// One bad element discards the whole list, not just itself. An empty array is accepted and gives
// an engaged, empty vector, which differs from the empty optional of a refusal.
std::optional<std::vector<LocalCustomResource>> build_overrides(const Json& object) {
  auto it = object.find("overrides");
  if (it == object.end() || !it->is_array()) return std::nullopt;
  std::vector<LocalCustomResource> out;
  out.reserve(it->size());
  for (const auto& element : *it) {
    if (!element.is_object()) return std::nullopt;
    auto enabled = bool_member(element, "enabled");
    auto target = string_member(element, "target");
    auto url = string_member(element, "url");
    if (!enabled || !target || !url) return std::nullopt;
    // The braces fill the record by position, so this order must follow the declaration of
    // LocalCustomResource; target and url are both strings, and swapping them would still compile.
    out.push_back({*enabled, note_member(element), std::move(*target), std::move(*url)});
  }
  return out;
}

std::optional<std::vector<LocalCustomCompute>> build_computes(const Json& list) {
  if (!list.is_array()) return std::nullopt;
  std::vector<LocalCustomCompute> out;
  out.reserve(list.size());
  for (const auto& element : list) {
    if (!element.is_object()) return std::nullopt;
    auto enabled = bool_member(element, "enabled");
    auto id = string_member(element, "id");
    auto url = string_member(element, "url");
    if (!enabled || !id || !url) return std::nullopt;
    out.push_back({*enabled, std::move(*id), note_member(element), std::move(*url)});
  }
  return out;
}

Json resource_json(const LocalCustomResource& r) {
  Json out = Json::object();
  out["enabled"] = r.enabled;
  if (r.note) out["note"] = *r.note;
  out["target"] = r.target;
  out["url"] = r.url;
  return out;
}

Json compute_json(const LocalCustomCompute& c) {
  Json out = Json::object();
  out["enabled"] = c.enabled;
  out["id"] = c.id;
  if (c.note) out["note"] = *c.note;
  out["url"] = c.url;
  return out;
}

// The two schema records share no base class, so a template reads their common members. The
// computes list belongs to the second alone and is added by to_json.
template <typename Doc>
Json common_json(const Doc& doc) {
  Json out = Json::object();
  out["base"] = doc.base;
  out["configId"] = doc.config_id;
  out["createdAt"] = doc.created_at;
  out["environment"] = std::string(to_string(doc.environment));
  Json overrides = Json::array();
  for (const auto& r : doc.overrides) overrides.push_back(resource_json(r));
  out["overrides"] = std::move(overrides);
  out["schemaVersion"] = doc.schema_version;
  out["updatedAt"] = doc.updated_at;
  return out;
}

}  // namespace

std::string_view to_string(LocalCustomConfigEnvironment environment) {
  return environment == LocalCustomConfigEnvironment::staging ? "staging" : "development";
}

std::string_view to_string(RuntimeResourceEnvironment environment) {
  switch (environment) {
    case RuntimeResourceEnvironment::development:
      return "development";
    case RuntimeResourceEnvironment::production:
      return "production";
    case RuntimeResourceEnvironment::staging:
      return "staging";
  }
  return "development";
}

std::optional<RuntimeResourceEnvironment> parse_runtime_environment(
    std::optional<std::string_view> text) {
  if (!text) return std::nullopt;
  auto trimmed = base::strings::trim(*text);
  // Blank text counts as no text. " Staging " is trimmed and folded to "staging" and matches;
  // "prod" matches nothing.
  if (trimmed.empty()) return std::nullopt;
  auto word = base::ascii_lower(trimmed);
  if (word == "development") return RuntimeResourceEnvironment::development;
  if (word == "production") return RuntimeResourceEnvironment::production;
  if (word == "staging") return RuntimeResourceEnvironment::staging;
  return std::nullopt;
}

std::uint8_t LocalCustomConfig::schema_version() const {
  return std::visit([](const auto& doc) { return doc.schema_version; }, document);
}

const std::vector<LocalCustomResource>& LocalCustomConfig::overrides() const {
  // The lambda spells out its reference return type: with plain deduction it would return a copy,
  // and the method would hand out a reference to a dead temporary.
  return std::visit(
      [](const auto& doc) -> const std::vector<LocalCustomResource>& { return doc.overrides; },
      document);
}

// The pointer leads into the document itself, so it must not outlive this object or a change to
// its document.
const std::vector<LocalCustomCompute>* LocalCustomConfig::computes() const {
  const auto* v2 = std::get_if<LocalCustomConfigV2>(&document);
  if (!v2 || !v2->computes) return nullptr;
  return &*v2->computes;
}

// The schema number comes from the caller; the object's own schemaVersion is not read here.
std::optional<LocalCustomConfig> build_validated_config(const Json& object,
                                                        std::uint8_t schema_version) {
  if (!object.is_object()) return std::nullopt;
  auto overrides = build_overrides(object);
  if (!overrides) return std::nullopt;
  // Matched exactly, without the trimming and case folding of parse_runtime_environment: "Staging"
  // is refused here.
  auto environment_word = string_member(object, "environment");
  if (!environment_word) return std::nullopt;
  LocalCustomConfigEnvironment environment;
  if (*environment_word == "development") {
    environment = LocalCustomConfigEnvironment::development;
  } else if (*environment_word == "staging") {
    environment = LocalCustomConfigEnvironment::staging;
  } else {
    return std::nullopt;
  }
  auto base_text = string_member(object, "base");
  if (!base_text) return std::nullopt;
  auto config_id = string_member(object, "configId");
  if (!config_id) return std::nullopt;
  auto created_at = string_member(object, "createdAt");
  if (!created_at) return std::nullopt;
  auto updated_at = string_member(object, "updatedAt");
  if (!updated_at) return std::nullopt;

  if (schema_version == 1) {
    return LocalCustomConfig{LocalCustomConfigV1{std::move(*base_text), std::move(*config_id),
                                                 std::move(*created_at), environment,
                                                 std::move(*overrides), 1, std::move(*updated_at)}};
  }
  // A missing list is fine and stays absent, but a present one must be valid. A JSON null counts
  // as present, so it refuses the whole document.
  std::optional<std::vector<LocalCustomCompute>> computes;
  if (auto it = object.find("computes"); it != object.end()) {
    computes = build_computes(*it);
    if (!computes) return std::nullopt;
  }
  return LocalCustomConfig{LocalCustomConfigV2{
      std::move(*base_text), std::move(computes), std::move(*config_id), std::move(*created_at),
      environment, std::move(*overrides), schema_version, std::move(*updated_at)}};
}

Json to_json(const LocalCustomConfig& config) {
  if (const auto* v1 = std::get_if<LocalCustomConfigV1>(&config.document)) {
    return common_json(*v1);
  }
  const auto& v2 = std::get<LocalCustomConfigV2>(config.document);
  Json out = common_json(v2);
  if (v2.computes) {
    Json list = Json::array();
    for (const auto& c : *v2.computes) list.push_back(compute_json(c));
    // Added last, yet written between "base" and "configId", because the JSON object sorts its
    // names.
    out["computes"] = std::move(list);
  }
  return out;
}

std::string to_compact_text(const LocalCustomConfig& config) {
  // As with the indented form, dump throws when a string is not valid UTF-8.
  return to_json(config).dump();
}

std::string to_indented_text(const LocalCustomConfig& config) {
  return to_json(config).dump(2);
}

}  // namespace vessa::local_custom_config::model
