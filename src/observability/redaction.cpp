#include "observability/redaction.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <iterator>

#include "base/json_writer.hpp"
#include "observability/text.hpp"
#include "url/url.hpp"

namespace vessa::observability {
namespace {

constexpr size_t kDepthLimit = 15;
constexpr size_t kEntryLimit = 256;
constexpr size_t kCharLimit = 8192;
constexpr size_t kJwtMinSegment = 5;

constexpr std::array<std::string_view, 13> kSensitiveSuffixes = {
    "authorization", "accesstoken", "refreshtoken", "token",  "password",
    "passwd",        "privatekey",  "secret",       "apikey", "cookie",
    "setcookie",     "sentrydsn",   "dsn"};

std::string cut_to_chars(std::string_view text, size_t limit) {
  size_t chars = 0;
  size_t i = 0;
  while (i < text.size() && chars < limit) {
    size_t len;
    text::decode_at(text, i, &len);
    i += len;
    ++chars;
  }
  return std::string(text.substr(0, i));
}

// Strips credentials and query when the URL carries either; nullopt when nothing needs changing.
std::optional<std::string> stripped(const url::Url& parsed) {
  bool has_query = parsed.query_view().has_value();
  if (!has_query && parsed.username().empty() && parsed.password().empty()) return std::nullopt;
  return parsed.href_without_credentials_and_query();
}

bool scheme_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '-' || c == '.';
}
bool ascii_letter(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
}

// A URL inside a longer text ("request to https://u:p@host/x?token=… failed"): it starts at a
// scheme followed by "://" and runs to white space or a quoting character; closing punctuation
// at its end belongs to the sentence.
std::string redact_embedded_urls(std::string text, bool whole_is_url) {
  size_t search = 0;
  while (true) {
    size_t sep = text.find("://", search);
    if (sep == std::string::npos) break;
    size_t start = sep;
    while (start > 0 && scheme_char(text[start - 1])) --start;
    while (start < sep && !ascii_letter(text[start])) ++start;
    if (start == sep) {
      search = sep + 3;
      continue;
    }
    size_t end = sep + 3;
    while (end < text.size()) {
      char c = text[end];
      if (c == '"' || c == '\'' || c == '<' || c == '>' || c == '`') break;
      if (static_cast<unsigned char>(c) < 0x80) {  // ASCII white space is the C0 run and space
        if ((c >= '\t' && c <= '\r') || c == ' ') break;
        ++end;
        continue;
      }
      size_t len;
      if (text::is_unicode_whitespace(text::decode_at(text, end, &len))) break;
      end += len;
    }
    while (end > sep + 3 &&
           std::string_view(").,;:!]}").find(text[end - 1]) != std::string_view::npos)
      --end;
    std::string_view candidate(text.data() + start, end - start);
    // The whole text was parsed (and stripped) already: the same candidate gives nothing new.
    if (whole_is_url && start == 0 && end == text.size()) {
      search = sep + 3;
      continue;
    }
    if (auto parsed = url::Url::parse(candidate)) {
      if (auto clean = stripped(*parsed)) text.replace(start, end - start, *clean);
    }
    // The scan goes on right after this "://", not after the candidate: a URL may sit inside the
    // path of another ("https://h/a,https://u:p@h2/") or behind a candidate that did not parse.
    search = sep + 3;
  }
  return text;
}

// Whether the parser could read the text as an absolute URL at all: after the leading controls
// and spaces it strips (tabs and line breaks inside are dropped too), a scheme (a letter, then
// letters, digits, "+", "-", ".") and a colon.
bool may_be_absolute_url(std::string_view text) {
  size_t i = 0;
  while (i < text.size() && static_cast<unsigned char>(text[i]) <= 0x20) ++i;
  auto removed = [&](size_t at) {
    return text[at] == '\t' || text[at] == '\n' || text[at] == '\r';
  };
  if (i == text.size() || !ascii_letter(text[i])) return false;
  while (i < text.size() && (scheme_char(text[i]) || removed(i))) ++i;
  return i < text.size() && text[i] == ':';
}

}  // namespace

