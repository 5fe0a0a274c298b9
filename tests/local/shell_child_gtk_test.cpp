// The shell as a child process on the GTK backend: `kestro-vessa-local` (the real start-up
// against the loopback world) for the process-level roads, signals, relaunch and the
// single-instance socket, and the bare `kestro-vessa` to show that nothing outside the options
// record turns that world's trust on.
#include <dirent.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <sstream>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>

#include "base/env.hpp"
#include "local/local_world.hpp"
#include "process/process.hpp"
#include "services/signal_shells.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace vessa::test::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

fs::path local_shell() {
  return fs::path(vessa::test::binary_dir()) / "tests" / "programs" / "kestro-vessa-local";
}
fs::path bare_shell() {
  return fs::path(vessa::test::binary_dir()) / "src" / "app" / "kestro-vessa";
}

std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The NUL-separated words of a /proc file (cmdline, environ).
std::vector<std::string> proc_words(pid_t pid, const char* file) {
  std::string text = read_text(fmt::format("/proc/{}/{}", pid, file));
  std::vector<std::string> words;
  std::string word;
  for (char c : text) {
    if (c == '\0') {
      words.push_back(word);
      word.clear();
    } else {
      word.push_back(c);
    }
  }
  return words;
}

std::vector<pid_t> processes() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end && *end == '\0' && pid > 0) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

pid_t parent_of(pid_t pid) {
  std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state;
  pid_t parent = 0;
  rest >> state >> parent;
  return parent;
}

std::string program_name(pid_t pid) {
  std::error_code ec;
  return fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).filename().string();
}

// Each run has its own data and temporary folders, and a mark in its environment by which the
// processes it starts are found.
class ShellChildGtk : public ::testing::Test {
 protected:
  ShellChildGtk() {
    std::ofstream(data.path() / "onboarding.json")
        << R"({"onboarded":true,"ringOnboarded":true,"seenAnnouncements":["choice-ring-migration"]})";
    mark = fmt::format("{:016x}", std::random_device{}() * 0x9e3779b97f4a7c15ull);
    // Services and relaunched shells whose parent ends come to this process.
    EXPECT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  }

  base::env::Snapshot environment(const base::env::Snapshot& extra = {}) {
    auto env = base::env::snapshot();
    env["KESTRO_USER_DATA_DIR"] = data.path().string();
    // The runtime lock and the instance socket are this run's alone.
    env["TMPDIR"] = system_temp.path().string();
    env["XDG_RUNTIME_DIR"] = runtime.path().string();
    // The web views' own data (site storage, caches) too: a shell in the user's folders would
    // change them under every other test that watches them.
    env["XDG_DATA_HOME"] = (runtime.path() / "data").string();
    env["XDG_CACHE_HOME"] = (runtime.path() / "cache").string();
    env["VESSA_TEST_RUN_MARK"] = mark;
    for (const auto& [name, value] : extra) env[name] = value;
    return env;
  }

