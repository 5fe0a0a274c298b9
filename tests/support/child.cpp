/*
 * Starts helper programs with posix_spawn, either to completion or in the background. run_child
 * connects three pipes, writes the input, drains both outputs together and only then reaps the
 * child to fill in the outcome. spawn_child returns the pid at once and leaves the waiting to its
 * caller. Both throw when the program cannot be started.
 */
#include "support/child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "base/env.hpp"
#include "base/os_error.hpp"
#include "support/paths.hpp"

extern char** environ;

namespace vessa::test {
namespace {

// The result points into the strings of `items`, which must stay alive and unchanged while it is
// used. The closing null marks the end of the array for posix_spawn.
std::vector<char*> c_strings(const std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(const_cast<char*>(s.c_str()));
  out.push_back(nullptr);
  return out;
}

}  // namespace

std::filesystem::path test_program(const std::string& name) {
  return std::filesystem::path(vessa::test::binary_dir()) / "tests" / "programs" / name;
}

ChildOutcome run_child(const std::vector<std::string>& argv,
                       const std::optional<std::vector<std::string>>& envp,
                       const std::string& stdin_text) {
  int in_pipe[2], out_pipe[2], err_pipe[2];
  // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 stay
  // open. Otherwise the child would hold the write end of its own input and never see it end.
  if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0 ||
      pipe2(err_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
  auto args = c_strings(argv);
  // Kept in a named variable because `env` points into it until the spawn.
  std::vector<std::string> env_items = envp ? *envp : base::env::snapshot_entries();
  auto env = c_strings(env_items);
  pid_t pid = 0;
  // The program is args[0], taken as a path without a PATH search, so argv must not be empty.
  // Errors come back as the return value, not in errno.
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent must drop the child's ends: an open write end here would keep the read loop from
  // ever seeing end of file.
  close(in_pipe[0]);
  close(out_pipe[1]);
  close(err_pipe[1]);
  if (rc != 0) {
    close(in_pipe[1]);
    close(out_pipe[0]);
    close(err_pipe[0]);
    throw std::runtime_error("posix_spawn failed: " + base::os_error(rc));
  }
  // A child that exits without reading its input would otherwise kill the test process on write.
  // The setting applies to the whole process and stays after the return.
  signal(SIGPIPE, SIG_IGN);
  if (!stdin_text.empty()) {
    ssize_t ignored = write(in_pipe[1], stdin_text.data(), stdin_text.size());
    (void)ignored;
  }
  // Gives the child end of file on its standard input, even when there was no text.
  close(in_pipe[1]);

  ChildOutcome outcome;
  pollfd fds[2] = {{out_pipe[0], POLLIN, 0}, {err_pipe[0], POLLIN, 0}};
  int open_count = 2;
  char buf[65536];
  // Both pipes are drained together, since a child blocked on a full error pipe would never finish
  // its output.
  while (open_count > 0) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t n = read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        (i == 0 ? outcome.out : outcome.err).append(buf, static_cast<size_t>(n));
      } else {
        close(fds[i].fd);
        // poll skips negative descriptors, so a finished stream is neither reported nor counted
        // again.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // A child ended by a signal skips this line and keeps the default exit code of -1.
  if (WIFEXITED(status)) outcome.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) outcome.term_signal = WTERMSIG(status);
  return outcome;
}

pid_t spawn_child(const std::vector<std::string>& argv) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // With no pipes to drain, the child cannot block on output that nobody reads.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  auto args = c_strings(argv);
  auto env_items = base::env::snapshot_entries();
  auto env = c_strings(env_items);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) throw std::runtime_error("posix_spawn failed: " + base::os_error(rc));
  return pid;
}

}  // namespace vessa::test
