// Two real launches of a shell with the updater and the update framework: 2.4.0 finds 2.5.0,
// downloads and verifies it and hands it to the apply helper, which swaps it in once the shell
// has exited and starts it with the restart evidence; the restarted 2.5.0 is offered 2.6.0 and
// defers it. A package that comes up as another version is named as such; a helper killed while
// extracting leaves 2.4.0 installed; a package that was replaced after its download, or cannot
// be extracted, is not installed and 2.4.0 comes back saying why; the part of a package a killed
// launch left behind goes at the next check.
#include <signal.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>

#include "app_lifecycle/log_reader.hpp"
#include "base/env.hpp"
#include "core_api.hpp"
#include "process/process.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/paths.hpp"
#include "support/zip_builder.hpp"

namespace vessa::updater {
namespace {

namespace fs = std::filesystem;
using test::ZipEntrySpec;

std::string record(const std::string& version) {
  return R"({"id":"io.kestro.vessa","version":")" + version + R"(","channel":"vessa"})";
}

ZipEntrySpec executable(std::string name, std::string content) {
  ZipEntrySpec e{std::move(name), std::move(content)};
  e.external_attributes = 0100755u << 16;
  return e;
}

// Whether the process has ended (gone, or a zombie nobody reaped yet).
bool ended(pid_t pid) {
  if (::kill(pid, 0) != 0) return true;
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  std::getline(stat, line);
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
}

struct Launches {
  test::TempDir dir;
  test::HttpServer server{test::HttpServer::Scheme::https};
  std::string package;
  fs::path app = dir / "inst/app";
  fs::path packages = dir / "inst/app.packages";
  // While set, the package is answered in part and then stalls.
  std::atomic<bool> stall_package{false};

  // `installed` is what the package records; `helper_prelude` runs in the helper's script first,
  // with the helper's arguments ("$4" is the package); `extra` entries follow the programs.
  explicit Launches(const std::string& installed, const std::string& helper_prelude = "",
                    std::vector<ZipEntrySpec> extra = {}) {
    std::string exe =
        "#!/bin/sh\nexec '" + test::test_program("updater_launch_probe").string() + "' \"$@\"\n";
    std::string helper = "#!/bin/sh\necho $$ > '" + (dir / "helper.pid").string() + "'\n" +
                         helper_prelude + "exec '" + vessa::test::binary_dir() +
                         "/" KESTRO_UPDATE_HELPER "' \"$@\"\n";
    (void)dir.write("inst/app/kestro", exe, fs::perms::owner_all);
    (void)dir.write("inst/app/kestro-update-helper", helper, fs::perms::owner_all);
    (void)dir.write("inst/app/kestro-package.json", record("2.4.0"));
    std::vector<ZipEntrySpec> entries{executable("kestro", exe),
                                      executable("kestro-update-helper", helper)};
    entries.insert(entries.end(), extra.begin(), extra.end());
    entries.push_back({"kestro-package.json", record(installed)});
    package = test::build_zip(entries);
    // The installed version decides what the feed offers: 2.5.0 to 2.4.0, then 2.6.0.
    server.get(test::kFeedPath, [this](const httplib::Request& req, httplib::Response& res) {
      std::string version = req.get_param_value("localVersion") == "2.4.0" ? "2.5.0" : "2.6.0";
      res.set_header("X-Kestro-Velopack-Release-Id", "rel-1");
      res.set_content(test::feed_document(package, "io.kestro.vessa", 0, version),
                      "application/json");
    });
    server.get(test::package_path_of("2.5.0"),
               [this, stalled = server.stalled(package.size(), package.size() / 2)](
                   const httplib::Request& req, httplib::Response& res) {
                 if (stall_package) return stalled(req, res);
                 res.set_content(package, "application/octet-stream");
               });
    server.start();
  }