  process::Child start(const fs::path& program, std::vector<std::string> args,
                       const std::string& output_name, const base::env::Snapshot& extra = {}) {
    process::Command command;
    command.program = program;
    command.args = std::move(args);
    command.environment = environment(extra);
    int fd =
        ::open((temp.path() / output_name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    command.output = process::Redirect::file(process::Fd(fd));
    command.error = process::Redirect::file(process::Fd(::dup(fd)));
    auto child = process::spawn(std::move(command));
    EXPECT_TRUE(child) << child.error();
    return std::move(*child);
  }

  std::string output(const std::string& name) { return read_text(temp.path() / name); }
  bool printed(const std::string& name, const std::string& text) {
    return eventually([&] { return output(name).find(text) != std::string::npos; }, kHangGuard,
                      20ms);
  }

  // The event logs of the shells started with this run's environment: the shell keeps them in
  // its temporary folder, under the system temporary directory the run gave it.
  std::string event_log() {
    std::string text;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(system_temp.path(), ec), end; !ec && it != end;
         it.increment(ec)) {
      if (it->is_regular_file(ec) && it->path().extension() == ".log")
        text += read_text(it->path());
    }
    return text;
  }

  // Processes carrying this run's mark other than `except`.
  std::vector<pid_t> marked(pid_t except) {
    std::vector<pid_t> out;
    for (pid_t pid : processes()) {
      if (pid == except) continue;
      for (const auto& word : proc_words(pid, "environ"))
        if (word == "VESSA_TEST_RUN_MARK=" + mark) out.push_back(pid);
    }
    return out;
  }

  // The two services the shell `shell` started, by their cached programs' names.
  std::optional<std::pair<pid_t, pid_t>> services_of(pid_t shell) {
    pid_t host = 0, compute = 0;
    for (pid_t pid : processes()) {
      if (parent_of(pid) != shell) continue;
      std::string name = program_name(pid);
      if (name.starts_with("host-server")) host = pid;
      if (name.starts_with("compute-router")) compute = pid;
    }
    if (host && compute) return std::pair{host, compute};
    return std::nullopt;
  }

  // The kestro-vessa-local processes of this run that still run (a zombie has no program).
  std::vector<pid_t> live_shells() {
    std::vector<pid_t> out;
    for (pid_t pid : marked(0))
      if (program_name(pid) == "kestro-vessa-local") out.push_back(pid);
    return out;
  }
  // The shell that runs once the first has handed over to it (the last one listed), if one does
  // within the hang guard.
  std::optional<pid_t> next_shell() {
    std::optional<pid_t> found;
    eventually(
        [&] {
          for (pid_t pid : live_shells()) found = pid;
          return found.has_value();
        },
        kHangGuard, 20ms);
    return found;
  }

  // The shells' answers to `health` in the output `name`, by the process that printed them.
  std::map<pid_t, std::vector<nlohmann::json>> health_answers(const std::string& name) {
    static const std::string kPrefix = "kestro-vessa-local: main health from pid ";
    std::map<pid_t, std::vector<nlohmann::json>> out;
    std::istringstream lines(output(name));
    for (std::string line; std::getline(lines, line);) {
      if (!line.starts_with(kPrefix)) continue;
      auto colon = line.find(": ", kPrefix.size());
      if (colon == std::string::npos) continue;
      pid_t pid = std::atoi(line.substr(kPrefix.size(), colon - kPrefix.size()).c_str());
      out[pid].push_back(nlohmann::json::parse(line.substr(colon + 2), nullptr, false));
    }
    return out;
  }

  // Waits until `pid` has printed its `health` answer "vessa-ready" into the output `name`;
  // false once it has ended without.
  bool answers_health(pid_t pid, const std::string& name) {
    bool answered = false;
    (void)eventually(
        [&] {
          auto answers = health_answers(name);
          if (auto it = answers.find(pid); it != answers.end())
            for (const auto& answer : it->second)
              if (answer == "vessa-ready") answered = true;
          return answered || program_name(pid).empty();
        },
        kHangGuard, 20ms);
    return answered;
  }

  // The event-log records named `event` the shells of this run wrote, by the process that wrote
  // them: their fields, in order.
  std::map<pid_t, std::vector<nlohmann::json>> logged(const std::string& event) {
    std::map<pid_t, std::vector<nlohmann::json>> out;
    std::istringstream lines(event_log());
    for (std::string line; std::getline(lines, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (record.is_object() && record.value("event", "") == event)
        out[record.value("pid", 0)].push_back(record["fields"]);
    }
    return out;
  }
  // The updater states the process `pid` went through, in order.
  std::vector<std::string> update_states(pid_t pid) {
    std::vector<std::string> states;
    auto records = logged("updater.state_transition");
    for (const auto& fields : records[pid]) states.push_back(fields.value("state", ""));
    return states;
  }

  // The launches the shells heard forwarded, by the process that heard them: each one's
  // argument count.
  std::map<pid_t, std::multiset<int>> forwarded_launches() {
    std::map<pid_t, std::multiset<int>> out;
    std::istringstream lines(event_log());
    for (std::string line; std::getline(lines, line);) {
      auto record = nlohmann::json::parse(line, nullptr, false);
      if (!record.is_object() || record.value("event", "") != "single_instance.launch_forwarded")
        continue;
      out[record.value("pid", 0)].insert(record["fields"].value("argumentCount", -1));
    }
    return out;
  }

  // Once `shell` has its main window on the front, a download the world holds as its blocking
  // job, and both services running (so a quit has them to stop).
  bool held_with_services_running(process::Child& shell, const std::string& name) {
    return printed(name, "kestro-vessa-local: the world holds /held/30000\n") &&
           eventually([&] { return services_of(shell.id()).has_value(); }, kHangGuard, 20ms);
  }

  // Whatever shell of this run a failed test left running ends with it.
  void TearDown() override {
    for (pid_t pid : live_shells()) {
      ::kill(pid, SIGTERM);
      if (!wait_for_service(pid, kHangGuard).ended) ::kill(pid, SIGKILL);
    }
  }

  static std::string main_loaded(const std::string& url) {
    return fmt::format("kestro-vessa-local: main loaded {}\n", url);
  }
  // The start-up's shortest road to a main window: the front stand-in stopped, the offline page.
  static std::string main_offline() { return main_loaded("vessa://localhost/offline.html"); }

  TempDir data;
  TempDir temp;
  TempDir system_temp;
  TempDir runtime;
  std::string mark;
};

TEST_F(ShellChildGtk, SigtermWithBothServicesRunningStopsThemAndEndsWithStatusZero) {
  auto shell = start(local_shell(), {}, "shell.out");
  std::optional<std::pair<pid_t, pid_t>> services;
  ASSERT_TRUE(eventually([&] { return (services = services_of(shell.id())).has_value(); },
                         kHangGuard, 20ms))
      << output("shell.out");
  ASSERT_EQ(shell.send_signal(SIGTERM), 0);
  auto ended = shell.wait_for(kHangGuard);
  ASSERT_TRUE(ended && *ended) << "the shell did not end after SIGTERM\n" << output("shell.out");
  EXPECT_EQ((*ended)->code(), 0) << (*ended)->to_string() << "\n" << output("shell.out");
  for (pid_t pid : {services->first, services->second})
    EXPECT_TRUE(wait_for_service(pid, kHangGuard).ended)
        << "service " << pid << " outlived the shell";
}

TEST_F(ShellChildGtk, RelaunchStartsANewProcessWithoutTheArgumentsARelaunchDrops) {
  const std::vector<std::string> dropped = {"--autostart",
                                            R"(--displayZerkaEvent={"event":"x"})",
                                            R"(--openZerkaPanelRequest={"panel":"y"})",
                                            "--kestro-velopack-target-version=9.9.9",
                                            "--kestro-user-data-dir=" + data.path().string(),
                                            "--kestro-migration-token=token"};
  std::vector<std::string> args = {"--front-down", "--invoke-after-main", "app_relaunch",
                                   "--kept-argument"};
  args.insert(args.end(), dropped.begin(), dropped.end());
  auto shell = start(local_shell(), args, "shell.out");
  std::vector<pid_t> relaunched;
  ASSERT_TRUE(eventually(
      [&] {
        relaunched.clear();
        for (pid_t pid : marked(shell.id()))
          if (program_name(pid) == "kestro-vessa-local") relaunched.push_back(pid);
        return !relaunched.empty();
      },
      kHangGuard, 20ms))
      << output("shell.out");
  auto words = proc_words(relaunched.front(), "cmdline");
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()),
            std::vector<std::string>{"--kept-argument"});
  // The old process goes; the new one is stopped as any shell is.
  auto ended = shell.wait_for(kHangGuard);
  EXPECT_TRUE(ended && *ended) << "the relaunching shell did not end\n" << output("shell.out");
  for (pid_t pid : marked(0))
    if (program_name(pid) == "kestro-vessa-local") ::kill(pid, SIGTERM);
  for (pid_t pid : relaunched) EXPECT_TRUE(wait_for_service(pid, kHangGuard).ended);
}

