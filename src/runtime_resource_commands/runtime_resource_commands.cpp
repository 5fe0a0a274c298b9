/*
 * Registers the page commands that carry the runtime resource phase from preparation, through
 * progress rows, to its end. The "main" window prepares, reports and completes; the
 * "resource-splash" window reads the rows and the restart list, retries, minimizes or dismisses.
 * Completion either ends the phase at once or stores the hosts to restart and opens the splash,
 * whose dismissal then ends the phase through the same function. The restart list is shared by the
 * whole process behind a lock, and launch flags decide which window appears at the end.
 */
#include "runtime_resource_commands/runtime_resource_commands.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "app_authority/gates.hpp"
#include "base/env.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "command_table/args.hpp"
#include "framework/app.hpp"
#include "launch_flags/launch_flags.hpp"

namespace vessa::runtime_resource_commands {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;
using base::json::Json;

constexpr std::string_view kRestartPoisoned = "Adobe restart state poisoned";

// Allocated once on first use and never deleted, so a thread still running while the process exits
// can't meet a destroyed list.
base::Poisonable<std::vector<std::string>>& restarts() {
  static auto* list = new base::Poisonable<std::vector<std::string>>();
  return *list;
}

// The newline is joined on first so that the line goes out in one `fputs` call, and lines from
// several threads don't mix.
void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Success carries no data, so the page receives null.
ct::Outcome answer(Status s) {
  if (!s) return ct::Outcome::failure(s.error());
  return ct::Outcome::value(nullptr);
}

bool valid_utf8(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    std::size_t length = 1;
    char32_t c = base::utf8::decode_at(text, pos, &length);
    // The replacement character stands for a decoding failure, but text may also contain it
    // properly encoded. Only its own three bytes at this position tell the two apart.
    if (c == base::utf8::kReplacement && text.compare(pos, 3, "\xEF\xBF\xBD") != 0) return false;
    pos += length;
  }
  return true;
}

// Handles the main page's report that preparation is over. With no hosts the phase finishes here;
// otherwise it stays open, with ring activation off, until `finish_runtime_resource_splash` runs.
Status complete(const app_authority::CallingWindow& window, std::vector<std::string> hosts,
                PageWindows& windows, ResourcePhaseHost& host,
                const build_config::BuildSettings& build) {
  if (auto s = app_authority::require_command_window(window, "main"); !s) return s;
  // Counted before duplicates are removed: "ppro", "aeft", "ppro" is refused although it names two
  // hosts, while "ppro", "ppro" passes and becomes one.
  if (hosts.size() > 2) return fail("Adobe restart requirement is invalid");
  for (const auto& h : hosts) {
    if (h != "ppro" && h != "aeft") return fail("Adobe restart requirement is invalid");
  }
  std::sort(hosts.begin(), hosts.end());
  hosts.erase(std::unique(hosts.begin(), hosts.end()), hosts.end());
  if (hosts.empty()) return finish_runtime_resource_splash(host);
  host.set_ring_activation_ready(false);
  // Stored before the splash exists, so a splash page that asks for the requirement as soon as it
  // loads finds the list. The event below brings the same hosts to a page already listening.
  if (auto s = restarts().with(kRestartPoisoned, [&](auto& list) { list = hosts; }); !s) return s;
  if (auto s = host.create_resource_splash(front_base_url(build)); !s) return s;
  return windows.emit_to("resource-splash", "resources:restart-required", Json{{"hosts", hosts}});
}

}  // namespace

Result<std::vector<std::string>> pending_adobe_restarts() {
  // The list is copied under the lock, so the caller holds no reference into shared state.
  return restarts().with(kRestartPoisoned, [](auto& list) { return list; });
}

Status AppPageWindows::emit_to(const std::string& label, const std::string& event,
                               const Json& payload) {
  return events_.emit_to(label, event, payload);
}

Status AppPageWindows::reload_main() {
  auto main = app_.get_window("main");
  if (!main) return fail("main window is unavailable");
  return main->eval("globalThis.location.reload()");
}

Status AppPageWindows::minimize(const std::string& label) {
  auto window = app_.get_window(label);
  if (!window) return fail(fmt::format("window {} is unavailable", label));
  return window->set_minimized(true);
}

std::string default_staging_front_url(const build_config::BuildSettings& build) {
  return build.canonical_staging_front_url;
}

