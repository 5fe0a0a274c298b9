#include "process/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <sys/wait.h>

#include <fstream>
#include <string_view>

#include <gtest/gtest.h>

#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vessa::process {
namespace {

using namespace std::chrono_literals;

Command probe(std::vector<std::string> args) {
  Command c;
  c.program = test::test_program("process_probe");
  c.args = std::move(args);
  c.output = Redirect::pipe();
  c.error = Redirect::pipe();
  return c;
}

Collected run(Command c, CollectOptions options = {}) {
  auto child = spawn(std::move(c));
  EXPECT_TRUE(child) << child.error();
  auto out = collect(*child, options);
  EXPECT_TRUE(out) << out.error();
  return *out;
}

TEST(Process, ChildSeesOnlyTheThreeStandardDescriptors) {
  // A descriptor opened without close-on-exec, as a careless library would, must not leak.
  int leaky = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(leaky, 3);
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  auto out = run(probe({"fds"}));
  ::close(leaky);
  ::close(fds[0]);
  ::close(fds[1]);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.output.bytes, "0\n1\n2\n");
}

TEST(Process, EnvironmentIsExactlyTheSnapshot) {
  base::env::ScopedOverride noise("VESSA_PROCESS_TEST_NOISE", "1");
  auto c = probe({"env"});
  c.environment = base::env::Snapshot{{"A", "1"}, {"B", "two words"}, {"EMPTY", ""}};
  auto out = run(std::move(c));
  EXPECT_EQ(out.output.bytes, "A=1\nB=two words\nEMPTY=\n");
}

TEST(Process, WithoutAnEnvironmentTheChildGetsTheCurrentMap) {
  base::env::ScopedOverride set("VESSA_PROCESS_TEST_MARK", "seen");
  auto out = run(probe({"env"}));
  EXPECT_NE(out.output.bytes.find("VESSA_PROCESS_TEST_MARK=seen\n"), std::string::npos);
}

TEST(Process, WorkingDirectoryAndProcessGroup) {
  test::TempDir dir;
  auto c = probe({"cwd"});
  c.working_directory = dir.path();
  EXPECT_EQ(run(std::move(c)).output.bytes, std::filesystem::canonical(dir.path()).string() + "\n");

  for (bool own : {true, false}) {
    auto g = probe({"pgid"});
    g.own_process_group = own;
    std::string text = run(std::move(g)).output.bytes;
    int pid = 0, pgid = 0;
    ASSERT_EQ(std::sscanf(text.c_str(), "%d %d", &pid, &pgid), 2) << text;
    if (own)
      EXPECT_EQ(pgid, pid);
    else
      EXPECT_EQ(pgid, static_cast<int>(::getpgrp()));
  }
}

TEST(Process, IgnoredSigpipeIsNotInheritedAndWritesToAClosedPipeFail) {
  ignore_sigpipe();
  EXPECT_EQ(run(probe({"sigpipe"})).output.bytes, "default\n");
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  ::close(fds[0]);
  errno = 0;
  EXPECT_EQ(::write(fds[1], "x", 1), -1);
  EXPECT_EQ(errno, EPIPE);
  ::close(fds[1]);
}

TEST(Process, TerminateKillsAChildThatIgnoresSigterm) {
  auto c = probe({"ignore-term"});
  c.error = Redirect::null();
  auto child = spawn(std::move(c));
  ASSERT_TRUE(child) << child.error();
  char buf[6] = {};
  ASSERT_EQ(::read(child->output().get(), buf, 6), 6);  // SIGTERM is ignored from here on
  auto still = child->wait_for(50ms);
  ASSERT_TRUE(still);
  EXPECT_FALSE(*still);
  auto st = child->terminate(200ms);
  ASSERT_TRUE(st) << st.error();
  EXPECT_EQ(st->signal(), SIGKILL);
  EXPECT_EQ(st->to_string(), "signal: 9 (SIGKILL)");
  // Reaped: a further signal is not sent to a process id that may be reused.
  EXPECT_EQ(child->send_signal(SIGTERM), 0);
}

