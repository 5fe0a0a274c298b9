// One launch of a storm of launches against one instance socket (argv[1]), making the backend's
// real claim with the arguments after it. It writes "ready" and waits for its release (a byte or
// the end of standard input), so that the test, once every launch is ready, lets them all go at
// once. A launch that handed its arguments over
// exits 0; one that failed writes why on standard error and exits 1. The primary writes
// "primary", then "got <arguments>" for every launch handed to it, keeps the instance until its
// standard input ends and exits 3.
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <string>

#include "framework/gtk/single_instance.hpp"

namespace {

std::mutex output;

void say(const std::string& line) {
  std::lock_guard guard(output);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

// Returns at the first byte or at the end of standard input.
void wait_for_input() {
  char byte;
  while (::read(0, &byte, 1) < 0) {
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 1;
  vessa::framework::gtk::SecondLaunch self;
  for (int i = 2; i < argc; ++i) self.args.emplace_back(argv[i]);
  self.cwd = "/";
  say("ready");
  wait_for_input();
  auto instance = vessa::framework::gtk::SingleInstance::acquire(
      argv[1], self, [](vessa::framework::gtk::SecondLaunch launch) {
        std::string line = "got";
        for (const auto& arg : launch.args) line += " " + arg;
        say(line);
      });
  if (!instance) {
    std::fprintf(stderr, "%s\n", instance.error().c_str());
    return 1;
  }
  if (!(*instance)->primary()) return 0;
  say("primary");
  char byte;
  while (::read(0, &byte, 1) != 0) {
  }
  instance->reset();
  return 3;
}
