/*
 * Runs the shell's side of a file-based handshake: it publishes request documents and polls for
 * the manager's answers. A writer builds the document in memory, puts it in a temporary file
 * beside the target and renames that over it, so a reader meets the old or the new document as a
 * whole. The waiting side reads one file repeatedly, hands its bytes to a judging function, and
 * stops at the first verdict or at the deadline. The acknowledgement must be accepted before the
 * status is looked at.
 */
#include "manager_bootstrap/control_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "filesystem/file_ops.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::manager_bootstrap {
namespace {

constexpr std::string_view kManualPrefix = "MANUAL_ADOBE_RESTART_REQUIRED:";

// Judges decoded code points, not bytes, because UTF-8 continuation bytes overlap the 0x80 to 0x9F
// control range: "À" is C3 80 and must pass, while a real U+0080 must not.
bool has_control_character(std::string_view text) {
  for (std::size_t i = 0; i < text.size();) {
    std::size_t length;
    char32_t c = base::utf8::decode_at(text, i, &length);
    if (c <= 0x1F || (c >= 0x7F && c <= 0x9F)) return true;
    i += length;
  }
  return false;
}

bool usable_version_text(std::string_view text) {
  auto trimmed = base::strings::trim(text);
  return !trimmed.empty() && trimmed.size() <= 128 && !has_control_character(trimmed);
}

}  // namespace

std::string_view failure_code(ManagerBootstrapFailure failure) {
  using F = ManagerBootstrapFailure;
  switch (failure) {
    case F::manager_bootstrap_failed:
      return "MANAGER_BOOTSTRAP_FAILED";
    case F::protocol_invalid:
      return "MANAGER_BOOTSTRAP_PROTOCOL_INVALID";
    case F::timed_out:
      return "MANAGER_BOOTSTRAP_TIMED_OUT";
    case F::version_mismatch:
      return "MANAGER_VERSION_MISMATCH";
    case F::watcher_unavailable:
      return "MANAGER_WATCHER_UNAVAILABLE";
    case F::watcher_obsolete:
      return "MANAGER_WATCHER_OBSOLETE";
    case F::ppro_still_open:
      return "PPRO_STILL_OPEN";
    case F::watcher_restart_failed:
      return "WATCHER_RESTART_FAILED";
    case F::preparation_failed:
      return "MANAGER_PREPARATION_FAILED";
  }
  return "MANAGER_BOOTSTRAP_PROTOCOL_INVALID";
}

namespace {

std::string_view failure_message(ManagerBootstrapFailure failure) {
  using F = ManagerBootstrapFailure;
  switch (failure) {
    case F::manager_bootstrap_failed:
      return "Premiere reported that its Kestro manager could not start";
    case F::protocol_invalid:
      return "Premiere returned an invalid manager bootstrap state";
    case F::timed_out:
      return "Premiere did not publish a terminal manager bootstrap state";
    case F::version_mismatch:
      return "Premiere loaded a different Kestro manager version";
    case F::watcher_unavailable:
      return "Premiere did not acknowledge the manager restart request";
    case F::watcher_obsolete:
      return "Premiere acknowledged the request with an unsupported watcher";
    case F::ppro_still_open:
      return "Kestro could not restart Premiere Pro automatically; quit and reopen it manually, "
             "then verify the connection";
    case F::watcher_restart_failed:
      return "Premiere could not restart its Kestro manager";
    case F::preparation_failed:
      return "Premiere manager bootstrap preparation failed";
  }
  return "";
}

}  // namespace

// Only preparation_failed advises an explicit retry; every other kind asks for a restart. For
// example, timed_out gives "RESTART_PPRO_REQUIRED (MANAGER_BOOTSTRAP_TIMED_OUT): " and then its
// message.
std::string failure_text(ManagerBootstrapFailure failure) {
  auto action = failure == ManagerBootstrapFailure::preparation_failed ? "RETRY_EXPLICITLY"
                                                                       : "RESTART_PPRO_REQUIRED";
  return fmt::format("{} ({}): {}", action, failure_code(failure), failure_message(failure));
}

// The prefix has to stand at the very start. An empty text counts as preparation_failed, which the
// coordinator relies on when a trigger step throws.
ManagerBootstrapFailure preparation(std::string_view trigger_error) {
  return trigger_error.starts_with(kManualPrefix) ? ManagerBootstrapFailure::ppro_still_open
                                                  : ManagerBootstrapFailure::preparation_failed;
}