TEST_F(ShellChildGtk, ASecondLaunchIsForwardedOverTheSingleInstanceSocket) {
  auto first = start(local_shell(), {"--front-down"}, "first.out");
  ASSERT_TRUE(printed("first.out", main_offline())) << output("first.out");
  auto second = start(local_shell(), {"--front-down", "--second-launch-argument"}, "second.out");
  auto ended = second.wait_for(kHangGuard);
  ASSERT_TRUE(ended && *ended) << "the second launch did not end\n" << output("second.out");
  EXPECT_EQ((*ended)->code(), 0) << (*ended)->to_string() << "\n" << output("second.out");
  EXPECT_TRUE(eventually(
      [&] { return event_log().find("single_instance.launch_forwarded") != std::string::npos; },
      kHangGuard, 20ms))
      << event_log();
  // The first one keeps running and stops as usual.
  EXPECT_FALSE(first.has_ended().value_or(true));
  first.send_signal(SIGTERM);
  auto first_ended = first.wait_for(kHangGuard);
  EXPECT_TRUE(first_ended && *first_ended);
}

// A relaunch asked while a blocking job of the shell runs (a download the world holds for 30 s,
// longer than the bound the shell gives the jobs that outlive its loop): the old process gives up
// the single instance, the runtime lock and the external-app socket before it waits for the job,
// so the relaunched shell starts whole instead of giving up on the lock; the old one ends once
// its bound has passed, and one shell is left, answering `health`.
TEST_F(ShellChildGtk, ARelaunchWhileABlockingJobRunsEndsWithExactlyOneShellAnsweringHealth) {
  auto shell =
      start(local_shell(), {"--hold-download", "--invoke-on-signal", "app_relaunch"}, "shell.out");
  ASSERT_TRUE(held_with_services_running(shell, "shell.out")) << output("shell.out");
  ASSERT_EQ(shell.send_signal(SIGUSR1), 0);
  auto ended = shell.wait_for(kHangGuard);
  ASSERT_TRUE(ended && *ended) << "the relaunching shell did not end\n" << output("shell.out");
  EXPECT_EQ((*ended)->code(), 0) << (*ended)->to_string() << "\n" << output("shell.out");
  // It ended under the download, which was still held when its bound passed.
  EXPECT_NE(output("shell.out")
                .find("[app] jobs still ran 10000 ms after the loop ended; exiting without them\n"),
            std::string::npos)
      << output("shell.out");

  const std::optional<pid_t> relaunched = next_shell();
  ASSERT_TRUE(relaunched) << "no shell runs after the relaunch\n" << output("shell.out");
  EXPECT_TRUE(answers_health(*relaunched, "shell.out")) << output("shell.out");
  EXPECT_EQ(live_shells(), std::vector<pid_t>{*relaunched}) << output("shell.out");
  EXPECT_EQ(output("shell.out").find("already owned by another process"), std::string::npos)
      << output("shell.out");
  ::kill(*relaunched, SIGTERM);
  EXPECT_TRUE(wait_for_service(*relaunched, kHangGuard).ended);
}

