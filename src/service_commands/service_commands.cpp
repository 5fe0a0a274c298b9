#include "service_commands/service_commands.hpp"

#include <cstdio>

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

// Runs a worker with the supervisor locked on the blocking pool; the join failure is worded by
// the caller.
template <typename Work>
Result<Result<Json>> run_locked(base::Executor& executor,
                                const std::shared_ptr<services::SharedSupervisor>& shared,
                                Work work) {
  auto task = executor.spawn_blocking([shared, work]() -> Result<Json> {
    auto guard = shared->lock();
    if (!guard) return fail(guard.error());
    return work(**guard);
  });
  return task.get();
}

CommandAnswer finish(Result<Result<Json>> joined, std::string_view join_text) {
  if (!joined) return reject(fmt::format(fmt::runtime(join_text), joined.error()));
  if (!*joined) return reject(joined->error());
  return std::move(**joined);
}

}  // namespace

CommandAnswer service_start(base::Executor& executor,
                            const std::shared_ptr<services::SharedSupervisor>& supervisor,
                            std::string_view window_label, std::string_view kind_text) {
  if (window_label != "main" && window_label != "choice-ring") {
    return reject("service startup is restricted to the main and choice-ring windows");
  }
  auto kind = services::parse_service_kind(kind_text);
  if (!kind) return reject(kind.error());
  auto name = services::log_name(*kind);
  print_line(fmt::format("[services] {} startup requested\n", name));
  auto joined =
      run_locked(executor, supervisor, [k = *kind](services::ServiceSupervisor& s) -> Result<Json> {
        auto started = s.start(k);
        if (!started) return fail(started.error());
        auto running = s.is_running(k);
        if (!running) return fail(running.error());
        return Json{{"connected", *running}, {"success", *started}};
      });
  auto answer = finish(std::move(joined), "service startup worker failed: {}");
  if (answer) {
    bool connected = answer->value("connected", false);
    print_line(fmt::format("[services] {} startup succeeded: connected={}\n", name, connected));
  } else {
    print_line(fmt::format("[services] {} startup failed\n", name));
  }
  return answer;
}

CommandAnswer service_stop(base::Executor& executor,
                           const std::shared_ptr<services::SharedSupervisor>& supervisor,
                           std::string_view window_label, std::string_view kind_text) {
  if (window_label != "main") return reject("command is restricted to the main window");
  auto kind = services::parse_service_kind(kind_text);
  if (!kind) return reject(kind.error());
  auto joined =
      run_locked(executor, supervisor, [k = *kind](services::ServiceSupervisor& s) -> Result<Json> {
        // Not wanted any more, so the watchdog leaves it down, whatever the termination does.
        if (auto stopped = s.stop(k); !stopped) return fail(stopped.error());
        return Json{{"connected", false}, {"success", true}};
      });
  return finish(std::move(joined), "service stop worker failed: {}");
}

CommandAnswer service_status(base::Executor& executor,
                             const std::shared_ptr<services::SharedSupervisor>& supervisor,
                             std::string_view window_label, std::string_view kind_text) {
  if (window_label != "main" && window_label != "choice-ring") {
    return reject("service status is restricted to the main and choice-ring windows");
  }
  auto kind = services::parse_service_kind(kind_text);
  if (!kind) return reject(kind.error());
  auto joined =
      run_locked(executor, supervisor, [k = *kind](services::ServiceSupervisor& s) -> Result<Json> {
        auto running = s.is_running(k);
        if (!running) return fail(running.error());
        return Json{{"connected", *running}};
      });
  return finish(std::move(joined), "service status worker failed: {}");
}

}  // namespace vessa::service_commands
