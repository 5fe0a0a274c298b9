// Installing a reserved update on the page's request: each failure puts the update back with its
// text and event, restarts exactly the services that ran, and a later install still succeeds;
// the hand-off starts the apply helper with the restart evidence and asks the shell to quit.
#include "updater/install.hpp"

#include <gtest/gtest.h>

#include "app_lifecycle/log_reader.hpp"
#include "observability/event_log.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace vessa::updater {
namespace {

namespace uf = update_framework;
using services::ServiceKind;

class NoSource final : public uf::UpdateSource {
 public:
  uf::FrameworkResult<uf::Feed> get_release_feed(const std::string&, const uf::InstalledApp&,
                                                 const std::string&) override {
    return uf::failure(uf::Error::plain("no feed here"));
  }
  uf::FrameworkResult<void> download_release_entry(const uf::Asset&, const std::filesystem::path&,
                                                   std::optional<uf::ProgressSender>) override {
    return uf::failure(uf::Error::plain("no package here"));
  }
};

// The supervisor as the install sees it, with scripted failures and a record of every call.
class FakeSupervisor final : public HeldSupervisor {
 public:
  bool host_runs = false, compute_runs = false;
  std::optional<std::string> stop_error;
  std::map<ServiceKind, std::string> start_error;
  std::vector<std::string> calls;
  int locks = 0;

  Result<bool> is_running(ServiceKind kind) override {
    return kind == ServiceKind::HostServer ? host_runs : compute_runs;
  }
  Status stop_all() override {
    calls.emplace_back("stop_all");
    if (stop_error) return fail(*stop_error);
    host_runs = compute_runs = false;
    return ok();
  }
  Result<bool> start_once(ServiceKind kind) override {
    calls.push_back("start " + std::string(services::display_name(kind)));
    if (start_error.count(kind)) return fail(start_error[kind]);
    (kind == ServiceKind::HostServer ? host_runs : compute_runs) = true;
    return true;
  }
  void record_explicit_start(ServiceKind kind, bool succeeded) override {
    calls.push_back(std::string(succeeded ? "wanted " : "not wanted ") +
                    std::string(services::display_name(kind)));
  }
};

// A held view that forwards to the fake, so the fake outlives each lock.
class Forward final : public HeldSupervisor {
 public:
  explicit Forward(FakeSupervisor& f) : f_(f) {}
  Result<bool> is_running(ServiceKind k) override { return f_.is_running(k); }
  Status stop_all() override { return f_.stop_all(); }
  Result<bool> start_once(ServiceKind k) override { return f_.start_once(k); }
  void record_explicit_start(ServiceKind k, bool s) override { f_.record_explicit_start(k, s); }

 private:
  FakeSupervisor& f_;
};

constexpr const char* kPackageSha256 =
    "2d711642b726b04401627ca9fbac32f5c8530fb1903cc4db02258717921a4881";

struct Installation {
  test::TempDir dir;
  std::shared_ptr<UpdaterRuntime> updater = UpdaterRuntime::from_restart_args({"/app/kestro"});
  FakeSupervisor supervisor;
  int quits = 0;