// The user quits while a blocking job runs (the same held download) and launches the shell again
// at once, while the quit shell still stops its services (rows: services that end on SIGTERM, and
// services that take the whole grace before they are killed) or waits for its job: the launch is
// a shell of its own that runs and answers `health`, never one handed to the quitting shell and
// lost with it.
TEST_F(ShellChildGtk, ALaunchAtOnceAfterAQuitWhileABlockingJobRunsIsAShellOfItsOwn) {
  const struct Row {
    const char* why;
    base::env::Snapshot env;
  } rows[] = {
      {"services that end on SIGTERM", {}},
      {"services that ignore SIGTERM and are killed after their grace",
       {{"VESSA_FAKE_SERVICE_START", "ignore-term"}}},
  };
  int run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.why);
    const std::string first_out = fmt::format("quit-{}.out", run);
    const std::string second_out = fmt::format("launch-{}.out", run);
    ++run;
    auto first = start(local_shell(), {"--hold-download", "--invoke-on-signal", "app_quit"},
                       first_out, row.env);
    ASSERT_TRUE(held_with_services_running(first, first_out)) << output(first_out);
    // The next launch is made ready up to its claim of the single instance, so that it reaches
    // the instance socket the moment the quit has begun.
    auto second =
        start(local_shell(), {"--claim-on-signal", "--launched-after-quit"}, second_out, row.env);
    ASSERT_TRUE(printed(second_out, "waiting for SIGUSR2 to claim the instance\n"))
        << output(second_out);
    ASSERT_EQ(first.send_signal(SIGUSR1), 0);
    // The quit has begun: its windows go.
    ASSERT_TRUE(printed(first_out, " hidden\n")) << output(first_out);
    ASSERT_EQ(second.send_signal(SIGUSR2), 0);
    EXPECT_TRUE(answers_health(second.id(), second_out)) << "the launch after the quit was lost\n"
                                                         << output(first_out) << "\n---\n"
                                                         << output(second_out);
    auto first_ended = first.wait_for(kHangGuard);
    ASSERT_TRUE(first_ended && *first_ended) << "the quit shell did not end\n" << output(first_out);
    EXPECT_EQ((*first_ended)->code(), 0) << (*first_ended)->to_string();
    EXPECT_EQ(live_shells(), std::vector<pid_t>{second.id()});
    // Nothing was handed to the quitting shell.
    EXPECT_EQ(forwarded_launches()[first.id()], std::multiset<int>{}) << event_log();
    second.send_signal(SIGTERM);
    auto second_ended = second.wait_for(kHangGuard);
    EXPECT_TRUE(second_ended && *second_ended);
  }
}

