#pragma once

// A stand-in for the Adobe side of a Mac: fake "ps", "osascript" and "open" over one process
// table file. "ps" prints the table, "osascript" quits a host by removing its processes, "open"
// starts one by adding the process line its bundle would show in a real listing. Each tool
// records every call's arguments exactly and can be told to misbehave. The world points the
// system tools at its scripts for its lifetime.

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "system_tools/system_tools.hpp"

namespace vessa::test {

class HostWorld {
 public:
  // The behaviour of each tool, set per test.
  //   ps: "" (print the table), "fail" (the table, then "ps: listing failed" on standard error and
  //     exit 1), "fail-quiet" (the table, exit 1), "kill" (the table, then SIGKILL itself),
  //     "hang", "stdout-N" / "stderr-N" (N bytes "a" on that stream, exit 0).
  //   osascript: "" (quit the named bundle's host), "ignore" (exit 0, the host stays), "fail"
  //     (exit 1), "hang".
  //   open: "" (start the bundle's host), "no-start" (exit 0, nothing starts), "fail" (exit 1 with
  //     "  LSOpenURLsWithRole() failed  " on standard error), "fail-quiet" (exit 1).
  explicit HostWorld(const std::filesystem::path& dir);
  HostWorld(const HostWorld&) = delete;
  HostWorld& operator=(const HostWorld&) = delete;

  void set_mode(std::string_view tool, std::string_view mode) const;
  // No process in the table, no call recorded, every tool behaving normally.
  void reset() const;
  // Adds a process line to the table.
  void start(std::string_view process_line) const;
  [[nodiscard]] std::vector<std::string> processes() const;
  // Each call's arguments, in call order.
  [[nodiscard]] std::vector<std::vector<std::string>> calls(std::string_view tool) const;
  // The process id of the tool's last run (a hanging tool's, too), there once its call is.
  [[nodiscard]] std::optional<pid_t> last_pid(std::string_view tool) const;

  // The line a listing shows for a running host of that bundle name ("Adobe Premiere Pro 2025").
  static std::string process_line(std::string_view bundle_name);
  // Makes <root>/<name>/<name>.app/Contents/MacOS/<executable> and answers the executable.
  static std::filesystem::path install(const std::filesystem::path& root, std::string_view name);

 private:
  std::filesystem::path dir_;
  std::optional<system_tools::ScopedPaths> paths_;
};

}  // namespace vessa::test
