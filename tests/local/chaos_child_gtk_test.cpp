// The assembled shell under faults as a child process on the GTK backend (`kestro-vessa-local`,
// the real start-up against the loopback world): the shell killed at each step of its start-up
// and started again, and a flood of second launches with deep links. Each row checks that nothing
// stored before the fault is lost: the store and the onboarding file the user data held.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <random>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/env.hpp"
#include "framework/gtk/single_instance.hpp"
#include "local/local_world.hpp"
#include "process/process.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace vessa::test::local {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;

fs::path local_shell() {
  return fs::path(vessa::test::binary_dir()) / "tests" / "programs" / "kestro-vessa-local";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

std::size_t count(const std::string& text, const std::string& part) {
  std::size_t n = 0;
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
    ++n;
  return n;
}

// What the user data held before the fault: the store (with the window geometry the start-up
// removes, so it rewrites the store while it starts) and the onboarding that was done.
const json kStored = {{"chaos::first", {{"written", "before the fault"}, {"n", 1}}},
                      {"chaos::second", "kept"}};
const char* const kOnboarding =
    R"({"onboarded":true,"ringOnboarded":true,"seenAnnouncements":["choice-ring-migration"]})";

class ChaosChild : public ::testing::Test {
 protected:
  ChaosChild() {
    json store = kStored;
    store["default::zerkaWindowBounds"] = {{"x", 1}, {"y", 2}, {"width", 300}, {"height", 200}};
    std::ofstream(data.path() / "storage.json") << store.dump();
    std::ofstream(data.path() / "onboarding.json") << kOnboarding;
    // Services whose shell was killed come to this process.
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    shells.reserve(32);
  }
  ~ChaosChild() override {
    for (auto& shell : shells) {
      if (!shell.has_ended().value_or(true)) {
        (void)shell.send_signal(SIGKILL);
        (void)shell.wait_for(kHangGuard);
      }
    }
  }

  process::Child& start(std::vector<std::string> args, const std::string& output_name,
                        const fs::path& program = local_shell()) {
    process::Command command;
    command.program = program;
    command.args = std::move(args);
    auto env = base::env::snapshot();
    env["KESTRO_USER_DATA_DIR"] = data.path().string();
    env["TMPDIR"] = system_temp.path().string();
    env["XDG_RUNTIME_DIR"] = runtime.path().string();
    // The web views' own data (site storage, caches) too: a shell in the user's folders would
    // change them under every other test that watches them.
    env["XDG_DATA_HOME"] = (runtime.path() / "data").string();
    env["XDG_CACHE_HOME"] = (runtime.path() / "cache").string();
    command.environment = env;
    int fd =
        ::open((temp.path() / output_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    command.output = process::Redirect::file(process::Fd(fd));
    command.error = process::Redirect::file(process::Fd(::dup(fd)));
    auto child = process::spawn(std::move(command));
    EXPECT_TRUE(child) << child.error();
    shells.push_back(std::move(*child));
    return shells.back();
  }

  std::string output(const std::string& name) { return read_text(temp.path() / name); }
  bool printed(const std::string& name, const std::string& text) {
    return eventually([&] { return output(name).find(text) != std::string::npos; }, kHangGuard,
                      10ms);
  }

  // Every event log under the run's temporary folder (the shell keeps its own there, and archives
  // the previous session's at its next start).
  std::string event_logs() {
    std::string text;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(system_temp.path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file(ec) && it->path().extension() == ".log")
        text += read_text(it->path());
    }
    return text;
  }

  // A normal start after the fault: it reaches the front with onboarding done, the store holds
  // what it held, and the shell ends cleanly on SIGTERM.
  void expect_normal_start(const std::string& name) {
    auto& shell = start({}, name);
    EXPECT_TRUE(printed(name, fmt::format("kestro-vessa-local: main loaded {}\n", kFrontUrl)))
        << output(name);
    EXPECT_EQ(output(name).find("Startup failed"), std::string::npos) << output(name);
    EXPECT_EQ(output(name).find("onboarding loaded"), std::string::npos) << output(name);
    auto store = json::parse(read_text(data.path() / "storage.json"), nullptr, false);
    for (const auto& [key, value] : kStored.items()) EXPECT_EQ(store[key], value) << key;
    EXPECT_FALSE(store.contains("default::zerkaWindowBounds"));
    EXPECT_EQ(read_text(data.path() / "onboarding.json"), kOnboarding);
    ASSERT_EQ(shell.send_signal(SIGTERM), 0);
    auto ended = shell.wait_for(kHangGuard);
    ASSERT_TRUE(ended && *ended) << output(name);
    EXPECT_EQ((*ended)->code(), 0) << (*ended)->to_string();
  }

  // The native services `shell` started, by their cached programs' names.
  static std::vector<pid_t> services_of(pid_t shell) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
      const std::string name = entry.path().filename().string();
      if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
      const std::string stat = read_text(entry.path() / "stat");
      auto close = stat.rfind(')');
      if (close == std::string::npos) continue;
      std::istringstream rest(stat.substr(close + 2));
      char state = 0;
      pid_t parent = 0;
      rest >> state >> parent;
      if (parent != shell) continue;
      std::error_code ec;
      auto exe = fs::read_symlink(entry.path() / "exe", ec).filename().string();
      if (exe.starts_with("host-server") || exe.starts_with("compute-router"))
        out.push_back(static_cast<pid_t>(std::stol(name)));
    }
    return out;
  }

  TempDir data;
  TempDir temp;
  TempDir system_temp;
  TempDir runtime;
  std::vector<process::Child> shells;
};

