/*
 * Starts child processes, follows them to their end and moves data through their standard streams.
 * spawn checks the command, wires the streams and returns a Child holding the pid and the shell's
 * pipe ends; the waiting methods or the destructor then reap it. Once a status is stored, waiting
 * and signalling no longer use the pid, because the system may give the number to another process.
 * collect takes a child from feeding its input to its final status in one poll loop. It relies on
 * SIGPIPE being ignored, so ignore_sigpipe has to run first.
 */
#include "process/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace vessa::process {
namespace {

using base::os_error;
using Clock = std::chrono::steady_clock;

// Ties the two C objects to a scope, so that each early return in spawn also destroys them. They
// are not copied, since both copies would then be destroyed.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnActions() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnActions() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnActions(const SpawnActions&) = delete;
  SpawnActions& operator=(const SpawnActions&) = delete;
};

struct Pipe {
  Fd read, write;
};

// The flag is set in the same call that creates the pipe, so a child started meanwhile by another
// thread cannot inherit the ends. The duplicate made for the child's standard stream does not
// carry it.
Result<Pipe> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return fail(os_error(errno));
  return Pipe{Fd(fds[0]), Fd(fds[1])};
}

// Wires one standard stream. `child_end` keeps the descriptor the child gets alive until the
// spawn; `parent_end` receives the shell's end of a pipe.
Status wire(SpawnActions& sa, const Redirect& redirect, int target, bool readable,
            std::vector<Fd>& child_ends, Fd& parent_end) {
  // The posix_spawn functions return the error number and do not report through errno, which is
  // why rc is what gets turned into text below.
  int rc = 0;
  switch (redirect.kind()) {
    case Redirect::Kind::inherit:
      return ok();
    case Redirect::Kind::null:
      rc = posix_spawn_file_actions_addopen(&sa.actions, target, "/dev/null",
                                            readable ? O_RDONLY : O_WRONLY, 0);
      break;
    case Redirect::Kind::file:
      // This only records the step; the child carries it out later. The descriptor must stay open
      // until then, which holds because spawn owns the command.
      rc = posix_spawn_file_actions_adddup2(&sa.actions, redirect.fd().get(), target);
      break;
    case Redirect::Kind::pipe: {
      auto p = make_pipe();
      if (!p) return fail(p.error());
      // readable is the child's view: for standard input the child gets the reading end and the
      // shell keeps the writing end; for output it is the reverse.
      Fd& mine = readable ? p->read : p->write;
      rc = posix_spawn_file_actions_adddup2(&sa.actions, mine.get(), target);
      child_ends.push_back(std::move(mine));
      parent_end = readable ? std::move(p->write) : std::move(p->read);
      break;
    }
  }
  if (rc != 0) return fail(os_error(rc));
  return ok();
}

// The system takes these texts as C strings, which end at the first NUL: "a\0b" would arrive as
// "a".
bool holds_nul(std::string_view s) {
  return s.find('\0') != std::string_view::npos;
}

// The child's environment as "name=value" entries; a name or value the system would cut or
// misread is refused.
Result<std::vector<std::string>> environment_entries(const base::env::Snapshot& environment) {
  std::vector<std::string> out;
  out.reserve(environment.size());
  for (const auto& [name, value] : environment) {
    if (name.empty()) return fail("an environment name is empty");
    if (holds_nul(name)) return fail("an environment name holds a NUL byte");
    if (name.find('=') != std::string::npos)
      return fail(fmt::format("environment name `{}` holds \"=\"", name));
    if (holds_nul(value)) return fail(fmt::format("the value of `{}` holds a NUL byte", name));
    out.push_back(fmt::format("{}={}", name, value));
  }
  return out;
}

// The pointers borrow from items, which must be neither changed nor destroyed while they are in
// use. The closing null marks the end for the system.
std::vector<char*> c_strings(std::vector<std::string>& items) {
  std::vector<char*> out;
  out.reserve(items.size() + 1);
  for (auto& s : items) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Applies to the whole process: writing to a pipe without a reader then fails with EPIPE instead
// of ending the shell. Children do not keep this, as spawn resets their signals.
void ignore_sigpipe() {
  struct sigaction sa {};
  sa.sa_handler = SIG_IGN;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGPIPE, &sa, nullptr);
}

bool ExitStatus::success() const {
  return WIFEXITED(raw_) && WEXITSTATUS(raw_) == 0;
}

// Empty for a child ended by a signal, which has no exit code.
std::optional<int> ExitStatus::code() const {
  if (WIFEXITED(raw_)) return WEXITSTATUS(raw_);
  return std::nullopt;
}

