#pragma once

// Whether an Adobe host runs. One "ps -axww -o comm=" listing (the full executable path of every
// process) is read with a bounded memory and a time limit and reduced to at most two fixed lines,
// one per host, whatever version or edition runs. The page's process query accepts only a fixed
// allow-list of command lines, compared byte for byte; none is ever handed to a shell.
//
// A listing that fails (a non-zero exit or an end by signal) makes `host_is_running` fail with
// its message: answering "not running" would let a close wait pass under a running host.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "adobe/paths.hpp"
#include "base/result.hpp"
#include "host_process/results.hpp"
#include "process/fd.hpp"
#include "process/process.hpp"

namespace vessa::host_process {

inline constexpr std::size_t kMaxStreamBytes = std::size_t{4} * 1024 * 1024;
inline constexpr std::size_t kReadChunk = 16384;
inline constexpr std::string_view kPremiereLine =
    "/Applications/Adobe Premiere Pro 2025/Adobe Premiere Pro 2025.app/Contents/MacOS/Adobe "
    "Premiere Pro 2025";
inline constexpr std::string_view kAfterEffectsLine =
    "/Applications/Adobe After Effects 2025/Adobe After Effects 2025.app/Contents/MacOS/After "
    "Effects";

// The process listing, or a Windows image name (refused on this platform).
struct ParsedQuery {
  std::optional<std::string> image_name;
};

// "childProcess.exec command is not in the Adobe process-query allowlist" for anything else.
Result<ParsedQuery> parse_query(std::string_view command_line);
Result<QueryResult> execute(const ParsedQuery& query);

struct ListingOutput {
  process::ExitStatus status;
  std::string output;
  std::string error;
};
// Reads both pipes on threads of their own while waiting for the listing with the time limit.
Result<ListingOutput> bounded_output(process::Child& child);
Result<std::string> read_bounded_stream(process::Fd pipe, std::string_view label);
Result<std::string> bounded_text(std::string_view bytes, std::string_view label);
// The fixed lines of the Adobe host processes in a listing, in the order first met.
std::string canonical_lines(std::string_view listing);

Result<bool> host_is_running(adobe::AdobeHost host);
// True once the wanted state is seen, false when the limit has passed without it.
Result<bool> wait_for_running_state(adobe::AdobeHost host, bool wanted,
                                    std::chrono::milliseconds limit);
// "Adobe host must be ppro or aeft" for another word; no listing when the host is not installed.
Result<AdobeHostRuntimeStatus> runtime_status(std::string_view host_word);

}  // namespace vessa::host_process
