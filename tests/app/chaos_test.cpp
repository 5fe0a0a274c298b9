// The assembled shell under faults, in-process on the sim backend against the loopback world: one
// row per fault (a native service killed while a page call waits on it, the front and the Core API
// gone and back, the disk full under a write), each checked for what the page hears, for the shell
// going on, and for nothing lost: the values stored before the fault read back after it, from the
// page and from the file on disk.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <ostream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/in_process_run.hpp"
#include "app_lifecycle/log_reader.hpp"
#include "base/json.hpp"
#include "framework/window.hpp"
#include "local/local_world.hpp"
#include "observability/event_log.hpp"
#include "preload/storage.hpp"
#include "support/eventually.hpp"
#include "support/tmpfs.hpp"
#include "zerka_resources_cache/payloads.hpp"

namespace vessa::app {
namespace {

using nlohmann::json;
using test_run::RunningShell;
using test_run::Start;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A start-up on a busy machine downloads, installs and starts two services; a call answers well
// inside this or is taken for hung.
constexpr const char* kRequestId = "m_0000000000000000049";

// run_row turns each value into one check. The three kill faults share one method and differ only
// in the program, command and arguments they pass; every other value has a method of its own.
enum class Fault {
  host_server_killed,
  compute_router_killed,
  compute_router_killed_during_a_task,
  front_down_at_start,
  front_stopped_mid_session,
  core_api_fails_mid_start_up,
  core_api_stopped_mid_session,
  disk_full_storage_write,
  disk_full_cache_put,
  disk_full_log_write,
  disk_full_item_install,
  disk_full_at_start,
};

// The rows run in sessions: one start-up of the shell serves the rows of its session in table
// order, each row on the session the rows before it left (so a start-up costs CI once per
// session, not once per row).
enum class Session {
  services,           // front and Core API up: the services run
  front_down,         // the front stopped before the start
  core_api_failing,   // the Core API fails from the start (the document is the cache's)
  small_disk,         // the user data and the event log on a small tmpfs
  disk_full_at_start  // that tmpfs full before the start
};

// NOLINTNEXTLINE(clang-analyzer-optin.performance.Padding): a table laid out for reading
struct Row {
  // Names the row in the test's trace, so a failure deep in a shared helper still says which fault
  // was running.
  const char* name;
  Fault fault;
  Session session;
  // Printed beside what the row saw, for a reader to compare. No code checks it, so a change to a
  // row's assertions needs this text changed by hand.
  const char* expected;
};

// clang-format off
const Row kRows[] = {
    {"HostServerKilledWhileACallWaits", Fault::host_server_killed, Session::services,
     "twice: the waiting call answers an error; the watchdog restarts the host server "
     "(service.recovered, the reconnect event), the second time after its back-off; the next call "
     "succeeds"},
    {"ComputeRouterKilledWhileACallWaits", Fault::compute_router_killed, Session::services,
     "twice: the waiting call answers an error; the watchdog restarts the compute router; the "
     "next call succeeds"},
    {"ComputeRouterKilledWhileATaskStartWaits", Fault::compute_router_killed_during_a_task, Session::services,
     "the waiting task start answers its structured failure; the router is restarted; the next "
     "task start succeeds"},
    {"FrontDownAtStartThenBack", Fault::front_down_at_start, Session::front_down,
     "main shows the offline page; opening the front is refused while it is down, and moves main "
     "to the front once it is back"},
    {"FrontStoppedMidSessionThenBack", Fault::front_stopped_mid_session, Session::services,
     "the start-up check says offline while the front is down, online once it is back; the "
     "session goes on"},
    {"CoreApiFailsMidStartUp", Fault::core_api_fails_mid_start_up, Session::core_api_failing,
     "the document comes from the verified cache, the service downloads fail: the native "
     "start-up fails, the front stays; once the Core API is back a service start succeeds"},
    {"CoreApiStoppedMidSessionThenBack", Fault::core_api_stopped_mid_session, Session::services,
     "the session needs nothing of it: a service stopped and started again runs from its verified "
     "cache while the Core API refuses connections, and once it is back"},
    {"DiskFullDuringAStorageWrite", Fault::disk_full_storage_write, Session::small_disk,
     "the write answers the system's error; the previous value stays, in the page and on disk; "
     "once there is room the write succeeds"},
    {"DiskFullDuringACachePut", Fault::disk_full_cache_put, Session::small_disk,
     "the put answers an error; the previous envelope stays; once there is room the put "
     "succeeds"},
    {"DiskFullDuringLogWrites", Fault::disk_full_log_write, Session::small_disk,
     "calls that log still answer; the records written before stay whole; once there is room the "
     "log goes on with whole records"},
    {"DiskFullDuringAnItemInstall", Fault::disk_full_item_install, Session::small_disk,
     "the install is refused for want of room, or its commit fails, and is aborted; the item "
     "installed before stays whole; once there is room the install succeeds"},
    {"DiskFullAtStart", Fault::disk_full_at_start, Session::disk_full_at_start,
     "the verified cache needs no room: the start-up reaches its windows and only the service "
     "downloads fail; the stored values stay; the shell still answers and quits cleanly"},
};
// clang-format on

// Conditions here read the whole event log or /proc: asked every 20 ms, not at every turn.
template <typename Condition>
bool soon(Condition&& condition) {
  return test::eventually(std::forward<Condition>(condition), test::kHangGuard, 20ms);
}

// A file that cannot be opened reads as an empty string, not as an error. parent_of counts on this
// for a process that exits between the listing of /proc and the read.
std::string read_text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// A snapshot only: a listed process may be gone by the time a caller looks at it, so parent_of and
// child_named both accept a pid that no longer exists.
std::vector<pid_t> processes() {
  std::vector<pid_t> out;
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename().string();
    // /proc also holds entries such as "self" and "meminfo"; only the all-digit names are
    // processes, and only those can go through stol without throwing.
    if (!name.empty() && std::all_of(name.begin(), name.end(), ::isdigit))
      out.push_back(static_cast<pid_t>(std::stol(name)));
  }
  return out;
}

// The stat line reads "pid (name) state parent ...", and the name may itself hold spaces and
// brackets, so parsing starts after the last bracket. For "42 (a) b) S 7" the rest is "S 7", which
// gives state S and parent 7.
pid_t parent_of(pid_t pid) {
  std::string stat = read_text(fmt::format("/proc/{}/stat", pid));
  auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(stat.substr(close + 2));
  char state = 0;
  pid_t parent = 0;
  rest >> state >> parent;
  // A killed child stays in /proc as a zombie until it is reaped. Giving it parent 0, which is
  // never this process, keeps child_named from returning the process a row has just killed.
  return state == 'Z' ? 0 : parent;
}

// The running child of this process (the shell runs in it) whose program name starts `prefix`.
std::optional<pid_t> child_named(const std::string& prefix) {
  for (pid_t pid : processes()) {
    // Direct children only, so a program of the same name run by another shell or test on the
    // machine is not picked and killed.
    if (parent_of(pid) != ::getpid()) continue;
    std::error_code ec;
    // The error_code overload gives an empty path when the process has just exited or its link
    // cannot be read. An empty name matches no non-empty prefix, so the search goes on instead of
    // throwing.
    auto exe = fs::read_symlink(fmt::format("/proc/{}/exe", pid), ec).filename().string();
    if (exe.starts_with(prefix)) return pid;
  }
  return std::nullopt;
}

// Fills the file system under `dir` until a write is refused for want of room.
class Filler {
 public:
  explicit Filler(fs::path path) : path_(std::move(path)) {
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    // full_ stays false when the file cannot be made, so the ASSERT on full() that follows each
    // construction stops the row before it tests a disk that still has room.
    if (fd < 0) return;
    std::string block(1 << 16, 'x');
    // Halving the block uses up the remainder: with 100 KiB left one 64 KiB block fits, the next
    // comes back short or refused, and the smaller sizes take the rest, down to single bytes.
    // After that even a tiny write by the shell finds no room.
    for (std::size_t size = block.size(); size > 0; size /= 2) {
      while (::write(fd, block.data(), size) == static_cast<ssize_t>(size)) {
      }
    }
    // Read before the close below, which may set errno itself. The last write tried was a single
    // byte, so ENOSPC here means that not even one byte fitted.
    full_ = errno == ENOSPC;
    ::close(fd);
  }
  // Leaving the scope gives the room back even when a fatal assertion returns early, so the checks
  // and shutdown that follow do not run on a full disk.
  ~Filler() { free(); }
  Filler(const Filler&) = delete;
  Filler& operator=(const Filler&) = delete;
  [[nodiscard]] bool full() const { return full_; }
  // Can be called early and again by the destructor: removing a file that is already gone is no
  // error, and any other error is dropped.
  void free() {
    std::error_code ec;
    fs::remove(path_, ec);
  }