namespace {

// The suffixes compared, by the last character of the key: "token" already covers "accesstoken"
// and "refreshtoken", "dsn" covers "sentrydsn" and "cookie" covers "setcookie".
struct SuffixGroup {
  char last;
  size_t longest;
  std::array<std::string_view, 3> suffixes;
};
constexpr std::array<SuffixGroup, 5> kSuffixGroups = {{
    {'n', 13, {"authorization", "token", "dsn"}},
    {'d', 8, {"password", "passwd", {}}},
    {'y', 10, {"privatekey", "apikey", {}}},
    {'t', 6, {"secret", {}, {}}},
    {'e', 6, {"cookie", {}, {}}},
}};

constexpr bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// Every suffix of the full list ends with one its group compares, within the group's length.
constexpr bool groups_cover_every_suffix() {
  for (auto suffix : kSensitiveSuffixes) {
    bool covered = false;
    for (const auto& group : kSuffixGroups) {
      if (group.last != suffix.back()) continue;
      for (auto compared : group.suffixes)
        covered = covered || (!compared.empty() && compared.size() <= group.longest &&
                              ends_with(suffix, compared));
    }
    if (!covered) return false;
  }
  return true;
}
static_assert(groups_cover_every_suffix());
// sensitive_key picks a group by its position in this table.
static_assert(kSuffixGroups[0].last == 'n' && kSuffixGroups[1].last == 'd' &&
              kSuffixGroups[2].last == 'y' && kSuffixGroups[3].last == 't' &&
              kSuffixGroups[4].last == 'e');

}  // namespace

bool sensitive_key(std::string_view key) {
  // Keys are compared by their ASCII letters and digits, lower-cased, from the end. The key's last
  // kept character settles most keys before anything is gathered; only then are as many kept
  // characters collected as the longest suffix ending in it has.
  auto kept_lower = [](char c) -> char {
    if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return c;
    return 0;
  };
  size_t i = key.size();
  char last = 0;
  while (i > 0 && (last = kept_lower(key[i - 1])) == 0) --i;
  const SuffixGroup* group;
  switch (last) {
    case 'n':
      group = &kSuffixGroups[0];
      break;
    case 'd':
      group = &kSuffixGroups[1];
      break;
    case 'y':
      group = &kSuffixGroups[2];
      break;
    case 't':
      group = &kSuffixGroups[3];
      break;
    case 'e':
      group = &kSuffixGroups[4];
      break;
    default:
      return false;
  }
  constexpr size_t kLongest = 13;
  char tail[kLongest];
  size_t kept = 0;
  for (; i > 0 && kept < group->longest; --i) {
    if (char c = kept_lower(key[i - 1]); c != 0) tail[kLongest - 1 - kept++] = c;
  }
  std::string_view normalised(tail + (kLongest - kept), kept);
  for (auto suffix : group->suffixes)
    if (!suffix.empty() && ends_with(normalised, suffix)) return true;
  return false;
}

std::string redact_urls(std::string text) {
  bool whole_is_url = false;
  if (auto simple = url::plain_http_url(text)) {
    whole_is_url = true;
    if (simple->begin != std::string::npos) text.erase(simple->begin, simple->end - simple->begin);
  } else if (may_be_absolute_url(text)) {
    if (auto parsed = url::Url::parse(text)) {
      whole_is_url = true;
      if (auto clean = stripped(*parsed)) text = std::move(*clean);
    }
  }
  // Whole-text parsing takes any "word:" as a scheme, so a URL further in is looked at on its own.
  return redact_embedded_urls(std::move(text), whole_is_url);
}

