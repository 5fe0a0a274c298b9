// The whole registered command surface, driven from a hostile page through the sim backend's
// channel, the application's access table, the origin guard and the shell's dispatcher with every
// wired family. The commands come from the command table itself, so a command added later is swept
// without a change here.
//
// Two passes:
// - every window label and page origin the access table does not grant a command to, and every
//   name that differs from a command's in case or by a space: the call is refused with the
//   table's text and nothing behind the channel runs;
// - from a window the table grants it to, every declared parameter mutated (missing, null, each
//   other JSON kind, a 1 MiB text, a text with a NUL, nesting deeper than the channel reads, the
//   edges of numbers) and unknown keys added: every call answers, a parameter that cannot be read
//   is refused with the reader's text, a hostile text is refused by the body, and no file outside
//   the test's folder changes.
// And over many calls: every command a page can reach (the framework's granted ones too) keeps
// nothing for the page or stops at a stated bound with a clear refusal, each page its own.
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <future>
#include <iostream>
#include <limits>
#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adobe/paths.hpp"
#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app/local_custom_config/local_custom_config.hpp"
#include "app/wiring.hpp"
#include "app_config/app_config.hpp"
#include "app_config/context.hpp"
#include "app_lifecycle/doubles.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "command_table/args.hpp"
#include "command_table/command_table.hpp"
#include "external_app/state.hpp"
#include "framework/access.hpp"
#include "framework/channel.hpp"
#include "framework/sim/sim.hpp"
#include "net/net.hpp"
#include "observability/event_log.hpp"
#include "service_ipc/host_connection.hpp"
#include "services/shared.hpp"
#include "support/eventually.hpp"
#include "support/host_world.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "system_tools/system_tools.hpp"
#include "tray/tray.hpp"
#include "updater/runtime.hpp"
#include "zerka_resources_cache/runtime.hpp"

namespace vessa::app {
namespace {

namespace fw = framework;
namespace ct = command_table;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kSweepFront = "https://app.kestro.example/io.kestro/";
// Long enough for any honest answer on a loaded sanitizer build; a call still open after it is a
// hang, not a slow machine.

// Every window label a page can be shown in: the shell's own, a case variant and an unknown one.
const std::vector<std::string> kSweepLabels = {
    "main",        "onboarding",  "migration-setup", "resource-splash",
    "choice-ring", "docked-icon", "announcement",    "quest-unlock",
    "splash",      "Main",        "sweep-unknown"};

// Every class of page origin: the local ones (built-in pages, the front proxy's scheme), the
// production front, and the remote ones near it or far from it.
struct SweepOrigin {
  std::string name;
  std::string url;
  // Whether any capability may grant a command to this page at all: only the local pages and
  // the production front (and, in the window "main", the run-time capabilities on its origin).
  bool grantable = false;
};
const std::vector<SweepOrigin> kSweepOrigins = {
    {"production front", std::string(kSweepFront) + "io.tracker.kestro/editor", true},
    {"built-in page", "vessa://localhost/splash/index.html", true},
    {"front proxy page", "kestro-local-front://localhost/index.html", true},
    // The production front on the one route the migration setup commands serve.
    {"migration setup route", std::string(kSweepFront) + "migration-setup", true},
    {"front over http", "http://app.kestro.example/io.kestro/"},
    {"front subdomain", "https://evil.app.kestro.example/io.kestro/"},
    {"host ending in the front's", "https://notapp.kestro.example.attacker.example/"},
    {"staging front", "https://staging.kestro.example/io.kestro/"},
    {"foreign origin", "https://attacker.example/"},
    {"file page", "file:///etc/passwd"},
};

// The labels no capability names: whatever the table says of the others, it grants these nothing.
const std::set<std::string> kSweepUngrantedLabels = {"splash", "Main", "sweep-unknown"};

// The commands whose bodies would leave the machine's sandbox, and the double each runs against
// here instead. Each is swept like every other command; the double is what it reaches.
const std::map<std::string, std::string> kSweepDoubles = {
    {"app_quit", "the framework's exit: the run-event handler holds it back and counts it"},
    {"app_relaunch",
     "the restart: the tray's stop job is a double and the exit it asks for is held back (the "
     "restart the fixture's own exit then lets through runs this program to list its tests)"},
    {"onboarding_complete", "the restart after the onboarding record, held back like app_relaunch"},
    {"updater_quit_and_install", "the quit road of the updater, held back like app_quit"},
    {"open_accessibility_settings", "\"open\" of the system tools is the host world's script"},
    {"migration_setup_open_accessibility_settings", "the same \"open\" script"},
    {"open_host_application", "\"open -a\" is the host world's script"},
    {"restart_after_update", "\"osascript\" and \"open\" are the host world's scripts"},
    {"query", "\"ps\" is the host world's script"},
    {"host_setup_install_extension", "the host folders are under the test's HOME"},
    {"cep_extension_install", "the CEP folder is under the test's HOME"},
    {"show_open_dialog", "the sim backend's file panel, answered as cancelled"},
    {"preload_command", "links open through the host world's \"open\"; files live under HOME"},
};

// The texts commands take by design: a 1 MiB text or one with a NUL that the command may accept,
// by (command, mutation), with the reason.
const std::map<std::pair<std::string, std::string>, std::string> kSweepFreeText = {
    {{"hotkeys_remove", "1 MiB text"},
     "removing an id that is not registered is no error, and the id is not checked for form"},
    {{"hotkeys_remove", "text with a NUL"}, "the same"},
    {{"quest_unlock_show", "text with a NUL"},
     "the identifier is bounded to 256 bytes and sent as one percent-encoded path segment, so a "
     "NUL (as %00) cannot leave the celebration route"},
};

// Commands the sweep cannot reach from any page, and why.
const std::map<std::string, std::string> kSweepUnreachable = {
    {"migration_trigger_dev_electron_handover",
     "no capability grants it, so only the refusal pass calls it"},
};

// The sim's file panels wait until answered; the sweep cancels each as it appears.
void cancel_open_panels(fw::sim::Driver& driver) {
  for (std::size_t i = 0; i < driver.open_file_dialogs().size(); ++i) {
    (void)driver.answer_file_dialog(i, {});
  }
}

std::string sweep_shown(const fw::Answer& answer) {
  return answer ? "value " + answer->dump() : "error " + answer.error().dump();
}

// The same for a report: an error text as it is, cut short (an answer can quote a 1 MiB text).
std::string sweep_brief(const fw::Answer& answer) {
  if (!answer && answer.error().is_string()) {
    return "error " + answer.error().get_ref<const std::string&>().substr(0, 300);
  }
  return sweep_shown(answer).substr(0, 300);
}

// Every entry below `root` with its kind, size and time of change: a file created, changed or
// removed shows.
std::map<std::string, std::string> sweep_listing(const std::filesystem::path& root, int depth) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> seen;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec),
       end;
       !ec && it != end; it.increment(ec)) {
    if (it.depth() >= depth) it.disable_recursion_pending();
    std::error_code stat_ec;
    const auto status = it->symlink_status(stat_ec);
    std::string entry = fs::is_directory(status) ? "folder" : fs::is_symlink(status) ? "link" : "";
    if (fs::is_regular_file(status)) {
      const auto when = fs::last_write_time(it->path(), stat_ec).time_since_epoch().count();
      entry = fmt::format("file {} {}", it->file_size(stat_ec), when);
    }
    seen[it->path().string()] = entry;
  }
  return seen;
}