 private:
  fs::path path_;
  bool full_ = false;
};

// These names become part of the GoogleTest test names, so they must be unique and hold only
// letters, digits and underscores.
const char* session_name(Session session) {
  switch (session) {
    case Session::services:
      return "ServicesRunning";
    case Session::front_down:
      return "FrontDownAtStart";
    case Session::core_api_failing:
      return "CoreApiFailingMidStartUp";
    case Session::small_disk:
      return "SmallDisk";
    case Session::disk_full_at_start:
      return "DiskFullAtStart";
  }
  return "";
}

// GoogleTest finds this by argument-dependent lookup and prints the session's name in failure
// messages instead of a bare number.
void PrintTo(Session session, std::ostream* out) {
  *out << session_name(session);
}

// Decides two things that must agree: whether SetUp stops the front, and whether start_shell waits
// for the services' start-up to end.
bool front_up(Session session) {
  return session != Session::front_down;
}
bool small_disk(Session session) {
  return session == Session::small_disk || session == Session::disk_full_at_start;
}

// GoogleTest builds a new fixture for each session. The directory, the local world, the shell and
// the expected values are therefore shared by the rows of one session and never carried into
// another.
class ChaosTable : public ::testing::TestWithParam<Session> {
 protected:
  void SetUp() override {
    const Session session = GetParam();
    fs::create_directories(user());
    if (small_disk(session)) {
      // Mounted before any file is written under user(): a mount made later would hide those
      // files. The fixed size keeps Filler's work small and leaves the machine's own disk alone.
      tmpfs_.emplace(user(), "size=96m,mode=0700");
      // A skip in SetUp keeps the test body from running, while TearDown still runs; its resets do
      // nothing to optionals that are still empty.
      if (!tmpfs_->mounted()) GTEST_SKIP() << "this machine lets the test mount no tmpfs";
    }
    std::ofstream(user() / "onboarding.json")
        << R"({"onboarded":true,"ringOnboarded":true,"seenAnnouncements":["choice-ring-migration"]})";
    // An earlier start synchronised. This shell, which no update framework installed, skips its
    // update check and takes its App Resources from that verified cache, not the Core API.
    std::ofstream(user() / "app-resource-v2.json") << world_.document().dump(2);
    start_.emplace(dir_);
    // The log's own row writes it onto the small disk; the full-disk start keeps it off, so the
    // test can read how the start-up ended.
    if (session == Session::small_disk) {
      // has() and records() read log_, so it must move together with the path the shell writes to.
      // In the other sessions the log lies beside the user directory, not in it.
      log_ = user() / "events.log";
      ASSERT_TRUE(observability::set_log_path(log_));
    }
    start_->options.net = world_.net_settings();
    start_->options.resources = world_.resources_settings();
    // The faults that belong to the start are set here, before any shell exists, so the very first
    // request already meets them.
    if (!front_up(session)) world_.stop_front();
    if (session == Session::core_api_failing) world_.answer_core_api_with(503);
  }