namespace {

// Bytes that mark something a string rule may change: a colon (every URL has one), the "b" of
// "bearer " in either case, the "J" of "eyJ" (rarer in text than its "e").
constexpr std::array<bool, 256> kMayStartRule = [] {
  std::array<bool, 256> starts{};
  for (char c : std::string_view(":JbB")) starts[static_cast<unsigned char>(c)] = true;
  return starts;
}();

// Whether a text can hold nothing any rule changes: within the character limit (bytes bound
// characters), no colon (so no URL), no "eyJ" and no "bearer " in any case.
bool nothing_to_redact(std::string_view text) {
  if (text.size() > kCharLimit) return false;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    // Eight bytes at a time; only a group holding one of the marks, and a shorter rest, are
    // looked at byte by byte.
    size_t stop = i + std::min<size_t>(8, n - i);
    if (stop - i == 8) {
      uint64_t word;
      std::memcpy(&word, text.data() + i, 8);
      if (!base::json::holds_any_of(word, ":JbB")) {
        i = stop;
        continue;
      }
    }
    for (; i < stop; ++i) {
      char c = text[i];
      if (!kMayStartRule[static_cast<unsigned char>(c)]) continue;
      if (c == ':') return false;
      if (c == 'J') {
        if (i >= 2 && text[i - 2] == 'e' && text[i - 1] == 'y') return false;
        continue;
      }
      if (i + 7 <= n && text[i + 6] == ' ') {
        bool bearer = true;
        for (size_t k = 1; bearer && k < 6; ++k)
          bearer = static_cast<char>(text[i + k] | 0x20) == "bearer"[k];
        if (bearer) return false;
      }
    }
  }
  return true;
}

}  // namespace

namespace {

// The string rules, applied to a text of at most the character limit in bytes (within the limit in
// bytes is within it in characters: nothing to cut) where it stands, so that a logged field is
// changed without a copy of it.
void apply_string_rules(std::string& text) {
  if (text.find("eyJ") != std::string::npos) text = text::replace_jwts(text, kJwtMinSegment);
  text = redact_urls(text::replace_bearer_tokens(std::move(text)));
}

}  // namespace

std::string redact_string(std::string_view input) {
  if (nothing_to_redact(input)) return std::string(input);
  std::string text =
      input.size() <= kCharLimit ? std::string(input) : cut_to_chars(input, kCharLimit);
  apply_string_rules(text);
  return text;
}

nlohmann::json redact_value(const nlohmann::json& value, std::optional<std::string_view> key,
                            size_t depth) {
  if (key && sensitive_key(*key)) return "[REDACTED]";
  if (depth > kDepthLimit) return "[MAX_DEPTH]";
  switch (value.type()) {
    case nlohmann::json::value_t::string:
      return redact_string(value.get_ref<const std::string&>());
    case nlohmann::json::value_t::array: {
      nlohmann::json out = nlohmann::json::array();
      size_t n = 0;
      for (const auto& element : value) {
        if (n++ == kEntryLimit) break;
        out.push_back(redact_value(element, std::nullopt, depth + 1));
      }
      return out;
    }
    case nlohmann::json::value_t::object: {
      nlohmann::json out = nlohmann::json::object();
      size_t n = 0;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (n++ == kEntryLimit) break;
        out[it.key()] = redact_value(it.value(), it.key(), depth + 1);
      }
      return out;
    }
    default:
      return value;
  }
}

namespace {

void redact_in_place(nlohmann::json& value, std::optional<std::string_view> key, size_t depth) {
  if (key && sensitive_key(*key)) {
    value = "[REDACTED]";
    return;
  }
  if (depth > kDepthLimit) {
    value = "[MAX_DEPTH]";
    return;
  }
  switch (value.type()) {
    case nlohmann::json::value_t::string: {
      auto& text = value.get_ref<std::string&>();
      if (nothing_to_redact(text)) return;
      if (text.size() > kCharLimit) text = cut_to_chars(text, kCharLimit);
      apply_string_rules(text);
      return;
    }
    case nlohmann::json::value_t::array: {
      auto& array = value.get_ref<nlohmann::json::array_t&>();
      if (array.size() > kEntryLimit) array.resize(kEntryLimit);
      for (auto& element : array) redact_in_place(element, std::nullopt, depth + 1);
      return;
    }
    case nlohmann::json::value_t::object: {
      // Members are held in key order: the first 256 are the 256 smallest keys.
      auto& object = value.get_ref<nlohmann::json::object_t&>();
      if (object.size() > kEntryLimit)
        object.erase(std::next(object.begin(), kEntryLimit), object.end());
      for (auto& [member, inner] : object) redact_in_place(inner, member, depth + 1);
      return;
    }
    default:
      return;
  }
}

}  // namespace

void redact_value_in_place(nlohmann::json& value) {
  redact_in_place(value, std::nullopt, 0);
}

}  // namespace vessa::observability
