// The two background tasks over the shared supervisor. Both run their supervisor work on the
// blocking pool, whole: the bootstrap holds the supervisor's lock through downloads and socket
// waits, and a watchdog pass may wait that long for it, which no async worker should.

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/executor.hpp"
#include "base/thread.hpp"
#include "desktop_runtime/startup/desktop.hpp"
#include "observability/event_log.hpp"
#include "runtime_resources/runtime_resources.hpp"
#include "services/required.hpp"

namespace vessa::desktop_runtime {
namespace {

using nlohmann::json;
using services::ServiceKind;

constexpr std::chrono::seconds kWatchdogPeriod{1};

void print_services_line(const std::string& text) {
  std::fputs(text.c_str(), stderr);
}

// The running watchdog, kept in the application's registry for the life of the application
// (dropping the handle would cancel it).
struct ServiceWatchdog {
  base::PeriodicTask task;
};

using RecoveryReport = std::vector<std::pair<ServiceKind, Status>>;

Result<RecoveryReport> recover_crashed(services::SharedSupervisor& supervisor) {
  auto guard = supervisor.lock();
  if (!guard) return fail(guard.error());
  return (*guard)->recover_crashed();
}

void report_recovery(framework::App& app, const RecoveryReport& report) {
  for (const auto& [kind, restarted] : report) {
    const std::string name(services::log_name(kind));
    if (restarted) {
      observability::log_event("WARN", "vessa", "service.recovered", {{"service", name}});
      // A page that cannot take the event reconnects on its own next request.
      (void)app.emit(fmt::format("{}:onReconnectRequested", services::socket_name(kind)), nullptr);
      (void)app.emit("service:recovered", {{"service", name}});
    } else {
      // The record leaves the error text out; standard error carries it.
      print_services_line(
          fmt::format("[services] {} restart failed: {}\n", name, restarted.error()));
      observability::log_event("ERROR", "vessa", "service.restart_failed", {{"service", name}});
    }
  }
}

void watchdog_pass(framework::App& app, services::SharedSupervisor& supervisor) {
  std::optional<Result<RecoveryReport>> report;
  try {
    report = recover_crashed(supervisor);
  } catch (...) {
    // The supervisor's guard has poisoned it; the next passes say so.
    print_services_line(
        fmt::format("[services] watchdog worker failed: {}\n", base::current_panic_text()));
    return;
  }
  if (!*report) {
    print_services_line(fmt::format("[services] watchdog failed: {}\n", report->error()));
    return;
  }
  report_recovery(app, **report);
}

Status start_required_services(framework::App& app, services::SharedSupervisor& supervisor) {
  try {
    auto guard = supervisor.lock();
    if (!guard) return fail(guard.error());
    runtime_resources::AppWindowEvents events(app);
    return services::lifecycle::start_required_services_with_observer(
        **guard, [&events](const services::lifecycle::RequiredServiceEvent& event) {
          runtime_resources::report_required_service_event(events, event);
        });
  } catch (...) {
    return fail(
        fmt::format("native service startup worker failed: {}", base::current_panic_text()));
  }
}

}  // namespace

void start_service_watchdog(framework::App& app,
                            std::shared_ptr<services::SharedSupervisor> supervisor) {
  if (app.state<ServiceWatchdog>()) return;  // one watchdog per application
  // Passes are spaced from the end of the previous one, so a slow recovery delays the next pass
  // instead of overlapping it.
  auto task = app.executor().every(
      kWatchdogPeriod, [&app, supervisor] { watchdog_pass(app, *supervisor); }, kWatchdogPeriod,
      /*blocking=*/true);
  app.manage(std::make_shared<ServiceWatchdog>(ServiceWatchdog{std::move(task)}));
}

void start_required_service_bootstrap(framework::App& app,
                                      std::shared_ptr<services::SharedSupervisor> supervisor) {
  (void)app.executor().spawn_blocking([&app, supervisor] {
    print_services_line("[services] native startup requested\n");
    observability::log_event("INFO", "vessa", "service.native_startup_requested", json::object());
    // A failure's text has already reached the resource splash through the observer.
    if (auto started = start_required_services(app, *supervisor); started) {
      print_services_line("[services] native startup succeeded\n");
      observability::log_event("INFO", "vessa", "service.native_startup_succeeded", json::object());
    } else {
      print_services_line("[services] native startup failed\n");
      observability::log_event("ERROR", "vessa", "service.native_startup_failed",
                               {{"phase", "required-services"}});
    }
  });
}

}  // namespace vessa::desktop_runtime
