#include "base/json_text.hpp"

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

namespace vessa::base::json {
namespace {

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

void skip_space(std::string_view text, std::size_t& at) {
  while (at < text.size() && is_space(text[at])) ++at;
}

// Moves past the string starting at `at` (on its opening quote); false when it never closes.
bool skip_string(std::string_view text, std::size_t& at) {
  ++at;
  while (at < text.size()) {
    char c = text[at++];
    if (c == '\\') {
      ++at;
    } else if (c == '"') {
      return true;
    }
  }
  return false;
}

// Moves past one value starting at `at`; false on text that is not well-formed enough to skip.
bool skip_value(std::string_view text, std::size_t& at) {
  if (at >= text.size()) return false;
  char c = text[at];
  if (c == '"') return skip_string(text, at);
  if (c == '{' || c == '[') {
    int depth = 0;
    while (at < text.size()) {
      char d = text[at];
      if (d == '"') {
        if (!skip_string(text, at)) return false;
        continue;
      }
      if (d == '{' || d == '[') ++depth;
      if (d == '}' || d == ']') {
        if (--depth == 0) {
          ++at;
          return true;
        }
      }
      ++at;
    }
    return false;
  }
  // A number, true, false or null: up to the next delimiter.
  std::size_t start = at;
  while (at < text.size() && !is_space(text[at]) && text[at] != ',' && text[at] != '}' &&
         text[at] != ']')
    ++at;
  return at > start;
}

}  // namespace

namespace {

// Calls `visit(value_text)` for every member named `key` of the top-level object, in order; false
// when the text is no well-formed object.
template <typename Visit>
bool scan_members(std::string_view text, std::string_view key, Visit visit) {
  std::size_t at = 0;
  skip_space(text, at);
  if (at >= text.size() || text[at] != '{') return false;
  ++at;
  bool expect_member = true;  // after "{" or ","
  while (true) {
    skip_space(text, at);
    if (at >= text.size()) return false;
    if (text[at] == '}') return true;
    if (text[at] == ',' && !expect_member) {
      ++at;
      expect_member = true;
      continue;
    }
    if (text[at] != '"' || !expect_member) return false;
    std::size_t key_start = at;
    if (!skip_string(text, at)) return false;
    auto raw_key = text.substr(key_start, at - key_start);
    // Escaped keys ("\u0074arget") name the same member as their plain spelling.
    bool same;
    if (raw_key.find('\\') == std::string_view::npos) {
      same = raw_key.substr(1, raw_key.size() - 2) == key;
    } else {
      auto decoded = nlohmann::json::parse(raw_key, nullptr, false);
      same = decoded.is_string() && decoded.get_ref<const std::string&>() == key;
    }
    skip_space(text, at);
    if (at >= text.size() || text[at] != ':') return false;
    ++at;
    skip_space(text, at);
    std::size_t value_start = at;
    if (!skip_value(text, at)) return false;
    if (same) visit(text.substr(value_start, at - value_start));
    expect_member = false;
  }
}

}  // namespace

std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key) {
  std::optional<std::string_view> found;
  if (!scan_members(object_text, key, [&](std::string_view value) { found = value; })) {
    return std::nullopt;
  }
  return found;
}

std::optional<std::size_t> count_member(std::string_view object_text, std::string_view key) {
  std::size_t count = 0;
  if (!scan_members(object_text, key, [&](std::string_view) { ++count; })) return std::nullopt;
  return count;
}

}  // namespace vessa::base::json