  Installation() {
    (void)dir.write("app/kestro-package.json",
                    R"({"id":"io.kestro.vessa","version":"2.4.0","channel":"vessa"})");
    // The helper records what it was given.
    (void)dir.write("helper", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\n",
                    std::filesystem::perms::owner_all);
    EXPECT_TRUE(observability::set_log_path(dir / "events.log"));
  }
  // Reserves `version` with its package on disk; `helper` is where the apply helper lives.
  void reserve(const std::string& version, bool electron = false, std::string helper = "helper",
               std::string sha256 = kPackageSha256) {
    auto manager = uf::UpdateManager::create(std::make_shared<NoSource>(), {},
                                             uf::Locator{dir / "app/kestro", dir / helper});
    ASSERT_TRUE(manager) << manager.error().display();
    uf::UpdateDescription update;
    // The package "x" with its SHA-256 digest, which the helper is handed.
    update.target_full_release = {"io.kestro.vessa",
                                  version,
                                  "Full",
                                  "Kestro-x-full.nupkg",
                                  "",
                                  std::move(sha256),
                                  1,
                                  "",
                                  ""};
    (void)dir.write("app.packages/Kestro-x-full.nupkg", "x");
    ASSERT_TRUE(updater->finish_ready_with_reservation(update, *manager, electron, false));
  }
  Status install(bool rollback = false) {
    LockSupervisor lock = [this]() -> Result<std::unique_ptr<HeldSupervisor>> {
      ++supervisor.locks;
      return std::unique_ptr<HeldSupervisor>(std::make_unique<Forward>(supervisor));
    };
    return commands::quit_and_install_pending(*updater, lock, rollback, [this] { ++quits; });
  }
  std::string info() { return to_json(updater->info().value()).dump(); }
  std::vector<std::string> events() {
    std::vector<std::string> out;
    for (auto& [event, fields] : test::events_with_prefix(dir / "events.log", "updater.")) {
      out.push_back(event + (fields.contains("error") ? " " + fields["error"].get<std::string>()
                                                      : " " + fields["state"].get<std::string>()));
    }
    return out;
  }
};

TEST(QuitAndInstall, EachFailurePutsTheUpdateBackAndRestartsWhatRan) {
  struct Row {
    const char* what;
    std::string version = "2.5.0";
    bool host = false, compute = false;
    std::optional<std::string> stop_error;
    std::map<ServiceKind, std::string> start_error;
    std::string helper = "helper";
    std::string text;  // a trailing "…" matches a prefix
    std::string event;
    std::vector<std::string> calls;
    std::string sha256 = kPackageSha256;
  };
  const std::vector<Row> rows = {
      {"evidence",
       "v2.5.0",
       true,
       true,
       {},
       {},
       "helper",
       "failed to prepare Velopack restart evidence: Velopack target version is invalid: …",
       "updater.restart_evidence_failed",
       {}},
      {"stop, recovered",
       "2.5.0",
       true,
       false,
       "HostServer: busy",
       {},
       "helper",
       "failed to stop services before Velopack update: HostServer: busy",
       "updater.service_shutdown_failed",
       {"stop_all", "start HostServer", "wanted HostServer"}},
      {"stop, recovery failed too",
       "2.5.0",
       true,
       true,
       "both: busy",
       {{ServiceKind::HostServer, "no executable"}},
       "helper",
       "failed to stop services before Velopack update: both: busy; service recovery also failed: "
       "HostServer: no executable",
       "updater.service_shutdown_failed",
       {"stop_all", "start HostServer", "not wanted HostServer", "start ComputeRouter",
        "wanted ComputeRouter"}},
      {"hand-off, only ComputeRouter ran",
       "2.5.0",
       false,
       true,
       {},
       {},
       "missing-helper",
       "failed to launch Velopack updater: …",
       "updater.install_launch_failed",
       {"stop_all", "start ComputeRouter", "wanted ComputeRouter"}},
      {"hand-off, recovery failed too",
       "2.5.0",
       true,
       false,
       {},
       {{ServiceKind::HostServer, "socket never accepted"}},
       "missing-helper",
       "failed to launch Velopack updater: …; service recovery also failed: HostServer: socket "
       "never accepted",
       "updater.install_launch_failed",
       {"stop_all", "start HostServer", "not wanted HostServer"}},
      {"hand-off, no digest to check the package against",
       "2.5.0",
       true,
       false,
       {},
       {},
       "helper",
       "failed to launch Velopack updater: update 2.5.0 has no SHA-256 digest to verify its "
       "package",
       "updater.install_launch_failed",
       {"stop_all", "start HostServer", "wanted HostServer"},
       ""},
  };
  for (const auto& row : rows) {
    Installation inst;
    inst.reserve(row.version, false, row.helper, row.sha256);
    inst.supervisor.host_runs = row.host;
    inst.supervisor.compute_runs = row.compute;
    inst.supervisor.stop_error = row.stop_error;
    inst.supervisor.start_error = row.start_error;
    auto installed = inst.install();
    ASSERT_FALSE(installed) << row.what;
    const std::string& text = installed.error();
    if (auto at = row.text.find("…"); at != std::string::npos) {
      EXPECT_EQ(text.rfind(row.text.substr(0, at), 0), 0u) << row.what << ": " << text;
      std::string tail = row.text.substr(at + std::string("…").size());
      EXPECT_EQ(text.substr(text.size() - std::min(text.size(), tail.size())), tail)
          << row.what << ": " << text;
    } else {
      EXPECT_EQ(text, row.text) << row.what;
    }
    EXPECT_EQ(inst.supervisor.calls, row.calls) << row.what;
    EXPECT_EQ(inst.quits, 0) << row.what;
    nlohmann::ordered_json info = to_json(inst.updater->info().value());
    EXPECT_EQ(info["status"], "ready") << row.what;
    EXPECT_EQ(info["state"], "failed-open-installed") << row.what;
    EXPECT_EQ(info["errorPhase"], "install") << row.what;
    EXPECT_EQ(info["error"], text) << row.what;
    std::vector<std::string> events{"updater.state_transition installing"};
    if (row.version == "2.5.0") events.emplace_back("updater.state_transition relaunching");
    events.emplace_back("updater.state_transition failed-open-installed");
    events.push_back(row.event + " " + text);
    EXPECT_EQ(inst.events(), events) << row.what;

    // The update was reserved again and the updater left idle: a second install goes through
    // once the fault is gone.
    if (row.version != "2.5.0") continue;
    inst.supervisor = FakeSupervisor{};
    if (row.helper != "helper" || row.sha256.empty()) {
      inst.updater->finish_error(UpdateErrorPhase::Install, "x");
      inst.reserve("2.5.0");
    }
    ASSERT_TRUE(inst.install()) << row.what;
    EXPECT_EQ(inst.quits, 1) << row.what;
  }
}

TEST(QuitAndInstall, HandsTheHelperTheEvidenceAndQuits) {
  Installation inst;
  inst.reserve("2.5.0-beta.2+b7", true);
  inst.supervisor.host_runs = inst.supervisor.compute_runs = true;
  ASSERT_TRUE(inst.install());
  EXPECT_EQ(inst.quits, 1);
  EXPECT_EQ(inst.supervisor.calls, std::vector<std::string>{"stop_all"})
      << "the services stay stopped";
  EXPECT_EQ(to_json(inst.updater->info().value())["state"], "relaunching");
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(inst.dir / "helper.args"); }));
  std::string args;
  ASSERT_TRUE(test::eventually([&] {
    args = test::read_file(inst.dir / "helper.args");
    return args.find("\n--\n") != std::string::npos && args.back() == '\n';
  }));
  std::string tail = args.substr(args.find("\n--\n") + 4);
  EXPECT_EQ(tail, "--kestro-velopack-target-version=2.5.0-beta.2+b7\n")
      << "an Electron reservation installed on the page's request carries the evidence only";
  EXPECT_NE(args.find("--wait-pid\n" + std::to_string(::getpid()) + "\n"), std::string::npos);
  EXPECT_NE(args.find("--restart\n"), std::string::npos);
  EXPECT_NE(args.find("--sha256\n" + std::string(kPackageSha256) + "\n--size\n1\n"),
            std::string::npos)
      << "the helper checks the package against what the feed stated";

  // The rollback asks for its argument after the evidence.
  Installation rollback;
  rollback.reserve("2.5.0", true);
  ASSERT_TRUE(rollback.install(true));
  ASSERT_TRUE(test::eventually([&] {
    std::error_code ec;
    if (!std::filesystem::exists(rollback.dir / "helper.args", ec)) return false;
    auto text = test::read_file(rollback.dir / "helper.args");
    return text.ends_with(
        "--\n--kestro-velopack-target-version=2.5.0\n"
        "--kestro-vessa-migration-rollback\n");
  }));
}

TEST(QuitAndInstall, RefusalsThatTouchNothing) {
  Installation inst;
  EXPECT_EQ(inst.install().error(), "no verified Velopack update is ready to install");
  EXPECT_EQ(inst.install(true).error(), "no verified Velopack update is ready to install");
  EXPECT_EQ(inst.info(), R"({"status":"up-to-date","state":"no-update"})");
  ASSERT_TRUE(inst.updater->begin_check().value());
  EXPECT_EQ(inst.install().error(), "an updater check or download is still in progress");
  inst.updater->finish_error(UpdateErrorPhase::Check, "x");

  inst.reserve("2.5.0");
  EXPECT_EQ(inst.install(true).error(),
            "Electron migration recovery has no verified Electron update");
  EXPECT_EQ(
      inst.info(),
      R"({"releaseName":"2.5.0","status":"ready","state":"failed-open-installed","error":"Electron migration recovery requires a verified Electron handover update","errorPhase":"install","downloadProgress":100})");
  EXPECT_TRUE(inst.events().empty()) << "nothing is logged";
  EXPECT_EQ(inst.supervisor.locks, 0) << "the supervisor is not touched";
  EXPECT_EQ(inst.quits, 0);
}

}  // namespace
}  // namespace vessa::updater
