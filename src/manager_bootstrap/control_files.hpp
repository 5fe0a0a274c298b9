#pragma once

// The control-file handshake with the Premiere-side manager. The shell writes a request into the
// control folder (<user temp>/io.kestro/cep-p|cep-s|cep-d); the manager's watcher answers with an
// acknowledgement, then a status document, each named after the attempt's generation and id.
//
// The control folder lies in the temporary directory, which on a shared /tmp other users can
// write to: the writer makes it private (0700, ours, not a link) and the reader opens the
// manager's files without following a link and judges type and size on the open descriptor, so a
// planted link or FIFO is never read.
//
// Writer texts (no system error text is added to any of them):
//   "manager bootstrap control path has no parent"
//   "manager bootstrap control directory is unavailable"
//   "manager bootstrap control document is invalid"
//   "manager bootstrap control document is too large"   (over 4096 bytes; nothing is created)
//   "manager bootstrap control file is unavailable"     (the temporary cannot be created)
//   "manager bootstrap control file could not be written"
//   "manager bootstrap control file could not be published"
// After a failure past serialisation the temporary is removed; the target changes only when the
// final rename succeeded.

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <tl/expected.hpp>

#include "base/result.hpp"
#include "manager_bootstrap/documents.hpp"

namespace vessa::filesystem {
struct FileOps;
}

namespace vessa::manager_bootstrap {

// The kinds of a failed attempt, in their fixed order. Text form: "{action} ({code}): {message}".
enum class ManagerBootstrapFailure {
  manager_bootstrap_failed,
  protocol_invalid,
  timed_out,
  version_mismatch,
  watcher_unavailable,
  watcher_obsolete,
  ppro_still_open,
  watcher_restart_failed,
  preparation_failed,
};

std::string_view failure_code(ManagerBootstrapFailure failure);
std::string failure_text(ManagerBootstrapFailure failure);
// The kind a failed trigger step's text stands for: PPRO_STILL_OPEN when the text begins with
// "MANUAL_ADOBE_RESTART_REQUIRED:", else MANAGER_PREPARATION_FAILED.
ManagerBootstrapFailure preparation(std::string_view trigger_error);

// The expected manager version from PPRO_EXTENSION_VERSION's raw text: trimmed, one leading "v"
// dropped, cut before the first "-"; none when empty, over 128 bytes or holding a control
// character. The answer is a view into `raw`.
std::optional<std::string_view> normalize_ppro_manager_version(std::string_view raw);

}  // namespace vessa::manager_bootstrap

namespace vessa::manager_bootstrap::control_files {

inline constexpr std::size_t kMaxDocumentBytes = 4096;

struct ManagerBootstrapPaths {
  std::filesystem::path dir;
  std::filesystem::path trigger;  // dir/"trigger-restart.txt"
  std::filesystem::path current;  // dir/"manager-bootstrap-current.json"
};

struct ManagerBootstrapTimeouts {
  std::chrono::nanoseconds ack_timeout = std::chrono::seconds(10);
  std::chrono::nanoseconds state_timeout = std::chrono::seconds(45);
  std::chrono::nanoseconds poll_interval = std::chrono::milliseconds(100);
};

// From the environment, no file work: <system temp>/io.kestro/<env folder>, the folder chosen by
// CURRENT_ENV (trimmed, lower-cased: production, staging, development) or else by the
// lower-cased PPRO_DOWNLOAD_URL ("production" → cep-p; "development" or ".dev." → cep-d;
// otherwise cep-s).
ManagerBootstrapPaths runtime_paths();

// "manager-bootstrap-ack-v1-{generation}-{attempt id}.json" and the status counterpart.
std::string ack_file_name(const ManagerBootstrapRequestV1& request);
std::string status_file_name(const ManagerBootstrapRequestV1& request);

// The system calls of the writer, so tests can fail each step.
struct WriterOps {
  int (*open)(const char* path, int flags, mode_t mode);
  ssize_t (*write)(int fd, const void* data, std::size_t size);
  int (*close)(int fd);
  const filesystem::FileOps* replace;
};
const WriterOps& system_writer_ops();

Status write_json_atomically(const std::filesystem::path& target,
                             const ManagerBootstrapRequestV1& request);
Status write_json_atomically_with(const WriterOps& ops, const std::filesystem::path& target,
                                  const ManagerBootstrapRequestV1& request);

// The request to `current`, then (only when that worked) to `trigger`; the first failure text.
Status write_trigger(const ManagerBootstrapPaths& paths, const ManagerBootstrapRequestV1& request);

// True when the text, trimmed, is 1 to 128 bytes without a control character.
bool validate_manager_version(std::string_view text);

// Polls the attempt's acknowledgement, then its status, until a terminal outcome or a deadline:
// the "ready" state naming exactly `expected_version`, or the failure kind. Blocks the thread for
// up to both time-outs plus a poll beyond each.
tl::expected<ManagerBootstrapStateV1, ManagerBootstrapFailure> wait_for_terminal_state(
    const std::filesystem::path& dir, const ManagerBootstrapRequestV1& request,
    std::string_view expected_version, const ManagerBootstrapTimeouts& timeouts);

}  // namespace vessa::manager_bootstrap::control_files