std::string front_base_url(const build_config::BuildSettings& build) {
  // The environment wins over both build settings; a value that is not valid UTF-8 counts as
  // unset.
  if (auto front = base::env::get("FRONT_URL"); front && valid_utf8(*front)) return *front;
  // A production build never falls back to the staging front.
  if (!build.debug_build && build.front_url) return *build.front_url;
  return default_staging_front_url(build);
}

// Ends the phase for both completion and dismissal. A poisoned restart list stops it after the
// ready flag is set but before a splash closes or the ring is enabled.
Status finish_runtime_resource_splash(ResourcePhaseHost& host) {
  using namespace launch_flags;
  set_flag(RUNTIME_RESOURCES_READY, true);
  if (auto s = restarts().with(kRestartPoisoned, [](auto& list) { list.clear(); }); !s) return s;
  host.close_resource_splash();
  host.close_startup_splash();
  host.set_ring_activation_ready(true);
  // Opening the ring takes precedence over showing the main window, so a waiting reveal request is
  // dropped here.
  if (take_flag(OPEN_RING_AFTER_RESOURCES)) {
    set_flag(REVEAL_MAIN_AFTER_RESOURCES, false);
    return host.open_ring_after_launcher();
  }
  bool reveal = take_flag(REVEAL_MAIN_AFTER_RESOURCES);
  // Consulted only when the first flag was not set; with both set, this one is left as it was.
  if (!reveal) reveal = take_flag(SECOND_INSTANCE_REVEAL_PENDING);
  if (reveal) return host.show_main_window();
  return ok();
}

