/*
 * Turns a page's JSON into a ring assignment, writes one back, and checks texts and page actions
 * against fixed rules. Reading goes top down: one generic record reader matches members to keys
 * and hands each to a callback, which either descends into an inner record or stores a string.
 * Reading judges only the shape; blank, overlong or control-character texts pass it and are
 * refused by the separate validation, which a caller must run before relying on the values.
 * Everything here works on its arguments alone, with no shared state.
 */
#include "choice_ring/assignment.hpp"

#include <array>
#include <functional>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_text.hpp"
#include "base/strings.hpp"
#include "base/utf8.hpp"

namespace vessa::choice_ring::assignment {
namespace {

namespace json = base::json;

// Limits count UTF-8 bytes, not characters. At their limits the three ids, the label and the icon
// take 3 * 256 + 512 + 4096 = 5376 bytes, which leaves room for the keys under the 8192-byte
// payload cap as long as little needs escaping.
constexpr std::size_t kIdBytes = 256;
constexpr std::size_t kLabelBytes = 512;
// An icon of 4096 quote marks passes this limit but is written as 8192 bytes, so the keys around
// it push the payload over its cap.
constexpr std::size_t kIconBytes = 4096;

// Reads one member's value; `text` is the page's text of that value when known.
using ReadField = std::function<Status(std::size_t index, const nlohmann::json& value,
                                       std::optional<std::string_view> text)>;

// One record of the assignment, in either of its forms. An object must hold each of `keys`
// exactly once and nothing else; an array holds the values in key order.
Status read_record(const nlohmann::json& value, std::optional<std::string_view> text,
                   std::string_view name, std::span<const std::string_view> keys,
                   const ReadField& read_field) {
  const std::string expected = fmt::format("struct {}", name);
  if (value.is_array()) {
    // Elements are read before the length is judged, so a wrong type in an early element is
    // reported ahead of a short array. With four keys and three elements, indexes 0 to 2 are read
    // and index 3 answers "invalid length 3".
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (i >= value.size())
        return fail(fmt::format("invalid length {}, expected {} with {} elements", i, expected,
                                keys.size()));
      if (auto s = read_field(i, value[i], std::nullopt); !s) return s;
    }
    // Reached only when every key had a valid element; five elements for four keys fail here.
    if (value.size() > keys.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return {};
  }
  if (!value.is_object()) return fail(json::invalid_type(value, expected));
  // A parsed object keeps one value per key, so a repeated key can be found only in the source
  // text. A count that cannot be had is taken as 0 and passes.
  if (text) {
    for (std::string_view key : keys)
      if (json::count_member(*text, key).value_or(0) > 1)
        return fail(fmt::format("duplicate field `{}`", key));
  }
  std::vector<bool> seen(keys.size(), false);
  // The parsed object iterates in sorted key order, not in the page's order, so with several bad
  // members the alphabetically first one is reported.
  for (const auto& [key, member] : value.items()) {
    std::size_t index = 0;
    while (index < keys.size() && keys[index] != key) ++index;
    // The search ran off the end, so the key is none of the expected ones; the message lists those
    // that are.
    if (index == keys.size())
      return fail(json::unknown_field(key, std::vector<std::string>(keys.begin(), keys.end())));
    // The inner record needs its own slice of the source text to look for repeated keys in turn.
    std::optional<std::string_view> member_text;
    if (text) member_text = json::member_text(*text, key);
    if (auto s = read_field(index, member, member_text); !s) return s;
    seen[index] = true;
  }
  // Missing keys are reported last and in key order: {"returnTo": {...}} marks index 1, leaves
  // index 0 unseen and answers "missing field `instantAction`".
  for (std::size_t i = 0; i < keys.size(); ++i)
    if (!seen[i]) return fail(fmt::format("missing field `{}`", keys[i]));
  return {};
}

// A record of texts only.
Status read_texts(const nlohmann::json& value, std::optional<std::string_view> text,
                  std::string_view name, std::span<const std::string_view> keys,
                  std::span<std::string* const> into) {
  // Each entry of `into` receives the value of the key at the same index, so `into` must be at
  // least as long as `keys`.
  return read_record(
      value, text, name, keys,
      [&](std::size_t i, const nlohmann::json& member, std::optional<std::string_view>) -> Status {
        auto read = json::read_as<std::string>(member);
        if (!read) return fail(read.error());
        *into[i] = std::move(*read);
        return {};
      });
}

// Tab and line breaks count as control characters, so accepted texts are single-line; the space,
// 0x20, is the first code allowed.
bool is_control(char32_t c) {
  return c <= 0x1F || (c >= 0x7F && c <= 0x9F);
}

// Works on code points because bytes would mislead: U+0085 is written C2 85, but 85 is also the
// second byte of the letter U+00C5, C3 85. The loop advances by the decoded length, which must
// never be 0.
bool has_control(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    auto decoded = base::utf8::decode(text, i);
    if (is_control(decoded.code_point)) return true;
    i += decoded.length;
  }
  return false;
}

Status invalid(std::string_view field) {
  return fail(fmt::format("ring assignment {} is invalid", field));
}

}  // namespace

