#include "system_tools/system_tools.hpp"

#include <unistd.h>

#include <cerrno>

#include <mutex>
#include <thread>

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
  c.input = options.input ? process::Redirect::pipe() : process::Redirect::null();
  c.output = process::Redirect::pipe();
  c.error = process::Redirect::pipe();
  auto child = process::spawn(std::move(c));
  if (!child) return fail(child.error());
  // The input is written from its own thread so a tool that writes before it reads cannot
  // deadlock against us; a tool that stops reading gets EPIPE, not a signal.
  std::thread writer;
  if (options.input) {
    writer = std::thread([fd = std::move(child->input()), text = *options.input]() mutable {
      std::size_t done = 0;
      while (done < text.size()) {
        ssize_t n = ::write(fd.get(), text.data() + done, text.size() - done);
        if (n < 0) {
          if (errno == EINTR) continue;
          break;
        }
        done += static_cast<std::size_t>(n);
      }
    });
  }
  process::CollectOptions co;
  co.output_cap = options.output_cap;
  co.error_cap = options.error_cap;
  co.time_limit = options.time_limit;
  auto out = process::collect(*child, co);
  if (writer.joinable()) writer.join();
  return out;
}

}  // namespace vessa::system_tools
