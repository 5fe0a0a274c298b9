// Start-up, process start to a window event, each side a child process this program starts:
//
//  1. to the splash showing its first step: the bare `kestro-vessa` start-up (`startup_shell_host`)
//     until the splash window is shown with the built-in splash page loaded, beside a bare
//     framework program opening that page in the same window (`startup_bare_host splash`);
//  2. to the main window showing the loopback front: `kestro-vessa-local` (the real start-up
//     against the loopback world) until the main window has loaded the front, beside the bare
//     program loading that front (`startup_bare_host front`).
//
// Each child prints its windows' steps as they happen; the time is taken when the wanted line
// arrives. Every run has its own user data (a returning user: onboarding and the announcement are
// behind them), temporary folder and runtime folder, so each start is a first one of its
// process; the sides alternate. Runs under a virtual display when there is none.
//
//   app_startup_bench [ROUNDS]   (5 measured rounds per side unless told, after one warm-up each)
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "../framework_gtk/display.hpp"
#include "base/env.hpp"
#include "common/ratio_line.hpp"
#include "process/process.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// A start-up on a busy machine downloads, installs and starts two services first; a child with
// no event by then counts as failed (and the benchmark stops) rather than hanging.
constexpr auto kEventLimit = 180s;
constexpr auto kStopGrace = 30s;
constexpr const char* kFrontUrl = "https://app.kestro.example/io.kestro/";

// One side of a comparison: a program, its arguments, and the window it is waited for.
struct Side {
  const char* name;
  fs::path program;
  std::vector<std::string> args;
  std::string label;
  std::string url;    // the page the window must have finished loading
  bool shown = true;  // whether the window must be shown as well
};

// What a child printed so far, read line by line; true once `side`'s window has loaded its page
// (and is shown, when the side asks for it). The shell's local program names shown windows
// without their URL.
class Progress {
 public:
  explicit Progress(const Side& side) : side_(side) {}
  bool take(const std::string& line) {
    if (line.find(" " + side_.label + " loaded " + side_.url) != std::string::npos ||
        line.find("loaded " + side_.label + " " + side_.url) != std::string::npos)
      loaded_ = true;
    if (line.find(" " + side_.label + " shown") != std::string::npos ||
        line.find("shown " + side_.label + " ") != std::string::npos)
      shown_ = true;
    return loaded_ && (shown_ || !side_.shown);
  }

 private:
  const Side& side_;
  bool loaded_ = false;
  bool shown_ = false;
};

std::string tail_of(const fs::path& file) {
  std::string text = vessa::test::read_file(file);
  return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
}

// Reaps whatever of the children's children came to this process once their parent ended.
void reap_orphans() {
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
}