// The steps the event log names, in the order a start-up writes them.
const char* const kSteps[] = {"app.bootstrap_started",           "app.started",
                              "startup.desktop_started",         "startup.resource_manifest_ready",
                              "startup.connectivity_ready",      "startup.windows_ready",
                              "service.native_startup_succeeded"};

// One row per step: the shell is killed once its log names the step. The rows run as one chain,
// each start after a kill being the next row's (so a start-up costs CI once, not twice): a start
// after a kill must get past the step of the kill before it (no stale lock, socket or file holds
// it back; a start that cannot take its runtime lock never logs its first step), the store and
// the onboarding file must read as before after every kill, and after the last kill a normal
// start reaches the front with nothing lost.
TEST_F(ChaosChild, KilledAtEachStartUpStepThenANormalStartReachesTheFront) {
  for (const std::string step : kSteps) {
    const std::string name = "killed-at-" + step + ".out";
    const std::string record = '"' + step + '"';
    // An earlier start may have got that far before its kill landed.
    const std::size_t logged_before = count(event_logs(), record);
    auto& shell = start({}, name);
    ASSERT_TRUE(
        eventually([&] { return count(event_logs(), record) > logged_before; }, kHangGuard, 5ms))
        << output(name);
    const auto services = services_of(shell.id());
    ASSERT_EQ(shell.send_signal(SIGKILL), 0);
    auto ended = shell.wait_for(kHangGuard);
    ASSERT_TRUE(ended && *ended);
    // The services it had started end with it (their standard input closed); this process,
    // their reaper now, collects them.
    for (pid_t pid : services) {
      EXPECT_TRUE(
          eventually([&] { return ::waitpid(pid, nullptr, WNOHANG) == pid; }, kHangGuard, 10ms))
          << "service " << pid << " outlived the shell killed at " << step;
    }
    auto store = json::parse(read_text(data.path() / "storage.json"), nullptr, false);
    ASSERT_TRUE(store.is_object()) << "the store after a kill at " << step;
    for (const auto& [key, value] : kStored.items())
      EXPECT_EQ(store[key], value) << key << " after a kill at " << step;
    EXPECT_EQ(read_text(data.path() / "onboarding.json"), kOnboarding) << step;
    std::printf(
        "chaos row KilledAt %s\n  seen: killed once the log named it; %zu services ended with it; "
        "store and onboarding whole%s\n",
        step.c_str(), services.size(),
        step == kSteps[0] ? "" : "; this start got past the previous kill's step");
    shells.clear();
  }
  expect_normal_start("again.out");
  std::printf(
      "  the normal start after the last kill reached the front, the store and the "
      "onboarding as before\n");
}

