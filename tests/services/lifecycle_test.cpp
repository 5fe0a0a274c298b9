/*
 * Runs real /bin/sh children to check how a service's output reaches its log file and how a child
 * is ended. A log is attached to a command before the command is spawned, and a full log is moved
 * aside at that moment, not while the child writes. Termination asks with SIGTERM first and uses
 * SIGKILL on a child that ignores it. The last test starts nothing: it checks which error texts
 * lead to a manifest rollback.
 */
#include "services/lifecycle.hpp"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "base/env.hpp"
#include "support/temp_dir.hpp"

namespace vessa::services::lifecycle {
namespace {

namespace fs = std::filesystem;

// `piped`: the script's output is a pipe the test reads.
process::Child spawn_shell(const std::string& script, bool piped = false) {
  process::Command command;
  command.program = "/bin/sh";
  command.args = {"-c", script};
  if (piped) command.output = process::Redirect::pipe();
  auto child = process::spawn(std::move(command));
  EXPECT_TRUE(child) << child.error();
  return std::move(*child);
}

TEST(ServiceLogs, RotatesAtFiveMebibytes) {
  test::TempDir dir;
  fs::path log = dir / "host-server.log";
  fs::path old = dir / "host-server.log.old";
  auto attach_and_write = [&](const std::string& line) {
    process::Command command;
    command.program = "/bin/sh";
    command.args = {"-c", "echo " + line + "; echo " + line + "-err >&2"};
    // ASSERT in a lambda leaves only the lambda, so the checks after each call still run when this
    // one fails.
    ASSERT_TRUE(attach_service_logs(command, ServiceKind::HostServer, dir.path()));
    auto child = process::spawn(std::move(command));
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->wait());
  };
  // One byte under the threshold: appended to.
  dir.write("host-server.log", std::string(kLogRotationBytes - 1, 'x'));
  attach_and_write("one");
  EXPECT_FALSE(fs::exists(old));
  // Both lines arrive in order at the end of one file, so standard output and standard error share
  // the log and append to it.
  EXPECT_TRUE(test::read_file(log).ends_with("one\none-err\n"));
  // At or over it: moved aside first, and a second rotation replaces the first one.
  for (const char* word : {"two", "three"}) {
    dir.write("host-server.log", std::string(kLogRotationBytes, word[0]));
    attach_and_write(word);
    EXPECT_EQ(test::read_file(log), std::string(word) + "\n" + word + "-err\n");
    // The exact size also shows, on the second pass, that the old file was not appended to: it
    // holds one log's worth, not two.
    EXPECT_EQ(test::read_file(old), std::string(kLogRotationBytes, word[0]));
  }
  // The log was moved aside in the last pass, so this is the mode of the file attach_service_logs
  // created, 0600.
  EXPECT_EQ((fs::status(log).permissions() & fs::perms::all),
            fs::perms::owner_read | fs::perms::owner_write);
}

TEST(ServiceLogs, OpenFailureNamesThePath) {
  test::TempDir dir;
  process::Command command;
  auto missing = dir / "missing";
  // The folder does not exist and is not created here; the caller has to make it first.
  auto r = attach_service_logs(command, ServiceKind::ComputeRouter, missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "failed to open " + (missing / "compute-router.log").string() +
                           ": No such file or directory (os error 2)");
}

TEST(TerminateChild, PoliteThenForced) {
  {
    // `exec` puts sleep in the shell's place, so the signal reaches sleep itself. Otherwise it
    // could end the shell and leave sleep running for its 30 seconds.
    auto child = spawn_shell("exec sleep 30");
    auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(terminate_child(child, ServiceKind::HostServer));
    EXPECT_LT(std::chrono::steady_clock::now() - start, kTerminationGrace);
    ASSERT_TRUE(child.status());
    EXPECT_EQ(child.status()->signal(), SIGTERM);
  }
  {
    // The shell loops over short sleeps instead of one long one, so after SIGKILL ends the shell,
    // a leftover sleep is gone within 0.05 s.
    auto child = spawn_shell("trap '' TERM; echo trapped; while :; do sleep 0.05; done", true);
    // Its line comes once the trap is in place.
    char first = 0;
    // This read blocks until the script has printed. A SIGTERM sent before the trap was set would
    // end the shell, and the SIGKILL check below would fail.
    ASSERT_EQ(::read(child.output().get(), &first, 1), 1);
    ASSERT_TRUE(terminate_child(child, ServiceKind::HostServer));
    ASSERT_TRUE(child.status());
    EXPECT_EQ(child.status()->signal(), SIGKILL);
  }
}

TEST(TerminateChild, ReapedElsewhere) {
  auto child = spawn_shell("exit 0");
  int raw;
  ASSERT_EQ(::waitpid(child.id(), &raw, 0), child.id());
  // The signal finds no process (not an error); the status query then has no child to ask.
  auto r = terminate_child(child, ServiceKind::ComputeRouter);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().starts_with("failed to inspect ComputeRouter shutdown: ")) << r.error();
}

TEST(ManifestRollbackAdvice, WordsAndOverrideVariables) {
  base::env::ScopedOverride env;
  // Cleared first, since an override left in the caller's environment would turn the expected
  // advice off.
  env.set("KESTRO_HOST_SERVER_BIN", std::nullopt).set("KESTRO_COMPUTE_ROUTER_BIN", std::nullopt);
  struct Row {
    std::string text;
    bool advice;
  };
  // Letter case does not matter: "ARTIFACT" and "Resource Download" count as well. The last row
  // speaks of the service's own behaviour, which an older manifest is not expected to cure.
  for (const auto& row :
       std::vector<Row>{{"invalid resource manifest: x", true},
                        {"failed to cache host-server ARTIFACT: x", true},
                        {"resource checksum mismatch", true},
                        {"resource signature error", true},
                        {"failed to prepare verified compute Task Bundles", true},
                        {"task bundle missing", true},
                        {"Resource Download failed: 500", true},
                        {"HostServer exited before its IPC socket became ready", false}}) {
    EXPECT_EQ(should_attempt_manifest_rollback(ServiceKind::HostServer, row.text), row.advice)
        << row.text;
  }
  env.set("KESTRO_HOST_SERVER_BIN", "");
  // An override variable turns the advice off for its own service only; the same text still earns
  // it for the compute router.
  EXPECT_FALSE(should_attempt_manifest_rollback(ServiceKind::HostServer, "resource download"));
  EXPECT_TRUE(should_attempt_manifest_rollback(ServiceKind::ComputeRouter, "resource download"));
}

}  // namespace
}  // namespace vessa::services::lifecycle