// The ordered JSON type keeps insertion order, so the assignments below fix the order of the
// written keys.
nlohmann::ordered_json to_json(const RingAssignment& assignment) {
  const auto& action = assignment.instant_action;
  nlohmann::ordered_json instant = nlohmann::ordered_json::object();
  instant["zerkaId"] = action.zerka_id;
  instant["instantActionId"] = action.instant_action_id;
  instant["label"] = action.label;
  instant["icon"] = action.icon;
  nlohmann::ordered_json return_to = nlohmann::ordered_json::object();
  return_to["zerkaId"] = assignment.return_to.zerka_id;
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["instantAction"] = std::move(instant);
  out["returnTo"] = std::move(return_to);
  return out;
}

Result<RingAssignment> read_ring_assignment(const nlohmann::json& value,
                                            std::optional<std::string_view> text) {
  static constexpr std::array<std::string_view, 2> kKeys = {"instantAction", "returnTo"};
  static constexpr std::array<std::string_view, 4> kActionKeys = {"zerkaId", "instantActionId",
                                                                  "label", "icon"};
  static constexpr std::array<std::string_view, 1> kReturnKeys = {"zerkaId"};
  RingAssignment out;
  auto& action = out.instant_action;
  // The order must match `kActionKeys`, since names and targets are paired by index alone. The
  // pointers lead into `out` and are used only while it is being filled.
  const std::array<std::string*, 4> action_fields = {&action.zerka_id, &action.instant_action_id,
                                                     &action.label, &action.icon};
  const std::array<std::string*, 1> return_fields = {&out.return_to.zerka_id};
  auto read = read_record(
      value, text, "RingAssignment", kKeys,
      [&](std::size_t i, const nlohmann::json& member, std::optional<std::string_view> inner) {
        if (i == 0)
          return read_texts(member, inner, "RingAssignmentInstantAction", kActionKeys,
                            action_fields);
        return read_texts(member, inner, "RingAssignmentReturnTo", kReturnKeys, return_fields);
      });
  // A failure drops `out`, so a partly filled assignment never reaches the caller.
  if (!read) return fail(read.error());
  return out;
}

Status validate_required_text(std::string_view field, std::string_view text, std::size_t limit) {
  if (base::strings::is_blank(text))
    return fail(fmt::format("ring assignment {} must not be empty", field));
  if (text.size() > limit || has_control(text)) return invalid(field);
  return {};
}

Status validate_optional_text(std::string_view field, std::string_view text) {
  if (text.size() > kIconBytes || has_control(text)) return invalid(field);
  return {};
}

Status validate_ring_assignment(const RingAssignment& assignment) {
  std::string payload;
  try {
    // Writing throws on text that is not valid UTF-8, so the field checks further down only see
    // well-formed text.
    payload = to_json(assignment).dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(fmt::format("could not validate ring assignment: {}", e.what()));
  }
  // Measured on the written JSON, escapes included: texts full of quotes or backslashes can pass
  // their own limits and still make the payload too large.
  if (payload.size() > kMaxPayloadBytes) return fail("ring assignment payload is too large");
  const auto& action = assignment.instant_action;
  if (auto s = validate_required_text("instant action zerka id", action.zerka_id, kIdBytes); !s)
    return s;
  if (auto s = validate_required_text("instant action id", action.instant_action_id, kIdBytes); !s)
    return s;
  if (auto s = validate_required_text("instant action label", action.label, kLabelBytes); !s)
    return s;
  if (auto s = validate_optional_text("instant action icon", action.icon); !s) return s;
  return validate_required_text("return zerka id", assignment.return_to.zerka_id, kIdBytes);
}

Status validate_renderer_action(bool has_assignment, std::string_view action) {
  const bool assignment_action = action == "assignment-done" || action == "assignment-cancelled";
  if (has_assignment) {
    if (assignment_action || action == "dismissed") return {};
    return fail("renderer action is not allowed while assigning to the ring");
  }
  // Only the two assignment names are judged here; without an assignment, any other name passes,
  // even an unknown one.
  if (assignment_action) return fail("choice ring has no active assignment");
  return {};
}

}  // namespace vessa::choice_ring::assignment
