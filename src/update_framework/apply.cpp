#include "update_framework/apply.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/os_error.hpp"
#include "process/process.hpp"
#include "resource_io/extract.hpp"

namespace vessa::update_framework {
namespace fs = std::filesystem;
namespace {

// Until the process `pid` has ended. A process descriptor tells the end at once; where the system
// has none, the process is looked for every 50 ms.
void wait_for_exit(pid_t pid) {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd >= 0) {
    pollfd p{fd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::close(fd);
    return;
  }
  while (::kill(pid, 0) == 0 || errno == EPERM)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

}  // namespace

std::vector<std::string> helper_arguments(const ApplyRequest& request) {
  std::vector<std::string> args{"--wait-pid",   std::to_string(request.wait_pid),
                                "--package",    request.package.string(),
                                "--root",       request.root.string(),
                                "--executable", request.executable.string()};
  if (request.restart) args.emplace_back("--restart");
  args.emplace_back("--");
  args.insert(args.end(), request.restart_args.begin(), request.restart_args.end());
  return args;
}

Result<ApplyRequest> parse_helper_arguments(const std::vector<std::string>& args) {
  ApplyRequest request;
  bool pid = false;
  std::size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--") {
      ++i;
      break;
    }
    if (a == "--restart") {
      request.restart = true;
      continue;
    }
    if (i + 1 >= args.size()) return fail(fmt::format("option {} needs a value", a));
    const std::string& value = args[++i];
    if (a == "--wait-pid") {
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), request.wait_pid);
      if (ec != std::errc() || end != value.data() + value.size() || request.wait_pid <= 0)
        return fail(fmt::format("invalid process id {}", value));
      pid = true;
    } else if (a == "--package") {
      request.package = value;
    } else if (a == "--root") {
      request.root = value;
    } else if (a == "--executable") {
      request.executable = value;
    } else {
      return fail(fmt::format("unknown option {}", a));
    }
  }
  request.restart_args.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
  if (!pid || !request.package.is_absolute() || !request.root.is_absolute() ||
      request.executable.empty() || request.executable.is_absolute())
    return fail(
        "usage: kestro-update-helper --wait-pid <pid> --package <file> --root <folder> "
        "--executable <name> [--restart] -- [restart arguments]");
  return request;
}

Status apply(const ApplyRequest& request) {
  wait_for_exit(request.wait_pid);
  // All or nothing: the tree is written into a staging folder beside the install folder and
  // renamed in only once every entry is on disk.
  if (auto extracted = resource_io::extract_archive(request.package, request.root, {}); !extracted)
    return fail(fmt::format("failed to apply {}: {}", request.package.string(), extracted.error()));
  std::error_code ignored;
  fs::remove(request.package, ignored);  // installed; a leftover only costs space
  if (!request.restart) return ok();
  process::Command command;
  command.program = request.root / request.executable;
  command.args = request.restart_args;
  auto environment = base::env::snapshot();
  environment[std::string(kHookVariable)] = std::string(kHookRestarted);
  command.environment = std::move(environment);
  command.input = process::Redirect::null();
  auto child = process::spawn(std::move(command));
  if (!child)
    return fail(fmt::format("failed to restart {}: {}",
                            (request.root / request.executable).string(), child.error()));
  return ok();
}

int apply_helper_main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto request = parse_helper_arguments(args);
  if (!request) {
    std::fprintf(stderr, "[update-helper] %s\n", request.error().c_str());
    return 2;
  }
  if (auto applied = apply(*request); !applied) {
    std::fprintf(stderr, "[update-helper] %s\n", applied.error().c_str());
    return 1;
  }
  return 0;
}

}  // namespace vessa::update_framework
