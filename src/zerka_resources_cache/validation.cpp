/*
 * Checks the envelopes and payloads of the cache, and writes JSON as the indented text kept on
 * disk. Validation narrows step by step: `validate_envelope` checks the envelope's own members
 * against the context, then its payload, then each pair's manifest and each item in it, and the
 * first failure ends the walk with its text. The checks pass pointers and string views into the
 * JSON value instead of copies, so that value must stay unchanged until they return.
 * `serialize_cache_json` is independent of them: it writes one value recursively into a single
 * string and validates no envelope rules. The one state kept between calls is a size hint for that
 * string.
 */
#include "zerka_resources_cache/validation.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <exception>
#include <initializer_list>
#include <unordered_set>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "url/url.hpp"
#include "zerka_resources_cache/text.hpp"

namespace vessa::zerka_resources_cache::validation {
namespace {

// At each level, a wrong type or member set gets one text and wrong values in the right members
// get another. An envelope with an extra member reports this text, while one with all seven
// members but another subject's key reports the identity text.
constexpr std::string_view kEnvelopeInvalid = "Zerka Resources cache envelope is invalid";
constexpr std::string_view kEnvelopeIdentity = "Zerka Resources cache envelope identity is invalid";
constexpr std::string_view kAggregateInvalid = "Zerka Resources aggregate envelope is invalid";
constexpr std::string_view kAggregateIdentity = "Zerka Resources aggregate identity is invalid";
constexpr std::string_view kAggregateResources =
    "Zerka Resources aggregate resources must be an array";
constexpr std::string_view kPairInvalid = "Zerka Resources aggregate pair is invalid";
constexpr std::string_view kZerkaIdInvalid = "Zerka Resources aggregate zerkaId is invalid";
constexpr std::string_view kDuplicateZerka = "Zerka Resources aggregate contains a duplicate Zerka";
constexpr std::string_view kManifestInvalid = "Zerka Resources resolved manifest is invalid";
constexpr std::string_view kManifestIdentity =
    "Zerka Resources resolved manifest identity is invalid";
constexpr std::string_view kManifestResources =
    "Zerka Resources manifest resources must be an array";
constexpr std::string_view kItemInvalid = "Zerka Resource resolved item is invalid";
constexpr std::string_view kSlotInvalid = "Zerka Resource resolved slot is invalid";
constexpr std::string_view kDuplicateSlot =
    "Zerka Resource resolved manifest contains a duplicate slot";
constexpr std::string_view kItemFields = "Zerka Resource resolved item fields are invalid";

Error refuse(std::string_view text) {
  return fail(std::string(text));
}

// An object with exactly these members (the reader keeps no duplicates, so the count and the
// presence of each name say it all).
bool has_exactly(const Json& value, std::initializer_list<std::string_view> names) {
  // The names may come in any order here, unlike in `exact_members`. Callers rely on a true result
  // to dereference `member(...)` without a null check.
  if (!value.is_object() || value.size() != names.size()) return false;
  for (auto name : names) {
    if (value.find(name) == value.end()) return false;
  }
  return true;
}

// The members of an object that has exactly `names` (given in ascending byte order, the order
// the reader's objects keep theirs), in that order; nullopt for any other value. One walk in step
// with the names, where a lookup of each would search the object again.
template <std::size_t N>
std::optional<std::array<const Json*, N>> exact_members(
    const Json& value, const std::array<std::string_view, N>& names) {
  // The size test comes first because the walk below indexes `names` by position: with exactly N
  // members, `i` cannot pass the end of either array.
  if (!value.is_object() || value.size() != N) return std::nullopt;
  std::array<const Json*, N> found{};
  std::size_t i = 0;
  for (const auto& [key, inner] : value.get_ref<const Json::object_t&>()) {
    // Both sides ascend, so the first difference already proves that a name is missing or foreign.
    // For `kPairNames`, an object with "resource" and "zerka" matches at 0 and fails at 1.
    if (key != names[i]) return std::nullopt;
    found[i++] = &inner;
  }
  return found;
}

// The order here is also the order of the structured bindings that unpack the result, so adding or
// renaming a member means changing both together.
constexpr std::array<std::string_view, 5> kItemNames = {"id", "metadata", "provenance", "url",
                                                        "version"};
constexpr std::array<std::string_view, 7> kManifestNames = {
    "appResourceId", "resolutionId", "resolvedAt",     "resources",
    "schemaVersion", "zerkaId",      "zerkaResourceId"};
constexpr std::array<std::string_view, 2> kPairNames = {"resource", "zerkaId"};
// A name out of order would make `exact_members` refuse every correct object, so the order is
// checked at compile time.
static_assert(std::is_sorted(kItemNames.begin(), kItemNames.end()) &&
              std::is_sorted(kManifestNames.begin(), kManifestNames.end()) &&
              std::is_sorted(kPairNames.begin(), kPairNames.end()));

const Json* member(const Json& object, std::string_view name) {
  auto found = object.find(name);
  return found == object.end() ? nullptr : &*found;
}

// Written as a plain non-negative integer with this value; 2.0 is refused.
bool is_integer(const Json* value, std::uint64_t n) {
  // A null pointer stands for an absent member, as `member` returns it, and counts as a mismatch.
  if (value == nullptr) return false;
  if (value->is_number_unsigned()) return value->get<std::uint64_t>() == n;
  // The JSON library holds an integer as signed or unsigned depending on how the value was made,
  // so both kinds are accepted. The sign is tested before the cast, since -1 would otherwise
  // become a huge unsigned number.
  if (value->is_number_integer()) {
    auto v = value->get<std::int64_t>();
    return v >= 0 && static_cast<std::uint64_t>(v) == n;
  }
  return false;
}

// Goes through `non_empty_string`, so a text that is empty or has white space at either end never
// matches, even when `expected` is the same text.
bool equals_text(const Json* value, std::string_view expected) {
  auto text = non_empty_string(value);
  return text && *text == expected;
}

bool is_timestamp(const Json* value) {
  auto text = non_empty_string(value);
  return text && is_rfc3339_timestamp(*text);
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// Consumes `count` ASCII digits at `pos`.
bool digits(std::string_view s, std::size_t& pos, std::size_t count) {
  // On failure `pos` stays at the offending character, not at the start; a caller that gets false
  // has to give up instead of trying another form from `pos`.
  for (std::size_t i = 0; i < count; ++i, ++pos) {
    if (pos >= s.size() || !is_digit(s[pos])) return false;
  }
  return true;
}

bool literal(std::string_view s, std::size_t& pos, char c) {
  if (pos >= s.size() || s[pos] != c) return false;
  ++pos;
  return true;
}

// `[^:\s]+` spanning the whole of `s`.
bool is_segment(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0; i < s.size();) {
    std::size_t length = 0;
    // Decodes whole characters because white space may take several bytes in UTF-8, such as
    // U+3000, which a test byte by byte would not recognise.
    char32_t c = base::utf8::decode_at(s, i, &length);
    if (c == ':' || text::is_white_space(c)) return false;
    i += length;
  }
  return true;
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

bool is_https_url(const Json* value) {
  auto text = non_empty_string(value);
  if (!text) return false;
  // The usual item URL is plain enough to be known an https URL without a parse.
  if (text->starts_with("https://") && url::plain_http_url(*text)) return true;
  // A text that the shortcut does not accept is not refused yet: the full parse decides, and any
  // scheme other than https fails.
  auto parsed = url::Url::parse(*text);
  return parsed && parsed->scheme_view() == "https";
}

bool is_provenance(const Json* value) {
  if (value == nullptr || !value->is_string()) return false;
  const auto& word = value->get_ref<const std::string&>();
  return word == "official" || word == "assigned-key" || word == "assigned-user";
}

// Checks one item of a manifest. `seen_slots` belongs to the whole manifest and gains this item's
// id even when a later field check fails, which does no harm because the first failure ends the
// validation.
Status validate_item(const Json& item, std::string_view slot_prefix,
                     std::unordered_set<std::string_view>& seen_slots) {
  auto members = exact_members(item, kItemNames);
  if (!members) return refuse(kItemInvalid);
  auto [id_value, metadata, provenance, url, version] = *members;
  auto id = non_empty_string(id_value);
  // The prefix ties the slot to the manifest's own zerkaId, the pattern checks the rest. With the
  // prefix "zerka:z1:", the id "zerka:z2:front" fits the pattern but is refused, and
  // "zerka:z1:other" has the prefix but fails the pattern.
  if (!id || !starts_with(*id, slot_prefix) || !slot_pattern(*id)) return refuse(kSlotInvalid);
  // The set holds views into the ids inside the JSON value, so nothing is copied, and the set must
  // not outlive that value.
  if (!seen_slots.insert(*id).second) return refuse(kDuplicateSlot);
  // `metadata` only has to be an object; its contents are not examined. `version` may be any text
  // that passes `non_empty_string`, with no number format required.
  if (!is_https_url(url) || !non_empty_string(version) || !metadata->is_object() ||
      !is_provenance(provenance)) {
    return refuse(kItemFields);
  }
  return ok();
}

// Checks one resolved manifest against the zerkaId of the pair around it and the App Resource of
// the request, so a manifest filed under another id is refused. An empty `resources` array is
// valid.
Status validate_manifest(const Json& manifest, std::string_view zerka_id,
                         std::string_view app_resource_id) {
  auto members = exact_members(manifest, kManifestNames);
  if (!members) return refuse(kManifestInvalid);
  auto [app_resource, resolution, resolved_at, items, schema_version, zerka, zerka_resource] =
      *members;
  if (!is_integer(schema_version, 2) || !equals_text(zerka, zerka_id) ||
      !equals_text(app_resource, app_resource_id) || !non_empty_string(resolution) ||
      !non_empty_string(zerka_resource) || !is_timestamp(resolved_at)) {
    return refuse(kManifestIdentity);
  }
  if (!items->is_array()) return refuse(kManifestResources);
  const std::string slot_prefix = fmt::format("zerka:{}:", zerka_id);
  // Created anew for each manifest: slots have to be unique within one manifest, while
  // `validate_aggregate_payload` keeps the zerkaIds unique across the aggregate.
  std::unordered_set<std::string_view> seen_slots;
  for (const auto& item : *items) {
    if (auto status = validate_item(item, slot_prefix, seen_slots); !status) return status;
  }
  return ok();
}

// ---- the on-disk form ----
//
// The layout of the common pretty printers (Python's json.dumps with sort_keys, indent=2 and
// ensure_ascii off): "key": value, ",\n" between members, empty containers as {} and [], text
// escaped only where JSON requires it, and floating-point numbers in their shortest round-trip
// digits, positional for decimal exponents from -4 to 15 ("1000000000000000.0", "0.0001") and
// scientific outside ("1e+16", "1.5e-07").

// The text in quotes, escaped where JSON requires it; false, with `out` holding part of it, when
// the text is not valid UTF-8. Runs of plain ASCII are found sixteen bytes at a time and copied
// whole; a multi-byte sequence is checked where it stands, so the text is read once.
bool write_text(std::string& out, std::string_view text) {
  const char* p = text.data();
  const char* end = p + text.size();
  // The length of the stretch from `p` that can be copied as it stands. If it covers the whole
  // text, as it does for an empty one, the quotes and text are written at once.
  std::size_t run = base::json::plain_run(p, end);
  if (run == text.size()) {
    // Plain ASCII throughout, as most names and values are: quotes and text in one step.
    const std::size_t at = out.size();
    out.resize(at + run + 2);
    char* to = out.data() + at;
    to[0] = '"';
    std::memcpy(to + 1, p, run);
    to[run + 1] = '"';
    return true;
  }
  out.push_back('"');
  while (true) {
    out.append(p, run);
    p += run;
    if (p == end) break;
    auto c = static_cast<unsigned char>(*p);
    // The run stopped here, so an ASCII byte at this point is one that needs an escape, and any
    // other byte begins a multi-byte sequence, which is copied unescaped once it proves valid.
    if (c < 0x80) {
      base::json::append_escape(out, c);
      ++p;
    } else {
      auto sequence = base::utf8::decode(std::string_view(p, static_cast<std::size_t>(end - p)), 0);
      if (!sequence.valid) return false;
      out.append(p, sequence.length);
      p += sequence.length;
    }
    run = base::json::plain_run(p, end);
  }
  out.push_back('"');
  return true;
}

template <typename Integer>
void write_integer(std::string& out, Integer value) {
  // The longest 64-bit values take 20 characters, the sign of the lowest signed one included, so
  // the conversion always fits and `error` needs no test.
  char buffer[24];
  auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(end - buffer));
}

// Takes the shortest scientific form apart into sign, digits and exponent, then places the point
// itself. 1234.5 arrives as "1.2345e+03", giving digits "12345" and exponent 3, so four digits go
// before the point. 0.00015 arrives as "1.5e-04" and becomes "0." with three zeros and "15".
Status write_float(std::string& out, double value) {
  if (!std::isfinite(value)) return fail("a number that is not finite cannot be written as JSON");
  char buffer[64];
  auto [end, error] =
      std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  if (error != std::errc()) return fail("a number could not be written");
  std::string_view scientific(buffer, static_cast<std::size_t>(end - buffer));
  if (!scientific.empty() && scientific.front() == '-') {
    out.push_back('-');
    scientific.remove_prefix(1);
  }
  auto e = scientific.find('e');
  std::string digits;
  for (char c : scientific.substr(0, e)) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  // `std::from_chars` accepts a minus but not a plus, so a plus is stepped over; otherwise "e+03"
  // would leave the exponent at 0.
  std::from_chars(scientific.data() + e + 1 + (scientific[e + 1] == '+' ? 1 : 0),
                  scientific.data() + scientific.size(), exponent);
  if (exponent >= -4 && exponent < 16) {
    if (exponent < 0) {
      out += "0.";
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out += digits;
    } else {
      auto whole = static_cast<std::size_t>(exponent) + 1;
      // All digits lie before the point, so zeros fill the rest: 1500 has digits "15" and exponent
      // 3, giving "15", two zeros and ".0". The ".0" makes the number read back as floating point
      // instead of an integer, a difference that `is_integer` sees.
      if (digits.size() <= whole) {
        out += digits;
        out.append(whole - digits.size(), '0');
        out += ".0";
      } else {
        out.append(digits, 0, whole);
        out.push_back('.');
        out.append(digits, whole, std::string::npos);
      }
    }
    return ok();
  }
  out.push_back(digits[0]);
  if (digits.size() > 1) {
    out.push_back('.');
    out.append(digits, 1, std::string::npos);
  }
  // The exponent is copied as `std::to_chars` wrote it, with its sign and at least two digits,
  // which is the form the layout asks for.
  out.append(scientific.substr(e));
  return ok();
}

// The start of a member or element at `depth`: the comma after the one before (unless `first`),
// the line feed and the indentation, in one append for the depths documents reach in practice.
constexpr std::size_t kIndentedDepths = 64;
// One constant string serves each case: skipping its first character drops the comma. At depth 2 a
// later member takes ",\n" and four spaces, six characters; a first member starts one further on
// and takes five.
constexpr auto kSeparators = [] {
  std::array<char, 2 + 2 * kIndentedDepths> separators{};
  separators[0] = ',';
  separators[1] = '\n';
  for (std::size_t i = 2; i < separators.size(); ++i) separators[i] = ' ';
  return separators;
}();

void separator(std::string& out, bool first, std::size_t depth) {
  // At depth 64 the append takes 2 + 128 characters, exactly the size of `kSeparators`. Deeper
  // levels are built piece by piece, so depth has no limit here.
  if (depth <= kIndentedDepths) {
    out.append(kSeparators.data() + (first ? 1 : 0), (first ? 1 : 2) + depth * 2);
  } else {
    if (!first) out.push_back(',');
    out.push_back('\n');
    out.append(depth * 2, ' ');
  }
}

// A line feed and the indentation: before a container's closing bracket.
void newline(std::string& out, std::size_t depth) {
  separator(out, true, depth);
}

// `depth` counts the containers around `value`; `deepest` gets the most containers nested.
Status write_indented(std::string& out, const Json& value, std::size_t depth,
                      std::size_t& deepest) {
  // Empty containers count too: `[[]]` gives 2, and a lone number leaves 0. The maximum is only
  // ever raised, so the caller has to start it at 0. The recursion goes as deep as the value is
  // nested.
  if (value.is_structured()) deepest = std::max(deepest, depth + 1);
  switch (value.type()) {
    case Json::value_t::object: {
      if (value.empty()) {
        out += "{}";
        return ok();
      }
      out.push_back('{');
      bool first = true;
      // The reader's objects keep their members in ascending byte order of their names.
      for (const auto& [key, member_value] : value.get_ref<const Json::object_t&>()) {
        separator(out, first, depth + 1);
        first = false;
        // A failure leaves the unfinished text in `out` and passes up through each level, so the
        // caller must discard the string, as `serialize_cache_json` does.
        if (!write_text(out, key)) return fail("a member name is not valid UTF-8");
        out.append(": ", 2);
        if (auto written = write_indented(out, member_value, depth + 1, deepest); !written)
          return written;
      }
      newline(out, depth);
      out.push_back('}');
      return ok();
    }
    case Json::value_t::array: {
      if (value.empty()) {
        out += "[]";
        return ok();
      }
      out.push_back('[');
      bool first = true;
      for (const auto& element : value.get_ref<const Json::array_t&>()) {
        separator(out, first, depth + 1);
        first = false;
        if (auto written = write_indented(out, element, depth + 1, deepest); !written)
          return written;
      }
      newline(out, depth);
      out.push_back(']');
      return ok();
    }
    case Json::value_t::string: {
      const auto& text = value.get_ref<const std::string&>();
      if (!write_text(out, text)) return fail("a string is not valid UTF-8");
      return ok();
    }
    case Json::value_t::number_float:
      return write_float(out, value.get<double>());
    case Json::value_t::number_integer:
      write_integer(out, value.get<std::int64_t>());
      return ok();
    case Json::value_t::number_unsigned:
      write_integer(out, value.get<std::uint64_t>());
      return ok();
    case Json::value_t::boolean:
      out += value.get<bool>() ? "true" : "false";
      return ok();
    case Json::value_t::null:
      out += "null";
      return ok();
    default:
      return fail("binary values cannot be written as JSON");
  }
}

}  // namespace

// Despite the name, this also refuses text that starts or ends with white space. The returned view
// points into the JSON value and is valid only while that string is unchanged.
std::optional<std::string_view> non_empty_string(const Json* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const auto& text = value->get_ref<const std::string&>();
  if (!text::is_non_blank(text)) return std::nullopt;
  return std::string_view(text);
}

// Stricter than RFC 3339 about form: the `T` and `Z` must be capitals, and a zone is required. It
// looks at digits and not at ranges, so month 99 passes here and is left to the parser in
// `is_rfc3339_timestamp`.
bool timestamp_shape(std::string_view s) {
  std::size_t pos = 0;
  if (!digits(s, pos, 4) || !literal(s, pos, '-') || !digits(s, pos, 2) || !literal(s, pos, '-') ||
      !digits(s, pos, 2) || !literal(s, pos, 'T') || !digits(s, pos, 2) || !literal(s, pos, ':') ||
      !digits(s, pos, 2) || !literal(s, pos, ':') || !digits(s, pos, 2)) {
    return false;
  }
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    // A point needs at least one digit after it, so "30.Z" is refused while "30.5Z" and longer
    // fractions pass.
    if (!digits(s, pos, 1)) return false;
    while (pos < s.size() && is_digit(s[pos])) ++pos;
  }
  if (pos < s.size() && s[pos] == 'Z') return pos + 1 == s.size();
  if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return false;
  ++pos;
  return digits(s, pos, 2) && literal(s, pos, ':') && digits(s, pos, 2) && pos == s.size();
}

