/*
 * Checks a parsed JSON candidate against the rules of schema 1 or 2 and either converts it or
 * hands back what is wrong with it. The entry function builds a one-use Validator, whose run()
 * tests the top-level members first, then the overrides, then the computes of schema 2. Bad
 * members add findings and checking goes on, so one pass can report several problems; the model
 * conversion is reached when no finding was added. The schema number must be stored before the
 * overrides are walked, because it decides which Compute rules apply there. The functions in
 * primitives judge single values and hold no state.
 */
#include "local_custom_config/validation.hpp"

#include <chrono>
#include <unordered_set>

#include <fmt/format.h>

#include "base/strings.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "resource_io/url_policy.hpp"
#include "resources/v3_legacy.hpp"

namespace vessa::local_custom_config::validation {
namespace {

using model::LocalCustomConfigEnvironment;

// Schema 1 declares a Compute as an override whose target is this prefix plus a scope; schema 2
// refuses such targets and takes bare scopes in "computes".
constexpr std::string_view kComputePrefix = "runtime:compute:";
constexpr std::size_t kMaxComputeIdBytes = 128;
// Counted in UTF-16 code units, not bytes, unlike the Compute id limit above.
constexpr std::size_t kMaxUrlUnits = 16'384;

// "computes" is absent here, so a schema 1 document that carries it gets UNKNOWN_FIELD.
const std::vector<std::string_view> kSchema1Members = {
    "base", "configId", "createdAt", "environment", "overrides", "schemaVersion", "updatedAt"};
const std::vector<std::string_view> kSchema2Members = {"base",          "computes",    "configId",
                                                       "createdAt",     "environment", "overrides",
                                                       "schemaVersion", "updatedAt"};
const std::vector<std::string_view> kOverrideMembers = {"enabled", "note", "target", "url"};
const std::vector<std::string_view> kComputeMembers = {"enabled", "id", "note", "url"};

// Lower case and without the dot: the lookup lowers the path segment first and tests for the dot
// separately.
constexpr std::string_view kRefusedExtensions[] = {
    "7z",   "app", "asar", "bz2",   "cjs", "dmg", "exe", "gz",  "htm", "html", "js",
    "json", "mjs", "msi",  "nupkg", "pkg", "rar", "tar", "tgz", "xz",  "zip",  "zxp"};

// Null means the member is absent. A member holding JSON null gives a non-null pointer, so callers
// that treat absence as fine still reject an explicit null. The pointer refers into the object and
// lasts no longer than it.
const Json* member(const Json& object, const char* name) {
  auto it = object.find(name);
  return it == object.end() ? nullptr : &*it;
}

// substr clamps the count, so a text shorter than the prefix compares unequal and does not throw.
bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// A Compute scope suffix or id: ASCII only, at most 128 bytes, portable, not itself prefixed.
bool is_compute_scope(std::string_view text) {
  return text.size() <= kMaxComputeIdBytes &&
         resources::compute_prepare::portable_compute_path_component(text) &&
         !starts_with(text, kComputePrefix);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Exactly `count` ASCII digits at `pos`.
std::optional<int> digits(std::string_view text, std::size_t pos, std::size_t count) {
  // Failing on a short text lets parse_zoneless ask for its columns before it has checked the
  // length.
  if (pos + count > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) {
    if (!is_digit(text[i])) return std::nullopt;
    value = value * 10 + (text[i] - '0');
  }
  return value;
}

// The three zone-less forms: to the minute, to the second, to the second with an optional
// fraction. Read as UTC.
std::optional<std::int64_t> parse_zoneless(std::string_view text) {
  // Fixed columns of YYYY-MM-DDTHH:MM. The dashes and the T at 4, 7 and 10 were checked by
  // parse_iso_timestamp, so the colon at 13 is the one separator left to test here.
  auto year = digits(text, 0, 4);
  auto month = digits(text, 5, 2);
  auto day = digits(text, 8, 2);
  auto hour = digits(text, 11, 2);
  auto minute = digits(text, 14, 2);
  if (!year || !month || !day || !hour || !minute || text.size() < 16 || text[13] != ':') {
    return std::nullopt;
  }
  std::int64_t nanos = 0;
  int second = 0;
  std::size_t pos = 16;
  if (pos < text.size()) {
    if (text[pos] != ':') return std::nullopt;
    auto s = digits(text, pos + 1, 2);
    if (!s) return std::nullopt;
    second = *s;
    pos += 3;
    if (pos < text.size()) {
      if (text[pos] != '.') return std::nullopt;
      ++pos;
      std::size_t first = pos;
      // Weight of the first fraction digit in nanoseconds: ".5" gives 5 * 100,000,000, which is
      // 500 ms. After nine digits the weight reaches 0, and further digits are accepted without
      // effect.
      std::int64_t scale = 100'000'000;
      while (pos < text.size() && is_digit(text[pos])) {
        if (scale > 0) {
          nanos += (text[pos] - '0') * scale;
          scale /= 10;
        }
        ++pos;
      }
      // Refuses a dot with no digit after it and any text left over after the digits.
      if (pos == first || pos != text.size()) return std::nullopt;
    }
  }
  // Hour 24 and a leap second written as 60 are both refused.
  if (*hour > 23 || *minute > 59 || second > 59) return std::nullopt;
  std::chrono::year_month_day date{std::chrono::year(*year),
                                   std::chrono::month(static_cast<unsigned>(*month)),
                                   std::chrono::day(static_cast<unsigned>(*day))};
  // Catches dates such as month 13 or 30 February. It has to precede the sys_days conversion,
  // which does not report an impossible date.
  if (!date.ok()) return std::nullopt;
  std::int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  std::int64_t seconds = std::int64_t{*hour} * 3600 + std::int64_t{*minute} * 60 + second;
  // Unix milliseconds, with anything finer cut off. 1970-01-02T00:00:01.5 gives 86,400,000 + 1,000
  // + 500 = 86,401,500.
  return days * 86'400'000 + seconds * 1000 + nanos / 1'000'000;
}

// Accepts "zerka:<id>:front" with a non-empty id free of colons. Prefix and suffix take 6
// characters each, so the target needs at least 13; the length test also stops "zerka:front",
// where both would claim the same colon. "zerka:a:front" passes, "zerka:a:b:front" does not.
bool is_item_front_target(std::string_view target) {
  constexpr std::string_view prefix = "zerka:";
  constexpr std::string_view suffix = ":front";
  if (target.size() <= prefix.size() + suffix.size()) return false;
  if (!starts_with(target, prefix) || target.substr(target.size() - suffix.size()) != suffix) {
    return false;
  }
  auto id = target.substr(prefix.size(), target.size() - prefix.size() - suffix.size());
  return !id.empty() && id.find(':') == std::string_view::npos;
}

// Good for one run: reject() moves the findings out, and schema_ and errors_ are not reset. The
// front origin is held as a view, so the caller's text must outlive the run.
class Validator {
 public:
  Validator(LocalCustomConfigEnvironment environment, std::string_view front_origin,
            std::string canonical_origin)
      : environment_(environment),
        front_origin_(front_origin),
        canonical_origin_(std::move(canonical_origin)) {}

  LocalCustomConfigValidationResult run(const Json& candidate) {
    // The one finding that ends the run at once, since the checks below look members up by name.
    if (!candidate.is_object()) {
      add("$", "INVALID_TYPE", "Custom configuration must be an object");
      return reject();
    }
    std::optional<std::uint8_t> schema;
    if (const Json* version = member(candidate, "schemaVersion"); version && version->is_number()) {
      // Read as a double, so 1 and 1.0 both mean schema 1, while 1.5 leaves the schema unset and
      // is reported below.
      double number = version->get<double>();
      if (number == 1.0) schema = 1;
      if (number == 2.0) schema = 2;
    }
    schema_ = schema;
    // An unset schema compares unequal to 1 and gets the wider list, so "computes" is not reported
    // as unknown on top of the version error.
    if (!primitives::has_only_keys(candidate, schema == 1 ? kSchema1Members : kSchema2Members)) {
      add("$", "UNKNOWN_FIELD", "Custom configuration contains unsupported fields");
    }
    if (!schema) add("$.schemaVersion", "INVALID_SCHEMA_VERSION", "schemaVersion must be 1 or 2");
    if (!primitives::is_non_empty_string(member(candidate, "configId"), 200)) {
      add("$.configId", "INVALID_CONFIG_ID", "configId must be a non-empty identifier");
    }
    const Json* base_member = member(candidate, "base");
    if (!base_member || !base_member->is_string() || *base_member != "effective-remote") {
      add("$.base", "INVALID_BASE", "base must be effective-remote");
    }
    check_environment(member(candidate, "environment"));
    check_timestamps(candidate);

    const Json* overrides = member(candidate, "overrides");
    if (!overrides || !overrides->is_array()) {
      add("$.overrides", "INVALID_TYPE", "overrides must be an array");
    } else if (overrides->size() > kMaxOverrides) {
      // Beyond the limit the entries are not walked: 10,001 overrides give this single finding,
      // whatever is inside them.
      add("$.overrides", "TOO_MANY_OVERRIDES",
          fmt::format("overrides cannot contain more than {} entries", kMaxOverrides));
    } else {
      check_overrides(*overrides);
    }
    if (schema == 2) {
      // The member is optional in schema 2, so its absence adds nothing, while an explicit null
      // counts as present and is reported as the wrong type.
      if (const Json* computes = member(candidate, "computes")) {
        if (!computes->is_array()) {
          add("$.computes", "INVALID_TYPE", "computes must be an array");
        } else if (computes->size() > kMaxComputes) {
          add("$.computes", "TOO_MANY_COMPUTES",
              fmt::format("computes cannot contain more than {} entries", kMaxComputes));
        } else {
          check_computes(*computes);
        }
      }
    }
    if (!errors_.empty()) return reject();
    // The schema can be dereferenced here because an unset one has already added a finding and
    // been rejected above.
    auto built = model::build_validated_config(candidate, *schema);
    if (!built) {
      // Adding a finding keeps a rejected result from coming back with an empty error list.
      add("$", "INVALID_TYPE", "Custom configuration could not be normalized");
      return reject();
    }
    return {{}, std::move(built)};
  }

 private:
  void add(std::string path, std::string code, std::string message) {
    errors_.push_back(validation_error(std::move(path), std::move(code), std::move(message)));
  }

  LocalCustomConfigValidationResult reject() { return {std::move(errors_), std::nullopt}; }

  // An unreadable version also gets the schema 1 rules for override targets.
  bool schema_one_rules() const { return schema_ != 2; }

  void check_environment(const Json* value) {
    std::optional<LocalCustomConfigEnvironment> found;
    if (value && value->is_string()) {
      const auto& word = value->get_ref<const std::string&>();
      if (word == "development") found = LocalCustomConfigEnvironment::development;
      if (word == "staging") found = LocalCustomConfigEnvironment::staging;
    }
    // A missing member, a non-string and an unknown word share one code; the mismatch below needs
    // a recognised word, compared with exact case.
    if (!found) {
      add("$.environment", "INVALID_ENVIRONMENT", "environment must be development or staging");
    } else if (*found != environment_) {
      add("$.environment", "ENVIRONMENT_MISMATCH",
          fmt::format("configuration belongs to {}, not {}", model::to_string(*found),
                      model::to_string(environment_)));
    }
  }

  void check_timestamps(const Json& candidate) {
    auto read = [&](const char* name) -> std::optional<std::int64_t> {
      const Json* value = member(candidate, name);
      if (!value || !value->is_string()) return std::nullopt;
      return primitives::parse_iso_timestamp(value->get_ref<const std::string&>());
    };
    auto created = read("createdAt");
    if (!created) add("$.createdAt", "INVALID_TIMESTAMP", "createdAt must be an ISO timestamp");
    auto updated = read("updatedAt");
    if (!updated) add("$.updatedAt", "INVALID_TIMESTAMP", "updatedAt must be an ISO timestamp");
    // Compared when both parsed, so a bad timestamp does not cause an order error as well. Equal
    // times are accepted. Both are Unix milliseconds, which makes a zoned and a zone-less text
    // comparable.
    if (created && updated && *updated < *created) {
      add("$.updatedAt", "INVALID_TIMESTAMP_ORDER", "updatedAt cannot be earlier than createdAt");
    }
  }

  // The origin an enabled "app:onboarding" must share: the first enabled, parsable "app:front"
  // override's, else the caller's.
  std::string active_app_front_origin(const Json& overrides) const {
    // Malformed entries are passed over silently because check_overrides reports them. The front
    // found here need not be an allowed one: an origin that later gets INVALID_APP_FRONT_ORIGIN
    // still serves for the onboarding comparison.
    for (const auto& element : overrides) {
      if (!element.is_object()) continue;
      const Json* enabled = member(element, "enabled");
      const Json* target = member(element, "target");
      if (!enabled || !enabled->is_boolean() || !enabled->get<bool>()) continue;
      if (!target || !target->is_string() || *target != "app:front") continue;
      if (auto url = primitives::parse_http_url(member(element, "url"))) return url->origin();
    }
    return std::string(front_origin_);
  }

  void check_note(const Json& element, const std::string& path) {
    // No note is fine, but a note of JSON null is reported.
    if (const Json* note = member(element, "note"); note && !primitives::is_valid_note(note)) {
      add(path + ".note", "INVALID_NOTE",
          fmt::format("note must be at most {} characters and contain no null bytes",
                      kMaxNoteUnits));
    }
  }

  void check_compute_download(const Json* url, const std::string& path) {
    // Quiet on a missing or non-string URL, which the caller has already reported as INVALID_URL.
    // A string that failed that check is still judged here, so one URL can get two findings at the
    // same path.
    if (!url || !url->is_string()) return;
    auto judged = resource_io::validate_download_url(url->get_ref<const std::string&>(), false);
    if (!judged) {
      add(path, "INVALID_COMPUTE_DOWNLOAD_URL",
          fmt::format("enabled Compute URL is incompatible with the Vessa development loader: {}",
                      judged.error()));
    }
  }

  void check_overrides(const Json& overrides) {
    // Worked out before the loop so that an "app:onboarding" entry listed ahead of its "app:front"
    // is compared with the right origin.
    std::string app_front_origin = active_app_front_origin(overrides);
    // Targets are compared exactly, Compute suffixes in lower case. "runtime:compute:Abc" and
    // "runtime:compute:abc" are therefore two distinct targets but one repeated suffix.
    std::unordered_set<std::string> targets;
    std::unordered_set<std::string> suffixes;
    targets.reserve(overrides.size());
    for (std::size_t i = 0; i < overrides.size(); ++i) {
      const Json& element = overrides[i];
      std::string path = fmt::format("$.overrides[{}]", i);
      if (!element.is_object()) {
        add(path, "INVALID_TYPE", "override must be an object");
        continue;
      }
      if (!primitives::has_only_keys(element, kOverrideMembers)) {
        add(path, "UNKNOWN_FIELD",
            "override contains unsupported fields; only target, url, enabled and note are "
            "allowed");
      }
      const Json* target_member = member(element, "target");
      std::string_view target;
      bool has_target = primitives::is_non_empty_string(target_member, 1000);
      if (!has_target) {
        add(path + ".target", "INVALID_TARGET",
            "target must be a non-empty resource slot or URL configuration key");
      } else {
        target = target_member->get_ref<const std::string&>();
        // The target is recorded whatever the rest of the entry looks like, so a disabled or
        // otherwise faulty first entry still makes the second a duplicate.
        bool duplicate = !targets.emplace(target).second;
        if (duplicate) {
          add(path + ".target", "DUPLICATE_TARGET", "each target can be overridden only once");
        }
        if (!schema_one_rules()) {
          if (starts_with(target, kComputePrefix)) {
            add(path + ".target", "COMPUTE_TARGET_NOT_ALLOWED",
                "V2 Compute URLs must be declared in computes, not generic overrides");
          }
        } else if (starts_with(target, kComputePrefix)) {
          auto suffix = target.substr(kComputePrefix.size());
          if (!is_compute_scope(suffix)) {
            // An exact repeat is already reported as DUPLICATE_TARGET, so the test below skips it
            // and no second code is added for the same cause. An invalid suffix is not recorded in
            // the set.
            add(path + ".target", "INVALID_COMPUTE_ID",
                "V1 Compute targets must end with a safe Compute scope suffix");
          } else if (!duplicate && !suffixes.emplace(base::ascii_lower(suffix)).second) {
            add(path + ".target", "DUPLICATE_COMPUTE_ID",
                "Compute scope suffixes must be unique ignoring ASCII case");
          }
        }
      }
      const Json* url_member = member(element, "url");
      auto url = primitives::parse_http_url(url_member);
      if (!url) {
        add(path + ".url", "INVALID_URL",
            "url must be an HTTP or HTTPS URL without embedded credentials");
      }
      const Json* enabled = member(element, "enabled");
      // A non-boolean value counts as disabled for the rules below and gets its own finding
      // further down.
      bool is_enabled = enabled && enabled->is_boolean() && enabled->get<bool>();
      std::string_view target_text =
          target_member && target_member->is_string()
              ? std::string_view(target_member->get_ref<const std::string&>())
              : std::string_view();
      // Works on the raw target string, even one refused above, for instance for its length.
      // Disabled entries skip these rules and may hold an origin that would be refused once
      // enabled.
      if (is_enabled && target_member && target_member->is_string()) {
        target = target_text;
        if (target == "app:front") {
          // The test on url avoids an origin finding for a URL that could not be parsed at all.
          if (url && !primitives::is_allowed_enabled_app_front_url(*url, canonical_origin_)) {
            add(path + ".url", "INVALID_APP_FRONT_ORIGIN",
                "enabled app:front must use the canonical staging HTTPS origin or an HTTP "
                "loopback origin");
          }
        } else if (target == "app:onboarding") {
          if (url && url->origin() != app_front_origin) {
            add(path + ".url", "INVALID_APP_ONBOARDING_ORIGIN",
                "enabled app:onboarding must share the active app:front origin");
          }
        }
        if (schema_one_rules() && starts_with(target, kComputePrefix)) {
          check_compute_download(url_member, path + ".url");
        }
        // There is no such guard here: an unparsable URL also fails the module federation test, so
        // the entry gets INVALID_URL and this code together.
        if (is_item_front_target(target) &&
            !primitives::is_module_federation_front_url(url_member)) {
          add(path + ".url", "INVALID_ZERKA_FRONT_MODULE_FEDERATION_URL",
              "ZIP front overrides are unsupported. Use an HTTP(S) Module Federation server, "
              "mf-manifest.json, or remoteEntry.js URL.");
        }
      }
      if (!enabled || !enabled->is_boolean()) {
        add(path + ".enabled", "INVALID_ENABLED_STATE", "enabled must be a boolean");
      }
      check_note(element, path);
    }
  }

  void check_computes(const Json& computes) {
    std::unordered_set<std::string> ids;
    for (std::size_t i = 0; i < computes.size(); ++i) {
      const Json& element = computes[i];
      std::string path = fmt::format("$.computes[{}]", i);
      if (!element.is_object()) {
        add(path, "INVALID_TYPE", "compute must be an object");
        continue;
      }
      if (!primitives::has_only_keys(element, kComputeMembers)) {
        add(path, "UNKNOWN_FIELD",
            "compute contains unsupported fields; only id, url, enabled and note are allowed");
      }
      const Json* id = member(element, "id");
      // The order matters: the string is read after its type is known, and an id that fails the
      // scope test does not enter the set. "Node" and "node" collide because the set holds
      // lower-case forms.
      if (!id || !id->is_string() || !is_compute_scope(id->get_ref<const std::string&>())) {
        add(path + ".id", "INVALID_COMPUTE_ID",
            "id must be a portable Compute scope suffix using letters, digits, dot, underscore, "
            "at-sign or hyphen, excluding reserved Windows names");
      } else if (!ids.emplace(base::ascii_lower(id->get_ref<const std::string&>())).second) {
        add(path + ".id", "DUPLICATE_COMPUTE_ID", "Compute ids must be unique ignoring ASCII case");
      }
      const Json* url_member = member(element, "url");
      if (!primitives::parse_http_url(url_member)) {
        add(path + ".url", "INVALID_URL",
            "url must be an HTTP or HTTPS URL without embedded credentials");
      }
      const Json* enabled = member(element, "enabled");
      if (!enabled || !enabled->is_boolean()) {
        add(path + ".enabled", "INVALID_ENABLED_STATE", "enabled must be a boolean");
      } else if (enabled->get<bool>()) {
        // Disabled computes are spared the loader test but still need a parsable URL.
        check_compute_download(url_member, path + ".url");
      }
      check_note(element, path);
    }
  }

  LocalCustomConfigEnvironment environment_;
  std::string_view front_origin_;
  std::string canonical_origin_;
  // Unset until run() has read the version, and left unset when that is neither 1 nor 2.
  std::optional<std::uint8_t> schema_;
  std::vector<LocalCustomConfigValidationError> errors_;
};

}  // namespace

LocalCustomConfigValidationError validation_error(std::string path, std::string code,
                                                  std::string message) {
  // The parameters come as path, code, message, but the struct is laid out as code, message, path.
  // All three are strings, so a mix-up here would still compile.
  return {std::move(code), std::move(message), std::move(path)};
}

Json to_json(const LocalCustomConfigValidationError& error) {
  return Json{{"code", error.code}, {"message", error.message}, {"path", error.path}};
}

std::variant<model::LocalCustomConfig, std::vector<LocalCustomConfigValidationError>>
LocalCustomConfigValidationResult::into_value() && {
  // Moves the contents out, hence the && qualifier: the result should not be used afterwards.
  if (value) return std::move(*value);
  return std::move(errors);
}

Json to_json(const LocalCustomConfigValidationResult& result) {
  Json errors = Json::array();
  for (const auto& e : result.errors) errors.push_back(to_json(e));
  Json out = Json::object();
  out["errors"] = std::move(errors);
  out["valid"] = result.valid();
  if (result.value) out["value"] = model::to_json(*result.value);
  return out;
}

std::string canonical_staging_front_origin(const build_config::BuildSettings& build) {
  auto parsed = url::Url::parse(base::strings::trim(build.canonical_staging_front_url));
  // "null" is how an opaque origin is written, and no http or https URL has it. If the build's URL
  // does not parse, loopback fronts are then the ones that can still be enabled.
  return parsed ? parsed->origin() : std::string("null");
}

LocalCustomConfigValidationResult validate_local_custom_config_for_front_origin(
    const Json& candidate, model::LocalCustomConfigEnvironment environment,
    std::string_view active_front_origin, const build_config::BuildSettings& build) {
  // The Validator is a temporary that lives until run() returns, so the view of the front origin
  // need last no longer than this call.
  return Validator(environment, active_front_origin, canonical_staging_front_origin(build))
      .run(candidate);
}

namespace primitives {

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    char32_t c = base::utf8::decode_at(text, i, &length);
    // Code points from U+10000 up take a surrogate pair. An "a" followed by U+1F600 is 5 bytes
    // long and counts 1 + 2 = 3.
    units += c >= 0x10000 ? 2 : 1;
    i += length;
  }
  return units;
}

// Says nothing about missing members, so an empty object passes; callers test for the required
// ones themselves.
bool has_only_keys(const Json& object, const std::vector<std::string_view>& allowed) {
  for (const auto& item : object.items()) {
    bool known = false;
    for (auto name : allowed) known = known || item.key() == name;
    if (!known) return false;
  }
  return true;
}

bool is_non_empty_string(const Json* value, std::size_t max_units) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty() || utf16_length(text) > max_units) return false;
  // Trimming serves as a test: padded text is refused, not repaired, so what passes is exactly
  // what the document holds.
  if (base::strings::trim(text).size() != text.size()) return false;
  // The unsigned type matters: with a signed char, the bytes of non-ASCII UTF-8 would be negative,
  // fall below 0x20 and be refused.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return false;
  }
  return true;
}