std::optional<int> ExitStatus::signal() const {
  if (WIFSIGNALED(raw_)) return WTERMSIG(raw_);
  return std::nullopt;
}

bool ExitStatus::core_dumped() const {
  return WIFSIGNALED(raw_) && WCOREDUMP(raw_);
}

// On Linux, a raw status of 256 reads "exit status: 1", and 139 is signal 11 plus the core flag
// 128: "signal: 11 (SIGSEGV) (core dumped)".
std::string ExitStatus::to_string() const {
  if (auto c = code()) return fmt::format("exit status: {}", *c);
  if (auto s = signal()) {
    // Returns null for signals without an abbreviation, such as the real-time ones; the number
    // then stands alone.
    const char* abbrev = ::sigabbrev_np(*s);
    std::string text =
        abbrev ? fmt::format("signal: {} (SIG{})", *s, abbrev) : fmt::format("signal: {}", *s);
    if (core_dumped()) text += " (core dumped)";
    return text;
  }
  if (WIFSTOPPED(raw_))
    return fmt::format("stopped (not terminated) by signal: {}", WSTOPSIG(raw_));
  return fmt::format("unrecognised wait status: {} {:#x}", raw_, raw_);
}

// An unset environment means a snapshot of the shell's own. If a step fails, the pipe ends close
// with their owners, and the unfinished Child has no pid to wait for.
Result<Child> spawn(Command command) {
  const std::string& program = command.program.native();
  if (holds_nul(program)) return fail("the program path holds a NUL byte");
  // A relative program would be found through the working directory the child starts in.
  if (!command.program.is_absolute())
    return fail(fmt::format("the program `{}` is not an absolute path", program));
  for (std::size_t i = 0; i < command.args.size(); ++i)
    if (holds_nul(command.args[i])) return fail(fmt::format("argument {} holds a NUL byte", i + 1));
  if (command.working_directory && holds_nul(command.working_directory->native()))
    return fail("the working directory path holds a NUL byte");
  auto env_items =
      environment_entries(command.environment ? *command.environment : base::env::snapshot());
  if (!env_items) return fail(env_items.error());

  SpawnActions sa;
  // Closes the shell's copies of the child's ends on return. If a writing end stayed open here,
  // reading the child's output would never reach its end.
  std::vector<Fd> child_ends;
  Child child;
  if (auto s = wire(sa, command.input, 0, true, child_ends, child.input_); !s)
    return fail(s.error());
  if (auto s = wire(sa, command.output, 1, false, child_ends, child.output_); !s)
    return fail(s.error());
  if (auto s = wire(sa, command.error, 2, false, child_ends, child.error_); !s)
    return fail(s.error());
  // Close-on-exec is set on every descriptor the shell opens, but libraries do not all do so;
  // closing everything above 2 in the child makes the guarantee independent of them.
  if (int rc = posix_spawn_file_actions_addclosefrom_np(&sa.actions, 3); rc != 0)
    return fail(os_error(rc));
  if (command.working_directory) {
    if (int rc =
            posix_spawn_file_actions_addchdir_np(&sa.actions, command.working_directory->c_str());
        rc != 0)
      return fail(os_error(rc));
  }
  // Ignored signals and the signal mask survive an exec, so both are reset for the child. SIGKILL
  // and SIGSTOP are left out because their action cannot be changed.
  sigset_t all, none;
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attr, &all);
  posix_spawnattr_setsigmask(&sa.attr, &none);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK;
  if (command.own_process_group) {
    flags |= POSIX_SPAWN_SETPGROUP;
    // Group 0 makes the child the leader of a new group whose id is its own pid; that is what lets
    // collect signal the group as -child.id().
    posix_spawnattr_setpgroup(&sa.attr, 0);
  }
  posix_spawnattr_setflags(&sa.attr, flags);

  // Both lists must be complete before c_strings takes pointers into them, since adding an entry
  // could move the strings.
  std::vector<std::string> argv_items{command.program.string()};
  argv_items.insert(argv_items.end(), command.args.begin(), command.args.end());
  auto argv = c_strings(argv_items);
  auto envp = c_strings(*env_items);
  pid_t pid = -1;
  int rc =
      ::posix_spawn(&pid, argv_items[0].c_str(), &sa.actions, &sa.attr, argv.data(), envp.data());
  if (rc != 0) return fail(os_error(rc));
  child.pid_ = pid;
  return child;
}