// Milliseconds from just before the child is started to its wanted line; nothing on failure
// (what it wrote on standard error is printed).
std::optional<double> one_start(const Side& side) {
  vessa::test::TempDir data;
  vessa::test::TempDir temp;
  vessa::test::TempDir runtime;
  data.write(
      "onboarding.json",
      R"({"onboarded":true,"ringOnboarded":true,"seenAnnouncements":["choice-ring-migration"]})");
  auto environment = vessa::base::env::snapshot();
  environment["KESTRO_USER_DATA_DIR"] = data.path().string();
  environment["TMPDIR"] = temp.path().string();
  environment["XDG_RUNTIME_DIR"] = runtime.path().string();
  const fs::path err_file = temp.path() / "stderr.txt";
  int err_fd = ::open(err_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (err_fd < 0) return std::nullopt;

  vessa::process::Command command;
  command.program = side.program;
  command.args = side.args;
  command.environment = std::move(environment);
  command.output = vessa::process::Redirect::pipe();
  command.error = vessa::process::Redirect::file(vessa::process::Fd(err_fd));
  const auto start = Clock::now();
  auto child = vessa::process::spawn(std::move(command));
  if (!child) {
    std::fprintf(stderr, "%s: %s\n", side.name, child.error().c_str());
    return std::nullopt;
  }
  std::optional<double> elapsed;
  Progress progress(side);
  std::string pending;
  const auto deadline = start + kEventLimit;
  const int out = child->output().get();
  while (!elapsed && Clock::now() < deadline) {
    pollfd watched{out, POLLIN, 0};
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (::poll(&watched, 1, static_cast<int>(std::max<long>(left.count(), 0))) <= 0) break;
    char buffer[4096];
    ssize_t got = ::read(out, buffer, sizeof buffer);
    const auto now = Clock::now();
    if (got <= 0) break;  // the child ended without the event
    pending.append(buffer, static_cast<std::size_t>(got));
    for (std::size_t end; !elapsed && (end = pending.find('\n')) != std::string::npos;) {
      if (progress.take(pending.substr(0, end)))
        elapsed = std::chrono::duration<double, std::milli>(now - start).count();
      pending.erase(0, end + 1);
    }
  }
  (void)child->terminate(kStopGrace);
  reap_orphans();
  if (!elapsed)
    std::fprintf(stderr, "%s: no %s window with %s\n%s\n", side.name, side.label.c_str(),
                 side.url.c_str(), tail_of(err_file).c_str());
  return elapsed;
}

// The two sides' times over `rounds` alternating starts, after one warm-up start of each.
std::optional<std::pair<std::vector<double>, std::vector<double>>> compare(const Side& bare,
                                                                           const Side& shell,
                                                                           int rounds) {
  if (!one_start(bare) || !one_start(shell)) return std::nullopt;
  std::vector<double> bare_ms;
  std::vector<double> shell_ms;
  for (int i = 0; i < rounds; ++i) {
    auto b = one_start(bare);
    auto s = one_start(shell);
    if (!b || !s) return std::nullopt;
    bare_ms.push_back(*b);
    shell_ms.push_back(*s);
  }
  return std::pair{std::move(bare_ms), std::move(shell_ms)};
}

bool report(const char* title, const char* name, const Side& bare, const Side& shell, int rounds,
            double goal) {
  auto figures = compare(bare, shell, rounds);
  if (!figures) return false;
  const auto& [bare_ms, shell_ms] = *figures;
  std::printf("%s (median of %d starts)\n", title, rounds);
  std::printf("  %-44s %9.0f ms\n", bare.name, vessa::bench::median_of(bare_ms));
  std::printf("  %-44s %9.0f ms\n", shell.name, vessa::bench::median_of(shell_ms));
  vessa::bench::print_ratio_of_rounds(name, "ms", shell_ms, bare_ms, vessa::bench::at_most(goal));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  vessa::bench::ensure_display(argv);
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 5;
  // Services whose shell ends come to this process and are reaped here.
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1);
  const Side bare_splash{"bare framework program, splash page",
                         VESSA_BARE_HOST,
                         {"splash"},
                         "splash",
                         "vessa://localhost/splash.html"};
  const Side shell_splash{"kestro-vessa start-up, splash",
                          VESSA_SHELL_HOST,
                          {},
                          "splash",
                          "vessa://localhost/splash.html"};
  const Side bare_front{"bare framework program, loopback front",
                        VESSA_BARE_HOST,
                        {"front"},
                        "main",
                        kFrontUrl,
                        false};
  // The shell's main window loads the front behind the resource splash, which stays in front of
  // it here (the stand-in's preparing page never reveals it): the front loaded in main counts.
  const Side shell_front{"kestro-vessa-local start-up, main on the front",
                         VESSA_LOCAL_SHELL,
                         {},
                         "main",
                         kFrontUrl,
                         false};
  // The goals are the raised ones: the shell adds at most 5 % to the splash and 10 % to the front.
  if (!report("start -> splash's first step", "splash_start/bare_splash", bare_splash, shell_splash,
              rounds, 1.05))
    return 1;
  if (!report("start -> main window showing the loopback front", "front_start/bare_front",
              bare_front, shell_front, rounds, 1.1))
    return 1;
  return 0;
}
