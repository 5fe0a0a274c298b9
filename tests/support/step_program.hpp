#pragma once

// A test program started on the test's display and bus that writes one line per step to a log the
// test reads ("ready" once it is set up), and its end. The program gets the log's path as its
// first argument, then `args`.

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vessa::test {

inline int count(const std::vector<std::string>& lines, const std::string& line) {
  return static_cast<int>(std::count(lines.begin(), lines.end(), line));
}

class StepProgram {
 public:
  explicit StepProgram(const std::string& program, const std::vector<std::string>& args = {}) {
    std::vector<std::string> argv = {test_program(program).string(), log().string()};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = spawn_child(argv);
  }
  ~StepProgram() {
    if (!status_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  StepProgram(const StepProgram&) = delete;
  StepProgram& operator=(const StepProgram&) = delete;

  std::filesystem::path log() const { return dir_ / "steps.log"; }
  // The program's log lines so far.
  std::vector<std::string> lines() const {
    std::vector<std::string> lines;
    if (!std::filesystem::exists(log())) return lines;
    std::string text = read_file(log());
    for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
      lines.push_back(text.substr(at, end - at));
    }
    return lines;
  }
  bool ready() const { return count(lines(), "ready") == 1; }
  // The exit status once the program has ended within the wait; none when it was killed.
  std::optional<int> wait_exit(const std::function<void()>& pump = {}) {
    (void)eventually(
        [&] {
          if (pump) pump();
          int status = 0;
          if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
          status_ = status;
          return true;
        },
        kHangGuard);
    if (!status_ || !WIFEXITED(*status_)) return std::nullopt;
    return WEXITSTATUS(*status_);
  }

 private:
  TempDir dir_;
  pid_t pid_ = -1;
  std::optional<int> status_;
};

}  // namespace vessa::test