// What the sweep watches outside its own folder: the real home's top level and, below it, the
// folders the XDG defaults and the macOS layout put a program's files in, and the working folder.
std::map<std::string, std::string> sweep_outside(const std::filesystem::path& real_home) {
  auto seen = sweep_listing(real_home, 0);
  for (const char* folder : {".config", ".local", ".cache", "Library", "Applications", "Desktop"}) {
    auto below = sweep_listing(real_home / folder, folder == std::string(".cache") ? 0 : 8);
    seen.insert(below.begin(), below.end());
  }
  auto here = sweep_listing(std::filesystem::current_path(), 0);
  seen.insert(here.begin(), here.end());
  return seen;
}

// Whether a change outside the test's folder can be this program's. The suite's other programs
// run beside this one and some write below the real home under their own names (a web view's
// storage under ~/.local/share/<program>), so a change counts when it is in the macOS layout no
// other program here uses, or names this program or the shell.
bool sweep_ours(const std::string& path, const std::filesystem::path& real_home) {
  for (const char* folder : {"Library", "Applications", "Desktop"}) {
    if (path.rfind((real_home / folder).string(), 0) == 0) return true;
  }
  std::string lower = path;
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  for (const char* name : {"kestro", "vessa", "zerka", "sweep", "adobe", "io.sonics"}) {
    if (lower.find(name) != std::string::npos) return true;
  }
  return false;
}

// The entries that differ between two listings, each with what it was and what it is.
std::vector<std::string> sweep_changes(const std::map<std::string, std::string>& before,
                                       const std::map<std::string, std::string>& after,
                                       const std::filesystem::path& real_home) {
  std::vector<std::string> changes;
  for (const auto& [path, entry] : before) {
    auto now = after.find(path);
    if (!sweep_ours(path, real_home)) continue;
    if (now == after.end()) {
      changes.push_back(fmt::format("{}: removed", path));
    } else if (now->second != entry) {
      changes.push_back(fmt::format("{}: {} -> {}", path, entry, now->second));
    }
  }
  for (const auto& [path, entry] : after) {
    if (before.count(path) == 0 && sweep_ours(path, real_home)) {
      changes.push_back(fmt::format("{}: created {}", path, entry));
    }
  }
  return changes;
}

// The shell's command set assembled on the sim backend as the start-up assembles it, over this
// test's folders: the wired families and states, the supervisor, the external-app and host
// connection states, the tray (its stop job a double), the updater, the item cache, the native
// platform double, the window states and the run-time capabilities a development set-up adds.
class CommandSweep : public ::testing::Test {
 protected:
  CommandSweep() : api(test::HttpServer::Scheme::https) {
    api.start();
    const char* home = std::getenv("HOME");
    real_home = home != nullptr ? home : "/nonexistent";
    outside_before = sweep_outside(real_home);
    for (const char* folder : {"home", "user", "runtime", "tmp", "config", "data", "cache", "state",
                               "xdg-runtime", "Applications"}) {
      std::filesystem::create_directories(dir / folder);
    }
    ::chmod((dir / "xdg-runtime").c_str(), 0700);
    env.set("VESSA_PACKAGED", "true")
        .set("FRONT_URL", kSweepFront)
        .set("HOME", (dir / "home").string())
        .set("TMPDIR", (dir / "tmp").string())
        .set("XDG_CONFIG_HOME", (dir / "config").string())
        .set("XDG_DATA_HOME", (dir / "data").string())
        .set("XDG_CACHE_HOME", (dir / "cache").string())
        .set("XDG_STATE_HOME", (dir / "state").string())
        .set("XDG_RUNTIME_DIR", (dir / "xdg-runtime").string())
        .set("KESTRO_USER_DATA_DIR", (dir / "user").string())
        .set("TEMP_FOLDER_PATH", (dir / "runtime").string())
        .set("API_URL", api.url("/api"));
    for (const char* name :
         {"CURRENT_ENV", "ONBOARDING_URL", "KESTRO_MIGRATION_SOURCE_USER_DATA_DIR",
          "KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", "KESTRO_VESSA_EXPLICIT_FRONT_URL",
          "LOG_FOLDER_PATH", "LOG_FILE_PATH"}) {
      env.set(name, std::nullopt);
    }
    EXPECT_TRUE(observability::set_log_path(dir / "events.log"));

    // The system tools: the host world's "ps", "osascript" and "open", and a refusing script for
    // the rest, so that no real tool of this machine runs.
    const auto refusing =
        dir.write("tools/refuse", "#!/bin/sh\nexit 1\n", std::filesystem::perms::owner_all);
    auto paths = system_tools::paths();
    paths.ditto = paths.codesign = paths.ioreg = refusing;
    tools.emplace(paths);

    executor = std::make_shared<base::Executor>();
    dispatcher = make_dispatcher(executor_pools(executor)).value();
    auto front_proxy = vessa::local_custom_config::front_proxy::LocalFrontProxyRuntime::create();
    EXPECT_TRUE(front_proxy) << front_proxy.error();
    Wiring wiring;
    wiring.app = [this] { return app.get(); };
    wiring.front_proxy = *front_proxy;
    wiring.supervisor = supervisor;
    wiring.external_app = external_app;
    wiring.host_connections = host_connections;
    EXPECT_TRUE(register_wired_commands(*dispatcher, wiring));

    auto pair = fw::sim::make();
    driver = std::make_unique<fw::sim::Driver>(pair.driver);
    fw::Builder builder(std::move(pair.backend));
    // A restart that got through would run this program again: it would only list its tests.
    builder.args({"command_sweep_test", "--gtest_list_tests"});
    auto handler = command_handler(dispatcher);
    builder.executor(executor).invoke_handler([this, handler](fw::AdmittedCall call) {
      entered.fetch_add(1);
      return handler(std::move(call));
    });
    vessa::app::local_custom_config::configure_front_proxy(builder, *front_proxy);
    manage_wired_states(builder);
    manage_docked_icon_roads(builder);
    builder.manage(supervisor);
    builder.manage(external_app);
    builder.manage(host_connections);
    builder.manage(std::make_shared<tray::TrayRuntime>([](fw::App&) { return ok(); }));
    builder.manage(updater::UpdaterRuntime::from_restart_args({"/opt/kestro/kestro-vessa"}));
    auto context = app_config::make_context();
    EXPECT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error();
    app = std::move(*built);
    auto cache = zerka_resources_cache::Runtime::create(dir / "user");
    EXPECT_TRUE(cache) << cache.error();
    app->manage(std::move(*cache));
    app->manage<native::NativePlatform>(std::make_shared<test::PlatformDouble>());
    manage_window_states(*app);
    // The run-time capabilities a development set-up appends, on the front's origin, so that the
    // developer commands reach their bodies too.
    for (const auto& [identifier, permission] : std::vector<std::pair<std::string, std::string>>{
             {"staging-local-custom-config", "allow-local-custom-config-dev"},
             {"local-development-migration-status", "allow-dev-migration-status"},
             {"local-development-release-channel", "allow-release-channel-dev"}}) {
      EXPECT_TRUE(app->access_table().append_capability(
          {identifier, false, {"https://app.kestro.example/*"}, {"main"}, {}, {permission}}));
    }
    loop = std::thread([this] {
      app->run([this](fw::App&, const fw::RunEvent& event) {
        // The exit and the restart are the sweep's doubles: counted, never let through while
        // the sweep runs.
        if (event.kind == fw::RunEventKind::exit_requested && !leaving) {
          (event.restart ? restarts : quits).fetch_add(1);
          event.prevent_exit();
        }
      });
    });
    EXPECT_TRUE(driver->wait_running());
    for (const auto& label : kSweepLabels) open(label, kSweepOrigins[0].url);
  }
  ~CommandSweep() override {
    leaving = true;
    app->exit(0);
    loop.join();
    dispatcher->shutdown();
    executor->shutdown();
    EXPECT_EQ(sweep_changes(outside_before, sweep_outside(real_home), real_home),
              std::vector<std::string>{})
        << "a file outside the test's folder was created, changed or removed";
  }

