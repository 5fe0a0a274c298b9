#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace vessa::test {

// Where the test helper programs are built (tests/support programs and per-module fakes).
std::filesystem::path test_program(const std::string& name);

struct ChildOutcome {
  int exit_code = -1;   // -1 when killed by a signal
  int term_signal = 0;  // the signal that ended it, or 0
  std::string out;      // standard output
  std::string err;      // standard error
};

// Runs a program to completion with the given arguments (argv[0] is the program) and an optional
// explicit environment ("NAME=value"; the test process's own environment when absent).
ChildOutcome run_child(const std::vector<std::string>& argv,
                       const std::optional<std::vector<std::string>>& envp = std::nullopt,
                       const std::string& stdin_text = {});

// Starts a program without waiting; standard streams go to /dev/null.
pid_t spawn_child(const std::vector<std::string>& argv);

}  // namespace vessa::test
