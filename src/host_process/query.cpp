/*
 * Finds out which Adobe hosts are running by listing processes with ps and reducing the listing to
 * fixed lines. parse_query compares a page's command with known texts and execute then runs its
 * own ps command, so the page's text is never run. bounded_output drains both pipes on threads
 * while it polls for the exit, and canonical_lines reduces what came out. host_is_running searches
 * the reduced text, and wait_for_running_state repeats that until the wanted state or the deadline
 * is reached.
 */
#include "host_process/query.hpp"

#include <signal.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "adobe/installations.hpp"
#include "base/os_error.hpp"
#include "base/strings.hpp"
#include "base/thread.hpp"
#include "base/utf8.hpp"
#include "host_process/settings.hpp"
#include "system_tools/system_tools.hpp"

namespace vessa::host_process {
namespace {

using adobe::AdobeHost;

// parse_query accepts these Windows names, but execute answers such a query with an error.
constexpr std::array<std::string_view, 4> kImageNames = {
    "Adobe Premiere Pro.exe", "Adobe Premiere Pro (Beta).exe", "AfterFX.exe", "AfterFX (Beta).exe"};

// The comparison with this text is exact, quotes included, so a command with other spacing or case
// is refused.
std::string tasklist_line(std::string_view image_name) {
  return fmt::format("tasklist /FI \"IMAGENAME eq {}\" /NH", image_name);
}

// The whole name has to fit: "Adobe Premiere Pro 2025" and "Adobe Premiere Pro 2025 (Beta)" pass,
// while "Adobe Premiere Pro 25" and "Adobe Premiere Pro 2025x" do not.
bool premiere_name(std::string_view name) {
  if (name == "Adobe Premiere Pro" || name == "Adobe Premiere Pro (Beta)") return true;
  constexpr std::string_view prefix = "Adobe Premiere Pro ";
  if (!name.starts_with(prefix)) return false;
  auto rest = name.substr(prefix.size());
  if (rest.size() < 4) return false;
  for (char c : rest.substr(0, 4)) {
    if (c < '0' || c > '9') return false;
  }
  rest.remove_prefix(4);
  return rest.empty() || rest == " (Beta)";
}

bool after_effects_name(std::string_view name) {
  return name == "After Effects" || name == "After Effects (Beta)";
}

// Ends a listing that is given up: the whole group (a listing started nothing of its own, but a
// stand-in might have), then the listing itself, reaped.
void kill_listing(process::Child& child) {
  (void)::kill(-child.id(), SIGKILL);
  (void)child.kill();
}

}  // namespace

Result<ParsedQuery> parse_query(std::string_view command_line) {
  // The result carries no image name, which execute takes as the request to list processes here.
  if (command_line == "ps -ax -o command=") return ParsedQuery{};
  for (auto name : kImageNames) {
    if (command_line == tasklist_line(name)) return ParsedQuery{std::string(name)};
  }
  return fail(std::string("childProcess.exec command is not in the Adobe process-query allowlist"));
}

Result<std::string> read_bounded_stream(process::Fd pipe, std::string_view label) {
  std::string kept;
  bool exceeded = false;
  std::array<char, kReadChunk> buffer{};
  for (;;) {
    const auto n = ::read(pipe.get(), buffer.data(), buffer.size());
    if (n < 0) {
      // A signal interrupted the read before any data came; the stream has not ended.
      if (errno == EINTR) continue;
      return fail(base::os_error(errno));
    }
    if (n == 0) break;
    const auto size = static_cast<std::size_t>(n);
    // Keep reading what does not fit, so the listing never blocks on a full pipe.
    if (kept.size() + size > kMaxStreamBytes) {
      // The chunk is dropped whole. A smaller one may still be appended later, but the flag turns
      // the result into an error anyway.
      exceeded = true;
      continue;
    }
    kept.append(buffer.data(), size);
  }
  if (exceeded) return fail(fmt::format("host process query {} exceeds the 4 MiB limit", label));
  return kept;
}

Result<std::string> bounded_text(std::string_view bytes, std::string_view label) {
  if (bytes.size() > kMaxStreamBytes) {
    return fail(fmt::format("host process query {} exceeds the 4 MiB limit", label));
  }
  return base::utf8::to_valid(bytes);
}

// Takes both pipes out of the child and returns once it has ended. Two readers are needed: if one
// pipe were read after the other, a listing that filled the unread one would block and never exit.
Result<ListingOutput> bounded_output(process::Child& child) {
  auto reader = [](process::Fd pipe, const char* label) {
    base::ThreadOptions options;
    options.name = std::string("ps ") + label;
    // The closure is not mutable, so a pipe captured directly could not be moved out of it;
    // through the shared pointer it can.
    return base::spawn_thread(options,
                              [pipe = std::make_shared<process::Fd>(std::move(pipe)), label] {
                                return read_bounded_stream(std::move(*pipe), label);
                              });
  };
  auto out = reader(std::move(child.output()), "stdout");
  if (!out) {
    kill_listing(child);
    return fail(fmt::format("host process query reader could not start: {}", out.error()));
  }
  auto err = reader(std::move(child.error()), "stderr");
  if (!err) {
    // The kill has to come before the join: the reader returns only at the end of its stream,
    // which comes when the listing's side of the pipe closes. The failure paths below keep the
    // same order.
    kill_listing(child);
    (void)out->join();
    return fail(fmt::format("host process query reader could not start: {}", err.error()));
  }
  const auto limits = timing();
  const auto started = now(limits);
  process::ExitStatus status;
  for (;;) {
    auto ended = child.try_wait();
    if (!ended) {
      kill_listing(child);
      (void)out->join();
      (void)err->join();
      return fail(fmt::format("host process query failed: {}", ended.error()));
    }
    if (*ended) {
      status = **ended;
      break;
    }
    // Tested after the exit, so a listing that has already ended is not reported as timed out.
    if (now(limits) - started >= limits.query_limit) {
      kill_listing(child);
      (void)out->join();
      (void)err->join();
      return fail(fmt::format("host process query timed out after {} seconds",
                              whole_seconds(limits.query_limit)));
    }
    std::this_thread::sleep_for(limits.query_poll);
  }
  // The exit does not mean that the pipes are empty; the join waits for the reader to take the
  // rest.
  auto output = out->join();
  // Two failures are possible: the thread's own, and the read error that it returned.
  if (!output || !*output) {
    err->detach();  // it ends by itself once the pipe closes
    if (!output) return fail(std::string("host process stdout reader panicked"));
    return fail(output->error());
  }
  auto error = err->join();
  if (!error) return fail(std::string("host process stderr reader panicked"));
  if (!*error) return fail(error->error());
  return ListingOutput{status, std::move(**output), std::move(**error)};
}

// Gives at most one line per host, in the order the hosts first appear. The lines are constants,
// so no path or other process from the listing reaches the caller.
std::string canonical_lines(std::string_view listing) {
  constexpr std::string_view marker = ".app/Contents/MacOS/";
  bool premiere = false, after_effects = false;
  std::string lines;
  auto add = [&](bool& seen, std::string_view line) {
    if (seen) return;
    seen = true;
    if (!lines.empty()) lines += '\n';
    lines += line;
  };
  while (!listing.empty()) {
    const auto end = listing.find('\n');
    auto line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    if (end != std::string_view::npos && line.ends_with('\r')) line.remove_suffix(1);
    line = base::strings::trim(line);
    const auto at = line.find(marker);
    if (at == std::string_view::npos) continue;
    const auto name = line.substr(at + marker.size());
    // A further slash means that the marker was not followed by a plain program name.
    if (name.find('/') != std::string_view::npos || line.size() < 32) continue;
    // "/Applications/Adobe Premiere Pro 2025/Adobe Premiere Pro 2025.app/Contents/MacOS/Adobe
    // Premiere Pro 2025" passes both tests. The same program started from another folder is not
    // counted.
    if (premiere_name(name) && line.starts_with("/Applications/Adobe Premiere Pro")) {
      add(premiere, kPremiereLine);
    } else if (after_effects_name(name) && line.starts_with("/Applications/Adobe After Effects")) {
      add(after_effects, kAfterEffectsLine);
    }
  }
  return lines;
}

Result<QueryResult> execute(const ParsedQuery& query) {
  if (query.image_name) {
    return fail(std::string("the Windows process query is unavailable on this platform"));
  }
  // The doubled w keeps ps from cutting long paths, which would lose the name after the marker;
  // "comm=" leaves out the header line.
  auto command = system_tools::command(system_tools::Tool::ps, {"-axww", "-o", "comm="});
  command.input = process::Redirect::null();
  command.output = process::Redirect::pipe();
  command.error = process::Redirect::pipe();
  // kill_listing signals the group by the child's id, which works only if the child leads a group
  // of its own.
  command.own_process_group = true;
  auto child = system_tools::spawn(std::move(command));
  if (!child) return fail(fmt::format("failed to start host process query: {}", child.error()));
  if (!child->output() || !child->error()) {
    // Noted before the resets, after which both pipes would look missing.
    const bool output = static_cast<bool>(child->output());
    child->output().reset();
    child->error().reset();
    kill_listing(*child);
    return fail(std::string(output ? "host process query stderr pipe is unavailable"
                                   : "host process query stdout pipe is unavailable"));
  }
  auto listed = bounded_output(*child);
  if (!listed) return fail(listed.error());
  auto output = bounded_text(listed->output, "stdout");
  if (!output) return fail(output.error());
  auto error = bounded_text(listed->error, "stderr");
  if (!error) return fail(error.error());
  QueryResult result;
  result.stdout_text = canonical_lines(*output);
  // An exit with failure is still a result: the lines found so far stay beside the error. A failed
  // Result means that the query could not be carried out.
  if (!listed->status.success()) {
    QueryError failure;
    failure.code = listed->status.code();
    failure.message =
        base::strings::is_blank(*error)
            ? fmt::format("host process query exited with {}", listed->status.to_string())
            : *error;
    result.error = std::move(failure);
  }
  // Moved only now, because the failure message above may copy this text.
  result.stderr_text = std::move(*error);
  return result;
}

Result<bool> host_is_running(AdobeHost host) {
  auto result = execute(ParsedQuery{});
  if (!result) return fail(result.error());
  // A failed listing may be incomplete and make a running host look closed, so it counts as an
  // error here.
  if (result->error) return fail(result->error->message);
  // Holds only while the fixed line of each host contains that host's display name and not the
  // other's.
  return result->stdout_text.find(adobe::display_name(host)) != std::string::npos;
}

Result<bool> wait_for_running_state(AdobeHost host, bool wanted, std::chrono::milliseconds limit) {
  const auto limits = timing();
  const auto deadline = now(limits) + limit;
  for (;;) {
    // Asked before the deadline is tested, so a limit of zero still looks once. A listing can take
    // up to its own time limit, so the call may last longer than `limit`.
    auto running = host_is_running(host);
    if (!running) return fail(running.error());
    if (*running == wanted) return true;
    if (now(limits) >= deadline) return false;
    std::this_thread::sleep_for(limits.state_poll);
  }
}

Result<AdobeHostRuntimeStatus> runtime_status(std::string_view host_word) {
  auto host = adobe::parse_host_word(host_word);
  if (!host) return fail(std::string("Adobe host must be ppro or aeft"));
  auto status = adobe::installations::host_installation_status(host_word);
  if (!status) return fail(status.error());
  AdobeHostRuntimeStatus out;
  // Without an installation no listing is run and the status goes out as it was default-made.
  if (!status->installation) return out;
  auto running = host_is_running(*host);
  if (!running) return fail(running.error());
  out.installed = true;
  out.running = *running;
  out.version = status->installation->version;
  out.year = status->installation->year;
  return out;
}

}  // namespace vessa::host_process
