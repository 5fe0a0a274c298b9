/*
 * Takes an inspection request from raw JSON to a checked answer. The parser turns either request
 * form into three strings that obey the name rules. The exchange sends them to the compute router,
 * and the sanitiser compares the reply with those same strings before building a new object. The
 * exchange does not check the names again, so its caller must pass a parsed request. Parse,
 * transport and sanitise failures all collapse into one error value, which hides the rule that
 * failed.
 */
#include "service_ipc/inspection.hpp"

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "service_ipc/transport.hpp"

namespace vessa::service_ipc {
namespace {

using base::json::Json;

// Measured on the compact dump, not on the page's own spacing. The longest object that passes the
// name rules takes 802 bytes: 128 + 128 + 512 of text and 34 of keys and punctuation.
constexpr std::size_t kMaxInspectionRequestBytes = 1024;
constexpr std::size_t kMaxNameBytes = 128;
constexpr std::size_t kMaxSlugBytes = 512;
constexpr std::size_t kMaxSlugSegments = 16;
// These bounds are inclusive: a count of 16384 passes and 16385 fails. The byte bounds are 2 MiB
// for the router and 512 MiB for the cjs part.
constexpr std::uint64_t kMaxTaskCount = 16384;
constexpr std::uint64_t kMaxRouterBytes = 2097152;
constexpr std::uint64_t kMaxCjsBytes = 536870912;

// The slash is outside the allowed set, so a scope or target is always a single segment. "." and
// ".." are refused as whole names, while "..." or "a..b" pass.
bool valid_name(std::string_view text) {
  if (text.empty() || text.size() > kMaxNameBytes || text == "." || text == "..") return false;
  for (char c : text) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '-' || c == '.' || c == ':' || c == '@' || c == '_';
    if (!allowed) return false;
  }
  return true;
}

bool valid_slug(std::string_view slug) {
  if (slug.empty() || slug.size() > kMaxSlugBytes) return false;
  std::size_t segments = 0;
  // Ends at the last segment or at the first bad one. For "a/" the second pass starts at the end
  // of the text, which substr allows, and gets an empty segment that valid_name refuses; "a//b"
  // and "/a" fail the same way.
  for (std::size_t start = 0;;) {
    std::size_t slash = slug.find('/', start);
    std::string_view segment =
        slug.substr(start, slash == std::string_view::npos ? slash : slash - start);
    // Counted before the name is checked, so a 17th segment fails whatever it holds.
    if (++segments > kMaxSlugSegments || !valid_name(segment)) return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// A JSON number held as a non-negative whole number (5.0, 1e3 and -1 are not).
std::optional<std::uint64_t> unsigned_integer(const Json& value) {
  if (value.is_number_unsigned()) return value.get<std::uint64_t>();
  // The parser holds non-negative whole numbers as unsigned, but a value built in C++ from a
  // signed int is held as signed; this branch accepts that one too when it is not negative.
  if (value.is_number_integer() && value.get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(value.get<std::int64_t>());
  }
  return std::nullopt;
}

// The pointer refers into `object`, so it must not outlive it.
const Json* member(const Json& object, std::string_view key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

bool string_equals(const Json& object, std::string_view key, std::string_view expected) {
  const Json* value = member(object, key);
  return value != nullptr && value->is_string() && value->get_ref<const std::string&>() == expected;
}

}  // namespace

Error inspection_error() {
  return fail(std::string(kInspectionUnavailable));
}

// Missing keys pass here. A caller that needs a key must also look it up, as the sanitiser does
// for the router and cjs members.
bool has_only_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  for (const auto& [key, value] : object.items()) {
    bool known = false;
    for (auto k : keys) known = known || k == key;
    if (!known) return false;
  }
  return true;
}

// Equal sizes plus the presence of each listed key rule out extras, provided the list itself names
// no key twice.
bool has_exact_keys(const Json& object, std::initializer_list<std::string_view> keys) {
  if (object.size() != keys.size()) return false;
  for (auto k : keys) {
    if (member(object, k) == nullptr) return false;
  }
  return true;
}

Result<bool> required_bool(const Json& object, std::string_view key) {
  const Json* value = member(object, key);
  if (value == nullptr || !value->is_boolean()) return inspection_error();
  return value->get<bool>();
}

// The result has two levels: the outer one says whether the member was acceptable, the inner one
// whether it was there. Callers test both.
Result<std::optional<std::uint64_t>> optional_bounded_u64(const Json& object, std::string_view key,
                                                          std::uint64_t bound) {
  const Json* value = member(object, key);
  if (value == nullptr) return std::optional<std::uint64_t>();
  auto number = unsigned_integer(*value);
  if (!number || *number > bound) return inspection_error();
  return number;
}

Result<ComputeTaskInspectionRequest> parse_compute_inspection_request(
    const Json& request, std::optional<std::string_view> text) {
  try {
    // dump() throws on a string that is not valid UTF-8, so the size check needs the try block to
    // turn that into the ordinary failure.
    if (request.dump().size() > kMaxInspectionRequestBytes) return inspection_error();
  } catch (const std::exception&) {
    return inspection_error();
  }
  ComputeTaskInspectionRequest parsed;
  // The parsed value keeps the last of a key written twice; only the page's text shows the
  // repeat. A value with no text (an internal caller) cannot hold one.
  if (request.is_object()) {
    // Must come before the indexing below: operator[] on a const object requires the key to exist.
    if (!has_exact_keys(request, {"scope", "target", "slug"})) return inspection_error();
    if (text) {
      for (auto key : {"scope", "target", "slug"}) {
        // Compared as an optional, so an empty count is refused just like 0 or 2.
        if (base::json::count_member(*text, key) != std::optional<std::size_t>(1))
          return inspection_error();
      }
    }
    for (auto key : {"scope", "target", "slug"}) {
      if (!request[key].is_string()) return inspection_error();
    }
    parsed = {request["scope"], request["target"], request["slug"]};
  } else if (request.is_array() && request.size() == 3) {
    // The conversions to std::string below would throw on another type, so the items are checked
    // first. This form has no keys, hence `text` plays no part.
    for (const auto& item : request) {
      if (!item.is_string()) return inspection_error();
    }
    parsed = {request[0], request[1], request[2]};
  } else {
    return inspection_error();
  }
  if (!valid_name(parsed.scope) || !valid_name(parsed.target) || !valid_slug(parsed.slug)) {
    return inspection_error();
  }
  return parsed;
}

Result<Json> sanitize_compute_inspection_response(const Json& answer,
                                                  const ComputeTaskInspectionRequest& request) {
  if (!answer.is_object() || !has_exact_keys(answer, {"router", "task", "cjs"})) {
    return inspection_error();
  }
  const Json& router = answer["router"];
  const Json& task = answer["task"];
  const Json& cjs = answer["cjs"];
  if (!router.is_object() || !task.is_object() || !cjs.is_object()) return inspection_error();
  // The byteLength of router and cjs may be absent, so those two get the looser check and their
  // other members are tested one by one below. The task has no optional member.
  if (!has_only_keys(router, {"available", "byteLength", "scope", "taskCount"}) ||
      !has_exact_keys(task, {"declared", "key", "slug", "target"}) ||
      !has_only_keys(cjs, {"available", "byteLength", "nonEmpty"})) {
    return inspection_error();
  }
  auto router_available = required_bool(router, "available");
  if (!router_available) return inspection_error();
  const Json* scope = member(router, "scope");
  if (scope == nullptr || !scope->is_string()) return inspection_error();
  const Json* count_value = member(router, "taskCount");
  // A missing count becomes an empty optional and fails together with a negative, fractional or
  // non-numeric one.
  auto task_count = count_value ? unsigned_integer(*count_value) : std::nullopt;
  if (!task_count || *task_count > kMaxTaskCount) return inspection_error();
  auto router_bytes = optional_bounded_u64(router, "byteLength", kMaxRouterBytes);
  if (!router_bytes) return inspection_error();
  auto declared = required_bool(task, "declared");
  if (!declared) return inspection_error();
  // The reply must name the task that was asked for. Target "t" with slug "a/b" gives the key
  // "t/a/b"; an answer about another task or scope fails.
  std::string task_key = fmt::format("{}/{}", request.target, request.slug);
  if (scope->get_ref<const std::string&>() != request.scope ||
      !string_equals(task, "key", task_key) || !string_equals(task, "target", request.target) ||
      !string_equals(task, "slug", request.slug)) {
    return inspection_error();
  }
  auto cjs_available = required_bool(cjs, "available");
  auto non_empty = required_bool(cjs, "nonEmpty");
  if (!cjs_available || !non_empty) return inspection_error();
  auto cjs_bytes = optional_bounded_u64(cjs, "byteLength", kMaxCjsBytes);
  if (!cjs_bytes) return inspection_error();

  // The members must also agree with each other. A byteLength is present exactly when the part is
  // available, and nonEmpty is true exactly when the cjs length is above 0: available with length
  // 0 needs nonEmpty false. A task that is not declared cannot have a cjs part.
  if (router_bytes->has_value() != *router_available) return inspection_error();
  if (cjs_bytes->has_value() != *cjs_available) return inspection_error();
  if (*non_empty != (cjs_bytes->has_value() && **cjs_bytes != 0)) return inspection_error();
  if (!*declared && (*cjs_available || *non_empty)) return inspection_error();

  Json router_out = {
      {"available", *router_available}, {"scope", request.scope}, {"taskCount", *task_count}};
  // Added only when the answer had it, so an absent length stays absent instead of becoming null.
  if (*router_bytes) router_out["byteLength"] = **router_bytes;
  Json cjs_out = {{"available", *cjs_available}, {"nonEmpty", *non_empty}};
  if (*cjs_bytes) cjs_out["byteLength"] = **cjs_bytes;
  return Json{{"cjs", std::move(cjs_out)},
              {"router", std::move(router_out)},
              {"task",
               {{"declared", *declared},
                {"key", task_key},
                {"slug", request.slug},
                {"target", request.target}}}};
}

Json inspection_message_data(const ComputeTaskInspectionRequest& request) {
  return {{"scope", request.scope}, {"slug", request.slug}, {"target", request.target}};
}

Result<Json> inspect_compute_task(const ComputeTaskInspectionRequest& request) {
  auto answer =
      transport::request_with_id(services::ServiceKind::ComputeRouter, transport::next_request_id(),
                                 "inspectTask", inspection_message_data(request));
  // The transport's text is dropped here, a time-out and a service error included. This event gets
  // the default 10 s to answer.
  if (!answer) return inspection_error();
  return sanitize_compute_inspection_response(*answer, request);
}

}  // namespace vessa::service_ipc
