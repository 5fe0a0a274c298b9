/*
 * Checks the parts of a service IPC exchange and writes the request. The validate_ functions test
 * an id, a route or an event name and return ok or one fixed text. write_frames refuses a payload
 * that is not UTF-8 before it calls the transport, then turns transport errors into service IPC
 * texts. response_matches_request sorts an incoming frame into answer, push message or failure. No
 * state is kept here: the push count belongs to the caller.
 */
#include "service_ipc/validation.hpp"

#include <array>
#include <cstdint>
#include <cstring>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "ipc_transport/ipc_transport.hpp"

namespace vessa::service_ipc::validation {
namespace {

bool is_alphanumeric(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// The same answer as base::utf8::is_valid; runs of ASCII are passed over 32 and then eight bytes
// at a time, since a request is mostly ASCII JSON around the page's data.
bool is_utf8(std::string_view text) {
  // Position of the first unchecked byte, on a character boundary at each turn of the outer loop.
  // For 45 ASCII bytes, one 32-byte and one 8-byte step reach 40, and decode takes the last five
  // singly.
  std::size_t at = 0;
  while (at < text.size()) {
    while (text.size() - at >= 32) {
      std::uint64_t words[4];
      std::memcpy(words, text.data() + at, sizeof words);
      // A set top bit marks a non-ASCII byte. The break leaves the position unmoved, so the
      // narrower steps look at the same bytes again.
      if (((words[0] | words[1] | words[2] | words[3]) & 0x8080808080808080ULL) != 0) break;
      at += 32;
    }
    while (text.size() - at >= 8) {
      std::uint64_t word;
      std::memcpy(&word, text.data() + at, 8);
      if ((word & 0x8080808080808080ULL) != 0) break;
      at += 8;
    }
    // The wide steps can use up the text exactly, leaving decode no byte to read.
    if (at == text.size()) break;
    auto decoded = base::utf8::decode(text, at);
    if (!decoded.valid) return false;
    at += decoded.length;
  }
  return true;
}

}  // namespace

Status validate_request_id(std::string_view request_id) {
  bool valid = request_id.size() == 21 && request_id.starts_with("m_");
  // The flag is part of the loop condition, so a later good character cannot undo a bad one.
  for (std::size_t i = 2; valid && i < request_id.size(); ++i)
    valid = is_alphanumeric(request_id[i]);
  if (!valid) return fail("service IPC request id must be m_ plus 19 alphanumeric characters");
  return ok();
}

Status validate_route(std::string_view route) {
  auto refuse = [] {
    return fail("host-server route must be a bounded global://, ppro://, or aeft:// route");
  };
  if (route.empty() || route.size() > 512) return refuse();
  for (std::size_t i = 0; i < route.size();) {
    std::size_t length;
    char32_t cp = base::utf8::decode_at(route, i, &length);
    // Code points are tested, not bytes: U+00C9 is stored as C3 89 and passes, though 0x89 alone
    // lies in the refused range.
    if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F)) return refuse();
    i += length;
  }
  auto separator = route.find("://");
  if (separator == std::string_view::npos) return refuse();
  std::string_view scheme = route.substr(0, separator);
  if (scheme != "global" && scheme != "ppro" && scheme != "aeft") return refuse();
  if (separator + 3 >= route.size()) return refuse();
  return ok();
}

Status validate_compute_event(std::string_view event) {
  static constexpr std::array<std::string_view, 7> kEvents = {
      "getTasks",    "startTask",   "killTasks",   "sendStats",
      "getProgress", "setProgress", "killAllTasks"};
  for (auto allowed : kEvents) {
    if (event == allowed) return ok();
  }
  return fail("compute event is not allowlisted");
}

Result<bool> response_matches_request(std::string_view frame_id,
                                      const std::optional<std::string>& id_member,
                                      std::string_view request_id, std::uint32_t& push_count) {
  if (frame_id == request_id) return true;
  if (id_member && *id_member == request_id) return true;
  // A push message is marked in its frame id or, failing that, in its "id" member.
  if (frame_id.starts_with("push:") || (id_member && id_member->starts_with("push:"))) {
    // Pushes 1 to 128 are skipped and the 129th fails. The count must live across the frames of
    // one request, or the limit would not be reached.
    if (++push_count > kMaxPushMessages) {
      return fail("service IPC response was starved by unsolicited push messages");
    }
    return false;
  }
  return fail(
      fmt::format("service IPC response id mismatch: expected {}, got {}", request_id, frame_id));
}

Status write_frames(int socket, std::string_view request_id, std::string_view payload,
                    std::chrono::steady_clock::time_point deadline) {
  if (!is_utf8(payload)) return fail("service IPC request is not valid UTF-8");
  auto written = ipc_transport::write_message_nonblocking(
      socket, request_id, payload, {.deadline = deadline, .wait_on_zero_write = false});
  if (written) return ok();
  const auto& error = written.error();
  if (error.kind == ipc_transport::TransportError::Kind::Protocol) {
    return fail(error.protocol.text());
  }
  using Category = ipc_transport::IoError::Category;
  if (error.io.category == Category::TimedOut) return fail("service IPC write timed out");
  if (error.io.category == Category::WriteZero)
    return fail("service IPC stream closed while writing");
  return fail(fmt::format("service IPC write failed: {}", error.io.text));
}

}  // namespace vessa::service_ipc::validation