// Accepts "zerka:", a segment, a colon and one of the known endings. "zerka:a:sfx:boom" and
// "zerka:a:aeft-router:win32:x" pass; "zerka:a:front:x" fails because fixed words must end the id,
// and "zerka:a:sfx:" fails because a segment cannot be empty.
bool slot_pattern(std::string_view id) {
  constexpr std::string_view kLead = "zerka:";
  if (!starts_with(id, kLead)) return false;
  std::string_view rest = id.substr(kLead.size());
  auto colon = rest.find(':');
  if (colon == std::string_view::npos || !is_segment(rest.substr(0, colon))) return false;
  rest = rest.substr(colon + 1);
  if (rest == "front" || rest == "compute" || rest == "ppro-router") return true;
  constexpr std::string_view kRouter = "aeft-router:";
  if (starts_with(rest, kRouter)) {
    rest = rest.substr(kRouter.size());
    for (std::string_view platform : {"darwin:", "win32:"}) {
      if (starts_with(rest, platform)) return is_segment(rest.substr(platform.size()));
    }
    return false;
  }
  for (std::string_view form : {"resource:", "micro-resource:", "sfx:", "asset:"}) {
    if (starts_with(rest, form)) return is_segment(rest.substr(form.size()));
  }
  return false;
}

bool is_rfc3339_timestamp(std::string_view text) {
  return timestamp_shape(text) && base::time::parse_rfc3339(text).has_value();
}

