// The loop's rules: setup, Ready, exit requests and their hold-back, Exit, the clean-up and the
// relaunch after a restart.
#include <cstdio>

#include <fmt/format.h>

#include "base/executable.hpp"
#include "base/thread.hpp"
#include "framework/app.hpp"
#include "framework/app_internal.hpp"
#include "process/process.hpp"

namespace vessa::framework {

using internal::run_event;

int App::run(RunCallback callback) {
  loop_thread_.bind_to_current();
  callback_ = std::move(callback);
  running_ = true;  // calls posted from now on wait for the loop
  bool setup_failed = false;
  backend_->run([this, &setup_failed] {
    loop_thread_.check();
    if (setup_) {
      Status status;
      try {
        status = setup_(*this);
      } catch (...) {
        status = fail(base::current_panic_text());
      }
      if (!status) {
        std::fputs(fmt::format("Failed to setup app: {}\n", status.error()).c_str(), stderr);
        std::fflush(stderr);
        // The loop ends without Ready or Exit; nothing the clean-up does is reported.
        setup_failed = true;
        exit_delivered_ = true;
        ended_ = true;
        backend_->quit();
        return;
      }
    }
    deliver(run_event(RunEventKind::ready));
  });
  // Clean-up before exit: every window goes, the loop is over.
  ended_ = true;
  running_ = false;
  std::map<std::string, std::unique_ptr<BackendWindow>> closing;
  {
    base::MutexLock lock(windows_mutex_);
    closing.swap(windows_);
  }
  for (auto& [label, window] : closing) (void)window->close();
  closing.clear();
  window_handlers_.clear();
  release_single_instance();
  if (setup_failed) return kSetupFailedStatus;
  // Before the relaunch: the new process must find free what this one held, and the caller may
  // still wait for this one's jobs after `run` returns.
  if (loop_end_) loop_end_(*this);
  if (restart_) relaunch();
  return exit_code_;
}

// A launch from now on becomes the primary of its own process instead of handing its arguments
// to this loop, which is ending and would drop them.
void App::release_single_instance() {
  if (auto* instance = backend_->services().single_instance) instance->release();
}

void App::deliver(RunEvent event) {
  // Exit is the last event: what the clean-up does (closing windows) is not reported.
  if (exit_delivered_) return;
  if (event.kind == RunEventKind::exit) exit_delivered_ = true;
  if (callback_) callback_(*this, event);
}

void App::exit(int code) {
  post([this, code] {
    loop_thread_.check();
    request_exit(code, false);
  });
}

void App::request_restart() {
  mark_restart();
  post([this] {
    loop_thread_.check();
    request_exit(0, true);
  });
}

void App::request_exit(std::optional<int> code, bool restart) {
  if (ended_) return;
  RunEvent event = run_event(RunEventKind::exit_requested);
  event.exit_code = code;
  event.restart = restart;
  event.prevented_ = std::make_shared<bool>(false);
  deliver(event);
  // A restart held back stays requested: the exit that goes through later relaunches.
  if (*event.prevented_) return;
  exit_code_ = code.value_or(0);
  ended_ = true;
  release_single_instance();
  RunEvent exit_event = run_event(RunEventKind::exit);
  exit_event.exit_code = exit_code_;
  deliver(exit_event);
  backend_->quit();
}

void App::relaunch() {
  auto program = base::executable_path();
  if (!program) {
    std::fputs(fmt::format("failed to restart the application: cannot find its executable: {}\n",
                           program.error())
                   .c_str(),
               stderr);
    return;
  }
  // Through `process`: only the standard streams reach the new process, and its signals start at
  // their defaults with an empty mask, whatever this process had changed.
  process::Command command;
  command.program = program->string();
  if (relaunch_args_)
    command.args = *relaunch_args_;
  else if (args_.size() > 1)
    command.args.assign(args_.begin() + 1, args_.end());
  command.input = process::Redirect::inherit();
  if (auto child = process::spawn(std::move(command)); !child) {
    std::fputs(fmt::format("failed to restart the application: {}\n", child.error()).c_str(),
               stderr);
  }
}

}  // namespace vessa::framework