  // The window `label` open on `url`, made again when a command closed it.
  void open(const std::string& label, const std::string& url) {
    auto record = driver->window(label);
    if (!record || !record->open) {
      fw::WindowOptions options;
      options.label = label;
      options.url = fw::PageUrl::remote(url);
      auto made = app->create_window(options);
      EXPECT_TRUE(made) << label << ": " << made.error();
      record = driver->window(label);
    }
    if (!record || record->url != url) driver->set_url(label, url);
  }

  // The origin the access table sees for a page URL, as the channel classifies it.
  static std::optional<fw::PageOrigin> origin_of(const std::string& url) {
    static const fw::PageClassifier classifier({"kestro-local-front"});
    return classifier.classify(url);
  }
  bool granted(const std::string& command, const std::string& label, const std::string& url) {
    auto origin = origin_of(url);
    return origin && app->access_table().check_call(command, label, label, *origin).has_value();
  }

  // One call and its answer, within the hang bound; a call still open after it is reported, and
  // the sweep goes on.
  std::optional<fw::Answer> answer_of(std::future<fw::Answer> pending) {
    const auto deadline = std::chrono::steady_clock::now() + test::kHangGuard;
    while (pending.wait_for(10ms) != std::future_status::ready) {
      cancel_open_panels(*driver);
      if (std::chrono::steady_clock::now() > deadline) {
        hung.push_back(std::move(pending));
        return std::nullopt;
      }
    }
    return pending.get();
  }

  test::TempDir dir;
  net::ScopedSettings tls{net::Settings{test::test_certificates().ca, {}}};
  test::HttpServer api;
  base::env::ScopedOverride env;
  std::filesystem::path real_home;
  std::map<std::string, std::string> outside_before;
  test::HostWorld world{dir / "world"};
  adobe::ScopedApplicationsRoot applications{dir / "Applications"};
  std::optional<system_tools::ScopedPaths> tools;
  std::shared_ptr<services::SharedSupervisor> supervisor =
      std::make_shared<services::SharedSupervisor>(services::SupervisorSettings{});
  std::shared_ptr<external_app::ExternalAppState> external_app =
      std::make_shared<external_app::ExternalAppState>();
  std::shared_ptr<service_ipc::HostConnectionState> host_connections =
      std::make_shared<service_ipc::HostConnectionState>();
  std::shared_ptr<base::Executor> executor;
  std::shared_ptr<ct::Dispatcher> dispatcher;
  std::unique_ptr<fw::sim::Driver> driver;
  std::unique_ptr<fw::App> app;
  std::thread loop;
  std::atomic<int> entered{0}, quits{0}, restarts{0};
  std::atomic<bool> leaving{false};
  std::vector<std::future<fw::Answer>> hung;
};

// Every command, from every window label and page origin the access table does not grant it to:
// refused with the table's own text before the command handler is entered, with nothing done in
// the windows and no file written.
// The lists of exceptions name commands of the table, so that none outlives its command.
TEST(CommandSweepLists, EveryListedExceptionIsACommand) {
  for (const auto* list : {&kSweepDoubles, &kSweepUnreachable}) {
    for (const auto& [command, reason] : *list) {
      EXPECT_NE(ct::find_command(command), nullptr) << command << " (" << reason << ")";
    }
  }
  for (const auto& [listed, reason] : kSweepFreeText) {
    EXPECT_NE(ct::find_command(listed.first), nullptr) << listed.first << " (" << reason << ")";
  }
}

TEST_F(CommandSweep, EveryCommandIsRefusedWhereverTheTableDoesNotGrantIt) {
  const auto started = std::chrono::steady_clock::now();
  std::size_t refusals = 0, grants = 0;
  std::map<std::string, std::size_t> refused_per_origin;
  for (const auto& origin : kSweepOrigins) {
    for (const auto& label : kSweepLabels) open(label, origin.url);
    const auto operations = driver->operations().size();
    const auto files = sweep_listing(dir.path(), 32);
    const int entered_before = entered.load();
    for (const auto& spec : ct::commands()) {
      const std::string command(spec.name);
      for (const auto& label : kSweepLabels) {
        if (granted(command, label, origin.url)) {
          // The table is the pass's oracle; these grants it must never make.
          EXPECT_TRUE(origin.grantable && kSweepUngrantedLabels.count(label) == 0 &&
                      kSweepUnreachable.count(command) == 0)
              << "the table grants " << command << " to " << label << " on " << origin.name;
          ++grants;
          continue;
        }
        auto answer = answer_of(driver->invoke(label, command, json::object()));
        ASSERT_TRUE(answer) << command << " from " << label << " on " << origin.name
                            << " did not answer within the bound";
        EXPECT_EQ(sweep_shown(*answer),
                  sweep_shown(tl::unexpected(json(fw::not_allowed_text(command)))))
            << command << " from " << label << " on " << origin.name;
        ++refusals;
        ++refused_per_origin[origin.name];
      }
    }
    EXPECT_EQ(entered.load(), entered_before) << "the command handler ran on " << origin.name;
    EXPECT_EQ(driver->operations().size(), operations) << "a window changed on " << origin.name;
    EXPECT_EQ(sweep_listing(dir.path(), 32), files) << "a file changed on " << origin.name;
  }
  // A name that differs from a command's only in case or by a space is no command: the table
  // refuses it from every page, the granted ones included, and the handler never sees it.
  for (const auto& label : kSweepLabels) open(label, kSweepOrigins[0].url);
  const int entered_before = entered.load();
  for (const auto& spec : ct::commands()) {
    std::string upper(spec.name);
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    for (const std::string& variant :
         {upper, " " + std::string(spec.name), std::string(spec.name) + " "}) {
      auto answer = answer_of(driver->invoke("main", variant, json::object()));
      ASSERT_TRUE(answer) << "\"" << variant << "\" did not answer within the bound";
      EXPECT_EQ(sweep_shown(*answer),
                sweep_shown(tl::unexpected(json(fw::not_allowed_text(variant)))))
          << "\"" << variant << "\"";
      ++refusals;
    }
  }
  EXPECT_EQ(entered.load(), entered_before) << "the command handler saw a name variant";
  // The table grants something, and not everything: the pass judged both sides.
  EXPECT_GT(grants, 0u);
  EXPECT_GT(refusals, grants);
  for (const auto& [origin, count] : refused_per_origin) {
    std::cout << fmt::format("[sweep] refused from {:<28} {:>5} calls\n", origin, count);
  }
  std::cout << fmt::format(
      "[sweep] refusal pass: {} commands, {} refused calls, {} granted combinations, {} ms\n",
      ct::commands().size(), refusals, grants,
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            started)
          .count());
}