// Checks everything but the payload's contents, whose presence alone is confirmed. The two schema
// versions are separate: 1 for the envelope itself and 2 for the resources inside it.
Status validate_envelope_identity(const Json& envelope,
                                  const authorization::AuthorizedContext& context) {
  if (!has_exactly(envelope, {"appResourceId", "cacheSchemaVersion", "cachedAt", "environment",
                              "payload", "resourceSchemaVersion", "subjectKey"})) {
    return refuse(kEnvelopeInvalid);
  }
  if (!equals_text(member(envelope, "appResourceId"), context.app_resource_id) ||
      !equals_text(member(envelope, "environment"), context.environment) ||
      !equals_text(member(envelope, "subjectKey"), context.subject_key) ||
      !is_integer(member(envelope, "cacheSchemaVersion"), 1) ||
      !is_integer(member(envelope, "resourceSchemaVersion"), 2) ||
      !is_timestamp(member(envelope, "cachedAt"))) {
    return refuse(kEnvelopeIdentity);
  }
  return ok();
}

Status validate_envelope(const Json& envelope, const authorization::AuthorizedContext& context) {
  // Has to come first: it proves that the `payload` member exists, which the next line
  // dereferences unchecked.
  if (auto identity = validate_envelope_identity(envelope, context); !identity) return identity;
  return validate_aggregate_payload(*member(envelope, "payload"), context.app_resource_id);
}