  // Starts 2.4.0 and waits for it to end.
  void launch() {
    auto child = start();
    ASSERT_TRUE(child) << child.error();
    auto status = child->wait();
    ASSERT_TRUE(status);
  }
  Result<process::Child> start() {
    process::Command command;
    command.program = app / "kestro";
    auto environment = base::env::snapshot();
    environment["VESSA_PACKAGED"] = "1";
    environment["PROBE_EXECUTABLE"] = (app / "kestro").string();
    environment["PROBE_REPORT"] = (dir / "report.jsonl").string();
    environment["PROBE_LOG"] = (dir / "events.log").string();
    environment["PROBE_CA"] = test::test_certificates().ca.string();
    environment["PROBE_ORIGIN"] = "https://localhost:" + std::to_string(server.port());
    environment.erase("KESTRO_UPDATE_FRAMEWORK_HOOK");
    command.environment = environment;
    return process::spawn(std::move(command));
  }
  std::vector<nlohmann::json> reports() {
    std::vector<nlohmann::json> out;
    std::istringstream lines(test::read_file(dir / "report.jsonl"));
    for (std::string line; std::getline(lines, line);) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  std::string installed_record() { return test::read_file(app / "kestro-package.json"); }
};

TEST(TwoLaunches, InstallsTheUpdateAndDefersTheNextOne) {
  struct Row {
    const char* what;
    std::string packaged;
    std::string deferral;
  };
  const Row rows[] = {
      {"the expected version", "2.5.0",
       "Velopack restarted expected target 2.5.0, but update 2.6.0 is already available; the "
       "additional automatic update is deferred until the next app launch"},
      {"another version", "2.5.1",
       "Velopack restarted installed version 2.5.1 instead of expected target 2.5.0; automatic "
       "update to 2.6.0 is deferred until the next app launch"},
  };
  for (const auto& row : rows) {
    Launches l(row.packaged);
    l.launch();
    ASSERT_TRUE(test::eventually([&] { return l.reports().size() == 2; }, test::kHangGuard))
        << row.what << ": " << test::read_file(l.dir / "report.jsonl");
    auto reports = l.reports();
    EXPECT_EQ(reports[0]["args"], nlohmann::json::array()) << row.what;
    EXPECT_EQ(reports[0]["outcome"], "Ready") << row.what;
    EXPECT_EQ(reports[0]["applied"], true) << row.what;
    EXPECT_EQ(reports[0]["info"]["state"], "relaunching") << row.what;
    EXPECT_EQ(reports[1]["args"], nlohmann::json::array({"--kestro-velopack-target-version=2.5.0"}))
        << row.what << ": exactly the restart arguments";
    EXPECT_EQ(reports[1]["outcome"], "Deferred") << row.what;
    EXPECT_EQ(reports[1]["info"]["error"], row.deferral) << row.what;
    EXPECT_EQ(reports[1]["info"]["errorPhase"], "install") << row.what;
    EXPECT_EQ(l.installed_record(), record(row.packaged)) << row.what;
  }
}

TEST(TwoLaunches, AHelperKilledWhileExtractingLeavesTheInstalledVersion) {
  // The helper may write no file above 64 blocks: the payload's write ends it with SIGXFSZ.
  Launches l("2.5.0", "ulimit -c 0\nulimit -f 64\n", {{"payload.bin", std::string(4 << 20, 'z')}});
  l.launch();
  ASSERT_EQ(l.reports().size(), 1u);
  EXPECT_EQ(l.reports()[0]["applied"], true);
  pid_t helper = 0;
  ASSERT_TRUE(test::eventually([&] {
    std::ifstream in(l.dir / "helper.pid");
    return static_cast<bool>(in >> helper);
  }));
  ASSERT_TRUE(test::eventually([&] { return ended(helper); }, test::kHangGuard));
  EXPECT_EQ(l.installed_record(), record("2.4.0"));
  bool staging = false;
  for (const auto& entry : fs::directory_iterator(l.dir / "inst")) {
    if (entry.path().filename().string().rfind(".app.extract-", 0) == 0) {
      staging = true;
      EXPECT_LT(fs::file_size(entry.path() / "payload.bin"), std::uintmax_t{4} << 20)
          << "it ended in the middle of the payload";
    }
  }
  EXPECT_TRUE(staging) << "the partial tree stays in its staging folder";
  EXPECT_EQ(l.reports().size(), 1u) << "nothing was restarted";
}

// The helper refused the package: 2.4.0 stays installed and comes back as the restart the install
// asked for; that launch reports why, once, and defers the update it could not install, while
// what the page reads after that check is still why the install failed.
void expect_refused_and_restarted(Launches& l, const std::string& what, const std::string& reason) {
  ASSERT_TRUE(test::eventually([&] { return l.reports().size() == 2; }, test::kHangGuard))
      << what << ": the installed version was not restarted";
  auto reports = l.reports();
  EXPECT_EQ(reports[0]["applied"], true) << what;
  EXPECT_EQ(l.installed_record(), record("2.4.0")) << what << ": nothing installed";
  EXPECT_EQ(reports[1]["args"], nlohmann::json::array({"--kestro-velopack-target-version=2.5.0"}))
      << what;
  nlohmann::json start = reports[1]["startInfo"];
  EXPECT_EQ(start.value("state", ""), "failed-open-installed") << what;
  EXPECT_EQ(start.value("errorPhase", ""), "install") << what;
  std::string error = start.value("error", "");
  EXPECT_EQ(error.rfind("update install failed: failed to apply " + l.packages.string(), 0), 0u)
      << what << ": " << error;
  EXPECT_NE(error.find(reason), std::string::npos) << what << ": " << error;
  auto events = test::events_with_prefix(l.dir / "events.log", "updater.install_failed");
  ASSERT_EQ(events.size(), 1u) << what;
  EXPECT_EQ(events[0].second["error"], error) << what;
  EXPECT_EQ(events[0].second["phase"], "install") << what;
  // The restart does not install the update again: its check defers it, and says so in the
  // log, but the page's next status query still tells of the failed install.
  EXPECT_EQ(reports[1]["outcome"], "Deferred") << what;
  auto deferrals =
      test::events_with_prefix(l.dir / "events.log", "updater.automatic_reapply_deferred");
  ASSERT_EQ(deferrals.size(), 1u) << what;
  EXPECT_EQ(deferrals[0].second["error"],
            "Velopack restarted installed version 2.4.0 instead of expected target 2.5.0; "
            "automatic update to 2.5.0 is deferred until the next app launch")
      << what;
  EXPECT_EQ(reports[1]["info"], start) << what << ": " << reports[1]["info"].dump();
  EXPECT_FALSE(fs::exists(l.packages / "install-failure.json")) << what << ": told once";
  for (const auto& entry : fs::directory_iterator(l.dir / "inst"))
    EXPECT_NE(entry.path().filename().string().rfind(".app.extract-", 0), 0u) << what;
}

TEST(TwoLaunches, APackageReplacedAfterItsDownloadIsNotInstalled) {
  struct Row {
    const char* what;
    std::string swap;  // shell commands of the helper, before it waits for the shell's end
    std::string reason;
  };
  const Row rows[] = {
      {"other bytes under the same name",
       "printf 'ZZZZ' | dd of=\"$4\" bs=1 seek=40 conv=notrunc 2>/dev/null\n",
       "the package does not match the SHA-256 digest of the release feed"},
      {"a link to the very package", "cp \"$4\" \"$4.copy\" && ln -sf \"$4.copy\" \"$4\"\n",
       "Too many levels of symbolic links"},
      {"a larger file", "printf 'tail' >> \"$4\"\n", "bytes, the release feed states"},
  };
  for (const auto& row : rows) {
    Launches l("2.5.0", row.swap);
    l.launch();
    EXPECT_EQ(fs::status(l.packages).permissions() & fs::perms::all, fs::perms::owner_all)
        << row.what << ": the packages folder is the user's alone";
    expect_refused_and_restarted(l, row.what, row.reason);
  }
}

TEST(TwoLaunches, APackageThatFailsToExtractRestartsTheInstalledVersion) {
  Launches l("2.5.0", "", {{"../outside.txt", "x"}});
  l.launch();
  expect_refused_and_restarted(l, "an entry outside the tree",
                               "resource archive contains an unsafe path");
  EXPECT_FALSE(fs::exists(l.dir / "inst/outside.txt"));
}

TEST(TwoLaunches, TheNextCheckRemovesTheDownloadOfAKilledLaunch) {
  Launches l("2.5.0");
  l.stall_package = true;
  auto first = l.start();
  ASSERT_TRUE(first) << first.error();
  fs::path partial;
  ASSERT_TRUE(test::eventually(
      [&] {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(l.packages, ec)) {
          std::string name = entry.path().filename().string();
          if (name.rfind("Kestro-", 0) == 0 && name.ends_with("-full.nupkg") &&
              fs::file_size(entry.path(), ec) == l.package.size() / 2)
            partial = entry.path();
        }
        return !partial.empty();
      },
      test::kHangGuard));
  ASSERT_TRUE(first->kill());
  ASSERT_TRUE(fs::exists(partial)) << "the killed launch left its part of the package";

  l.stall_package = false;
  l.launch();
  ASSERT_TRUE(test::eventually([&] { return l.reports().size() == 2; }, test::kHangGuard));
  EXPECT_EQ(l.installed_record(), record("2.5.0"));
  EXPECT_FALSE(fs::exists(partial)) << "the next check removed it";
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(l.packages, ec))
    EXPECT_EQ(entry.path().filename().string().find(".nupkg"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace vessa::updater
