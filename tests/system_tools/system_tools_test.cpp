/*
 * Checks how a tool call passes arguments and input, caps output, enforces a time limit and
 * reports failure, with small shell scripts in place of the platform's programs. Apart from the
 * check of the defaults, a test fills a Paths, puts it in force with a ScopedPaths and then calls
 * run, so the override has to exist before the call. A tool that exits with 3 or is killed at its
 * limit still gives a value; the error side is for one that could not be started.
 */
#include "system_tools/system_tools.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vessa::system_tools {
namespace {

using namespace std::chrono_literals;

std::filesystem::path write_script(const std::filesystem::path& dir, const std::string& name,
                                   const std::string& body) {
  auto path = dir / name;
  // The stream is a temporary, closed at the end of this statement; a script still open for
  // writing could fail to start with ETXTBSY.
  std::ofstream(path) << "#!/bin/sh\n" << body;
  ::chmod(path.c_str(), 0755);
  return path;
}

TEST(SystemTools, DefaultsAreThePlatformPaths) {
  Paths p;
  EXPECT_EQ(p.of(Tool::osascript), "/usr/bin/osascript");
  EXPECT_EQ(p.of(Tool::open), "/usr/bin/open");
  EXPECT_EQ(p.of(Tool::ditto), "/usr/bin/ditto");
  EXPECT_EQ(p.of(Tool::codesign), "/usr/bin/codesign");
  EXPECT_EQ(p.of(Tool::ps), "/bin/ps");
  EXPECT_EQ(p.of(Tool::ioreg), "/usr/sbin/ioreg");
}

TEST(SystemTools, RunsTheConfiguredToolWithItsArgumentsAndCapturesBothStreams) {
  test::TempDir dir;
  Paths p;
  // Brackets around each argument show where it ends: "a b" must come out as [a b], not as [a][b].
  p.ps = write_script(dir.path(), "ps",
                      "for a in \"$@\"; do printf '[%s]' \"$a\"; done\necho oops >&2\nexit 3\n");
  ScopedPaths scoped(p);
  auto out = run(Tool::ps, {"-o", "rss=", "-p", "a b"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_EQ(out->output.bytes, "[-o][rss=][-p][a b]");
  EXPECT_EQ(out->error.bytes, "oops\n");
  EXPECT_EQ(out->status.code(), 3);
  EXPECT_EQ(out->status.to_string(), "exit status: 3");
}

TEST(SystemTools, InputCapsAndTimeLimit) {
  process::ignore_sigpipe();
  test::TempDir dir;
  Paths p;
  p.osascript = write_script(dir.path(), "osascript", "cat\n");
  p.ioreg = write_script(dir.path(), "ioreg", "head -c 5000 /dev/zero\n");
  p.codesign = write_script(dir.path(), "codesign", "exec sleep 30\n");
  ScopedPaths scoped(p);

  RunOptions with_input;
  // cat writes while it still reads, so input and output have to move together; sending all 300000
  // bytes first would leave both sides blocked on full pipes.
  with_input.input = std::string(300000, 'a');  // more than a pipe holds
  auto echoed = run(Tool::osascript, {}, with_input);
  ASSERT_TRUE(echoed);
  EXPECT_EQ(echoed->output.bytes.size(), 300000u);

  RunOptions capped;
  capped.output_cap = 1024;
  auto cut = run(Tool::ioreg, {}, capped);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->output.bytes.size(), 1024u);
  // The cap limits what is kept, not what is read: 1024 of the 5000 bytes stay, and total counts
  // them all.
  EXPECT_EQ(cut->output.total, 5000u);
  EXPECT_TRUE(cut->status.success());

  RunOptions limited;
  limited.time_limit = 100ms;
  auto hung = run(Tool::codesign, {}, limited);
  ASSERT_TRUE(hung);
  EXPECT_TRUE(hung->timed_out);
  EXPECT_FALSE(hung->status.success());
}

TEST(SystemTools, MissingToolFailsWithTheSystemText) {
  test::TempDir dir;
  Paths p;
  p.ditto = dir.path() / "missing";
  ScopedPaths scoped(p);
  auto out = run(Tool::ditto, {"a", "b"});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "No such file or directory (os error 2)");
  EXPECT_EQ(paths().of(Tool::ditto), dir.path() / "missing");
}

TEST(SystemTools, TheTimeLimitHoldsAgainstAToolThatIgnoresItsInputAndSigterm) {
  // Killing the tool closes the reading end with input still unsent; a write after that raises
  // SIGPIPE, which by default ends the test process.
  process::ignore_sigpipe();
  test::TempDir dir;
  Paths p;
  // The tool ignores SIGTERM, reads none of its input, and leaves a process behind that keeps
  // the input and output pipes open and outlives the limit by far.
  p.codesign =
      write_script(dir.path(), "codesign", "trap '' TERM\nsleep 30 <&0 &\necho $!\nwait\n");
  ScopedPaths scoped(p);
  RunOptions options;
  options.input = std::string(8 << 20, 'i');  // far more than a pipe holds
  options.time_limit = 500ms;
  auto started = std::chrono::steady_clock::now();
  auto out = run(Tool::codesign, {}, options);
  auto took = std::chrono::steady_clock::now() - started;
  ASSERT_TRUE(out) << out.error();
  // Waiting for the pipes to close would take the 30 seconds of the sleep left behind; 5s leaves
  // slack over the 500ms limit.
  EXPECT_LT(took, 5s);
  EXPECT_TRUE(out->timed_out);
  EXPECT_TRUE(out->killed);
  EXPECT_EQ(out->status.to_string(), "signal: 9 (SIGKILL)");
  // The process it left behind went with it.
  int grandchild = std::atoi(out->output.bytes.c_str());
  ASSERT_GT(grandchild, 0) << out->output.bytes;
  const bool gone = test::eventually(
      [&] {
        std::ifstream stat("/proc/" + std::to_string(grandchild) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        // No text means the pid is gone; a state of Z, as in "123 (sleep) Z 1", is a dead process
        // its parent has yet to reap.
        return text.empty() || text.find(") Z ") != std::string::npos;
      },
      test::kHangGuard, 5ms);
  EXPECT_TRUE(gone) << "pid " << grandchild << " still runs";
}

TEST(SystemTools, ARelativeToolPathIsRefused) {
  Paths p;
  p.ps = "ps";
  ScopedPaths scoped(p);
  auto out = run(Tool::ps, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(), "the program `ps` is not an absolute path");
}

}  // namespace
}  // namespace vessa::system_tools
