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
#include <random>
#include <sstream>

#include <fmt/format.h>

#include <fcntl.h>

#include "base/env.hpp"
#include "local/local_world.hpp"
#include "process/process.hpp"
#include "services/signal_shells.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/temp_dir.hpp"

namespace vessa::test::local {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr auto kStartupWait = 120s;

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
    return eventually([&] { return output(name).find(text) != std::string::npos; }, kStartupWait,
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
                         kStartupWait, 20ms))
      << output("shell.out");
  ASSERT_EQ(shell.send_signal(SIGTERM), 0);
  auto ended = shell.wait_for(30s);
  ASSERT_TRUE(ended && *ended) << "the shell did not end after SIGTERM\n" << output("shell.out");
  EXPECT_EQ((*ended)->code(), 0) << (*ended)->to_string() << "\n" << output("shell.out");
  for (pid_t pid : {services->first, services->second})
    EXPECT_TRUE(wait_for_service(pid, 10s).ended) << "service " << pid << " outlived the shell";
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
      kStartupWait, 20ms))
      << output("shell.out");
  auto words = proc_words(relaunched.front(), "cmdline");
  ASSERT_FALSE(words.empty());
  EXPECT_EQ(std::vector<std::string>(words.begin() + 1, words.end()),
            std::vector<std::string>{"--kept-argument"});
  // The old process goes; the new one is stopped as any shell is.
  auto ended = shell.wait_for(60s);
  EXPECT_TRUE(ended && *ended) << "the relaunching shell did not end\n" << output("shell.out");
  for (pid_t pid : marked(0))
    if (program_name(pid) == "kestro-vessa-local") ::kill(pid, SIGTERM);
  for (pid_t pid : relaunched) EXPECT_TRUE(wait_for_service(pid, 30s).ended);
}

TEST_F(ShellChildGtk, ASecondLaunchIsForwardedOverTheSingleInstanceSocket) {
  auto first = start(local_shell(), {"--front-down"}, "first.out");
  ASSERT_TRUE(printed("first.out", main_offline())) << output("first.out");
  auto second = start(local_shell(), {"--front-down", "--second-launch-argument"}, "second.out");
  auto ended = second.wait_for(60s);
  ASSERT_TRUE(ended && *ended) << "the second launch did not end\n" << output("second.out");
  EXPECT_EQ((*ended)->code(), 0) << (*ended)->to_string() << "\n" << output("second.out");
  EXPECT_TRUE(eventually(
      [&] { return event_log().find("single_instance.launch_forwarded") != std::string::npos; },
      30s, 20ms))
      << event_log();
  // The first one keeps running and stops as usual.
  EXPECT_FALSE(first.has_ended().value_or(true));
  first.send_signal(SIGTERM);
  auto first_ended = first.wait_for(30s);
  EXPECT_TRUE(first_ended && *first_ended);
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
    auto ended = trusted.wait_for(30s);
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
  // The bare shell asks its Core API and is refused: nothing it was given trusts the double.
  ASSERT_TRUE(printed("bare.out", "Core App Resources V3 request failed")) << output("bare.out");
  bare.send_signal(SIGTERM);
  auto ended = bare.wait_for(30s);
  EXPECT_TRUE(ended && *ended);
  EXPECT_EQ(world.core_api().request_count(), 0u);
  EXPECT_EQ(world.front().request_count(), 0u);
  EXPECT_TRUE(world.proxy_tunnels().empty());
}

}  // namespace
}  // namespace vessa::test::local