  void TearDown() override {
    // The order matters: the shell goes before the Start it was built from, and both go before the
    // tmpfs that may hold their user data and log.
    shell_.reset();
    start_.reset();
    tmpfs_.reset();
  }

  fs::path user() const { return dir_ / "user"; }

  // The shell up to its first window; with the front up, its services started too (or failed).
  void start_shell() {
    shell_.emplace(*start_, std::vector<std::string>{});
    ASSERT_TRUE(shell_->driver.wait_running(test::kHangGuard));
    // Waits for either ending, so a failed start-up is reported at once with its records instead
    // of running out the whole hang guard.
    ASSERT_TRUE(
        soon([&] { return has("startup.windows_ready") || has("startup.desktop_failed"); }));
    ASSERT_FALSE(has("startup.desktop_failed")) << records_text("startup.");
    expect_no_document_request();
    // With the front down this wait is skipped, and the front_down row begins as soon as the
    // windows are ready. Otherwise success and failure both end the wait; each row asserts the one
    // it needs.
    if (front_up(GetParam())) {
      ASSERT_TRUE(soon([&] {
        return has("service.native_startup_succeeded") || has("service.native_startup_failed");
      }));
    }
  }

  // Sends a command as the page in window `label` would and blocks for the answer. Rows that must
  // act while a call is pending use driver.invoke directly instead.
  Answer call(const std::string& label, const std::string& command, json args = json::object()) {
    auto answer = shell_->driver.invoke(label, command, std::move(args));
    // A hang becomes an error answer, so one stuck call fails its own check with a clear text and
    // does not block the whole test run.
    if (answer.wait_for(test::kHangGuard) != std::future_status::ready)
      return tl::unexpected(json("no answer: the call hung"));
    // The answer as the page reads it: one written in its members' own order is text already.
    auto answered = answer.get();
    if (!answered) return answered;
    // Parsing the page's text gives plain json, so answers can be compared with == to values built
    // in the test, whatever member order they were written in.
    return json::parse(base::json::page_text(*answered));
  }
  Answer storage(const std::string& method, json args) {
    return call("main", "preload_command",
                {{"namespace", "storage"}, {"method", method}, {"args", std::move(args)}});
  }
  Answer store(const std::string& item, const json& value) {
    // The braces build a json array, the method's positional arguments. "chaos" is the namespace
    // that on_disk puts in front of the key.
    return storage("setStorage", {"chaos", item, value});
  }
  json stored(const std::string& item) {
    auto answer = storage("getStorage", {"chaos", item});
    // A refusal comes back as an object with the error in it, so a comparison with the expected
    // value fails and shows why.
    return answer ? *answer : json{{"refused", answer.error()}};
  }
  // Reads the file itself and not through the shell, so a value held only in the shell's memory
  // cannot pass for a saved one. The item "first" is looked up as "chaos::first"; a missing key
  // gives null.
  json on_disk(const std::string& item) {
    auto map = preload::storage::read_storage_at(user());
    if (!map) return json{{"unreadable", map.error()}};
    auto found = map->find("chaos::" + item);
    return found == map->end() ? json() : found->second;
  }

  // Values a session stored before its fault.
  void store_before() {
    for (const auto& [item, value] : before_) ASSERT_EQ(store(item, value), Answer(true)) << item;
  }
  // Nothing lost: each value reads back, from the page and from the file.
  void expect_nothing_lost() {
    // before_ grows and changes as rows store new values, so this also checks what earlier rows of
    // the same session left. A row that stores a value meant to last must update before_ as well.
    for (const auto& [item, value] : before_) {
      EXPECT_EQ(stored(item), value) << item;
      EXPECT_EQ(on_disk(item), value) << item;
    }
    // Parsing without exceptions turns a damaged or missing file into a discarded value, which is
    // no object. The is_object test must come first, since value() throws on anything else.
    auto onboarding = json::parse(read_text(user() / "onboarding.json"), nullptr, false);
    EXPECT_TRUE(onboarding.is_object() && onboarding.value("onboarded", false));
    // The shell answers main's `health`.
    auto health = call("main", "health");
    EXPECT_TRUE(health.has_value()) << health.error();
  }

