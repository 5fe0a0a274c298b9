/*
 * Turns page commands into deferred work on the shared service supervisor. Each command checks the
 * window label, then parses the kind, and gives back either a JSON rejection or a ServiceWork. The
 * supervisor is not touched until `run` is called, and `run` then holds its lock for the whole
 * operation. The closures capture the parsed kind and the name by value, because the string_view
 * arguments need not outlive the call.
 */
#include "service_commands/service_commands.hpp"

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace vessa::service_commands {
namespace {

using base::json::Json;
using services::ServiceKind;

tl::unexpected<Json> reject(std::string text) {
  return tl::unexpected<Json>(Json(std::move(text)));
}

void print_line(const std::string& line) {
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

// Runs `work` with the supervisor locked.
template <typename Work>
CommandAnswer with_lock(services::SharedSupervisor& shared, const Work& work) {
  // The guard lives until this function returns, so everything `work` does happens under one lock.
  // A lock that can't be taken becomes the rejection, and `work` is not called.
  auto guard = shared.lock();
  if (!guard) return reject(guard.error());
  Result<Json> done = work(**guard);
  if (!done) return reject(done.error());
  return std::move(*done);
}

}  // namespace

Checked service_start(std::string_view window_label, std::string_view kind_text) {
  if (window_label != "main" && window_label != "choice-ring") {
    return reject("service startup is restricted to the main and choice-ring windows");
  }
  auto kind = services::parse_service_kind(kind_text);
  if (!kind) return reject(kind.error());
  std::string name(services::log_name(*kind));
  print_line(fmt::format("[services] {} startup requested\n", name));
  ServiceWork work;
  work.run = [k = *kind, name](services::SharedSupervisor& shared) {
    // Start and the is_running query share one lock, so no other holder can change the service
    // between them. An error from either one rejects the whole command.
    auto answer = with_lock(shared, [k](services::ServiceSupervisor& s) -> Result<Json> {
      auto started = s.start(k);
      if (!started) return fail(started.error());
      auto running = s.is_running(k);
      if (!running) return fail(running.error());
      return Json{{"connected", *running}, {"success", *started}};
    });
    // with_lock has returned by now, so the lock is released before anything is written to stderr.
    // An answer without an error counts as succeeded, even with connected=false.
    if (answer) {
      bool connected = answer->value("connected", false);
      print_line(fmt::format("[services] {} startup succeeded: connected={}\n", name, connected));
    } else {
      print_line(fmt::format("[services] {} startup failed\n", name));
    }
    return answer;
  };
  work.worker_failed = [name] { print_line(fmt::format("[services] {} startup failed\n", name)); };
  return work;
}

Checked service_stop(std::string_view window_label, std::string_view kind_text) {
  if (window_label != "main") return reject("command is restricted to the main window");
  auto kind = services::parse_service_kind(kind_text);
  if (!kind) return reject(kind.error());
  ServiceWork work;
  work.run = [k = *kind](services::SharedSupervisor& shared) {
    return with_lock(shared, [k](services::ServiceSupervisor& s) -> Result<Json> {
      // Not wanted any more, so the watchdog leaves it down, whatever the termination does.
      if (auto stopped = s.stop(k); !stopped) return fail(stopped.error());
      // A fixed answer, not read back from is_running; a failed stop returns its error above and
      // never gets here.
      return Json{{"connected", false}, {"success", true}};
    });
  };
  return work;
}

Checked service_status(std::string_view window_label, std::string_view kind_text) {
  if (window_label != "main" && window_label != "choice-ring") {
    return reject("service status is restricted to the main and choice-ring windows");
  }
  auto kind = services::parse_service_kind(kind_text);
  if (!kind) return reject(kind.error());
  ServiceWork work;
  // Even this query needs the lock, so it waits while a start or stop holds it. That is why it is
  // deferred work too.
  work.run = [k = *kind](services::SharedSupervisor& shared) {
    return with_lock(shared, [k](services::ServiceSupervisor& s) -> Result<Json> {
      auto running = s.is_running(k);
      if (!running) return fail(running.error());
      return Json{{"connected", *running}};
    });
  };
  return work;
}

}  // namespace vessa::service_commands