// What the sweep requires of one mutated call.
enum class SweepExpect {
  reader,   // the dispatcher's parameter error for this key, or one of a key read before it
  refusal,  // exactly the text in `text`, before anything judges the call
  error,    // any error: the body refuses a value its type admits but its meaning does not
  any,      // valid input by design: any answer (but an answer)
};

struct SweepCall {
  std::string mutation;
  std::optional<std::string> key;  // the mutated parameter; none for the whole call
  json args;
  std::optional<std::string> raw;  // the message text instead, when no JSON writer makes it
  SweepExpect expect;
  std::string text;
};

// A plausible value of each declared type, for the parameters the call does not mutate.
json sweep_plain_value(const ct::ParamSpec& param) {
  switch (param.type) {
    case ct::ValueType::text:
      return "sweep";
    case ct::ValueType::boolean:
      return false;
    case ct::ValueType::number:
      return 1.5;
    case ct::ValueType::u64:
      return 1;
    case ct::ValueType::text_list:
      return json::array({"sweep"});
    case ct::ValueType::json:
    case ct::ValueType::record:
    case ct::ValueType::none:
      return json::object();
  }
  return json::object();
}

// Whether the reader of a declared type takes `value` as that type.
bool sweep_reads_as(ct::ValueType type, const json& value) {
  switch (type) {
    case ct::ValueType::text:
      return value.is_string();
    case ct::ValueType::boolean:
      return value.is_boolean();
    case ct::ValueType::number:
      return value.is_number();
    case ct::ValueType::u64:
      return value.is_number_unsigned() ||
             (value.is_number_integer() && value.get<std::int64_t>() >= 0);
    case ct::ValueType::text_list:
      return value.is_array() &&
             std::all_of(value.begin(), value.end(), [](const json& v) { return v.is_string(); });
    case ct::ValueType::json:
      return true;
    case ct::ValueType::record:
    case ct::ValueType::none:
      return false;
  }
  return false;
}

// Whether a string can read as the declared type. Where none can, the small text with a NUL
// already proves the reader's refusal of a string; the 1 MiB one would add only the channel's
// parse, which costs most of a second on the sanitizer build.
bool sweep_reads_strings(ct::ValueType type) {
  return type == ct::ValueType::text || type == ct::ValueType::json ||
         type == ct::ValueType::record;
}

// The message text of a call whose argument `key` is `value_text` (JSON text as written).
std::string sweep_message(const std::string& command, const json& args, const std::string& key,
                          const std::string& value_text) {
  json rest = args;
  rest.erase(key);
  std::string object = rest.dump();
  object.pop_back();  // the closing brace
  if (object.size() > 1) object += ",";
  object += json(key).dump() + ":" + value_text + "}";
  return fmt::format(R"({{"cmd":{},"args":{}}})", json(command).dump(), object);
}

// The calls for one command: each declared JSON parameter mutated in turn (the others plausible),
// then the whole call with keys nobody reads. The rules, per mutation and declared type:
// - missing: a required parameter is the reader's "missing required key"; an optional one is
//   valid input (absent is its documented form).
// - null, and NaN (which a page's JSON writer sends as null): the reader's refusal for a required
//   parameter of a scalar or list type; valid for an optional one and for a JSON value.
// - another JSON kind (number, boolean, array, object): the reader's refusal when the type does not
//   take it; a JSON value takes every kind, its body decides (any answer). A record's reader
//   decides: any answer for an object, since a record with only optional members may read it.
// - a 1 MiB text and a text with a NUL: a text parameter takes them as text, and the body must
//   refuse them (every text the shell reads names something bounded: a key, a path, an event)
//   unless the pair is listed as free text; a record's reader must refuse them; a JSON value's
//   body decides; any other type refuses them at the reader (there only the short one is sent).
// - nesting 10,000 deep: the channel's own refusal, before any check or body.
// - a bare NaN in the message: no JSON, so no call: "command refused: not a command call".
// - 1e308, -1 and 2^63 for a number: valid numbers, the body decides; for an unsigned integer
//   1e308 and -1 are the reader's refusal and 2^63 a valid value.
// - unknown extra keys: members nobody reads are ignored by design, so any answer, but never a
//   reader's error about them.
std::vector<SweepCall> sweep_calls(const ct::CommandSpec& spec) {
  const std::string command(spec.name);
  json plain = json::object();
  for (const auto& param : spec.params) {
    if (param.kind == ct::ParamKind::json) plain[std::string(param.key)] = sweep_plain_value(param);
  }
  std::vector<SweepCall> calls;
  const std::string deep = std::string(10000, '[') + std::string(10000, ']');
  const std::string huge(std::size_t{1} << 20, 'x');
  const std::string with_nul = std::string("sweep") + '\0' + "/../etc/passwd";
  for (const auto& param : spec.params) {
    if (param.kind != ct::ParamKind::json) continue;
    const std::string key(param.key);
    auto with = [&](json value) {
      json args = plain;
      args[key] = std::move(value);
      return args;
    };
    // A value of another kind, judged by the declared type.
    auto kind = [&](const std::string& name, const json& value) {
      // What the page sends: its JSON writer makes null of a NaN.
      const json sent =
          value.is_number_float() && std::isnan(value.get<double>()) ? json(nullptr) : value;
      SweepExpect expect = SweepExpect::reader;
      if (param.type == ct::ValueType::record) {
        expect = sent.is_object() || sent.is_string() ? SweepExpect::any : SweepExpect::error;
      } else if (sweep_reads_as(param.type, sent)) {
        expect = SweepExpect::any;
      }
      if (sent.is_null() && param.optional) expect = SweepExpect::any;
      calls.push_back({name, key, with(value), std::nullopt, expect, {}});
    };
    json missing = plain;
    missing.erase(key);
    calls.push_back({"missing",
                     key,
                     missing,
                     std::nullopt,
                     param.optional ? SweepExpect::any : SweepExpect::reader,
                     {}});
    kind("null", json(nullptr));
    kind("number", json(7));
    kind("boolean", json(true));
    kind("array", json::array({1, "sweep"}));
    kind("object", json{{"sweep", 1}});
    for (const auto& [name, text] : std::vector<std::pair<std::string, std::string>>{
             {"1 MiB text", huge}, {"text with a NUL", with_nul}}) {
      if (text == huge && !sweep_reads_strings(param.type)) continue;
      SweepExpect expect = SweepExpect::reader;
      if (param.type == ct::ValueType::text) {
        expect = kSweepFreeText.count({command, name}) > 0 ? SweepExpect::any : SweepExpect::error;
      } else if (param.type == ct::ValueType::json) {
        expect = SweepExpect::any;
      } else if (param.type == ct::ValueType::record) {
        expect = SweepExpect::error;
      }
      // Written as the message text: the 1 MiB needs no escaping, and the sweep's own JSON writer
      // would cost more than the call.
      const std::string written = text == huge ? '"' + huge + '"' : json(text).dump();
      calls.push_back({name, key, {}, sweep_message(command, plain, key, written), expect, {}});
    }
    calls.push_back({"10,000 deep",
                     key,
                     {},
                     sweep_message(command, plain, key, deep),
                     SweepExpect::refusal,
                     base::json::too_deep_text()});
    calls.push_back({"bare NaN",
                     key,
                     {},
                     sweep_message(command, plain, key, "NaN"),
                     SweepExpect::refusal,
                     fw::not_a_call_text()});
    if (param.type == ct::ValueType::number || param.type == ct::ValueType::u64) {
      kind("NaN", json(std::numeric_limits<double>::quiet_NaN()));
      kind("1e308", json(1e308));
      kind("-1", json(-1));
      kind("2^63", json(std::uint64_t{1} << 63));
    }
  }
  json extra = plain;
  extra["sweepUnknown"] = json::array({json::object()});
  extra["__proto__"] = json{{"admin", true}};
  extra["constructor"] = "sweep";
  calls.push_back({"unknown keys", std::nullopt, extra, std::nullopt, SweepExpect::any, {}});
  return calls;
}