TEST(Process, TerminateOfAPoliteChildEndsWithSigterm) {
  auto child = spawn(probe({"sleep"}));
  ASSERT_TRUE(child);
  auto st = child->terminate(test::kHangGuard);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal(), SIGTERM);
}

TEST(Process, OutputOverTheCapIsCutWhileTheChildRunsToTheEnd) {
  // 5 MiB and 3 MiB, far beyond a pipe's buffer: a reader that stopped at the cap would hang.
  CollectOptions caps;
  caps.output_cap = 1 << 20;
  caps.error_cap = 1 << 20;
  auto out = run(probe({"flood", std::to_string(5 << 20), std::to_string(3 << 20)}), caps);
  EXPECT_TRUE(out.status.success());
  EXPECT_EQ(out.output.bytes.size(), 1u << 20);
  EXPECT_EQ(out.output.total, 5u << 20);
  EXPECT_TRUE(out.output.exceeded());
  EXPECT_EQ(out.error.bytes, std::string(1 << 20, 'e'));
  EXPECT_TRUE(out.error.exceeded());

  auto exact = run(probe({"flood", std::to_string(1 << 20), "0"}), caps);
  EXPECT_FALSE(exact.output.exceeded());
  EXPECT_EQ(exact.output.bytes.size(), 1u << 20);
}

TEST(Process, CollectTimeLimitKillsAndReaps) {
  CollectOptions o;
  o.time_limit = 100ms;
  auto out = run(probe({"sleep"}), o);
  EXPECT_TRUE(out.timed_out);
  EXPECT_TRUE(out.killed);
  EXPECT_EQ(out.status.signal(), SIGKILL);
}

TEST(Process, StandardInputPipeAndNull) {
  auto c = probe({"cat"});
  c.input = Redirect::pipe();
  auto child = spawn(std::move(c));
  ASSERT_TRUE(child);
  ASSERT_EQ(::write(child->input().get(), "hello", 5), 5);
  child->input().reset();
  auto out = collect(*child, {});
  ASSERT_TRUE(out);
  EXPECT_EQ(out->output.bytes, "hello");

  EXPECT_EQ(run(probe({"cat"})).output.bytes, "");  // null input ends at once
}

TEST(Process, OutputAndErrorToOneFile) {
  test::TempDir dir;
  auto path = dir.path() / "log";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  Command c;
  c.program = test::test_program("process_probe");
  c.args = {"flood", "3", "2"};
  c.output = Redirect::file(Fd(::fcntl(fd, F_DUPFD_CLOEXEC, 0)));
  c.error = Redirect::file(Fd(fd));
  auto child = spawn(std::move(c));
  ASSERT_TRUE(child);
  ASSERT_TRUE(child->wait());
  EXPECT_EQ(test::read_file(path), "xxxee");
}

TEST(Process, ExitStatusTexts) {
  struct Row {
    int raw;
    const char* text;
  } rows[] = {
      {0, "exit status: 0"},
      {1 << 8, "exit status: 1"},
      {255 << 8, "exit status: 255"},
      {SIGKILL, "signal: 9 (SIGKILL)"},
      {SIGABRT | 0x80, "signal: 6 (SIGABRT) (core dumped)"},
  };
  for (const auto& r : rows) EXPECT_EQ(ExitStatus::from_wait_status(r.raw).to_string(), r.text);

  auto code = run(probe({"exit", "7"})).status;
  EXPECT_EQ(code.code(), 7);
  EXPECT_FALSE(code.success());
  auto sig = run(probe({"kill-self", "15"})).status;
  EXPECT_EQ(sig.code(), std::nullopt);
  EXPECT_EQ(sig.to_string(), "signal: 15 (SIGTERM)");
}

TEST(Process, SpawnFailureCarriesTheSystemText) {
  Command c;
  c.program = "/nonexistent/vessa-no-such-program";
  auto child = spawn(std::move(c));
  ASSERT_FALSE(child);
  EXPECT_EQ(child.error(), "No such file or directory (os error 2)");
}

