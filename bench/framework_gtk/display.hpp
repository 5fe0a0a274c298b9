#pragma once

#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/env.hpp"
#include "base/executable.hpp"

namespace vessa::bench {

// The GTK benchmarks need a display. Without one they re-run themselves on a private virtual X
// server and session bus, so `make bench` works on a headless machine.
inline void ensure_display(char** argv) {
  if (!base::env::get_or_empty("DISPLAY").empty() ||
      !base::env::get_or_empty("VESSA_BENCH_XVFB").empty())
    return;
  auto self = base::executable_path();
  if (!self) return;
  std::string path = self->string();
  std::vector<std::string> words = {
      "/usr/bin/xvfb-run",         "-a", "-s", "-screen 0 1280x1024x24",
      "/usr/bin/dbus-run-session", "--", path};
  for (int i = 1; argv[i]; ++i) words.emplace_back(argv[i]);
  std::vector<char*> args;
  args.reserve(words.size() + 1);
  for (auto& w : words) args.push_back(w.data());
  args.push_back(nullptr);
  auto env_entries = base::env::snapshot_entries();
  env_entries.emplace_back("VESSA_BENCH_XVFB=1");
  env_entries.emplace_back("NO_AT_BRIDGE=1");
  std::vector<char*> envp;
  envp.reserve(env_entries.size() + 1);
  for (auto& e : env_entries) envp.push_back(e.data());
  envp.push_back(nullptr);
  ::execve(args[0], args.data(), envp.data());
  std::perror("xvfb-run");
}

}  // namespace vessa::bench
