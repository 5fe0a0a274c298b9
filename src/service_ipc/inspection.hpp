#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

// What the compute router knows of one compute task, for the main front page. Every failure but
// the window gate's is the one text "Compute task inspection unavailable": the page never sees a
// transport or service message, and the answer it gets is rebuilt from checked values only.
namespace vessa::service_ipc {

inline constexpr std::string_view kInspectionUnavailable = "Compute task inspection unavailable";

struct ComputeTaskInspectionRequest {
  std::string scope;
  std::string target;
  std::string slug;
};

// The failure result of this family.
Error inspection_error();

bool has_only_keys(const base::json::Json& object, std::initializer_list<std::string_view> keys);
bool has_exact_keys(const base::json::Json& object, std::initializer_list<std::string_view> keys);
Result<bool> required_bool(const base::json::Json& object, std::string_view key);
// Absent, or an unsigned integer not above `bound`; anything else (null included) fails.
Result<std::optional<std::uint64_t>> optional_bounded_u64(const base::json::Json& object,
                                                          std::string_view key,
                                                          std::uint64_t bound);

// {"scope","target","slug"} (exactly, strings) or [scope, target, slug], at most 1024 bytes of
// compact JSON; scope and target 1..128 of [A-Za-z0-9-.:@_] other than "." and "..", slug
// 1..512 bytes of 1..16 such segments joined by "/". `text`, the request as the page wrote it
// when known, shows a key written twice, which the parsed value hides; such a request is refused.
Result<ComputeTaskInspectionRequest> parse_compute_inspection_request(
    const base::json::Json& request, std::optional<std::string_view> text = std::nullopt);

// {"cjs":{"available","byteLength"?,"nonEmpty"},"router":{"available","byteLength"?,"scope",
// "taskCount"},"task":{"declared","key","slug","target"}} from an answer that passes every rule.
Result<base::json::Json> sanitize_compute_inspection_response(
    const base::json::Json& answer, const ComputeTaskInspectionRequest& request);

// The message data of "inspectTask": {"scope","slug","target"}.
base::json::Json inspection_message_data(const ComputeTaskInspectionRequest& request);

// The exchange: "inspectTask" to the compute router under a shell-made id, then the sanitiser.
Result<base::json::Json> inspect_compute_task(const ComputeTaskInspectionRequest& request);

}  // namespace vessa::service_ipc
