// `preload_command` end to end: a page in the sim backend calls through the command channel, the
// capability table and the origin guard, to the window access list and the dispatcher.
#include "preload/commands.hpp"

#include <chrono>
#include <set>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app_config/context.hpp"
#include "base/env.hpp"
#include "framework/sim/sim.hpp"
#include "preload/identity/identity.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fw = vessa::framework;
using namespace std::chrono_literals;
using nlohmann::json;

namespace vessa::preload::preload_commands {
namespace {

// Serves both as the configured FRONT_URL and as the address of each opened window, so the pages
// count as the app's own origin.
constexpr const char* kFront = "https://app.kestro.example/io.kestro/";

// Flattens an answer into one string, such as value "x64" or error "some text", so a table row can
// hold either outcome in one field.
std::string shown(const fw::Answer& answer) {
  return answer ? "value " + answer->dump() : "error " + answer.error().dump();
}
// Builds the error form of shown() from plain text. Dumping the text as JSON adds the same quotes
// and escapes, so the two strings compare equal.
std::string refused(const std::string& text) {
  return "error " + json(text).dump();
}

// The computer id answers without the Core API, and throws when asked to.
void fix_identity() {
  // The variable is read on each call, not once at setup, so a test can make a running shell start
  // throwing by setting it.
  identity::set_encrypted_computer_id_for_testing([]() -> Result<std::string> {
    if (base::env::get("TEST_IDENTITY_THROWS")) throw std::runtime_error("identity exploded");
    return std::string("encrypted-id");
  });
}

// A whole app over the simulated backend, with the real dispatcher and command handler. Tests open
// labelled windows and ask as one of them, which takes the same route as a call from a page.
class Shell {
 public:
  explicit Shell(const std::filesystem::path& user_data) {
    // The environment is fixed before the context is made and the app is built. Unset variables
    // keep the machine's own settings out, and HOME and TMPDIR supply the answers expected later
    // for os.homedir and the temp path.
    env_.set("VESSA_PACKAGED", "true").set("FRONT_URL", kFront);
    env_.set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt)
        .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", std::nullopt)
        .set("KESTRO_USER_DATA_DIR", user_data.string())
        .set("KESTRO_APP_VERSION", std::nullopt)
        .set("HOME", "/home/me")
        .set("TMPDIR", "/var/tmp");
    fix_identity();
    // One executor serves both the dispatcher's pools and the app itself.
    executor_ = std::make_shared<base::Executor>();
    dispatcher_ = app::make_dispatcher(app::executor_pools(executor_)).value();
    EXPECT_TRUE(register_commands(*dispatcher_, {}));
    // The pair splits here: the driver stays with the test to act as the pages, and the backend
    // moves into the builder.
    auto pair = fw::sim::make();
    driver = std::make_unique<fw::sim::Driver>(pair.driver);
    fw::Builder builder(std::move(pair.backend));
    builder.executor(executor_).invoke_handler(app::command_handler(dispatcher_));
    auto context = app_config::make_context();
    EXPECT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error();
    app = std::move(*built);
    // The event loop occupies its own thread, leaving the test thread free to call and wait. The
    // constructor returns once the loop is running, so windows can be opened straight away.
    loop_ = std::thread([this] { app->run([](fw::App&, const fw::RunEvent&) {}); });
    EXPECT_TRUE(driver->wait_running());
  }
  // The exit request must come before the join, which waits for the loop to end, and the thread
  // must be joined before its member is destroyed. The identity override goes last, when the loop
  // can no longer be running.
  ~Shell() {
    app->exit(0);
    loop_.join();
    identity::set_encrypted_computer_id_for_testing(nullptr);
  }
  // All windows load the same address, so the label alone decides what each may call.
  void open(const std::string& label) {
    fw::WindowOptions options;
    options.label = label;
    options.url = fw::PageUrl::remote(kFront);
    EXPECT_TRUE(app->create_window(options));
  }
  // Sends one preload_command as the given window and returns the answer in the form of shown().
  // The wait is bounded so that a lost answer is reported as a failed expectation.
  std::string ask(const std::string& label, const std::string& ns, const std::string& method,
                  json args) {
    auto answer =
        driver->invoke(label, "preload_command",
                       {{"namespace", ns}, {"method", method}, {"args", std::move(args)}});
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return shown(answer.get());
  }

  std::unique_ptr<fw::sim::Driver> driver;
  std::unique_ptr<fw::App> app;