std::optional<std::string_view> normalize_ppro_manager_version(std::string_view raw) {
  auto text = base::strings::trim(raw);
  if (!usable_version_text(text)) return std::nullopt;
  if (text.starts_with('v')) text.remove_prefix(1);
  // Without a hyphen find gives npos and the whole text stays. " v25.1.0-beta" becomes
  // "v25.1.0-beta", then "25.1.0-beta", then "25.1.0".
  text = text.substr(0, text.find('-'));
  // The second check catches texts that the cuts have emptied, such as "v" or "-beta".
  if (!usable_version_text(text)) return std::nullopt;
  return text;
}

}  // namespace vessa::manager_bootstrap

namespace vessa::manager_bootstrap::control_files {
namespace {

namespace fs = std::filesystem;
using Outcome = tl::expected<ManagerBootstrapStateV1, ManagerBootstrapFailure>;

// An unknown word in CURRENT_ENV, or bytes that are not UTF-8, does not fail but falls through to
// the URL; without a usable URL the answer is cep-s.
std::string_view environment_folder() {
  auto env = base::env::get("CURRENT_ENV");
  if (env && base::utf8::is_valid(*env)) {
    auto word = base::strings::ascii_lower(base::strings::trim(*env));
    if (word == "production") return "cep-p";
    if (word == "development") return "cep-d";
    if (word == "staging") return "cep-s";
  }
  auto url = base::env::get("PPRO_DOWNLOAD_URL");
  std::string lowered;
  if (url && base::utf8::is_valid(*url)) lowered = base::strings::ascii_lower(*url);
  // Order decides when a URL holds several words: one with both "production" and "development"
  // gives cep-p.
  if (lowered.find("production") != std::string::npos) return "cep-p";
  if (lowered.find("development") != std::string::npos ||
      lowered.find(".dev.") != std::string::npos) {
    return "cep-d";
  }
  return "cep-s";
}

ssize_t system_write(int fd, const void* data, std::size_t size) {
  return ::write(fd, data, size);
}
// ::open is variadic, so its address does not fit the three-argument pointer in WriterOps; this
// wrapper has the fixed signature.
int system_open(const char* path, int flags, mode_t mode) {
  return ::open(path, flags, mode);  // NOLINT(cppcoreguidelines-pro-type-vararg)
}

// A write may take fewer bytes than offered, so the view shrinks by what was taken: of 300 bytes
// with 200 accepted, the next call offers the last 100. The error text stays empty because the
// caller supplies its own.
Status write_all(const WriterOps& ops, int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    auto n = ops.write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(std::string());
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return ok();
}

// A manager document: absent and unusable alike give nothing.
std::optional<std::string> read_manager_file(const fs::path& path) {
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer; O_NOFOLLOW makes it fail
  // when the last path component is a symbolic link.
  int fd = ::open(path.c_str(),  // NOLINT(cppcoreguidelines-pro-type-vararg)
                  O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::optional<std::string> out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
      static_cast<std::uint64_t>(st.st_size) <= kMaxDocumentBytes) {
    std::string bytes;
    // One byte more than the limit makes an overlong file visible. If the file grows to 5000 bytes
    // after fstat, a full first read brings 4097, the loop ends and the size test below rejects
    // it.
    std::array<char, kMaxDocumentBytes + 1> buffer{};
    bool failed = false;
    while (bytes.size() <= kMaxDocumentBytes) {
      auto n = ::read(fd, buffer.data(), buffer.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        failed = true;
        break;
      }
      if (n == 0) break;
      bytes.append(buffer.data(), static_cast<std::size_t>(n));
    }
    if (!failed && bytes.size() <= kMaxDocumentBytes) out = std::move(bytes);
  }
  ::close(fd);
  return out;
}

// Whether `later` (a manager time) parses and, when the request's time parses, is not before it.
// Nothing: it does not parse.
std::optional<bool> not_before_request(std::string_view later, std::string_view requested_at) {
  auto at = base::time::parse_rfc3339(later);
  if (!at) return std::nullopt;
  auto requested = base::time::parse_rfc3339(requested_at);
  // The manager's time alone then has to parse; there is nothing to compare it with.
  if (!requested) return true;
  return *at >= *requested;
}

// One judged read: nothing means go on waiting.
using Judge = std::function<std::optional<Outcome>(const std::string& bytes)>;

// Missing, unusable and undecided documents are treated alike: the path is opened afresh at the
// next poll. The steady clock keeps wall-clock changes from moving the deadline. The outer
// optional tells whether the wait was decided, the Outcome inside tells how.
std::optional<Outcome> poll_until(const fs::path& path, std::chrono::nanoseconds limit,
                                  std::chrono::nanoseconds poll, const Judge& judge) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (true) {
    if (auto bytes = read_manager_file(path)) {
      if (auto outcome = judge(*bytes)) return outcome;
    }
    // Tested after the read, so even a zero limit gets one attempt. The sleep is not shortened to
    // fit: with a limit of 10 s and a poll of 100 ms, a round begun at 9.95 s reads once more at
    // about 10.05 s.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(poll);
  }
}

// foreign keeps the poll going, invalid ends it as protocol_invalid, and judge_on hands the
// document to the checks of its own kind.
enum class Verdict { foreign, invalid, judge_on };

// What the two manager documents share: their ids must be the request's (else the document is
// ignored), their schema version 1 and their time not before the request's.
Verdict judge_common(const ManagerBootstrapRequestV1& request, std::string_view attempt,
                     std::uint64_t generation, std::uint8_t schema, std::string_view at) {
  // Ids come first, so a document of another attempt is waited out even if its schema or time
  // would be invalid.
  if (attempt != request.attempt_id || generation != request.generation) return Verdict::foreign;
  if (schema != 1) return Verdict::invalid;
  auto in_order = not_before_request(at, request.requested_at);
  return in_order && *in_order ? Verdict::judge_on : Verdict::invalid;
}

// Each terminal status allows one combination of fields: ready needs a version and no code, failed
// needs a code and no version. Other combinations count as a broken protocol.
Outcome judge_status(const ManagerBootstrapStateV1& state, std::string_view expected_version) {
  using F = ManagerBootstrapFailure;
  using S = ManagerBootstrapStatus;
  const bool has_version = state.manager_version.has_value();
  const bool has_code = state.error_code.has_value();
  switch (state.status) {
    case S::starting:
      return tl::unexpected(F::protocol_invalid);  // a plain "starting" never gets here
    case S::ready:
      if (!has_version || has_code || !validate_manager_version(*state.manager_version)) {
        return tl::unexpected(F::protocol_invalid);
      }
      // Compared byte for byte, while the coordinator's expected version has lost its "v" and
      // suffix: a reported "v25.1.0" does not match "25.1.0".
      if (*state.manager_version != expected_version) return tl::unexpected(F::version_mismatch);
      return state;
    case S::failed:
      if (has_version || !has_code) return tl::unexpected(F::protocol_invalid);
      return tl::unexpected(*state.error_code == ManagerBootstrapErrorCode::manager_bootstrap_failed
                                ? F::manager_bootstrap_failed
                                : F::watcher_restart_failed);
  }
  return tl::unexpected(F::protocol_invalid);
}

}  // namespace