  std::vector<std::pair<std::string, json>> records(const std::string& prefix) {
    return test::events_with_prefix(log_, prefix);
  }
  // Matches by prefix over the whole log, so once true it stays true for later rows. A row that
  // needs a new occurrence has to count records before and after, as the kill rows do.
  bool has(const std::string& event) { return !records(event).empty(); }
  std::string records_text(const std::string& prefix) {
    std::string out;
    for (const auto& [event, fields] : records(prefix)) out += event + " " + fields.dump() + "\n";
    return out;
  }
  void seen(const std::string& text) {
    seen_ += text;
    seen_ += "; ";
  }

  // -- the faults --

  // Twice, so the second crash comes within the first restart's 30 s and meets the back-off.
  void service_killed_while_a_call_waits(const std::string& program, const std::string& name,
                                         const std::string& reconnect, const std::string& command,
                                         const json& waiting, const json& next) {
    ASSERT_TRUE(has("service.native_startup_succeeded")) << records_text("service.");
    // The page listens for the word that its service is back.
    for (const std::string& event : {reconnect, std::string("service:recovered")}) {
      // Each event is listened for once per session, or one event would be heard twice. The set's
      // size gives the handler number: the host server row takes 1 and 2, the first router row
      // adds only its reconnect event as 3, and the task row adds none.
      if (!listening_.insert(event).second) continue;
      const int handler = static_cast<int>(listening_.size());
      ASSERT_EQ(call("main", "plugin:event|listen", {{"event", event}, {"handler", handler}}),
                Answer(json(handler)))
          << event;
    }
    // The log event that shows the request has been taken up; it has to match the command, or the
    // wait before the kill never ends in time.
    const std::string started =
        command == "host_server_request" ? "host.request.started" : "compute.request.started";
    auto recovered = [&] {
      std::size_t n = 0;
      // Compares the whole record, so a recovery of the other service does not count.
      for (const auto& [event, fields] : records("service.recovered"))
        if (fields == json{{"service", name}}) ++n;
      return n;
    };
    // Counts the events main has received so far with exactly this payload. The reconnect event is
    // expected with a null payload, the recovered event with the service's name.
    auto heard = [&](const std::string& event, const json& payload) {
      auto events = shell_->driver.events("main");
      return static_cast<std::size_t>(
          std::count_if(events.begin(), events.end(),
                        [&](const auto& e) { return e.first == event && e.second == payload; }));
    };
    // Earlier rows of the session may have restarted this service already.
    const std::size_t recovered_before = recovered();
    const std::size_t heard_before = heard(reconnect, nullptr);
    const std::size_t told_before = heard("service:recovered", json{{"service", name}});
    // The counts must equal the baseline plus the round, so an extra restart or a doubled event
    // fails too. After the getTasks row has restarted the router twice, the task row starts from 2
    // and expects 3, then 4.
    for (std::size_t round = 1; round <= 2; ++round) {
      // Looked up in each round, because the restart after the first kill gives the service a new
      // pid.
      auto victim = child_named(program);
      ASSERT_TRUE(victim) << "no " << program << " child";
      // Taken before the call is sent; taken after it, the count might already include this
      // request, and the wait below would look for one more that never comes.
      const std::size_t calls_before = records(started).size();
      auto answer = shell_->driver.invoke("main", command, waiting);
      // The call is with the service once its request was logged; the service never answers it.
      ASSERT_TRUE(soon([&] { return records(started).size() > calls_before; }));
      // The waiting arguments ask the service never to answer. Still pending after 50 ms, the call
      // can then only be ended by what follows, not by a normal reply that was already on its way.
      ASSERT_EQ(answer.wait_for(50ms), std::future_status::timeout) << "answered before the kill";
      ASSERT_EQ(::kill(*victim, SIGKILL), 0);
      ASSERT_EQ(answer.wait_for(test::kHangGuard), std::future_status::ready) << "the call hung";
      auto got = answer.get();
      ASSERT_FALSE(got.has_value()) << got->dump();
      // A text, or the structured failure of a task start.
      EXPECT_TRUE((got.error().is_string() && !got.error().get<std::string>().empty()) ||
                  (got.error().is_object() && got.error().contains("kind")))
          << got.error().dump();
      seen(fmt::format("kill {}: the waiting call answered {}", round, got.error().dump()));

      // Must come before the search for the new child: until the recovery is logged there may be
      // no running process of that name to find.
      ASSERT_TRUE(soon([&] { return recovered() == recovered_before + round; }))
          << records_text("service.");
      auto restarted = child_named(program);
      ASSERT_TRUE(restarted);
      // A different pid shows that a new process is running and not that the kill missed.
      EXPECT_NE(*restarted, *victim);
      // The page's events are waited for apart from the log record, since the one does not prove
      // that the other has arrived.
      EXPECT_TRUE(soon([&] {
        return heard(reconnect, nullptr) == heard_before + round &&
               heard("service:recovered", json{{"service", name}}) == told_before + round;
      }));
      EXPECT_FALSE(has("service.restart_failed")) << records_text("service.");
      // `next` carries the same request id as the call that was killed, so this also shows that
      // the failed call does not keep its id in use.
      auto after = call("main", command, next);
      ASSERT_TRUE(after.has_value()) << after.error().dump();
      seen(
          fmt::format("restarted as pid {}, the next call answered {}", *restarted, after->dump()));
    }
  }