// The state letter of a process in /proc ('Z' for a zombie), or 0 once it is gone. A process
// reaped between the open and the read fails the read with ESRCH: gone as well.
char process_state(pid_t pid) {
  Fd stat(::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC));
  if (!stat) return '\0';
  char buf[1024];
  ssize_t n = ::read(stat.get(), buf, sizeof buf);
  if (n <= 0) return '\0';
  std::string_view text(buf, static_cast<std::size_t>(n));
  auto close = text.rfind(')');
  return close == std::string_view::npos || close + 2 >= text.size() ? '\0' : text[close + 2];
}

// Waits until the process is gone from /proc, or only a zombie when `zombie_ok`.
bool ends(pid_t pid, bool zombie_ok = false) {
  return test::eventually([&] {
    char state = process_state(pid);
    return state == 0 || (zombie_ok && state == 'Z');
  });
}

TEST(Process, SpawnRefusesWhatTheSystemWouldCutOrMisread) {
  using namespace std::string_literals;
  auto programs = test::test_program("process_probe").parent_path();
  struct Row {
    const char* name;
    std::function<void(Command&)> change;
    std::string error;
  };
  std::vector<Row> rows = {
      {"relative program",
       [&](Command& c) {
         c.program = "process_probe";
         c.working_directory = programs;  // where a relative lookup would find it
       },
       "the program `process_probe` is not an absolute path"},
      {"NUL in the program", [](Command& c) { c.program = "/bin/true\0-x"s; },
       "the program path holds a NUL byte"},
      {"NUL in an argument",
       [](Command& c) {
         c.args = {"env", "cut\0here"s};
       },
       "argument 2 holds a NUL byte"},
      {"NUL in the working directory", [](Command& c) { c.working_directory = "/tmp\0/x"s; },
       "the working directory path holds a NUL byte"},
      {"empty name",
       [](Command& c) {
         c.environment = base::env::Snapshot{{"", "x"}};
       },
       "an environment name is empty"},
      {"= in a name",
       [](Command& c) {
         c.environment = base::env::Snapshot{{"A=B", "x"}};
       },
       "environment name `A=B` holds \"=\""},
      {"NUL in a name",
       [](Command& c) {
         c.environment = base::env::Snapshot{{"A\0B"s, "x"}};
       },
       "an environment name holds a NUL byte"},
      {"NUL in a value",
       [](Command& c) {
         c.environment = base::env::Snapshot{{"OK", "1"}, {"A", "1\0two"s}};
       },
       "the value of `A` holds a NUL byte"},
  };
  for (const auto& row : rows) {
    auto c = probe({"env"});
    row.change(c);
    auto child = spawn(std::move(c));
    ASSERT_FALSE(child) << row.name << ": started " << child->id();
    EXPECT_EQ(child.error(), row.error) << row.name;
  }
  // "=" in a value is ordinary.
  auto c = probe({"env"});
  c.environment = base::env::Snapshot{{"A", "b=c"}};
  EXPECT_EQ(run(std::move(c)).output.bytes, "A=b=c\n");
}

