#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/result.hpp"

namespace vessa::service_ipc::validation {

// "service IPC request id must be m_ plus 19 alphanumeric characters"
Status validate_request_id(std::string_view request_id);
// 1..512 bytes, no control characters (below U+0020, U+007F..U+009F), the first "://" right after
// "global", "ppro" or "aeft" at the start and followed by something; else
// "host-server route must be a bounded global://, ppro://, or aeft:// route".
Status validate_route(std::string_view route);
// One of the seven compute events, exactly; else "compute event is not allowlisted".
Status validate_compute_event(std::string_view event);

inline constexpr std::uint32_t kMaxPushMessages = 128;

// Whether a message answers the request (true), is a push message to skip (false), or ends the
// request: "service IPC response was starved by unsolicited push messages",
// "service IPC response id mismatch: expected {}, got {}".
Result<bool> response_matches_request(std::string_view frame_id,
                                      const std::optional<std::string>& id_member,
                                      std::string_view request_id, std::uint32_t& push_count);

// Writes the request's frames on a non-blocking socket before `deadline`. Texts:
// "service IPC request is not valid UTF-8", "service IPC write timed out",
// "service IPC stream closed while writing", "service IPC write failed: {}", or the framing
// error's own text.
Status write_frames(int socket, std::string_view request_id, std::string_view payload,
                    std::chrono::steady_clock::time_point deadline);

}  // namespace vessa::service_ipc::validation