// The payload can be checked without an envelope, as it needs only the App Resource id. An empty
// `resources` array passes; a repeated zerkaId is refused even if both pairs are identical.
Status validate_aggregate_payload(const Json& payload, std::string_view app_resource_id) {
  if (!has_exactly(payload, {"schemaVersion", "appResourceId", "resources"})) {
    return refuse(kAggregateInvalid);
  }
  if (!is_integer(member(payload, "schemaVersion"), 2) ||
      !equals_text(member(payload, "appResourceId"), app_resource_id)) {
    return refuse(kAggregateIdentity);
  }
  const Json* pairs = member(payload, "resources");
  if (!pairs->is_array()) return refuse(kAggregateResources);
  std::unordered_set<std::string_view> seen_zerkas;
  for (const auto& pair : *pairs) {
    auto members = exact_members(pair, kPairNames);
    if (!members) return refuse(kPairInvalid);
    auto [resource, zerka] = *members;
    auto zerka_id = non_empty_string(zerka);
    if (!zerka_id) return refuse(kZerkaIdInvalid);
    if (!seen_zerkas.insert(*zerka_id).second) return refuse(kDuplicateZerka);
    if (auto status = validate_manifest(*resource, *zerka_id, app_resource_id); !status) {
      return status;
    }
  }
  return ok();
}

