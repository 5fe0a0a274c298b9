#include "observability/redaction.hpp"

#include <array>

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
  url::Url copy = parsed;
  copy.set_username("");
  copy.set_password("");
  copy.set_search("");
  return copy.href();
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
std::string redact_embedded_urls(std::string text) {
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
      size_t len;
      if (text::is_unicode_whitespace(text::decode_at(text, end, &len))) break;
      end += len;
    }
    while (end > sep + 3 &&
           std::string_view(").,;:!]}").find(text[end - 1]) != std::string_view::npos)
      --end;
    std::string_view candidate(text.data() + start, end - start);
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

bool sensitive_key(std::string_view key) {
  std::string normalised;
  normalised.reserve(key.size());
  for (char c : key) {
    if (c >= 'A' && c <= 'Z') {
      normalised.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      normalised.push_back(c);
    }
  }
  for (auto suffix : kSensitiveSuffixes) {
    if (normalised.size() >= suffix.size() &&
        std::string_view(normalised).substr(normalised.size() - suffix.size()) == suffix)
      return true;
  }
  return false;
}

std::string redact_urls(std::string text) {
  if (may_be_absolute_url(text)) {
    if (auto parsed = url::Url::parse(text)) {
      if (auto clean = stripped(*parsed)) text = std::move(*clean);
    }
  }
  // Whole-text parsing takes any "word:" as a scheme, so a URL further in is looked at on its own.
  return redact_embedded_urls(std::move(text));
}

std::string redact_string(std::string_view input) {
  std::string text = cut_to_chars(input, kCharLimit);
  text = text::replace_jwts(text, kJwtMinSegment);
  text = text::replace_bearer_tokens(std::move(text));
  return redact_urls(std::move(text));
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

}  // namespace vessa::observability
