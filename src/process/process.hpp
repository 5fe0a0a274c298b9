#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/env.hpp"
#include "base/result.hpp"
#include "process/fd.hpp"

namespace vessa::process {

// A write to a closed pipe or socket must come back as EPIPE, not end the shell. Called first
// thing in main, before any thread starts; children get the default disposition back.
void ignore_sigpipe();

// A wait status as waitpid reports it.
class ExitStatus {
 public:
  ExitStatus() = default;
  static ExitStatus from_wait_status(int raw) { return ExitStatus(raw); }

  int raw() const { return raw_; }
  bool success() const;
  // The exit code when the child exited normally.
  std::optional<int> code() const;
  // The signal that ended the child.
  std::optional<int> signal() const;
  bool core_dumped() const;
  // "exit status: 1", "signal: 9 (SIGKILL)", "signal: 6 (SIGABRT) (core dumped)".
  std::string to_string() const;

 private:
  explicit ExitStatus(int raw) : raw_(raw) {}
  int raw_ = 0;
};

// Where one standard stream of the child goes.
class Redirect {
 public:
  enum class Kind { null, inherit, pipe, file };
  static Redirect null() { return Redirect(Kind::null); }
  static Redirect inherit() { return Redirect(Kind::inherit); }
  static Redirect pipe() { return Redirect(Kind::pipe); }
  // The child gets this descriptor as the stream; the shell's copy is closed once spawned.
  static Redirect file(Fd fd) {
    Redirect r(Kind::file);
    r.fd_ = std::move(fd);
    return r;
  }

  Kind kind() const { return kind_; }
  const Fd& fd() const { return fd_; }

 private:
  explicit Redirect(Kind kind) : kind_(kind) {}
  Kind kind_;
  Fd fd_;
};

struct Command {
  // An absolute path; it is executed as given, never looked up in PATH nor resolved against a
  // working directory (a relative one is refused).
  std::filesystem::path program;
  // The arguments after argv[0] (argv[0] is the program path). None may hold a NUL byte: the
  // system would cut it there.
  std::vector<std::string> args;
  // The whole environment of the child. Unset: the shell's current environment map. Names must
  // be non-empty and hold neither "=" nor NUL; values hold no NUL.
  std::optional<base::env::Snapshot> environment;
  std::optional<std::filesystem::path> working_directory;
  Redirect input = Redirect::null();
  Redirect output = Redirect::inherit();
  Redirect error = Redirect::inherit();
  // Start the child as the leader of a new process group.
  bool own_process_group = false;
};

// A started child. It is not killed on destruction: a caller that starts a tool and leaves it
// running (a browser opener) simply lets it go. It is never left a zombie either: a dropped
// child that has ended is reaped at once, one still running by a small detached thread that
// waits for it.
class Child {
 public:
  Child(Child&& other) noexcept;
  Child& operator=(Child&& other) noexcept;
  ~Child();

  pid_t id() const { return pid_; }
  // The shell's ends of the pipes asked for; empty for streams that are not pipes.
  Fd& input() { return input_; }
  Fd& output() { return output_; }
  Fd& error() { return error_; }

  // Whether the child has ended, without blocking; reaps it when it has.
  Result<std::optional<ExitStatus>> try_wait();
  // Blocks until the child ends and reaps it.
  Result<ExitStatus> wait();
  // Polls until the child ends or `limit` passes (nothing when it still runs).
  Result<std::optional<ExitStatus>> wait_for(
      std::chrono::milliseconds limit,
      std::chrono::milliseconds poll_interval = std::chrono::milliseconds(10));
  // Sends a signal; 0 on success, else the errno. A child already reaped is not signalled
  // (its process id may belong to someone else by now) and counts as success.
  int send_signal(int sig);
  // SIGTERM, then up to `grace` for the child to end (polled every 25 ms), then SIGKILL; reaps.
  Result<ExitStatus> terminate(std::chrono::milliseconds grace);
  // SIGKILL and reap.
  Result<ExitStatus> kill();
  // Whether the child has ended, without reaping it (so its process id stays reserved).
  Result<bool> has_ended() const;

  std::optional<ExitStatus> status() const { return status_; }

 private:
  friend Result<Child> spawn(Command command);
  Child() = default;
  void let_go() noexcept;

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  Fd input_, output_, error_;
};

// Starts the program. Only descriptors 0, 1 and 2 reach the child; signals start at their
// default dispositions with an empty mask. The error is the system's text, or one of:
//   "the program `{}` is not an absolute path"
//   "the program path holds a NUL byte", "the working directory path holds a NUL byte"
//   "argument {} holds a NUL byte" (counted from 1, after the program)
//   "an environment name is empty", "environment name `{}` holds \"=\"",
//   "an environment name holds a NUL byte", "the value of `{}` holds a NUL byte"
Result<Child> spawn(Command command);

// Reads a descriptor to its end, keeping at most `cap` bytes and discarding the rest, so a
// chatty writer never blocks on a full pipe.
struct CappedBytes {
  std::string bytes;      // the first `cap` bytes read
  std::size_t total = 0;  // all bytes read
  bool exceeded() const { return total > bytes.size(); }
};
Result<CappedBytes> read_capped(int fd, std::size_t cap, std::size_t chunk = 16384);

struct CollectOptions {
  std::size_t output_cap = std::size_t{4} * 1024 * 1024;
  std::size_t error_cap = std::size_t{4} * 1024 * 1024;
  std::size_t chunk = 16384;
  // Counted from the call; when it passes the child is killed and reaped.
  std::optional<std::chrono::milliseconds> time_limit;
  // Written to the child's input pipe as it takes it, in the same loop that drains the output,
  // so neither side can block the other and the time limit covers the writing too; the pipe is
  // closed after the last byte, or when the child closes its end. The bytes must outlive the
  // call. Unset: the input pipe is left as it is.
  std::optional<std::string_view> input = std::nullopt;
  // At the time limit, kill the child's whole process group rather than the child alone (the
  // child must lead its own group: `Command::own_process_group`), so that processes it started
  // end too and release the pipes.
  bool kill_process_group = false;
};

struct Collected {
  ExitStatus status;
  // The time limit passed before the child had ended and both pipes were closed.
  bool timed_out = false;
  // With timed_out, which it was: true when the child was still running and was killed (the
  // status is the kill's); false when the child had ended by itself (the status is its own) and
  // only its pipes were still held open, by a process it left behind.
  bool killed = false;
  CappedBytes output;
  CappedBytes error;
};

// Drains the child's output and error pipes (those that are pipes) together, keeping at most
// the caps, and feeds its input when asked, then waits for it. Closes the pipes. A write to an
// input pipe the child has closed must come back as EPIPE (`ignore_sigpipe`).
Result<Collected> collect(Child& child, const CollectOptions& options);

}  // namespace vessa::process