// The source is left with pid -1, so its destructor does not wait for a child it no longer owns.
Child::Child(Child&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      status_(std::exchange(other.status_, std::nullopt)),
      input_(std::move(other.input_)),
      output_(std::move(other.output_)),
      error_(std::move(other.error_)) {}

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is let go first; otherwise its pid would be lost and nobody would reap
    // it.
    let_go();
    pid_ = std::exchange(other.pid_, -1);
    status_ = std::exchange(other.status_, std::nullopt);
    input_ = std::move(other.input_);
    output_ = std::move(other.output_);
    error_ = std::move(other.error_);
  }
  return *this;
}

Child::~Child() {
  let_go();
}

// Does not block on the child and does not kill it: one non-blocking wait, then a detached thread
// if it still runs.
void Child::let_go() noexcept {
  // Our pipe ends close first, so a child waiting on its input sees the end of it.
  input_.reset();
  output_.reset();
  error_.reset();
  pid_t pid = std::exchange(pid_, -1);
  if (pid <= 0 || status_) return;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r != 0) return;  // reaped now (or not ours to reap)
  // Still running: it may go on, but someone must collect its status when it ends.
  try {
    // Captures the pid alone, because this object may be gone long before the child ends.
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  } catch (...) {
    // No thread to be had: the child stays unreaped until the shell exits.
  }
}

// Looks without reaping: WNOWAIT leaves the status for a later wait, and until then the pid stays
// reserved. With nothing to report, waitid succeeds and leaves si_pid at 0.
Result<bool> Child::has_ended() const {
  if (status_) return true;
  siginfo_t info{};
  int r;
  do {
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error(errno));
  return info.si_pid != 0;
}

// An empty optional means still running. The status is stored because the system hands it out
// once; a second waitpid would fail.
Result<std::optional<ExitStatus>> Child::try_wait() {
  if (status_) return status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error(errno));
  if (r == 0) return std::optional<ExitStatus>();
  status_ = ExitStatus::from_wait_status(raw);
  return status_;
}

Result<ExitStatus> Child::wait() {
  if (status_) return *status_;
  int raw = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &raw, 0);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return fail(os_error(errno));
  status_ = ExitStatus::from_wait_status(raw);
  return *status_;
}

// Checks the child before the clock, so a limit of 0 still gives one look. The last sleep is cut
// to what remains: 60 ms at an interval of 25 sleeps 25, 25 and 10.
Result<std::optional<ExitStatus>> Child::wait_for(std::chrono::milliseconds limit,
                                                  std::chrono::milliseconds poll_interval) {
  auto deadline = Clock::now() + limit;
  for (;;) {
    auto s = try_wait();
    if (!s || *s) return s;
    auto now = Clock::now();
    if (now >= deadline) return std::optional<ExitStatus>();
    std::this_thread::sleep_for(std::min<Clock::duration>(poll_interval, deadline - now));
  }
}

// Returns 0 or the errno value. A child not yet reaped keeps its pid, so the signal cannot reach a
// stranger; after reaping, nothing is sent.
int Child::send_signal(int sig) {
  if (status_) return 0;
  return ::kill(pid_, sig) == 0 ? 0 : errno;
}

// Asks with SIGTERM, polls during the grace period and then falls back to SIGKILL. A child that is
// already gone is no error; the wait settles it.
Result<ExitStatus> Child::terminate(std::chrono::milliseconds grace) {
  if (int e = send_signal(SIGTERM); e != 0 && e != ESRCH) return fail(os_error(e));
  auto ended = wait_for(grace, std::chrono::milliseconds(25));
  if (!ended) return fail(ended.error());
  if (*ended) return **ended;
  return kill();
}

Result<ExitStatus> Child::kill() {
  if (int e = send_signal(SIGKILL); e != 0 && e != ESRCH) return fail(os_error(e));
  return wait();
}

// Reads on to the end even when the cap is full, so the writer is not held up by a full pipe. With
// a cap of 10 and reads of 8 and 6, bytes holds 10 and total says 14.
Result<CappedBytes> read_capped(int fd, std::size_t cap, std::size_t chunk) {
  CappedBytes out;
  std::string buf(chunk, '\0');
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    if (n == 0) return out;
    auto got = static_cast<std::size_t>(n);
    out.total += got;
    if (out.bytes.size() < cap) out.bytes.append(buf.data(), std::min(got, cap - out.bytes.size()));
  }
}

