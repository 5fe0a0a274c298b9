#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "base/result.hpp"
#include "process/process.hpp"

namespace vessa::system_tools {

// The platform's command-line tools the shell runs. Nothing else in the shell starts them.
enum class Tool { osascript, open, ditto, codesign, ps, ioreg };

// Absolute paths of the tools. Tests point them at fake scripts they write.
struct Paths {
  std::filesystem::path osascript = "/usr/bin/osascript";
  std::filesystem::path open = "/usr/bin/open";
  std::filesystem::path ditto = "/usr/bin/ditto";
  std::filesystem::path codesign = "/usr/bin/codesign";
  std::filesystem::path ps = "/bin/ps";
  std::filesystem::path ioreg = "/usr/sbin/ioreg";

  const std::filesystem::path& of(Tool tool) const;
};

// The process-wide paths (the defaults until set).
Paths paths();
void set_paths(Paths paths);

// Replaces the paths for its lifetime. For tests.
class ScopedPaths {
 public:
  explicit ScopedPaths(Paths replacement);
  ~ScopedPaths();
  ScopedPaths(const ScopedPaths&) = delete;
  ScopedPaths& operator=(const ScopedPaths&) = delete;

 private:
  Paths saved_;
};

// A command for the tool with the given arguments; the caller adjusts streams, environment and
// the rest before spawning it.
process::Command command(Tool tool, std::vector<std::string> args);

// Starts the tool without waiting (its streams as in `command`, standard ones inherited unless
// changed). The error is the system's text.
Result<process::Child> spawn(process::Command command);

struct RunOptions {
  std::optional<std::string> input;  // written to standard input, else the null device
  std::size_t output_cap = std::size_t{4} * 1024 * 1024;
  std::size_t error_cap = std::size_t{4} * 1024 * 1024;
  std::optional<std::chrono::milliseconds> time_limit;
};

// Runs a tool to its end with both output streams captured (each cut at its cap) and the input
// fed as it reads it. The tool leads its own process group; the time limit covers writing the
// input too, and when it passes the whole group is killed, so a process the tool left behind
// cannot hold the call up. Fails only when the tool cannot be started or its pipes cannot be
// read; a non-zero exit, an end by signal or a time-out is reported in the result. A tool that
// stops reading its input must get EPIPE (`process::ignore_sigpipe`).
Result<process::Collected> run(Tool tool, std::vector<std::string> args,
                               const RunOptions& options = {});

}  // namespace vessa::system_tools