  void front_down_at_start() {
    auto main = shell_->driver.window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->url, framework::app_page_url("offline.html"));
    // Tried while the front is still down, so the exact refusal is checked first; the same command
    // must succeed after the restart without a new start of the shell.
    EXPECT_EQ(call("main", "startup_open_front"),
              Answer(tl::unexpected(json("front is still offline"))));
    world_.restart_front();
    auto opened = call("main", "startup_open_front");
    ASSERT_TRUE(opened.has_value()) << opened.error().dump();
    // The answer to the command does not show that the window has moved yet, so its address is
    // polled.
    EXPECT_TRUE(soon([&] { return shell_->driver.window("main")->url == test::local::kFrontUrl; }));
    seen("offline page, then " + shell_->driver.window("main")->url);
  }

  void front_stopped_mid_session() {
    auto online = call("main", "startup_check");
    ASSERT_TRUE(online.has_value());
    EXPECT_EQ((*online)["frontOnline"], true);
    world_.stop_front();
    auto offline = call("main", "startup_check");
    ASSERT_TRUE(offline.has_value()) << offline.error().dump();
    EXPECT_EQ((*offline)["frontOnline"], false);
    EXPECT_EQ(store("during", "the front was down"), Answer(true));
    // Added so that expect_nothing_lost also looks for the value stored during the outage, after
    // this row and after the later rows of the session.
    before_.emplace_back("during", "the front was down");
    world_.restart_front();
    auto back = call("main", "startup_check");
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ((*back)["frontOnline"], true);
    seen("startup_check: " + online->dump() + " -> " + offline->dump() + " -> " + back->dump());
  }

  void core_api_fails_mid_start_up() {
    ASSERT_TRUE(has("service.native_startup_failed")) << records_text("service.");
    EXPECT_EQ(shell_->driver.window("main")->url, test::local::kFrontUrl);
    // Tried while the Core API still answers 503. The same call is repeated after the fault is
    // lifted, so the two answers differ only by that.
    auto refused = call("main", "service_start", {{"kind", "hostServer"}});
    EXPECT_FALSE(refused.has_value());
    world_.answer_core_api_with(std::nullopt);
    auto started = call("main", "service_start", {{"kind", "hostServer"}});
    ASSERT_TRUE(started.has_value()) << started.error().dump();
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // commas inside the braces.
    EXPECT_EQ(*started, (json{{"connected", true}, {"success", true}}));
    seen("native start-up failed; service_start while failing: " +
         (refused ? refused->dump() : refused.error().dump()) + "; once back: " + started->dump());
  }

  void core_api_stopped_mid_session() {
    ASSERT_TRUE(has("service.native_startup_succeeded")) << records_text("service.");
    const std::size_t requests = world_.core_api().request_count();
    world_.core_api().stop();
    // The first pass runs with the Core API stopped, and the restart at its end sets up the
    // second. Both passes make the same calls and expect the same answers.
    for (const char* when : {"while the Core API is stopped", "once it is back"}) {
      EXPECT_EQ(call("main", "service_stop", {{"kind", "hostServer"}}),
                Answer(json{{"connected", false}, {"success", true}}))
          << when;
      EXPECT_EQ(call("main", "service_start", {{"kind", "hostServer"}}),
                Answer(json{{"connected", true}, {"success", true}}))
          << when;
      // A real request through the service, so the row does not rest on service_start's own word
      // that it is connected.
      auto echoed = call("main", "host_server_request",
                         {{"requestId", kRequestId}, {"routeName", "ppro://chaos"}, {"args", 3}});
      EXPECT_TRUE(echoed.has_value()) << when;
      world_.core_api().restart();
    }
    // The number of requests is the difference from the count taken before the stop; it is printed
    // for the reader and not asserted.
    seen(
        fmt::format("the host server stopped and started twice from its cache; {} requests "
                    "reached the Core API after the start-up",
                    world_.core_api().request_count() - requests));
  }

  void disk_full_storage_write() {
    Filler filler(user() / "filler");
    ASSERT_TRUE(filler.full());
    // 256 KiB, far more than a disk filled down to single bytes can take, yet small enough to fit
    // on the tmpfs once the filler is gone.
    const json big(std::string(std::size_t{256} * 1024, 'b'));
    auto refused = store("first", big);
    EXPECT_FALSE(refused.has_value()) << "a write to a full disk succeeded";
    if (!refused) {
      EXPECT_FALSE(refused.error().get<std::string>().empty());
      seen("write: " + refused.error().dump());
    }
    // Checked while the disk is still full, in the page's view and in the file, so neither may
    // have taken the refused value. before_.front() is "first" because the list starts with it.
    EXPECT_EQ(stored("first"), before_.front().second);
    EXPECT_EQ(on_disk("first"), before_.front().second);
    // Nothing half-written is left beside the store.
    for (const auto& entry : fs::directory_iterator(user()))
      EXPECT_FALSE(entry.path().filename().string().starts_with("storage.json.")) << entry.path();
    // Freed by hand, because the retry must find room while the filler is still in scope.
    filler.free();
    ASSERT_EQ(store("first", big), Answer(true));
    EXPECT_EQ(on_disk("first"), big);
    // From here the big value is the right one; without this line the check after the row would
    // ask for the old value and fail.
    before_.front().second = big;
  }

