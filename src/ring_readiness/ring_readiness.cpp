/*
 * Reads, checks and writes the readiness report that the main page sends for the ring. Reading
 * accepts an object or a three-element array and checks only the kinds of the values; the status
 * words and size limits are left to validate, which the reader does not call. Two writers produce
 * the same JSON, one as a value and one directly as text, so a change to the fields must be made
 * in both.
 */
#include "ring_readiness/ring_readiness.hpp"

#include <array>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_text.hpp"

namespace vessa::ring_readiness {
namespace {

namespace json = base::json;

constexpr std::string_view kRecord = "struct RingReadinessState";

bool is_status_word(std::string_view word) {
  return word == "loading" || word == "ready" || word == "failed";
}

// Any text is taken as a status here; validate narrows the words later.
Result<std::map<std::string, std::string>> read_statuses(const nlohmann::json& value) {
  if (!value.is_object()) return fail(json::invalid_type(value, "a map"));
  std::map<std::string, std::string> out;
  for (const auto& [id, status] : value.items()) {
    auto word = json::read_as<std::string>(status);
    if (!word) return fail(word.error());
    out.emplace(id, std::move(*word));
  }
  return out;
}

// Each element is read before the next length check, so a wrong kind is reported ahead of a
// missing later element. ["ready", true] gives "invalid length 2, expected struct
// RingReadinessState with 3 elements".
Result<RingReadinessState> read_array(const nlohmann::json& value) {
  auto short_by = [&](std::size_t read) -> std::string {
    return fmt::format("invalid length {}, expected {} with 3 elements", read, kRecord);
  };
  RingReadinessState out;
  if (value.empty()) return fail(short_by(0));
  auto status = json::read_as<std::string>(value[0]);
  if (!status) return fail(status.error());
  out.app_status = std::move(*status);
  if (value.size() < 2) return fail(short_by(1));
  auto hub = json::read_as<bool>(value[1]);
  if (!hub) return fail(hub.error());
  out.hub_ready = *hub;
  if (value.size() < 3) return fail(short_by(2));
  auto statuses = read_statuses(value[2]);
  if (!statuses) return fail(statuses.error());
  out.zerka_statuses = std::move(*statuses);
  if (value.size() > 3)
    return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
  return out;
}

}  // namespace

Status RingReadinessState::validate() const {
  if (!is_status_word(app_status))
    return fail("choice ring readiness contains an invalid app status");
  // Checked before the loop, so at most 1024 entries are walked.
  if (zerka_statuses.size() > kMaxZerkaStatuses)
    return fail("choice ring readiness contains too many zerkas");
  for (const auto& [id, status] : zerka_statuses) {
    // The size counts bytes, not characters, so an id outside ASCII reaches the limit with fewer
    // than 256 characters.
    if (id.empty() || id.size() > kMaxZerkaIdBytes)
      return fail("choice ring readiness contains an invalid zerka id");
    if (!is_status_word(status))
      return fail(fmt::format("choice ring readiness contains invalid status for {}", id));
  }
  return {};
}

RingReadinessState RingReadinessState::effective_for_main_handoff(bool main_app_ready) const {
  RingReadinessState out = *this;
  // The handoff can only turn readiness on; with main_app_ready false the reported value stands.
  out.hub_ready = hub_ready || main_app_ready;
  return out;
}

nlohmann::ordered_json to_json(const RingReadinessState& state) {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  out["appStatus"] = state.app_status;
  out["hubReady"] = state.hub_ready;
  nlohmann::ordered_json statuses = nlohmann::ordered_json::object();
  for (const auto& [id, status] : state.zerka_statuses) statuses[id] = status;
  out["zerkaStatuses"] = std::move(statuses);
  return out;
}

// On an outcome other than whole, out may keep an unfinished object, so the caller must not use
// the appended text. A default state gives
// {"appStatus":"loading","hubReady":false,"zerkaStatuses":{}}.
base::json::Written write_json(const RingReadinessState& state, base::json::TextBuffer& out) {
  using base::json::write_compact_string;
  using base::json::Written;
  out.put(R"({"appStatus":)");
  Written written = write_compact_string(state.app_status, out);
  out.put(state.hub_ready ? R"(,"hubReady":true,"zerkaStatuses":{)"
                          : R"(,"hubReady":false,"zerkaStatuses":{)");
  bool first = true;
  for (const auto& [id, status] : state.zerka_statuses) {
    // On the first pass this tests the outcome of the app status, later that of the previous
    // entry's status. With no entries, the final return reports it.
    if (written != Written::whole) return written;
    if (!first) out.put(',');
    first = false;
    written = write_compact_string(id, out);
    if (written != Written::whole) return written;
    out.put(':');
    written = write_compact_string(status, out);
  }
  out.put("}}");
  return written;
}

Result<RingReadinessState> read_ring_readiness(const nlohmann::json& value,
                                               std::optional<std::string_view> text) {
  if (value.is_array()) return read_array(value);
  if (!value.is_object()) return fail(json::invalid_type(value, kRecord));
  constexpr std::array<std::string_view, 3> kKeys = {"appStatus", "hubReady", "zerkaStatuses"};
  // A parsed object holds each key once, so a repeated key can be seen only in the page's text.
  // The array form has returned before this point and ignores the text.
  if (text) {
    for (std::string_view key : kKeys)
      if (json::count_member(*text, key).value_or(0) > 1)
        return fail(fmt::format("duplicate field `{}`", key));
  }
  RingReadinessState out;
  if (auto it = value.find(kKeys[0]); it != value.end()) {
    auto status = json::read_as<std::string>(*it);
    if (!status) return fail(status.error());
    out.app_status = std::move(*status);
  }
  // A value of the wrong kind is refused before a missing member is named.
  auto hub = value.find(kKeys[1]);
  if (hub != value.end()) {
    auto ready = json::read_as<bool>(*hub);
    if (!ready) return fail(ready.error());
    out.hub_ready = *ready;
  }
  auto statuses = value.find(kKeys[2]);
  if (statuses != value.end()) {
    auto read = read_statuses(*statuses);
    if (!read) return fail(read.error());
    out.zerka_statuses = std::move(*read);
  }
  // Both lookups are finished by now, so {"hubReady":1} fails for its kind and not for the absent
  // "zerkaStatuses". When both are absent, "hubReady" is named.
  for (auto [key, found] : {std::pair{kKeys[1], hub}, std::pair{kKeys[2], statuses}})
    if (found == value.end()) return fail(fmt::format("missing field `{}`", key));
  return out;
}

}  // namespace vessa::ring_readiness