 private:
  base::env::ScopedOverride env_;
  std::shared_ptr<base::Executor> executor_;
  std::shared_ptr<command_table::Dispatcher> dispatcher_;
  std::thread loop_;
};

TEST(PreloadAccessList, WindowNamespaceAndMethod) {
  // Labels and namespaces are matched with case: Main gets nothing, and onboarding may use storage
  // but not Storage. The main window passes even for names nobody knows, whereas an unlisted label
  // such as splash or an empty one is refused.
  struct Row {
    const char* window;
    const char* ns;
    const char* method;
    bool allowed;
  } rows[] = {
      {"main", "fs", "readFileSync", true},
      {"main", "anything", "at-all", true},
      {"main", "Storage", "getStorage", true},
      {"Main", "os", "arch", false},
      {"onboarding", "fs", "readFileSync", false},
      {"onboarding", "Storage", "getStorage", false},
      {"onboarding", "storage", "anyMethod", true},
      {"choice-ring", "https", "get", true},
      {"announcement", "os", "cpus", true},
      {"quest-unlock", "node-os", "arch", true},
      {"resource-splash", "logger", "waitForLoggerDrain", true},
      {"resource-splash", "logger", "debug", false},
      {"onboarding", "electron", "getComputerId", true},
      {"onboarding", "electron", "getClipboard", false},
      {"choice-ring", "updater", "getInfos", false},
      {"choice-ring", "zerkaResourceFiles", "openFolder", false},
      {"migration-setup", "electron", "getVersion", true},
      {"migration-setup", "electron", "getSharedVariables", true},
      {"migration-setup", "electron", "getComputerId", false},
      {"migration-setup", "storage", "getStorage", false},
      {"migration-setup", "os", "arch", false},
      {"splash", "os", "arch", false},
      {"docked-icon", "storage", "getStorage", false},
      {"", "os", "arch", false},
  };
  for (const Row& row : rows) {
    // Calls the access check directly, without an app, so a failure here points at the list and
    // not at the channel.
    EXPECT_EQ(authorize_preload_command(row.window, row.ns, row.method), row.allowed)
        << row.window << " " << row.ns << "." << row.method;
  }
}

// The access list is the method table's: every window of every row, and what the small windows
// may call in all.
TEST(PreloadAccessList, ReadsTheMethodTable) {
  const char* labels[] = {"main",         "onboarding",      "choice-ring",     "announcement",
                          "quest-unlock", "resource-splash", "migration-setup", "splash"};
  std::set<std::string> local;
  std::set<std::string> migration;
  // Walks the real table instead of a copy, so a row added later is checked too and must be
  // entered in the expected sets below if a small window may use it.
  for (const Method& row : method_table()) {
    const std::string name = std::string(row.namespace_name) + "." + std::string(row.method);
    // A catch-all row answers a method no row of its own names.
    const std::string method = row.method.empty() ? "someOtherMethod" : std::string(row.method);
    for (const char* label : labels) {
      // The check must agree with the row's window bits in both directions: a set bit admits the
      // window and a clear one refuses it.
      EXPECT_EQ(authorize_preload_command(label, row.namespace_name, method),
                (row.windows & window_bit(label)) != 0)
          << label << " " << name;
    }
    EXPECT_TRUE(authorize_preload_command("main", row.namespace_name, method)) << name;
    // One shared bit is enough to enter the set. A catch-all row has an empty method, so it
    // appears with a trailing dot, as in "os.".
    if ((row.windows & kLocalSurfaces) != 0) local.insert(name);
    if ((row.windows & kMigrationSetup) != 0) migration.insert(name);
    // The storage rows and electron.getComputerId name a blocking worker, and every other row must
    // leave that field empty.
    EXPECT_EQ(row.blocking_worker.empty(),
              !(row.namespace_name == "storage" ||
                (row.namespace_name == "electron" && row.method == "getComputerId")))
        << name;
    EXPECT_NE(row.handler, nullptr) << name;
  }
  EXPECT_EQ(local, (std::set<std::string>{
                       "os.", "node-os.", "storage.", "https.", "logger.log", "logger.info",
                       "logger.warn", "logger.error", "logger.initLogger", "logger.writeScopedLog",
                       "logger.initScopedLogger", "logger.waitForLoggerDrain", "electron.getPath",
                       "electron.getVersion", "electron.getComputerId", "electron.getPlatformInfo",
                       "electron.openLinkInBrowser", "electron.getSharedVariables",
                       "electron.getAccessibilityStatus"}));
  EXPECT_EQ(migration,
            (std::set<std::string>{"electron.getPath", "electron.getVersion",
                                   "electron.getPlatformInfo", "electron.getSharedVariables"}));
  // A namespace the table does not know is the main window's alone.
  EXPECT_TRUE(authorize_preload_command("main", "unknown", "x"));
  EXPECT_FALSE(authorize_preload_command("onboarding", "unknown", "x"));
}

TEST(PreloadCommand, ThroughTheCommandChannel) {
  test::TempDir user_data;
  // One shell serves the whole test, so state written by one window is there for the next to read.
  Shell shell(user_data.path());
  for (const char* label : {"main", "onboarding", "choice-ring", "migration-setup"}) {
    shell.open(label);
  }
  struct Row {
    const char* window;
    const char* ns;
    const char* method;
    json args;
    std::string expected;
  } rows[] = {
      {"main", "fs", "readFileSync", {42}, refused("path must be a string")},
      {"onboarding",
       "fs",
       "readFileSync",
       {"/a"},
       refused("fs.readFileSync is not authorized for the onboarding window")},
      {"main", "nowhere", "x", json::array(),
       refused("preload namespace/method is not implemented: nowhere.x")},
      {"choice-ring", "https", "get", json::array(),
       refused("preload namespace/method is not implemented: https.get")},
      {"migration-setup", "electron", "getVersion", json::array(), "value \"2.4.0\""},
      {"migration-setup", "electron", "getComputerId", json::array(),
       refused("electron.getComputerId is not authorized for the migration-setup window")},
      {"migration-setup",
       "storage",
       "getStorage",
       {"default", "x"},
       refused("storage.getStorage is not authorized for the migration-setup window")},
      {"onboarding", "electron", "getComputerId", json::array(), "value \"encrypted-id\""},
      {"onboarding", "os", "homedir", json::array(), "value \"/home/me\""},
      {"main", "electron", "getPath", {{"name", "temp"}}, "value \"/var/tmp\""},
      {"choice-ring", "storage", "setStorage", {"kestroStore", "k", {1, 2}}, "value true"},
      {"onboarding", "storage", "getStorage", {"kestroStore", "k"}, "value [1,2]"},
      {"main",
       "storage",
       "getStorage",
       {"__vessa", "k"},
       refused("storage namespace is reserved for native state")},
  };
  // The rows run in order and two depend on it: choice-ring stores [1,2] under kestroStore and k,
  // then onboarding reads it back. The refusals also show how far a call got: nowhere.x passes the
  // access list as main and fails in the dispatcher, while fs.readFileSync from onboarding stops
  // at the list.
  for (const Row& row : rows) {
    EXPECT_EQ(shell.ask(row.window, row.ns, row.method, row.args), row.expected)
        << row.window << " " << row.ns << "." << row.method;
  }
  // On disk, the namespace and the key are joined by two colons into one flat member name.
  EXPECT_EQ(json::parse(test::read_file(user_data / "storage.json"))["kestroStore::k"],
            json::array({1, 2}));

  // The size bound: exactly 1 MiB of compact JSON passes, one byte more is refused, and the
  // access list answers first.
  auto of_size = [](std::size_t bytes) { return json::array({std::string(bytes - 4, 'x')}); };
  // Proves the helper's arithmetic before the bound is tested: the brackets and quotes around the
  // single string take 4 bytes, so a string of 1048572 characters dumps to exactly 1048576.
  ASSERT_EQ(of_size(kMaxArgsBytes).dump().size(), kMaxArgsBytes);
  EXPECT_EQ(shell.ask("main", "os", "arch", of_size(kMaxArgsBytes)), "value \"x64\"");
  EXPECT_EQ(shell.ask("main", "os", "arch", of_size(kMaxArgsBytes + 1)),
            refused("preload command arguments exceed 1 MiB"));
  EXPECT_EQ(shell.ask("migration-setup", "os", "arch", of_size(kMaxArgsBytes + 1)),
            refused("os.arch is not authorized for the migration-setup window"));

  // A blocking task that fails answers with its worker's name.
  {
    // Holds for this block only. The shell is already running, and the identity function sees the
    // variable at its next call.
    base::env::ScopedOverride throws("TEST_IDENTITY_THROWS", "1");
    std::string answer = shell.ask("main", "electron", "getComputerId", json::array());
    // Compares the start of the answer only. The thrown exception must come back as an ordinary
    // error answer that opens with the worker's name.
    EXPECT_EQ(answer.rfind("error \"computer identity worker failed: ", 0), 0U) << answer;
  }

  // A page of another origin never reaches the body.
  shell.driver->set_url("main", "https://evil.example/io.kestro/");
  // The same window and method answered above, so the changed address alone causes the refusal. It
  // comes last because main stays on the foreign page afterwards.
  EXPECT_EQ(shell.ask("main", "os", "arch", json::array()),
            refused("Command preload_command not allowed by ACL"));
}

}  // namespace
}  // namespace vessa::preload::preload_commands