// Feeding and reading share one loop, since doing one after the other could leave both sides
// waiting on full pipes. A stream ends when its last writer closes it, so a descendant that
// inherited it can outlast the child.
Result<Collected> collect(Child& child, const CollectOptions& options) {
  Collected result;
  std::optional<Clock::time_point> deadline;
  if (options.time_limit) deadline = Clock::now() + *options.time_limit;
  struct Stream {
    Fd* fd;
    CappedBytes* into;
    std::size_t cap;
  };
  Stream streams[2] = {{&child.output(), &result.output, options.output_cap},
                       {&child.error(), &result.error, options.error_cap}};
  // At least one byte, because a read of length zero returns 0 and would pass for the end of the
  // stream.
  std::string buf(std::max<std::size_t>(options.chunk, 1), '\0');

  // The input goes out without blocking: a child that stops reading must not stop the loop.
  std::string_view input_left;
  Fd* input = nullptr;
  if (options.input && child.input()) {
    input = &child.input();
    input_left = *options.input;
    int flags = ::fcntl(input->get(), F_GETFL);
    if (flags < 0 || ::fcntl(input->get(), F_SETFL, flags | O_NONBLOCK) < 0)
      return fail(os_error(errno));
    // With nothing to send, the pipe closes at once so the child sees the end of its input.
    if (input_left.empty()) input->reset();
  }

  auto kill_for_time = [&]() -> Result<Collected> {
    child.input().reset();
    child.output().reset();
    child.error().reset();
    result.timed_out = true;
    auto ended = child.has_ended();
    if (!ended) return fail(ended.error());
    // False when the child had ended by itself and only an open stream or late reaping ran past
    // the limit.
    result.killed = !*ended;
    // The group goes before the leader is reaped, while its id cannot belong to anyone else.
    if (options.kill_process_group && ::kill(-child.id(), SIGKILL) != 0 && errno != ESRCH)
      return fail(os_error(errno));
    auto st = child.kill();
    if (!st) return fail(st.error());
    result.status = *st;
    return std::move(result);
  };

  for (;;) {
    pollfd fds[3];
    Stream* which[3] = {nullptr, nullptr, nullptr};
    nfds_t count = 0;
    // The list is rebuilt each round, so closed streams drop out. An entry whose which is null is
    // the input pipe.
    for (auto& s : streams) {
      if (*s.fd) {
        fds[count] = pollfd{s.fd->get(), POLLIN, 0};
        which[count++] = &s;
      }
    }
    bool feeding = input && *input;
    if (feeding) fds[count++] = pollfd{input->get(), POLLOUT, 0};
    if (count == 0) break;
    int timeout = -1;
    if (deadline) {
      // Rounded up, so 0.4 ms left waits 1 ms and does not spin with a timeout of 0; zero or less
      // means the deadline has come.
      auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return kill_for_time();
      // poll takes an int, so a long wait is cut to 2^30 ms, about 12 days; the next round works
      // out the rest anew.
      timeout = static_cast<int>(std::min<long long>(left, 1 << 30));
    }
    int r = ::poll(fds, count, timeout);
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(os_error(errno));
    }
    for (nfds_t i = 0; i < count; ++i) {
      // Hang-ups and errors also set revents, so they reach the read or write below, which tells
      // what happened.
      if (fds[i].revents == 0) continue;
      if (!which[i]) {
        // The input pipe: as much as it takes now. A closed reader ends the feeding; what it
        // did not read is its own business.
        ssize_t n = ::write(fds[i].fd, input_left.data(), input_left.size());
        if (n < 0) {
          if (errno == EINTR || errno == EAGAIN) continue;
          if (errno == EPIPE) {
            input->reset();
            continue;
          }
          return fail(os_error(errno));
        }
        // A pipe may take only part of the data; the rest waits for the next round, and closing it
        // after the last byte signals the end.
        input_left.remove_prefix(static_cast<std::size_t>(n));
        if (input_left.empty()) input->reset();
        continue;
      }
      ssize_t n = ::read(fds[i].fd, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return fail(os_error(errno));
      }
      Stream& s = *which[i];
      if (n == 0) {
        s.fd->reset();
        continue;
      }
      auto got = static_cast<std::size_t>(n);
      s.into->total += got;
      if (s.into->bytes.size() < s.cap)
        s.into->bytes.append(buf.data(), std::min(got, s.cap - s.into->bytes.size()));
    }
  }
  if (deadline) {
    // The streams are closed but the child may still run, so it gets the time that is left.
    // Clamped to zero, this still looks once, and a child that has just ended does not count as
    // timed out.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now());
    auto ended = child.wait_for(std::max(left, std::chrono::milliseconds(0)));
    if (!ended) return fail(ended.error());
    if (!*ended) return kill_for_time();
    result.status = **ended;
  } else {
    auto st = child.wait();
    if (!st) return fail(st.error());
    result.status = *st;
  }
  return result;
}

}  // namespace vessa::process
