/*
 * Builds, starts and collects the platform tools from one process-wide table of paths. A lookup
 * copies the table under a mutex, so a path swapped by set_paths affects commands built afterwards
 * and leaves those already built alone. The run function goes through command for the path, then
 * spawns and collects by itself.
 */
#include "system_tools/system_tools.hpp"

#include <mutex>
#include <string_view>

namespace vessa::system_tools {
namespace {

std::mutex& paths_lock() {
  static std::mutex m;
  return m;
}

Paths& current_paths() {
  static Paths p;
  return p;
}

}  // namespace

const std::filesystem::path& Paths::of(Tool tool) const {
  switch (tool) {
    case Tool::osascript:
      return osascript;
    case Tool::open:
      return open;
    case Tool::ditto:
      return ditto;
    case Tool::codesign:
      return codesign;
    case Tool::ps:
      return ps;
    case Tool::ioreg:
      return ioreg;
  }
  // Reached only by a value outside the enumerators; it gives the function a return on that path
  // too.
  return ps;
}

Paths paths() {
  std::lock_guard g(paths_lock());
  return current_paths();
}

void set_paths(Paths p) {
  std::lock_guard g(paths_lock());
  current_paths() = std::move(p);
}

// The old paths are saved before the new ones go in. Nested scopes must end in reverse order, or
// an outer replacement comes back after its own scope has ended.
ScopedPaths::ScopedPaths(Paths replacement) : saved_(paths()) {
  set_paths(std::move(replacement));
}
ScopedPaths::~ScopedPaths() {
  set_paths(saved_);
}

process::Command command(Tool tool, std::vector<std::string> args) {
  process::Command c;
  c.program = paths().of(tool);
  c.args = std::move(args);
  return c;
}

Result<process::Child> spawn(process::Command command) {
  return process::spawn(std::move(command));
}

Result<process::Collected> run(Tool tool, std::vector<std::string> args,
                               const RunOptions& options) {
  auto c = command(tool, std::move(args));
  // With no input the tool reads end of file at once instead of sharing the shell's standard
  // input.
  c.input = options.input ? process::Redirect::pipe() : process::Redirect::null();
  c.output = process::Redirect::pipe();
  c.error = process::Redirect::pipe();
  // Its own group, so the time limit reaches whatever the tool started as well.
  c.own_process_group = true;
  auto child = process::spawn(std::move(c));
  if (!child) return fail(child.error());
  process::CollectOptions co;
  co.output_cap = options.output_cap;
  co.error_cap = options.error_cap;
  co.time_limit = options.time_limit;
  co.kill_process_group = true;
  if (options.input) co.input = std::string_view(*options.input);
  return process::collect(*child, co);
}

}  // namespace vessa::system_tools