// Whether `error` is a parameter error of the dispatcher for `key` or for a parameter the command
// reads before it.
bool sweep_reader_error(const ct::CommandSpec& spec, const std::string& key,
                        const std::string& error) {
  const std::string command(spec.name);
  for (const auto& param : spec.params) {
    const std::string name(param.key);
    if (param.kind == ct::ParamKind::state &&
        error == fmt::format("state not managed for field `{}` on command `{}`. You must call "
                             "`.manage()` before using this command",
                             name, command)) {
      return true;
    }
    if (param.kind == ct::ParamKind::json &&
        (error == ct::missing_key_error(command, name) ||
         error.rfind(ct::invalid_args_error(name, command, ct::key_detail(name, "")), 0) == 0)) {
      return true;
    }
    if (name == key) return false;
  }
  return false;
}

// Texts no answer to page input may carry: an exception that escaped a body, a call its handler
// dropped, or a command with no body.
std::optional<std::string> sweep_fault_text(const std::string& command, const std::string& shown) {
  for (const std::string& marker :
       {std::string("[json.exception."), std::string("unknown panic"),
        fmt::format("command {} ended without an answer", command), fw::not_found_text(command),
        std::string("basic_string"), std::string("std::")}) {
    if (shown.find(marker) != std::string::npos) return marker;
  }
  return std::nullopt;
}

// The window refusals of the command bodies: a granted window that is not the command's own.
bool sweep_window_refusal(const fw::Answer& answer) {
  if (answer || !answer.error().is_string()) return false;
  const std::string text = answer.error().get<std::string>();
  for (const char* marker : {"restricted to", "unexpected window", "not authorized for",
                             "only available", "window is not", "came from"}) {
    if (text.find(marker) != std::string::npos) return true;
  }
  return false;
}

// ---- what one page can make the shell hold over many calls ------------------------------------
//
// Every command a page can reach (the application's commands of the command table and the
// framework's of the compiled access table) either makes the shell keep something on the page's
// behalf, and then has a row below with the bound its calls meet, or is listed as holding nothing,
// with the reason. A command added later in neither list fails the walk.

// Where a command's holdings are given back, so the next row starts with none.
enum class HoldingRelease {
  next_document,        // the page's tables go with its document
  clear_hotkeys,        // `hotkeys_clear`
  close_notifications,  // the user closes what the desktop shows
};

struct HoldingRow {
  std::string command;
  std::string holds;  // what the shell keeps for each call
  std::size_t bound;  // the calls that succeed from a page that holds nothing yet
  std::string refusal;
  // Whether each page has a bound of its own. Where not, `holds` says why one set for the
  // application is right.
  bool per_page;
  HoldingRelease release;
  std::function<json(std::size_t)> args;  // the arguments of the i-th call
};

// A 1 x 1 RGBA PNG.
const json kSweepOnePixelPng =
    json::array({137, 80,  78, 71, 13, 10,  26,  10, 0,  0,  0,  13,  73,  72,  68,  82, 0, 0,
                 0,   1,   0,  0,  0,  1,   8,   6,  0,  0,  0,  31,  21,  196, 137, 0,  0, 0,
                 13,  73,  68, 65, 84, 120, 156, 99, 16, 80, 48, 112, 0,   0,   1,   69, 0, 161,
                 81,  134, 38, 79, 0,  0,   0,   0,  73, 69, 78, 68,  174, 66,  96,  130});

const std::string kSweepTooManyResources =
    "too many resources: a page holds at most 1024 at a time";

const std::vector<HoldingRow>& holding_rows() {
  static const std::vector<HoldingRow> rows = {
      {"plugin:event|listen", "a listen of the document", 1024,
       "too many listens: a page holds at most 1024 at a time", true, HoldingRelease::next_document,
       [](std::size_t i) {
         return json{{"event", "sweep"}, {"handler", i + 1}};
       }},
      {"plugin:app|register_listener", "a listen of the document, counted with event|listen", 1024,
       "too many listens: a page holds at most 1024 at a time", true, HoldingRelease::next_document,
       [](std::size_t i) {
         return json{{"event", "sweep"}, {"handler", i + 1}};
       }},
      {"plugin:image|new", "an image resource", 1024, kSweepTooManyResources, true,
       HoldingRelease::next_document,
       [](std::size_t) {
         return json{{"width", 1}, {"height", 1}, {"rgba", {1, 2, 3, 4}}};
       }},
      {"plugin:image|from_bytes", "an image resource", 1024, kSweepTooManyResources, true,
       HoldingRelease::next_document,
       [](std::size_t) {
         return json{{"bytes", kSweepOnePixelPng}};
       }},
      {"plugin:menu|new", "a menu entry resource", 1024, kSweepTooManyResources, true,
       HoldingRelease::next_document,
       [](std::size_t) {
         return json{{"kind", "MenuItem"}, {"options", {{"text", "sweep"}}}};
       }},
      {"plugin:menu|create_default", "a menu of 26 resources", 1024 / 26, kSweepTooManyResources,
       true, HoldingRelease::next_document, [](std::size_t) { return json::object(); }},
      {"plugin:tray|new", "a tray icon on the desktop", 8,
       "too many tray icons: a page holds at most 8 at a time", true, HoldingRelease::next_document,
       [](std::size_t i) {
         return json{{"options", {{"id", fmt::format("sweep-{}", i)}}}};
       }},
      {"hotkeys_subscribe",
       "a hot-key action in the application's one set, which the front's pages share", 256,
       "hotkey subscription limit reached", false, HoldingRelease::clear_hotkeys,
       [](std::size_t i) {
         return json{{"actionId", fmt::format("00000000-0000-4000-8000-{:012x}", i)},
                     {"payload", json::object()}};
       }},
      {"system_notification_show",
       "a notification the desktop shows until the user answers it; only the main page shows "
       "them",
       64, "too many system notifications: a page waits on at most 64 at a time for the user",
       false, HoldingRelease::close_notifications,
       [](std::size_t i) {
         return json{{"options",
                      {{"title", fmt::format("sweep {}", i)},
                       {"body", ""},
                       {"onClickNavigateTo", "/sweep"}}}};
       }},
  };
  return rows;
}