  void disk_full_cache_put() {
    namespace payloads = zerka_resources_cache::test;
    // The cache is opened in steps that feed each other: ready gives the request to claim, claim
    // gives a capability and an epoch, and bind ties these to an identity. Put and get then send
    // the same capability and epoch.
    auto ready = call("main", "zerka_resources_cache_document_ready",
                      {{"request", json::array({payloads::kToken})}});
    ASSERT_TRUE(ready.has_value()) << ready.error().dump();
    auto claimed = call("main", "zerka_resources_cache_claim", {{"request", *ready}});
    ASSERT_TRUE(claimed.has_value()) << claimed.error().dump();
    ASSERT_EQ(call("main", "zerka_resources_cache_bind",
                   {{"request",
                     {{"capability", (*claimed)["capability"]},
                      {"epoch", (*claimed)["epoch"]},
                      {"subjectIdentity", payloads::kIdentity}}}}),
              Answer(true));
    const json request = {{"capability", (*claimed)["capability"]},
                          {"epoch", (*claimed)["epoch"]},
                          {"appResourceId", payloads::kAppResourceId}};
    // Stored while there is room, so the refused put of "v2" has an earlier value that it could
    // damage.
    auto put = call("main", "zerka_resources_cache_put",
                    {{"request", request}, {"payload", payloads::payload("v1")}});
    ASSERT_TRUE(put.has_value()) << put.error().dump();
    {
      // Lives only to the end of this block: the refused put and the read of "v1" run on the full
      // disk, the puts after the block have room again.
      Filler filler(user() / "filler");
      ASSERT_TRUE(filler.full());
      auto refused = call("main", "zerka_resources_cache_put",
                          {{"request", request}, {"payload", payloads::payload("v2")}});
      EXPECT_FALSE(refused.has_value()) << "a put to a full disk succeeded";
      if (!refused) seen("put: " + refused.error().dump());
      EXPECT_EQ(call("main", "zerka_resources_cache_get", {{"request", request}}),
                Answer(payloads::payload("v1")));
    }
    EXPECT_EQ(call("main", "zerka_resources_cache_put",
                   {{"request", request}, {"payload", payloads::payload("v2")}}),
              Answer(payloads::payload("v2")));
    EXPECT_EQ(call("main", "zerka_resources_cache_get", {{"request", request}}),
              Answer(payloads::payload("v2")));
  }