ManagerBootstrapPaths runtime_paths() {
  ManagerBootstrapPaths paths;
  paths.dir = runtime_paths::system_temp_directory() / "io.kestro" / environment_folder();
  paths.trigger = paths.dir / "trigger-restart.txt";
  paths.current = paths.dir / "manager-bootstrap-current.json";
  return paths;
}

std::string ack_file_name(const ManagerBootstrapRequestV1& request) {
  return fmt::format("manager-bootstrap-ack-v1-{}-{}.json", request.generation, request.attempt_id);
}

std::string status_file_name(const ManagerBootstrapRequestV1& request) {
  return fmt::format("manager-bootstrap-status-v1-{}-{}.json", request.generation,
                     request.attempt_id);
}

const WriterOps& system_writer_ops() {
  static const WriterOps ops{system_open, system_write, ::close, &filesystem::system_file_ops()};
  return ops;
}

Status write_json_atomically(const fs::path& target, const ManagerBootstrapRequestV1& request) {
  return write_json_atomically_with(system_writer_ops(), target, request);
}

Status write_json_atomically_with(const WriterOps& ops, const fs::path& target,
                                  const ManagerBootstrapRequestV1& request) {
  auto parent = target.parent_path();
  if (parent.empty()) return fail(std::string("manager bootstrap control path has no parent"));
  if (!runtime_paths::ensure_private_directory(parent)) {
    return fail(std::string("manager bootstrap control directory is unavailable"));
  }
  auto uuid = base::Uuid::generate();
  if (!uuid) return fail(std::string("manager bootstrap control file is unavailable"));
  auto hex = uuid->to_string();
  std::erase(hex, '-');
  // The temporary lies in the target's own directory because a rename replaces atomically only
  // within one file system; the random name keeps concurrent writers apart.
  auto temporary = parent / fmt::format(".manager-bootstrap-{}.tmp", hex);

  std::string document;
  try {
    // Serialising comes before the open, so a document that throws here leaves no file behind.
    document = to_json_text(request);
  } catch (const std::exception&) {
    return fail(std::string("manager bootstrap control document is invalid"));
  }
  if (document.size() > kMaxDocumentBytes) {
    return fail(std::string("manager bootstrap control document is too large"));
  }
  // Removal is best effort: its error is dropped so that the caller gets the text of the step that
  // failed.
  auto failed = [&](const char* text) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return fail(std::string(text));
  };
  // O_EXCL makes the open fail on an existing name instead of writing into that file; mode 0600
  // limits access to the owner.
  int fd = ops.open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return failed("manager bootstrap control file is unavailable");
  if (!write_all(ops, fd, document)) {
    ops.close(fd);
    return failed("manager bootstrap control file could not be written");
  }
  // close can report a write error that write did not, so its result counts before the file is
  // published.
  if (ops.close(fd) != 0) return failed("manager bootstrap control file could not be written");
  if (!filesystem::replace_file_with(*ops.replace, temporary, target)) {
    return failed("manager bootstrap control file could not be published");
  }
  return ok();
}