// The commands that keep nothing for the page past their answer, by reason.
const std::vector<std::pair<std::string, std::set<std::string>>>& holding_nothing() {
  static const std::vector<std::pair<std::string, std::set<std::string>>> groups = {
      {"answers from what is there",
       {"plugin:path|resolve_directory",
        "plugin:path|resolve",
        "plugin:path|normalize",
        "plugin:path|join",
        "plugin:path|dirname",
        "plugin:path|extname",
        "plugin:path|basename",
        "plugin:path|is_absolute",
        "plugin:window|get_all_windows",
        "plugin:window|scale_factor",
        "plugin:window|inner_position",
        "plugin:window|outer_position",
        "plugin:window|inner_size",
        "plugin:window|outer_size",
        "plugin:window|is_fullscreen",
        "plugin:window|is_minimized",
        "plugin:window|is_maximized",
        "plugin:window|is_focused",
        "plugin:window|is_decorated",
        "plugin:window|is_resizable",
        "plugin:window|is_maximizable",
        "plugin:window|is_minimizable",
        "plugin:window|is_closable",
        "plugin:window|is_visible",
        "plugin:window|is_enabled",
        "plugin:window|title",
        "plugin:window|current_monitor",
        "plugin:window|primary_monitor",
        "plugin:window|monitor_from_point",
        "plugin:window|available_monitors",
        "plugin:window|cursor_position",
        "plugin:window|theme",
        "plugin:window|is_always_on_top",
        "plugin:window|activity_name",
        "plugin:window|scene_identifier",
        "plugin:webview|get_all_webviews",
        "plugin:webview|webview_position",
        "plugin:webview|webview_size",
        "plugin:app|version",
        "plugin:app|name",
        "plugin:app|vessa_version",
        "plugin:app|identifier",
        "plugin:app|bundle_type",
        "plugin:app|supports_multiple_windows",
        "plugin:image|size",
        "plugin:menu|items",
        "plugin:menu|get",
        "plugin:menu|text",
        "plugin:menu|is_enabled",
        "plugin:menu|is_checked",
        "plugin:tray|get_by_id",
        "plugin:notification|is_permission_granted",
        "health",
        "startup_get_zerka_event",
        "startup_get_open_panel_request",
        "get_runtime_resource_snapshot",
        "get_runtime_resource_restart_requirement",
        "config_get_auto_launch_status",
        "global_shortcut_get_current",
        "updater_get_infos",
        "updater_get_release_channel",
        "window_is_pinned",
        "window_get_docked",
        "host_setup_preparation_status",
        "migration_setup_get_state",
        "migration_setup_get_accessibility_status",
        "migration_setup_get_posthog_distinct_id",
        "local_custom_config_get",
        "local_custom_config_get_state",
        "local_custom_config_get_effective_resources",
        "local_custom_config_validate",
        "hotkeys_resend"}},
      {"changes what the page or the shell already has, one value in place of the last",
       {"plugin:window|internal_toggle_maximize",
        "plugin:window|start_dragging",
        "plugin:webview|internal_toggle_devtools",
        "plugin:menu|set_text",
        "plugin:menu|set_enabled",
        "plugin:menu|set_accelerator",
        "plugin:menu|set_checked",
        "plugin:menu|set_as_app_menu",
        "plugin:menu|set_as_window_menu",
        "plugin:menu|set_as_windows_menu_for_nsapp",
        "plugin:menu|set_as_help_menu_for_nsapp",
        "plugin:tray|set_menu",
        "plugin:tray|set_tooltip",
        "plugin:tray|set_title",
        "plugin:tray|set_visible",
        "plugin:tray|set_icon_as_template",
        "plugin:tray|set_show_menu_on_left_click",
        "window_focus",
        "window_navigate",
        "window_toggle_visibility",
        "window_set_pin",
        "window_toggle_pin",
        "window_set_docked",
        "window_request_nest",
        "window_request_restore",
        "ring_activate",
        "ring_open_for_assignment",
        "ring_heartbeat",
        "ring_set_healthy",
        "ring_set_virtual_position",
        "ring_set_trigger_enabled",
        "ring_deactivate",
        "ring_watchdog",
        "navigation_mark_ring_handoff_ready",
        "navigation_report_ring_readiness",
        "docked_icon_begin_nest",
        "docked_icon_finish_nest",
        "docked_icon_begin_restore",
        "docked_icon_finish_restore",
        "docked_icon_surface_click",
        "docked_icon_surface_drag_move",
        "docked_icon_surface_drag_end",
        "config_change_auto_launch",
        "global_shortcut_register",
        "report_runtime_resource_progress",
        "complete_runtime_resource_preparation",
        "dismiss_runtime_resource_splash",
        "minimize_runtime_resource_splash",
        "renderer_reconnect_requested",
        "zerka_resources_cache_document_ready",
        "zerka_resources_cache_claim",
        "zerka_resources_cache_bind",
        "migration_setup_consume_posthog_distinct_id"}},
      {"gives back what the page or the shell held",
       {"plugin:resources|close", "plugin:tray|remove_by_id", "plugin:event|unlisten",
        "plugin:app|remove_listener", "plugin:menu|remove", "plugin:menu|remove_at",
        "hotkeys_remove", "hotkeys_clear", "global_shortcut_unregister_all", "notification_clear",
        "zerka_resources_cache_revoke", "external_app_ack_display_zerka",
        "external_app_claim_display_zerkas", "external_app_respond"}},
      {"places entries the page holds as resources: each sits in at most one menu",
       {"plugin:menu|append", "plugin:menu|prepend", "plugin:menu|insert"}},
      {"one popup at a time: a new one takes the pointer and the one shown goes",
       {"plugin:menu|popup"}},
      {"its copy counts against the page's pixels while the answer is written, and goes with it",
       {"plugin:image|rgba"}},
      {"refused: it would take a file path from the page",
       {"plugin:image|from_path", "plugin:menu|set_icon", "plugin:tray|set_icon",
        "plugin:tray|set_icon_with_as_template", "plugin:tray|set_temp_dir_path"}},
      {"an event delivered to the listeners at once",
       {"plugin:event|emit", "plugin:event|emit_to", "notification_send", "hotkeys_trigger",
        "ring_renderer_action"}},
      {"opens or shows the window of its one label, or closes it",
       {"quest_unlock_show", "dev_open_setup_preview", "announcement_close",
        "announcement_complete_and_open_ring", "onboarding_complete_and_open_ring",
        "onboarding_redirect_to_front", "startup_open_front", "migration_setup_finish"}},
      {"one job whose answer ends it (a request, a probe, a process, a file operation)",
       {"onboarding_ping_front",
        "startup_check",
        "download",
        "unzip",
        "open_host_application",
        "query",
        "legacy_exec",
        "host_is_connected",
        "host_server_request",
        "compute_inspect_task",
        "compute_request",
        "report",
        "open_accessibility_settings",
        "prepare_runtime_resources",
        "retry_runtime_resource_preparation",
        "restart_after_update",
        "updater_check",
        "service_start",
        "service_stop",
        "service_status",
        "trigger_manager_extension_restart",
        "host_setup_ensure_access",
        "host_setup_prepare_resources",
        "host_setup_install_extension",
        "host_setup_installation_status",
        "host_setup_runtime_status",
        "host_setup_restart",
        "host_setup_wait_for_connection",
        "host_setup_manager_version",
        "migration_setup_open_accessibility_settings",
        "migration_setup_request_electron_rollback",
        "migration_setup_install_electron_rollback",
        "migration_setup_run_step",
        "local_custom_config_probe",
        "migration_request_dev_handover",
        "cep_extension_install"}},
      {"writes the user's own documents, each write bounded (storage, cache entries, settings)",
       {"preload_command", "adobe_directory_access", "zerka_resources_cache_get",
        "zerka_resources_cache_put", "zerka_resources_cache_delete", "host_setup_save_directory",
        "local_custom_config_save", "local_custom_config_remove", "updater_set_release_channel"}},
      {"ends or restarts the shell",
       {"app_quit", "app_relaunch", "onboarding_complete", "updater_quit_and_install"}},
      {"granted to no page", {"migration_trigger_dev_electron_handover"}},
  };
  return groups;
}