Result<std::string> serialize_cache_json(const Json& value, std::uint64_t max_bytes,
                                         std::size_t* nesting) {
  // A cache's envelopes keep about the size they had: room for the last one written and an
  // eighth more spares the string growing (and copying a megabyte) step by step.
  static std::atomic<std::size_t> last_size{0};
  std::string bytes;
  // Relaxed order is enough because the number is only a hint: a stale one from another thread
  // changes how much is reserved, never the text.
  std::size_t expected = last_size.load(std::memory_order_relaxed);
  // At least 64 KiB and at most the envelope cap. A last size of 800000 reserves 900000 bytes, and
  // a huge last size cannot push the reservation past the cap.
  bytes.reserve(std::max(std::size_t{64} * 1024,
                         std::min<std::size_t>(expected + expected / 8, kMaxEnvelopeBytes)));
  std::size_t deepest = 0;
  if (auto written = write_indented(bytes, value, 0, deepest); !written) {
    return fail(written.error());
  }
  // Set before the size check, so the caller gets the depth even when the text turns out too
  // large; if writing fails it is left untouched.
  if (nesting != nullptr) *nesting = deepest;
  bytes.push_back('\n');
  last_size.store(bytes.size(), std::memory_order_relaxed);
  // Measured after the whole text is built, with the final line feed counted. A text of exactly
  // `max_bytes` is accepted.
  if (bytes.size() > max_bytes) {
    return fail(fmt::format("Zerka Resources cache payload exceeds {} bytes", max_bytes));
  }
  return bytes;
}

}  // namespace vessa::zerka_resources_cache::validation