// Launches flooded in while the first shell starts (from the moment it holds the instance socket,
// so before its loop runs and through its start-up): each ends at once, having handed its
// arguments over, and the one shell hears each launch exactly once (told apart by their argument
// counts) and goes on to answer `health`.
TEST_F(ShellChildGtk, LaunchesFloodedDuringStartUpAreEachDeliveredOnceToTheOneShell) {
  constexpr int kLaunches = 8;
  auto first = start(local_shell(), {}, "first.out");
  // The instance socket, in the private runtime folder or else under the temporary one.
  const fs::path sockets[] = {
      runtime.path() / "io.kestro.vessa.instance",
      system_temp.path() / fmt::format("io.kestro.vessa-{}", ::getuid()) / "instance"};
  ASSERT_TRUE(
      eventually([&] { return fs::exists(sockets[0]) || fs::exists(sockets[1]); }, kHangGuard, 1ms))
      << output("first.out");
  std::vector<process::Child> launches;
  for (int i = 1; i <= kLaunches; ++i)
    launches.push_back(start(local_shell(),
                             std::vector<std::string>(i, fmt::format("--flood={}", i)),
                             fmt::format("launch-{}.out", i)));
  std::multiset<int> sent;
  for (int i = 1; i <= kLaunches; ++i) {
    sent.insert(i);
    auto ended = launches[i - 1].wait_for(kHangGuard);
    ASSERT_TRUE(ended && *ended) << "launch " << i << " did not end\n"
                                 << output(fmt::format("launch-{}.out", i));
    EXPECT_EQ((*ended)->code(), 0) << "launch " << i << ": " << (*ended)->to_string() << "\n"
                                   << output(fmt::format("launch-{}.out", i));
  }
  EXPECT_TRUE(answers_health(first.id(), "first.out")) << output("first.out");
  EXPECT_TRUE(eventually([&] { return forwarded_launches()[first.id()].size() >= sent.size(); },
                         kHangGuard, 20ms));
  auto heard = forwarded_launches();
  EXPECT_EQ(heard[first.id()], sent) << event_log();
  EXPECT_EQ(heard.size(), 1u) << event_log();
  EXPECT_EQ(live_shells(), std::vector<pid_t>{first.id()});
  first.send_signal(SIGTERM);
  auto ended = first.wait_for(kHangGuard);
  EXPECT_TRUE(ended && *ended);
}

// The built program runs as an installed application (its package record and apply helper lie
// beside it), so its start-up checks the loopback world's update feed for real and, offered only
// the release it runs, finds no update: the version is confirmed and the start-up goes on.
TEST_F(ShellChildGtk, TheBuiltShellRunsInstalledAndItsStartUpCheckFindsNoUpdate) {
  auto shell = start(local_shell(), {"--front-down"}, "shell.out");
  ASSERT_TRUE(printed("shell.out", main_offline())) << output("shell.out");
  EXPECT_NE(
      output("shell.out")
          .find(fmt::format("kestro-vessa-local: pid {} runs installed version ", shell.id())),
      std::string::npos)
      << output("shell.out");
  EXPECT_NE(output("shell.out")
                .find("[velopack] installed binary matches release loopback-running on channel "
                      "stable\n"),
            std::string::npos)
      << output("shell.out");
  EXPECT_EQ(update_states(shell.id()), (std::vector<std::string>{"checking", "no-update"}))
      << event_log();
  EXPECT_TRUE(logged("updater.startup_failed").empty()) << event_log();
  EXPECT_TRUE(logged("updater.startup_skipped").empty()) << event_log();
  shell.send_signal(SIGTERM);
  auto ended = shell.wait_for(kHangGuard);
  EXPECT_TRUE(ended && *ended);
}

// The package record of the shell at `version`.
std::string package_record(const std::string& version) {
  return nlohmann::json{{"channel", "vessa"}, {"id", kPackageId}, {"version", version}}.dump();
}