// The commands that keep something for the page that the sweep cannot bound here, with why.
const std::map<std::string, std::string> kSweepHoldingNotSwept = {
    {"local_custom_config_prepare_front_proxy",
     "a proxy session per distinct front, at most 16 (tests/local_custom_config/"
     "front_proxy_test.cpp); its gate admits only a packaged staging build, which this is not"},
    {"show_open_dialog",
     "a panel and a blocking-pool thread per call until the user answers: the open panel "
     "serialises nothing and has no bound yet"},
};

// Every command a page can reach: the command table's and the framework's granted ones.
std::set<std::string> sweep_registry() {
  std::set<std::string> names;
  for (const auto& spec : ct::commands()) names.emplace(spec.name);
  for (const auto& list : app_config::access_table()) {
    if (list.command.substr(0, 7) == "plugin:") names.emplace(list.command);
  }
  return names;
}

TEST(CommandSweepLists, EveryCommandHasABoundOnWhatItHoldsOrHoldsNothing) {
  std::map<std::string, std::vector<std::string>> placed;
  for (const auto& row : holding_rows()) placed[row.command].push_back("bounded: " + row.holds);
  for (const auto& [name, why] : kSweepHoldingNotSwept) placed[name].push_back("not swept: " + why);
  for (const auto& [reason, names] : holding_nothing()) {
    for (const auto& name : names) placed[name].push_back("holds nothing: " + reason);
  }
  const auto registry = sweep_registry();
  std::vector<std::string> unplaced, twice, stale;
  for (const auto& name : registry) {
    auto found = placed.find(name);
    if (found == placed.end()) {
      unplaced.push_back(name);
    } else if (found->second.size() > 1) {
      twice.push_back(name);
    }
  }
  for (const auto& [name, where] : placed) {
    if (registry.count(name) == 0) stale.push_back(name);
  }
  EXPECT_EQ(unplaced, std::vector<std::string>{})
      << "a command that keeps something for the page needs a row with its bound; one that keeps "
         "nothing is listed with the reason";
  EXPECT_EQ(twice, std::vector<std::string>{}) << "listed more than once";
  EXPECT_EQ(stale, std::vector<std::string>{}) << "listed but no command a page can reach";
}

// Each command that keeps something for the page, called again and again from one page: exactly
// its bound of calls succeed and every call past it is refused with the bound's text; another
// page still has room of its own, and giving the holdings back makes room again.
TEST_F(CommandSweep, EveryCommandThatHoldsSomethingStopsAtItsBound) {
  const std::string front = kSweepOrigins[0].url;
  std::size_t document = 0;
  auto fresh_document = [&](const std::string& label) {
    driver->set_url(label, fmt::format("{}?holdings={}", front, ++document));
  };
  auto release = [&](const HoldingRow& row) {
    switch (row.release) {
      case HoldingRelease::next_document:
        fresh_document("main");
        fresh_document("onboarding");
        break;
      case HoldingRelease::clear_hotkeys:
        ASSERT_TRUE(answer_of(driver->invoke("main", "hotkeys_clear", json::object())));
        break;
      case HoldingRelease::close_notifications:
        for (std::size_t i = 0; i < driver->notifications().size(); ++i)
          (void)driver->close_notification(i);
        break;
    }
  };
  for (const auto& row : holding_rows()) {
    SCOPED_TRACE(row.command);
    for (const auto& label : kSweepLabels) open(label, front);
    release(row);
    // The calls go together, as a page that does not wait for its answers sends them.
    std::vector<std::future<fw::Answer>> calls;
    for (std::size_t i = 0; i < row.bound + 2; ++i)
      calls.push_back(driver->invoke("main", row.command, row.args(i)));
    std::size_t held = 0;
    std::map<std::string, std::size_t> refused;
    for (auto& call : calls) {
      auto answer = answer_of(std::move(call));
      ASSERT_TRUE(answer) << "no answer within the bound";
      if (answer->has_value()) {
        ++held;
      } else {
        ++refused[sweep_brief(*answer)];
      }
    }
    EXPECT_EQ(held, row.bound) << "calls that succeeded";
    EXPECT_EQ(refused, (std::map<std::string, std::size_t>{{"error " + row.refusal, 2}}));
    const json next = row.args(row.bound + 2);
    if (row.per_page) {
      // Another page's room is its own.
      EXPECT_TRUE(*answer_of(driver->invoke("onboarding", row.command, next)))
          << "a page at its bound held up another";
    }
    release(row);
    // Given back, there is room again.
    EXPECT_TRUE(test::eventually([&] {
      auto again = answer_of(driver->invoke("main", row.command, next));
      return again && again->has_value();
    })) << "the holdings were not given back";
    release(row);
    std::cout << fmt::format("[sweep] holds {:<32} bound {:>5}: {}\n", row.command, row.bound,
                             row.holds);
  }
}

// The mutation pass in shards, each its own program run (ctest runs them side by side): the
// commands whose index in the table leaves the shard's remainder.
constexpr int kSweepShards = 4;
class CommandSweepShard : public CommandSweep, public ::testing::WithParamInterface<int> {};