  // Every line of the log is one whole record.
  static std::vector<std::string> log_lines(const fs::path& path) {
    std::vector<std::string> lines;
    std::istringstream text(read_text(path));
    // getline also returns a last line that has no newline, so a record cut off at the end of the
    // file is seen and fails the whole-record check.
    for (std::string line; std::getline(text, line);) lines.push_back(line);
    return lines;
  }
  void expect_whole_records(const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
      auto record = json::parse(line, nullptr, false);
      EXPECT_TRUE(record.is_object() && record.contains("event")) << line.substr(0, 200);
    }
  }

  void disk_full_log_write() {
    // A copy of the log from before the fault, which must later be found unchanged at the head of
    // the file.
    const auto before = log_lines(log_);
    ASSERT_FALSE(before.empty());
    const json request = {{"requestId", kRequestId}, {"routeName", "ppro://chaos"}, {"args", 1}};
    {
      Filler filler(user() / "filler");
      ASSERT_TRUE(filler.full());
      // Twenty requests in a row, so logging is tried again and again on the full disk. Each call
      // must succeed whether or not its records could be written.
      for (int i = 0; i < 20; ++i) {
        auto answer = call("main", "host_server_request", request);
        ASSERT_TRUE(answer.has_value()) << answer.error().dump();
      }
      EXPECT_TRUE(call("main", "health").has_value());
      auto during = log_lines(log_);
      // This must hold before std::equal runs: it reads as many lines of `during` as `before` has
      // and would go past the end of a shorter list. For the same reason it is a fatal assertion.
      ASSERT_GE(during.size(), before.size());
      EXPECT_TRUE(std::equal(before.begin(), before.end(), during.begin()))
          << "records written before the disk was full changed";
      expect_whole_records(during);
      seen(fmt::format("{} records before, {} while full", before.size(), during.size()));
    }
    auto answer = call("main", "host_server_request", request);
    ASSERT_TRUE(answer.has_value());
    EXPECT_TRUE(soon([&] {
      auto now = log_lines(log_);
      return !now.empty() && now.back().find("host.request.finished") != std::string::npos;
    })) << "the log did not go on once there was room";
    expect_whole_records(log_lines(log_));
  }

  // -- item installs: begin, the page fills the candidate, commit --
  Answer resource_files(const std::string& method, json request) {
    // The request is wrapped in an array of one element, since the preload methods take their
    // arguments by position.
    return call("main", "preload_command",
                {{"namespace", "zerkaResourceFiles"},
                 {"method", method},
                 {"args", json::array({std::move(request)})}});
  }
  // Built from the same project id and sub-path that install_item sends, so the three must be
  // changed together.
  fs::path installed_item() const {
    return user() / "resources" / "io.sonics.kestro" / "chaos" / "item.txt";
  }
  // One whole install of `content`; the first failure's answer.
  Answer install_item(const std::string& content, std::int64_t required_bytes) {
    auto begun = resource_files("beginResourceInstall", {{"projectId", "io.sonics.kestro"},
                                                         {"resourceSubPath", "chaos"},
                                                         {"requiredBytes", required_bytes}});
    // A refusal here gave no transaction, so there is nothing to abort.
    if (!begun) return begun;
    const fs::path candidate = (*begun)["stagingPath"].get<std::string>();
    std::error_code ec;
    fs::create_directories(candidate, ec);
    {
      std::ofstream out(candidate / "item.txt", std::ios::binary);
      out << content;
      // A small file may still sit in the stream's buffer, where a full disk shows no error yet.
      // The flush forces the write, so the test below sees the failure.
      out.flush();
      // The stream tells only that it failed and not why, so the code is set here. It also covers
      // a directory that could not be made, since the file inside it then fails to open.
      if (!out) ec = std::make_error_code(std::errc::no_space_on_device);
    }
    if (ec) {
      // The page heard its write fail and gives the install up.
      auto aborted =
          resource_files("abortResourceInstall", {{"transactionId", (*begun)["transactionId"]}});
      EXPECT_TRUE(aborted.has_value()) << aborted.error().dump();
      return tl::unexpected(json("the candidate could not be written: " + ec.message()));
    }
    auto committed = resource_files("commitResourceInstall",
                                    {{"transactionId", (*begun)["transactionId"]},
                                     {"expectedFileRelativePaths", json::array({"item.txt"})}});
    // A failed commit is followed by an abort, so the next install does not meet an open
    // transaction. The abort's own answer is dropped, so the caller gets the commit's error.
    if (!committed)
      (void)resource_files("abortResourceInstall", {{"transactionId", (*begun)["transactionId"]}});
    return committed;
  }

  void disk_full_item_install() {
    // Equal in size and different in content, so what is read back tells which version is
    // installed, and a mix of the two matches neither.
    const std::string v1(8192, '1'), v2(8192, '2');
    auto first = install_item(v1, 8192);
    ASSERT_TRUE(first.has_value()) << first.error().dump();
    ASSERT_EQ(read_text(installed_item()), v1);
    {
      Filler filler(user() / "filler");
      ASSERT_TRUE(filler.full());
      // As declared, and as a page that declares too little would try it.
      for (std::int64_t required : {std::int64_t{8192}, std::int64_t{0}}) {
        auto refused = install_item(v2, required);
        EXPECT_FALSE(refused.has_value()) << "an install on a full disk succeeded";
        if (!refused)
          seen(fmt::format("install declaring {} bytes: {}", required, refused.error().dump()));
        EXPECT_EQ(read_text(installed_item()), v1);
      }
    }
    // Runs after two aborted installs of the same item, so it also shows that they left nothing
    // behind that blocks a new one.
    auto again = install_item(v2, 8192);
    ASSERT_TRUE(again.has_value()) << again.error().dump();
    EXPECT_EQ(read_text(installed_item()), v2);
  }

  // The previous session's values are on disk; the disk is full before the shell starts. The
  // start-up reads its verified App Resources cache and writes nothing of its own to the user
  // data, so it reaches its windows; the service downloads are what fail for want of room. The
  // stored values stay.
  void disk_full_at_start() {
    {
      // Writes the values straight to the store, since no shell is running to do it. The keys take
      // the same "chaos::" prefix that on_disk looks up, and this must come before the filler,
      // while there is room.
      preload::storage::Map map;
      for (const auto& [item, value] : before_) map["chaos::" + item] = value;
      ASSERT_TRUE(preload::storage::persist_storage_at(user(), map));
    }
    Filler filler(user() / "filler");
    ASSERT_TRUE(filler.full());
    // Repeats start_shell's first steps here, because the filler has to be in place before the
    // shell exists.
    shell_.emplace(*start_, std::vector<std::string>{});
    ASSERT_TRUE(shell_->driver.wait_running(test::kHangGuard));
    ASSERT_TRUE(
        soon([&] { return has("startup.windows_ready") || has("startup.desktop_failed"); }));
    ASSERT_FALSE(has("startup.desktop_failed")) << records_text("startup.");
    expect_no_document_request();
    // Accepts either ending, then asserts the failure separately, so an unexpected success is
    // reported at once and not as a timeout.
    ASSERT_TRUE(soon([&] {
      return has("service.native_startup_succeeded") || has("service.native_startup_failed");
    }));
    EXPECT_TRUE(has("service.native_startup_failed")) << records_text("service.");
    auto main = shell_->driver.window("main");
    ASSERT_TRUE(main);
    EXPECT_EQ(main->url, test::local::kFrontUrl);
    seen("the start-up reached main from the verified cache; the native start-up failed");
    // Gives the room back before the checks that follow the row, so the stored values are read and
    // the shell quits with the disk no longer full.
    filler.free();
  }

  // The start took its document from the verified cache: nothing asked the Core API for one.
  void expect_no_document_request() {
    // Looks through all the requests the Core API has received so far, so it is called only after
    // the windows are ready, when the start-up has had its chance to ask.
    for (const auto& request : world_.core_api().requests()) {
      EXPECT_FALSE(request.path.starts_with("/v1/app-resources/")) << request.path;
    }
  }

  void run_row(const Row& row) {
    switch (row.fault) {
      case Fault::host_server_killed:
        // The first argument set holds "never" and leaves the call waiting; the second is one the
        // service answers. Program name and service name are the same text here but serve two
        // lookups, in /proc and in the log.
        service_killed_while_a_call_waits(
            "host-server", "host-server", "hostServer:onReconnectRequested", "host_server_request",
            {{"requestId", kRequestId},
             {"routeName", "ppro://chaos"},
             {"args", {{"fake", "never"}}}},
            {{"requestId", kRequestId}, {"routeName", "ppro://chaos"}, {"args", {{"n", 2}}}});
        break;
      case Fault::compute_router_killed:
        service_killed_while_a_call_waits(
            "compute-router", "compute-router", "compute:onReconnectRequested", "compute_request",
            {{"requestId", kRequestId}, {"event", "getTasks"}, {"args", {{"fake", "never"}}}},
            {{"requestId", kRequestId}, {"event", "getTasks"}, {"args", {{"n", 2}}}});
        break;
      case Fault::compute_router_killed_during_a_task:
        // The same router and events as the row before, but for a task start, whose failure may be
        // an object with a "kind" instead of a text.
        service_killed_while_a_call_waits(
            "compute-router", "compute-router", "compute:onReconnectRequested", "compute_request",
            {{"requestId", kRequestId}, {"event", "startTask"}, {"args", {{"fake", "never"}}}},
            {{"requestId", kRequestId},
             {"event", "startTask"},
             {"args", {{"fake", "echo"}, {"result", 7}}}});
        break;
      case Fault::front_down_at_start:
        front_down_at_start();
        break;
      case Fault::front_stopped_mid_session:
        front_stopped_mid_session();
        break;
      case Fault::core_api_fails_mid_start_up:
        core_api_fails_mid_start_up();
        break;
      case Fault::core_api_stopped_mid_session:
        core_api_stopped_mid_session();
        break;
      case Fault::disk_full_storage_write:
        disk_full_storage_write();
        break;
      case Fault::disk_full_cache_put:
        disk_full_cache_put();
        break;
      case Fault::disk_full_log_write:
        disk_full_log_write();
        break;
      case Fault::disk_full_item_install:
        disk_full_item_install();
        break;
      case Fault::disk_full_at_start:
        disk_full_at_start();
        break;
    }
  }

  // Declared first because log_ is initialised from it, and so destroyed last, after everything
  // that may still use files in it.
  test::TempDir dir_;
  std::optional<test::ScopedTmpfs> tmpfs_;
  test::local::LocalWorld world_;
  std::optional<Start> start_;
  std::optional<RunningShell> shell_;
  fs::path log_ = dir_ / "events.log";
  // One object and one plain string, so both kinds of value are checked for loss. "first" must
  // stay at the front, where disk_full_storage_write expects it.
  std::vector<std::pair<std::string, json>> before_ = {
      {"first", {{"written", "before the fault"}, {"n", 1}}}, {"second", "kept"}};
  std::string seen_;
  std::set<std::string> listening_;  // the events main's page listens for
};