// An install folder of the built shell, and the full package of the same program as another
// version: what differs between the two releases is the version their package records name.
class InstalledShellGtk : public ShellChildGtk {
 protected:
  // The folder at `version`: the program and its apply helper (links to the build's where the
  // file system allows) and the package record.
  void install(const std::string& version) {
    fs::create_directories(app);
    for (const char* name : {"kestro-vessa-local", "kestro-update-helper"}) {
      std::error_code ec;
      fs::create_hard_link(local_shell().parent_path() / name, app / name, ec);
      if (ec) fs::copy_file(local_shell().parent_path() / name, app / name);
    }
    std::ofstream(app / "kestro-package.json") << package_record(version);
  }
  // The full package at `version`: the folder's tree as a zip (stored, the programs are large).
  fs::path package(const std::string& version) {
    auto program = [](const char* name) {
      ZipEntrySpec entry{name, read_text(local_shell().parent_path() / name)};
      entry.method = 0;
      entry.external_attributes = 0100755u << 16;
      return entry;
    };
    fs::path zip = releases.path() / fmt::format("Kestro-{}-full.nupkg", version);
    write_zip(zip, {program("kestro-vessa-local"),
                    program("kestro-update-helper"),
                    {"kestro-package.json", package_record(version)}});
    return zip;
  }
  std::string installed_record() { return read_text(app / "kestro-package.json"); }

  TempDir releases;
  TempDir root;
  fs::path app = root.path() / "inst" / "app";
};

// The installed 2.4.0 starts and its start-up check is offered 2.5.0: a package that verifies is
// downloaded, handed to the apply helper, which swaps it in once 2.4.0 has quit and starts 2.5.0
// with the restart evidence, and 2.5.0 runs and answers its page's `health`. A package that fails
// to verify is never installed: 2.4.0 goes on to its windows and answers `health`, with the
// download's failure in its log.
TEST_F(InstalledShellGtk, AnOfferedReleaseIsInstalledAndRelaunchedOnlyWhenItsPackageVerifies) {
  const std::regex checksum_failure(
      "Velopack package checksum does not match the release feed for "
      "Kestro-[0-9a-f]{32}-full\\.nupkg");
  const struct Row {
    const char* what;
    bool damaged;
  } rows[] = {{"a package that verifies", false}, {"a package that fails to verify", true}};
  int run = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.what);
    const std::string out = fmt::format("update-{}.out", run++);
    fs::remove_all(root.path() / "inst");
    install("2.4.0");
    std::vector<std::string> args = {"--offer-release", "2.5.0", package("2.5.0").string()};
    if (row.damaged) args.emplace_back("--damaged-release");
    auto first = start(app / "kestro-vessa-local", args, out);
    ASSERT_TRUE(printed(
        out, fmt::format("kestro-vessa-local: pid {} runs installed version 2.4.0\n", first.id())))
        << output(out);
    if (row.damaged) {
      EXPECT_TRUE(answers_health(first.id(), out)) << output(out);
      auto failures = logged("updater.startup_failed")[first.id()];
      ASSERT_EQ(failures.size(), 1u) << event_log();
      EXPECT_EQ(failures[0].value("phase", ""), "download") << event_log();
      EXPECT_TRUE(std::regex_match(failures[0].value("error", ""), checksum_failure))
          << failures[0].dump();
      EXPECT_EQ(update_states(first.id()),
                (std::vector<std::string>{"checking", "downloading", "failed-open-installed"}))
          << event_log();
      EXPECT_EQ(installed_record(), package_record("2.4.0"));
      EXPECT_EQ(live_shells(), std::vector<pid_t>{first.id()}) << output(out);
      first.send_signal(SIGTERM);
      auto ended = first.wait_for(kHangGuard);
      EXPECT_TRUE(ended && *ended);
      continue;
    }
    // 2.4.0 quits once the helper has the update; 2.5.0 comes up in its place.
    auto ended = first.wait_for(kHangGuard);
    ASSERT_TRUE(ended && *ended) << "the updating shell did not quit\n" << output(out);
    EXPECT_EQ((*ended)->code(), 0) << (*ended)->to_string() << "\n" << output(out);
    EXPECT_EQ(update_states(first.id()),
              (std::vector<std::string>{"checking", "downloading", "ready-to-install", "installing",
                                        "relaunching"}))
        << event_log();
    const std::optional<pid_t> relaunched = next_shell();
    ASSERT_TRUE(relaunched) << "no shell runs after the update\n" << output(out);
    EXPECT_TRUE(answers_health(*relaunched, out)) << output(out);
    EXPECT_NE(output(out).find(fmt::format(
                  "kestro-vessa-local: pid {} runs installed version 2.5.0\n", *relaunched)),
              std::string::npos)
        << output(out);
    EXPECT_NE(output(out).find("[velopack] restarted installed version: 2.5.0\n"),
              std::string::npos)
        << output(out);
    EXPECT_EQ(fs::read_symlink(fmt::format("/proc/{}/exe", *relaunched)),
              app / "kestro-vessa-local");
    auto words = proc_words(*relaunched, "cmdline");
    ASSERT_FALSE(words.empty());
    EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()),
              std::vector<std::string>{"--kestro-velopack-target-version=2.5.0"});
    EXPECT_EQ(installed_record(), package_record("2.5.0"));
    // The new version's own check is offered the release it runs: nothing to defer.
    EXPECT_EQ(update_states(*relaunched), (std::vector<std::string>{"checking", "no-update"}))
        << event_log();
    EXPECT_TRUE(logged("updater.startup_failed").empty()) << event_log();
    EXPECT_EQ(live_shells(), std::vector<pid_t>{*relaunched});
    ::kill(*relaunched, SIGTERM);
    EXPECT_TRUE(wait_for_service(*relaunched, kHangGuard).ended);
  }
}