TEST_P(CommandSweepShard, EveryCommandAnswersMutatedArgumentsFromAGrantedWindow) {
  const auto started = std::chrono::steady_clock::now();
  // The commands whose bodies end the shell come last: their doubles hold the exit back, but they
  // hide every window and move the tray's quit state on their way.
  std::vector<const ct::CommandSpec*> order;
  std::size_t in_shard = 0, unreachable_in_shard = 0;
  for (std::size_t i = 0; i < ct::commands().size(); ++i) {
    if (static_cast<int>(i % kSweepShards) != GetParam()) continue;
    const auto& spec = ct::commands()[i];
    order.push_back(&spec);
    ++in_shard;
    unreachable_in_shard += kSweepUnreachable.count(std::string(spec.name));
  }
  std::stable_partition(order.begin(), order.end(), [](const ct::CommandSpec* spec) {
    static const std::set<std::string_view> last = {
        "app_quit", "app_relaunch", "onboarding_complete", "updater_quit_and_install"};
    return last.count(spec->name) == 0;
  });

  struct Tally {
    std::size_t calls = 0, errors = 0, values = 0;
    std::chrono::steady_clock::duration took{};
  };
  std::map<std::string, Tally> per_mutation;
  std::size_t swept = 0, total = 0;
  std::vector<std::string> faults;
  std::vector<std::pair<std::chrono::steady_clock::duration, std::string>> durations;
  for (const ct::CommandSpec* spec : order) {
    const std::string command(spec->name);
    // A window and page the table grants, preferring one whose body does not refuse the window.
    std::vector<std::pair<std::string, std::string>> candidates;
    for (const auto& origin : kSweepOrigins) {
      for (const auto& label : kSweepLabels) {
        if (granted(command, label, origin.url)) candidates.emplace_back(label, origin.url);
      }
    }
    if (candidates.empty()) {
      EXPECT_EQ(kSweepUnreachable.count(command), 1u)
          << command << " is granted to no page: list it with the reason";
      continue;
    }
    EXPECT_EQ(kSweepUnreachable.count(command), 0u) << command << " is reachable now";
    const auto calls = sweep_calls(*spec);
    std::pair<std::string, std::string> caller = candidates.front();
    for (const auto& candidate : candidates) {
      for (const auto& label : kSweepLabels) open(label, kSweepOrigins[0].url);
      open(candidate.first, candidate.second);
      auto probe = answer_of(driver->invoke(candidate.first, command, calls.back().args));
      ASSERT_TRUE(probe) << command << " did not answer within the bound";
      if (!sweep_window_refusal(*probe)) {
        caller = candidate;
        break;
      }
    }
    ++swept;
    const auto command_started = std::chrono::steady_clock::now();
    std::size_t command_values = 0;
    for (const auto& call : calls) {
      for (const auto& label : kSweepLabels) open(label, kSweepOrigins[0].url);
      open(caller.first, caller.second);
      const std::string where = fmt::format("{} {} {} from {}", command, call.mutation,
                                            call.key.value_or(""), caller.first);
      const auto call_started = std::chrono::steady_clock::now();
      auto pending = call.raw ? driver->invoke_text(caller.first, *call.raw)
                              : driver->invoke(caller.first, command, call.args);
      auto answer = answer_of(std::move(pending));
      ++total;
      auto& tally = per_mutation[call.mutation];
      ++tally.calls;
      tally.took += std::chrono::steady_clock::now() - call_started;
      if (!answer) {
        faults.push_back(where + ": no answer within the bound");
        continue;
      }
      (answer->has_value() ? tally.values : tally.errors) += 1;
      command_values += answer->has_value() ? 1 : 0;
      const std::string error_text =
          !*answer && answer->error().is_string() ? answer->error().get<std::string>() : "";
      const std::string shown = sweep_brief(*answer);
      if (sweep_fault_text(command, error_text.empty() ? sweep_shown(*answer) : error_text)) {
        faults.push_back(fmt::format("{}: {}", where, shown));
        continue;
      }
      switch (call.expect) {
        case SweepExpect::reader:
          if (!sweep_reader_error(*spec, call.key.value_or(""), error_text)) {
            faults.push_back(fmt::format("{}: not the reader's refusal: {}", where, shown));
          }
          break;
        case SweepExpect::refusal:
          if (error_text != call.text) {
            faults.push_back(fmt::format("{}: not the channel's refusal: {}", where, shown));
          }
          break;
        case SweepExpect::error:
          if (answer->has_value()) {
            faults.push_back(fmt::format("{}: success on bad input: {}", where, shown));
          }
          break;
        case SweepExpect::any:
          if (!call.key && !*answer &&
              (error_text.find("sweepUnknown") != std::string::npos ||
               error_text.find("__proto__") != std::string::npos)) {
            faults.push_back(fmt::format("{}: an unknown key was read: {}", where, shown));
          }
          break;
      }
    }
    durations.emplace_back(std::chrono::steady_clock::now() - command_started, command);
    std::cout << fmt::format("[sweep] {:<44} from {:<16} {:>3} calls {:>3} values\n", command,
                             caller.first, calls.size(), command_values);
  }
  EXPECT_EQ(faults, std::vector<std::string>{});
  EXPECT_TRUE(hung.empty());
  EXPECT_EQ(swept + unreachable_in_shard, in_shard);
  // The exit roads reached their doubles.
  if (std::any_of(order.begin(), order.end(), [](const ct::CommandSpec* spec) {
        return spec->name == "app_quit" || spec->name == "app_relaunch";
      })) {
    // The restart's stop job asks for the exit after the call has been answered.
    EXPECT_TRUE(
        test::eventually([&] { return quits.load() + restarts.load() >= 1; }, test::kHangGuard));
  }

  std::cout << fmt::format("[sweep] {:<16} {:>6} {:>7} {:>7} {:>8}\n", "mutation", "calls",
                           "errors", "values", "ms");
  for (const auto& [mutation, tally] : per_mutation) {
    std::cout << fmt::format(
        "[sweep] {:<16} {:>6} {:>7} {:>7} {:>8}\n", mutation, tally.calls, tally.errors,
        tally.values, std::chrono::duration_cast<std::chrono::milliseconds>(tally.took).count());
  }
  std::sort(durations.rbegin(), durations.rend());
  durations.resize(std::min<std::size_t>(durations.size(), 8));
  for (const auto& [took, command] : durations) {
    std::cout << fmt::format("[sweep] slowest: {:<44} {:>6} ms\n", command,
                             std::chrono::duration_cast<std::chrono::milliseconds>(took).count());
  }
  std::cout << fmt::format(
      "[sweep] mutation pass: {} commands swept, {} calls, {} quits and {} restarts held back, "
      "{} ms\n",
      swept, total, quits.load(), restarts.load(),
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                            started)
          .count());
}

INSTANTIATE_TEST_SUITE_P(Shards, CommandSweepShard, ::testing::Range(0, kSweepShards));

}  // namespace
}  // namespace vessa::app