bool is_valid_note(const Json* value) {
  if (!value || !value->is_string()) return false;
  const auto& text = value->get_ref<const std::string&>();
  // An empty note is valid, and so are line breaks and surrounding spaces, unlike in the
  // identifiers above.
  return utf16_length(text) <= kMaxNoteUnits && !base::holds_nul(text);
}

std::optional<url::Url> parse_http_url(const Json* value) {
  if (!value || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (text.empty() || utf16_length(text) > kMaxUrlUnits) return std::nullopt;
  if (base::strings::trim(text).size() != text.size()) return std::nullopt;
  // The URL parser drops a NUL at either end, but the stored text is the one written, and at the
  // next launch it becomes FRONT_URL or ONBOARDING_URL: an environment value holds no NUL.
  if (base::holds_nul(text)) return std::nullopt;
  auto parsed = url::Url::parse(text);
  if (!parsed) return std::nullopt;
  auto scheme = parsed->scheme_view();
  if (scheme != "http" && scheme != "https") return std::nullopt;
  if (parsed->hostname_view().empty() || !parsed->username().empty() ||
      !parsed->password().empty()) {
    return std::nullopt;
  }
  return std::move(*parsed);
}

std::optional<std::int64_t> parse_iso_timestamp(std::string_view text) {
  // Eleven bytes cover index 10, the highest one read directly below.
  if (base::strings::trim(text).size() != text.size() || text.size() < 11) return std::nullopt;
  for (std::size_t i : {0u, 1u, 2u, 3u, 5u, 6u, 8u, 9u}) {
    if (!is_digit(text[i])) return std::nullopt;
  }
  // Checked ahead of both parsers, so a space in place of the T fails whatever parse_rfc3339 would
  // accept.
  if (text[4] != '-' || text[7] != '-' || text[10] != 'T') return std::nullopt;
  // Text with a zone is settled here. If parse_rfc3339 refuses it, the zone is not ignored:
  // parse_zoneless fails on the leftover characters.
  if (auto zoned = base::time::parse_rfc3339(text)) return base::time::unix_millis(*zoned);
  return parse_zoneless(text);
}

bool is_module_federation_front_url(const Json* value) {
  auto url = parse_http_url(value);
  if (!url || url->query_view() || url->fragment_view()) return false;
  auto path = url->pathname_view();
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  auto slash = path.rfind('/');
  auto last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (last.empty()) return true;
  // Has to come before the extension loop, because "js" and "json" are on the refused list and
  // would turn these two names away.
  if (base::ascii_iequals(last, "remoteEntry.js") ||
      base::ascii_iequals(last, "mf-manifest.json")) {
    return true;
  }
  auto lower = base::ascii_lower(last);
  for (auto extension : kRefusedExtensions) {
    // The length test keeps the index in range. For "bundle.zip", 10 - 3 - 1 = 6 is the dot, so it
    // is refused; a segment named just "zip" has no dot and passes.
    if (lower.size() > extension.size() && lower[lower.size() - extension.size() - 1] == '.' &&
        std::string_view(lower).substr(lower.size() - extension.size()) == extension) {
      return false;
    }
  }
  return true;
}

bool is_loopback_host(const url::Url& url) {
  auto host = url.hostname_view();
  switch (url.host_kind()) {
    case url::HostKind::domain:
      return base::ascii_iequals(host, "localhost");
    case url::HostKind::ipv4:
      // A prefix test is enough because the host is known to be an IPv4 address; a name such as
      // "127.example.com" is a domain and is compared with "localhost" instead.
      return starts_with(host, "127.");
    case url::HostKind::ipv6:
      return host == "[::1]";
    default:
      return false;
  }
}

bool is_allowed_enabled_app_front_url(const url::Url& url, std::string_view canonical_origin) {
  if (url.origin() == canonical_origin) return true;
  return url.scheme_view() == "http" && is_loopback_host(url);
}

}  // namespace primitives

}  // namespace vessa::local_custom_config::validation