// The bare shell with everything a process is given from outside pointing at the loopback world
// (proxies, CA files, the Core API double's address, the data a trusted run left behind): it never
// reaches the world, whose servers record every request that got through TLS.
TEST_F(ShellChildGtk, NoEnvironmentArgumentOrFileTurnsTheTrustOnInTheBareShell) {
  LocalWorld world;
  const std::string ca = world.net_settings().extra_ca_file->string();
  // A trusted run first, so its files (the resource cache, downloaded services) are in place.
  {
    auto trusted = start(local_shell(), {"--front-down"}, "trusted.out");
    ASSERT_TRUE(printed("trusted.out", main_offline())) << output("trusted.out");
    trusted.send_signal(SIGTERM);
    auto ended = trusted.wait_for(kHangGuard);
    ASSERT_TRUE(ended && *ended);
  }
  const base::env::Snapshot outside = {
      {"https_proxy", world.proxy_uri()},
      {"HTTPS_PROXY", world.proxy_uri()},
      {"http_proxy", world.proxy_uri()},
      {"all_proxy", world.proxy_uri()},
      {"SSL_CERT_FILE", ca},
      {"CURL_CA_BUNDLE", ca},
      {"SSL_CERT_DIR", fs::path(ca).parent_path().string()},
      {"KESTRO_CORE_API_ORIGIN", fmt::format("https://127.0.0.1:{}", world.core_api().port())},
      {"FRONT_URL", fmt::format("https://127.0.0.1:{}/io.kestro/", world.front().port())},
      {"WEBKIT_IGNORE_TLS_ERRORS", "1"}};
  auto bare = start(bare_shell(),
                    {"--proxy-server=" + world.proxy_uri(), "--ignore-certificate-errors",
                     "--host-resolver-rules=MAP * 127.0.0.1"},
                    "bare.out", outside);
  // The bare shell checks no version, so it starts from the resources the trusted run left and
  // probes the front it was pointed at: refused, as nothing it was given trusts the world.
  ASSERT_TRUE(printed("bare.out", "[startup] connectivity state: Offline")) << output("bare.out");
  ASSERT_TRUE(printed("bare.out", "[renderer] main page load finished")) << output("bare.out");
  EXPECT_EQ(output("bare.out").find("WebKitWebView web-context property can't be set"),
            std::string::npos)
      << output("bare.out");
  bare.send_signal(SIGTERM);
  auto ended = bare.wait_for(kHangGuard);
  EXPECT_TRUE(ended && *ended);
  EXPECT_EQ(world.core_api().request_count(), 0u);
  EXPECT_EQ(world.front().request_count(), 0u);
  EXPECT_TRUE(world.proxy_tunnels().empty());
}

}  // namespace
}  // namespace vessa::test::local