// 200 launches, each handing the running shell a deep link of its own, in two bursts of 100 that
// each take well under a second to start: the first as soon as the shell holds its instance socket
// (its start-up still running), the second once main shows its page. Every fortieth launch is the
// shipped `kestro-vessa` as a process of its own (its whole road to the hand-over), the others the
// shell's own hand-over from threads of this process, which a machine runs 100 of at once where it
// would not run 100 shells. Each is taken, each link delivered once, and the shell still answers
// its page's `health`.
TEST_F(ChaosChild, TwoHundredSecondLaunchesWithDeepLinksInOneSecond) {
  constexpr int kLaunches = 200;
  constexpr int kProcessEvery = 40;
  start({"--front-down"}, "shell.out");
  fs::path socket;
  ASSERT_TRUE(eventually(
      [&] {
        for (const auto& entry : fs::directory_iterator(runtime.path()))
          if (entry.path().extension() == ".instance") socket = entry.path();
        return !socket.empty();
      },
      kHangGuard, 5ms))
      << "no instance socket in " << runtime.path() << "\n"
      << output("shell.out");

  std::atomic<int> taken{0}, primary{0};
  std::vector<std::string> failures;
  std::mutex lock;
  std::vector<std::chrono::milliseconds> bursts;
  auto burst = [&](int first, int last) {
    std::vector<std::thread> launches;
    std::vector<std::pair<int, std::size_t>> processes;  // launch, index in `shells`
    const auto began = std::chrono::steady_clock::now();
    for (int i = first; i < last; ++i) {
      const std::string link = fmt::format("kestro-vessa://open?zerkaId=chaos-{}", i);
      if (i % kProcessEvery == 0) {
        start({link}, fmt::format("launch-{}.out", i),
              fs::path(vessa::test::binary_dir()) / "src" / "app" / "kestro-vessa");
        processes.emplace_back(i, shells.size() - 1);
        continue;
      }
      launches.emplace_back([&, link] {
        // What a launch hands over: its arguments after the program path, as the shell's builder
        // sends them.
        framework::gtk::SecondLaunch self{{link}, "/"};
        auto acquired = framework::gtk::SingleInstance::acquire(socket, self, nullptr);
        if (!acquired) {
          std::lock_guard guard(lock);
          failures.push_back(acquired.error());
        } else if ((*acquired)->primary()) {
          ++primary;
        } else {
          ++taken;
        }
      });
    }
    bursts.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - began));
    for (auto& t : launches) t.join();
    // The launches made as processes end with status 0 once the shell took their arguments.
    for (const auto& [i, at] : processes) {
      auto ended = shells[at].wait_for(kHangGuard);
      if (ended && *ended && (*ended)->code() == 0) {
        ++taken;
        continue;
      }
      std::lock_guard guard(lock);
      failures.push_back(fmt::format("launch {}: {}\n{}", i,
                                     ended && *ended ? (*ended)->to_string() : "did not end",
                                     output(fmt::format("launch-{}.out", i))));
    }
  };
  burst(0, kLaunches / 2);
  ASSERT_TRUE(
      printed("shell.out", "kestro-vessa-local: main loaded vessa://localhost/offline.html\n"))
      << output("shell.out");
  burst(kLaunches / 2, kLaunches);

  EXPECT_EQ(taken.load(), kLaunches) << testing::PrintToString(failures);
  EXPECT_EQ(primary.load(), 0) << "a launch became a second running instance";
  const std::string accepted = "[deep-link] accepted typed zerka navigation\n";
  EXPECT_TRUE(eventually(
      [&] {
        return count(event_logs(), "\"single_instance.launch_forwarded\"") ==
               static_cast<std::size_t>(kLaunches);
      },
      kHangGuard, 10ms))
      << count(event_logs(), "\"single_instance.launch_forwarded\"");
  EXPECT_TRUE(eventually(
      [&] { return count(output("shell.out"), accepted) == static_cast<std::size_t>(kLaunches); },
      kHangGuard, 10ms))
      << count(output("shell.out"), accepted);
  EXPECT_EQ(count(output("shell.out"), "[deep-link] rejected"), 0u);

  ASSERT_EQ(shells.front().send_signal(SIGUSR1), 0);
  EXPECT_TRUE(printed("shell.out", "kestro-vessa-local: health {\"answer\":"))
      << output("shell.out");
  auto store = json::parse(read_text(data.path() / "storage.json"), nullptr, false);
  for (const auto& [key, value] : kStored.items()) EXPECT_EQ(store[key], value) << key;
  std::printf(
      "chaos row TwoHundredSecondLaunches\n  seen: %d taken (bursts started in %lld and %lld ms), "
      "%zu forwarded, %zu links accepted, health answered\n",
      taken.load(), static_cast<long long>(bursts.at(0).count()),
      static_cast<long long>(bursts.at(1).count()),
      count(event_logs(), "\"single_instance.launch_forwarded\""),
      count(output("shell.out"), accepted));
  ASSERT_EQ(shells.front().send_signal(SIGTERM), 0);
  auto ended = shells.front().wait_for(kHangGuard);
  ASSERT_TRUE(ended && *ended);
  EXPECT_EQ((*ended)->code(), 0);
}

}  // namespace
}  // namespace vessa::test::local
