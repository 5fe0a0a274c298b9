/*
 * Asks the compute router for a version text through one narrowly defined task and checks both
 * what goes out and what comes back. The checks on the id, host and request come first and touch
 * nothing shared. A process-wide lock is then tried, the start step runs under it, and the
 * exchange follows. The answer is refused rather than repaired when it breaks a text rule.
 */
#include "service_ipc/manager_version.hpp"

#include <exception>
#include <mutex>

#include "base/utf8.hpp"
#include "service_ipc/transport.hpp"
#include "service_ipc/validation.hpp"

namespace vessa::service_ipc {
namespace {

using base::json::Json;
using Unexpected = tl::unexpected<ServiceIpcError>;

// Bounds the whole compact request, and is tighter than the string limit alone: two user strings
// of 16384 bytes each pass their own check but push the request over 32768.
constexpr std::size_t kMaxVersionRequestBytes = 32768;
constexpr std::size_t kMaxUserString = 16384;
constexpr std::size_t kMaxVersionBytes = 64;
constexpr std::uint64_t kProofTimeoutSeconds = 60;

// Works on code points because bytes would mislead: U+00C5 is encoded as C3 85, and its second
// byte alone would look like the control U+0085.
bool is_control(char32_t cp) {
  return cp < 0x20 || (cp >= 0x7F && cp <= 0x9F);
}

bool is_white_space(char32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

// Code points of valid UTF-8 text (nlohmann strings of parsed JSON always are).
std::vector<char32_t> code_points(std::string_view text) {
  // Advances by the length decode_at reports, so a multi-byte character counts once.
  std::vector<char32_t> out;
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    out.push_back(base::utf8::decode_at(text, i, &length));
    i += length;
  }
  return out;
}

bool free_of_controls(std::string_view text) {
  for (char32_t cp : code_points(text)) {
    if (is_control(cp)) return false;
  }
  return true;
}

// Tests for an object first, so callers can pass any JSON value and index the listed keys once
// this returns true.
bool has_exactly(const Json& object, std::initializer_list<const char*> keys) {
  if (!object.is_object() || object.size() != keys.size()) return false;
  for (const char* key : keys) {
    if (!object.contains(key)) return false;
  }
  return true;
}

bool is_string(const Json& value, std::string_view expected) {
  return value.is_string() && value.get_ref<const std::string&>() == expected;
}

// The process-wide lock of the proof. It guards no data, so a proof that ends by exception
// leaves nothing half-changed: the exception is the failure its caller reports (a failed worker),
// the lock is released on the way out and the next proof runs normally. Keeping it poisoned would
// make every later proof of the process look like a transport failure.
std::mutex& proof_lock() {
  // Never deleted, so the mutex stays valid even for a thread still running while static objects
  // are destroyed at exit.
  static std::mutex* lock = new std::mutex;
  return *lock;
}

}  // namespace

Status validate_host_manager_version_request(std::string_view host, const Json& request) {
  if (!has_exactly(request, {"domain", "priority", "user"}))
    return fail("request must hold domain, priority and user");
  const Json& domain = request["domain"];
  if (!has_exactly(domain, {"scope", "slug", "target"}))
    return fail("domain must hold scope, slug and target");
  if (!is_string(domain["scope"], "shared")) return fail("domain scope must be shared");
  if (!is_string(domain["slug"], "get-manager-version"))
    return fail("domain slug must be get-manager-version");
  if (!is_string(domain["target"], host)) return fail("domain target must be the host");
  const Json& priority = request["priority"];
  // is_number_integer() is true for signed and unsigned values alike, so the number is read in the
  // type it is held in. 0.0 is held as a float and is refused.
  if (!priority.is_number_integer() ||
      (priority.is_number_unsigned() ? priority.get<std::uint64_t>() != 0
                                     : priority.get<std::int64_t>() != 0)) {
    return fail("priority must be 0");
  }
  const Json& user = request["user"];
  if (!has_exactly(user, {"computerId", "key", "token"}))
    return fail("user must hold computerId, key and token");
  for (const char* key : {"computerId", "key", "token"}) {
    const Json& value = user[key];
    // The texts name the key but never its value, which keeps the user's strings out of error
    // messages.
    if (!value.is_string()) return fail(std::string("user ") + key + " must be a string");
    const auto& text = value.get_ref<const std::string&>();
    if (text.empty() || text.size() > kMaxUserString || !free_of_controls(text)) {
      return fail(std::string("user ") + key + " is not a bounded printable string");
    }
  }
  return ok();
}

tl::expected<std::string, ServiceIpcError> host_manager_version_proof_after(
    std::string_view request_id, std::string_view host, const Json& request,
    const std::function<Status()>& start_step) {
  if (!validation::validate_request_id(request_id))
    return Unexpected(ServiceIpcError::protocol_invalid());
  // Checked before the request, whose domain target must equal this host; otherwise an arbitrary
  // host would pass by matching itself.
  if (host != "ppro" && host != "aeft") return Unexpected(ServiceIpcError::protocol_invalid());
  std::string compact;
  try {
    compact = request.dump();
  } catch (const std::exception&) {
    return Unexpected(ServiceIpcError::protocol_invalid());
  }
  if (compact.size() > kMaxVersionRequestBytes ||
      !validate_host_manager_version_request(host, request)) {
    return Unexpected(ServiceIpcError::protocol_invalid());
  }

  // Taken after the checks, so a malformed request gets protocol_invalid even while another proof
  // runs. It is held until return, over the start step and the exchange: up to 5 s to connect, 10
  // s to write and 60 s to read.
  std::unique_lock lock(proof_lock(), std::try_to_lock);
  if (!lock.owns_lock()) return Unexpected(ServiceIpcError::service_ipc_unavailable());
  if (!start_step()) return Unexpected(ServiceIpcError::service_ipc_unavailable());
  auto answer = transport::request_compute_start_task_with_id_timeout(request_id, request,
                                                                      kProofTimeoutSeconds);
  // Passed on unchanged, so the caller can still tell a time-out from a service error.
  if (!answer) return Unexpected(answer.error());
  if (!answer->is_string()) return Unexpected(ServiceIpcError::protocol_invalid());
  const auto& version = answer->get_ref<const std::string&>();
  // The empty case must be refused before front() and back() are used below. The limit counts
  // bytes, not characters.
  if (version.empty() || version.size() > kMaxVersionBytes || !free_of_controls(version)) {
    return Unexpected(ServiceIpcError::protocol_invalid());
  }
  auto points = code_points(version);
  // Looks at the two ends only: "1.2 beta" passes, " 1.2" does not. Tabs and line breaks were
  // already refused as controls, so this catches the space and wider ones such as U+00A0.
  if (is_white_space(points.front()) || is_white_space(points.back())) {
    return Unexpected(ServiceIpcError::protocol_invalid());
  }
  return version;
}

}  // namespace vessa::service_ipc