// By the time the trigger file changes, current already holds the same request. A failure at the
// second write leaves current in place.
Status write_trigger(const ManagerBootstrapPaths& paths, const ManagerBootstrapRequestV1& request) {
  if (auto s = write_json_atomically(paths.current, request); !s) return s;
  return write_json_atomically(paths.trigger, request);
}

bool validate_manager_version(std::string_view text) {
  return usable_version_text(text);
}

// Two polls in a row, each with its own deadline. The kind tells which one ran out:
// watcher_unavailable for the acknowledgement, timed_out for the status.
tl::expected<ManagerBootstrapStateV1, ManagerBootstrapFailure> wait_for_terminal_state(
    const fs::path& dir, const ManagerBootstrapRequestV1& request,
    std::string_view expected_version, const ManagerBootstrapTimeouts& timeouts) {
  using F = ManagerBootstrapFailure;

  auto acknowledged =
      poll_until(dir / ack_file_name(request), timeouts.ack_timeout, timeouts.poll_interval,
                 [&](const std::string& bytes) -> std::optional<Outcome> {
                   auto ack = read_ack(bytes);
                   // A document that cannot be parsed is read again until the deadline, not
                   // refused at once.
                   if (!ack) return std::nullopt;
                   auto verdict = judge_common(request, ack->attempt_id, ack->generation,
                                               ack->schema_version, ack->acknowledged_at);
                   if (verdict == Verdict::foreign) return std::nullopt;
                   if (verdict == Verdict::invalid) return tl::unexpected(F::protocol_invalid);
                   if (ack->watcher_version != 1) return tl::unexpected(F::watcher_obsolete);
                   return Outcome();  // accepted: the value is not used
                 });
  if (!acknowledged) return tl::unexpected(F::watcher_unavailable);
  if (!*acknowledged) return tl::unexpected(acknowledged->error());

  auto terminal =
      poll_until(dir / status_file_name(request), timeouts.state_timeout, timeouts.poll_interval,
                 [&](const std::string& bytes) -> std::optional<Outcome> {
                   auto state = read_state(bytes);
                   if (!state) return std::nullopt;
                   auto verdict = judge_common(request, state->attempt_id, state->generation,
                                               state->schema_version, state->updated_at);
                   if (verdict == Verdict::foreign) return std::nullopt;
                   if (verdict == Verdict::invalid) return tl::unexpected(F::protocol_invalid);
                   // A bare starting keeps the poll waiting. With a version or code attached it
                   // goes on to judge_status, which refuses it.
                   if (state->status == ManagerBootstrapStatus::starting &&
                       !state->manager_version && !state->error_code) {
                     return std::nullopt;
                   }
                   return judge_status(*state, expected_version);
                 });
  if (!terminal) return tl::unexpected(F::timed_out);
  return std::move(*terminal);
}

}  // namespace vessa::manager_bootstrap::control_files