// The handlers keep their own copies of the window and host pointers, which is why both are
// checked before anything is registered. The first registration that fails ends the function with
// its error.
Status register_commands(ct::Registry& registry, const Deps& deps) {
  if (!deps.windows || !deps.host) return fail("runtime resource commands need their windows");
  if (auto s =
          registry.add_record_reader<ct::records::RuntimeResourceProgress>([](const Json& value) {
            return runtime_resources::RuntimeResourceProgress::from_json(value);
          });
      !s) {
    return s;
  }
  auto windows = deps.windows;
  auto host = deps.host;

  using Prepare = cmd::prepare_runtime_resources;
  if (auto s = registry.add<Prepare>(
          [windows, steps = deps.steps](Prepare::Params p, const ct::Call<Prepare>& call) {
            // The gate answers before any work is handed over, so a refused window starts nothing
            // and logs nothing.
            if (auto gate = app_authority::require_command_window(p.window, "main"); !gate) {
              return ct::Outcome::failure(gate.error());
            }
            print_line("[resources] runtime preparation requested");
            return call.blocking(
                [windows, steps, state = std::move(p.state)]() -> ct::Outcome {
                  auto prepared = [&]() -> Result<runtime_resources::RuntimeResourcePreparation> {
                    // The guard lives until this inner lambda returns, so the running check and
                    // `prepare` happen under one lock and the router's state can't change between
                    // them through another holder of it.
                    auto guard = state.get().lock();
                    if (!guard) return fail(guard.error());
                    auto running = (*guard)->is_running(services::ServiceKind::ComputeRouter);
                    if (!running) return fail(running.error());
                    if (!*running) return runtime_resources::prepare(*windows, steps);
                    return {};  // the rows need nothing of the supervisor: sent after the lock
                  }();
                  // An empty result means the router was already running or `prepare` listed no
                  // resources. Either way the ready rows are sent here, with the lock released.
                  if (prepared && prepared->resources.empty()) {
                    prepared = runtime_resources::report_required_services_ready(*windows);
                  }
                  if (!prepared) {
                    print_line("[resources] runtime preparation failed");
                    return ct::Outcome::failure(prepared.error());
                  }
                  print_line(fmt::format("[resources] runtime preparation succeeded: resources={}",
                                         prepared->resources.size()));
                  return ct::Outcome::value(prepared->to_json());
                },
                [&spec = call.spec()](const std::string& reason) {
                  // Taken when the worker itself fails rather than returning an error, so that
                  // this path leaves the same log line.
                  print_line("[resources] runtime preparation failed");
                  return Json(ct::worker_failure_text(spec, reason));
                });
          });
      !s) {
    return s;
  }

  using Report = cmd::report_runtime_resource_progress;
  if (auto s = registry.add<Report>([windows](Report::Params p, const ct::Call<Report>& call) {
        // The row again with the page's own text, in which a key written twice is refused as the
        // argument reader refuses, before the gate.
        if (auto text = call.member_text("progress")) {
          // Only the error of this second reading is used; the row reported below is the one
          // already in `p.progress`. A malformed row is therefore answered as an argument error
          // even to a window the gate would refuse.
          auto strict = runtime_resources::RuntimeResourceProgress::from_json(
              call.args().value("progress", Json()), *text);
          if (!strict) {
            return ct::Outcome::failure(ct::invalid_args_error(
                "progress", call.command(), ct::key_detail("progress", strict.error())));
          }
        }
        if (auto gate = app_authority::require_command_window(p.window, "main"); !gate) {
          return answer(gate);
        }
        return answer(runtime_resources::report(*windows, p.progress.get()));
      });
      !s) {
    return s;
  }

  using Complete = cmd::complete_runtime_resource_preparation;
  if (auto s = registry.add<Complete>([windows, host, build = deps.build](
                                          Complete::Params p, const ct::Call<Complete>&) {
        // The window gate is the first step inside `complete`, so none is needed here.
        return answer(complete(p.window, std::move(p.restart_required), *windows, *host, build));
      });
      !s) {
    return s;
  }

  using Snapshot = cmd::get_runtime_resource_snapshot;
  if (auto s = registry.add<Snapshot>([](Snapshot::Params p, const ct::Call<Snapshot>&) {
        if (auto gate = app_authority::require_command_window(p.window, "resource-splash"); !gate) {
          return answer(gate);
        }
        auto rows = runtime_resources::snapshot();
        if (!rows) return ct::Outcome::failure(rows.error());
        // Starts as an array so that an empty snapshot reaches the page as [] and not as null.
        Json out = Json::array();
        for (const auto& row : *rows) out.push_back(row.page_json());
        return ct::Outcome::value(std::move(out));
      });
      !s) {
    return s;
  }

  using Requirement = cmd::get_runtime_resource_restart_requirement;
  if (auto s = registry.add<Requirement>([](Requirement::Params p, const ct::Call<Requirement>&) {
        if (auto gate = app_authority::require_command_window(p.window, "resource-splash"); !gate) {
          return answer(gate);
        }
        // Sorted and free of duplicates, as `complete` stored it; empty before a restart is
        // required and again once the phase has finished.
        auto list = pending_adobe_restarts();
        if (!list) return ct::Outcome::failure(list.error());
        return ct::Outcome::value(Json(*list));
      });
      !s) {
    return s;
  }

  using Retry = cmd::retry_runtime_resource_preparation;
  if (auto s = registry.add<Retry>([windows](Retry::Params p, const ct::Call<Retry>&) {
        if (auto gate = app_authority::require_command_window(p.window, "resource-splash"); !gate) {
          return answer(gate);
        }
        // Old rows are cleared before the reload, so the reloaded page can't have its new rows
        // wiped by a late reset. If the reset fails, the page is not reloaded.
        if (auto reset = runtime_resources::reset_snapshot(); !reset) return answer(reset);
        return answer(windows->reload_main());
      });
      !s) {
    return s;
  }

  using Minimize = cmd::minimize_runtime_resource_splash;
  if (auto s = registry.add<Minimize>([windows](Minimize::Params p, const ct::Call<Minimize>&) {
        if (auto gate = app_authority::require_command_window(p.window, "resource-splash"); !gate) {
          return answer(gate);
        }
        // The gate has settled which window is calling, so the caller's own label is the splash to
        // minimize.
        return answer(windows->minimize(p.window.label));
      });
      !s) {
    return s;
  }

  using Dismiss = cmd::dismiss_runtime_resource_splash;
  return registry.add<Dismiss>([host](Dismiss::Params p, const ct::Call<Dismiss>&) {
    if (auto gate = app_authority::require_command_window(p.window, "resource-splash"); !gate) {
      return answer(gate);
    }
    // Dismissing also empties the pending restart list and enables the ring, just as a completion
    // without hosts does.
    return answer(finish_runtime_resource_splash(*host));
  });
}

}  // namespace vessa::runtime_resource_commands