TEST_P(ChaosTable, EachFaultLeavesTheShellGoingOnWithNothingLost) {
  const Session session = GetParam();
  // The session with the disk full from the start is left out here: its row writes the values and
  // starts the shell itself, in that order.
  if (session != Session::disk_full_at_start) {
    // A fatal assertion inside a helper returns only from that helper. This macro makes it end the
    // test, so later rows do not run on a shell that failed to start.
    ASSERT_NO_FATAL_FAILURE(start_shell());
    ASSERT_NO_FATAL_FAILURE(store_before());
  }
  for (const Row& row : kRows) {
    if (row.session != session) continue;
    SCOPED_TRACE(row.name);
    seen_.clear();
    // A fatal failure here ends the session, since the next rows build on the state this one
    // leaves; a failed EXPECT is noted and the rows go on.
    ASSERT_NO_FATAL_FAILURE(run_row(row));
    ASSERT_NO_FATAL_FAILURE(expect_nothing_lost());
    std::printf("chaos row %s\n  expected: %s\n  seen: %s\n", row.name, row.expected,
                seen_.c_str());
    // Pushes the row's report out at once, so it is not lost in the buffer if a later row brings
    // the process down.
    std::fflush(stdout);
  }
  // The shell must still close normally after all the faults of its session, with exit code 0.
  EXPECT_EQ(shell_->quit(), 0);
}

INSTANTIATE_TEST_SUITE_P(Sessions, ChaosTable,
                         ::testing::Values(Session::services, Session::front_down,
                                           Session::core_api_failing, Session::small_disk,
                                           Session::disk_full_at_start),
                         [](const testing::TestParamInfo<Session>& session) {
                           // The name given here can be used in a test filter to run one session
                           // alone.
                           return std::string(session_name(session.param));
                         });

}  // namespace
}  // namespace vessa::app