TEST(Process, ADroppedChildIsNeverLeftAZombie) {
  // Ended before the drop: reaped by the drop itself.
  auto ended = spawn(probe({"exit", "0"}));
  ASSERT_TRUE(ended) << ended.error();
  pid_t first = ended->id();
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(first), &info, WEXITED | WNOWAIT), 0);
  ASSERT_EQ(process_state(first), 'Z');
  { Child dropped = std::move(*ended); }
  EXPECT_EQ(process_state(first), 0);

  // Still running at the drop: let go, not killed, and reaped once it ends. The drop closes the
  // child's input; the child answers that end on a pipe of the test's own, so it is seen alive
  // after the drop.
  int answer[2];
  ASSERT_EQ(::pipe2(answer, O_CLOEXEC | O_NONBLOCK), 0);
  Fd heard(answer[0]);
  auto c = probe({"eof"});
  c.input = Redirect::pipe();
  c.output = Redirect::file(Fd(answer[1]));
  auto running = spawn(std::move(c));
  ASSERT_TRUE(running) << running.error();
  pid_t second = running->id();
  running = tl::unexpected(std::string("dropped"));
  std::string said;
  ASSERT_TRUE(test::eventually([&] {
    char buf[16];
    ssize_t n = ::read(heard.get(), buf, sizeof buf);
    if (n > 0) said.append(buf, static_cast<std::size_t>(n));
    return said == "eof\n";
  }));
  EXPECT_NE(process_state(second), 0);
  EXPECT_NE(process_state(second), 'Z');
  ASSERT_EQ(::kill(second, SIGKILL), 0);
  EXPECT_TRUE(ends(second)) << "state " << process_state(second);
}

// The grandchild holds the output pipes until its input ends, and its input is a pipe the test
// holds: it never lets the pipes go by itself, so a collect that returns was ended by the time
// limit, however long the machine took. Its id comes through a file, which the child has written
// before it ends: the output pipes carry nothing that the limit could cut off.
TEST(Process, CollectSaysWhetherTheChildOrAGrandchildOutlivedTheLimit) {
  for (bool group : {false, true}) {
    SCOPED_TRACE(group ? "group kill" : "child kill");
    test::TempDir dir;
    int feed[2];
    ASSERT_EQ(::pipe2(feed, O_CLOEXEC), 0);
    Fd hold(feed[1]);
    auto c = probe({"grandchild", (dir / "grandchild").string()});
    c.input = Redirect::file(Fd(feed[0]));
    c.own_process_group = true;
    auto child = spawn(std::move(c));
    ASSERT_TRUE(child) << child.error();
    // The child has ended (not yet reaped) before the limit starts, however slow the machine.
    ASSERT_TRUE(test::eventually([&] { return child->has_ended().value_or(false); }));
    pid_t grandchild = 0;
    std::ifstream(dir / "grandchild") >> grandchild;
    ASSERT_GT(grandchild, 0);
    CollectOptions o;
    o.time_limit = 300ms;
    o.kill_process_group = group;
    auto out = collect(*child, o);
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(out->timed_out);
    EXPECT_FALSE(out->killed) << "the child itself ended on its own";
    EXPECT_EQ(out->status.to_string(), "exit status: 0");
    if (group) {
      EXPECT_TRUE(ends(grandchild, /*zombie_ok=*/true)) << "the group kill reaches it";
    } else {
      char state = process_state(grandchild);
      EXPECT_TRUE(state != 0 && state != 'Z') << "only the group kill reaches it: " << state;
      hold.reset();  // its input ends, and so does it
      EXPECT_TRUE(ends(grandchild, /*zombie_ok=*/true));
    }
  }
}

TEST(Process, CollectFeedsTheInputAlongsideTheOutput) {
  // 2 MiB through cat: the child blocks writing its output until it is read, and we would block
  // writing its input if we did not read at the same time.
  std::string input(2 << 20, '\0');
  for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
  auto c = probe({"cat"});
  c.input = Redirect::pipe();
  auto child = spawn(std::move(c));
  ASSERT_TRUE(child);
  CollectOptions o;
  o.input = input;
  o.output_cap = 4 << 20;
  auto out = collect(*child, o);
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->status.success());
  EXPECT_EQ(out->output.bytes, input);

  // A child that reads nothing and exits: the rest of the input is dropped, not an error.
  auto quits = probe({"exit", "3"});
  quits.input = Redirect::pipe();
  auto q = spawn(std::move(quits));
  ASSERT_TRUE(q);
  ignore_sigpipe();
  auto qo = collect(*q, o);
  ASSERT_TRUE(qo) << qo.error();
  EXPECT_EQ(qo->status.code(), 3);
  EXPECT_FALSE(qo->timed_out);
}

}  // namespace
}  // namespace vessa::process
