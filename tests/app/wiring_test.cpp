// The wired command families end to end: a page in the sim backend calls through the command
// channel, the capability table and the origin guard to the real modules behind the shell's
// dispatcher.
#include "app/wiring.hpp"

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "adobe/paths.hpp"
#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app/local_custom_config/local_custom_config.hpp"
#include "app_config/context.hpp"
#include "app_lifecycle/doubles.hpp"
#include "base/env.hpp"
#include "choice_ring/docked_icon/controller.hpp"
#include "choice_ring/session/activation.hpp"
#include "choice_ring/session/session.hpp"
#include "command_table/command_table.hpp"
#include "focused_host_mru/focused_host_mru.hpp"
#include "framework/sim/sim.hpp"
#include "local_custom_config/fixture.hpp"
#include "manager_bootstrap/control_files.hpp"
#include "manager_bootstrap/coordinator.hpp"
#include "native/desktop/sim.hpp"
#include "net/net.hpp"
#include "observability/event_log.hpp"
#include "preload/bridge/bridge.hpp"
#include "resources/cache.hpp"
#include "resources/compute_prepare.hpp"
#include "resources/fixture.hpp"
#include "resources/signature.hpp"
#include "support/call_record.hpp"
#include "support/eventually.hpp"
#include "support/host_world.hpp"
#include "support/http_server.hpp"
#include "support/manager_double.hpp"
#include "support/poison.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"
#include "system_tools/system_tools.hpp"
#include "windowing/builders/builders.hpp"

namespace vessa::app {
namespace {

namespace fw = framework;
using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kFront = "https://app.kestro.example/io.kestro/";

// Flattens success and failure into one text, so a single comparison checks both the outcome and
// the payload. A success without a result becomes "value null". A text error keeps its JSON
// quotes, as in: error "path contains a NUL byte".
std::string shown(const fw::Answer& answer) {
  return answer ? "value " + answer->dump() : "error " + answer.error().dump();
}
// Goes through the same JSON dump as shown, so quotes and backslashes inside an expected message
// are escaped exactly as in the real answer.
std::string refused(const std::string& text) {
  return "error " + json(text).dump();
}

// What a fixture changes of the usual set-up: the build and the page the window "main" shows; a
// staging build also gets the local custom configuration's runtime and its capability, as the
// start-up gives them.
struct WiredSetup {
  build_config::BuildSettings build = build_config::compiled_settings();
  std::string main_page = std::string(kFront) + "io.tracker.kestro/editor";
  bool local_custom_config = false;
  // When set, the docked icon's states are managed on the builder, before the app is built. It
  // stays off by default, so a fixture that needs them has to ask.
  bool docked_icon_roads = false;
};

// Google Test makes a new fixture for each test, so folders, server, environment, app and loop
// thread are not shared between tests. The constructor leaves a running app with two open windows,
// and a test talks to it from its own thread through ask, preload or the driver.
class Wired : public ::testing::Test {
 protected:
  // The order of the steps matters. The server starts first because API_URL needs its address, and
  // the environment is set before the dispatcher, the context and the app are made, so that
  // whatever they read from it is the test's own.
  explicit Wired(WiredSetup setup = {}) : api(test::HttpServer::Scheme::https) {
    // The one route the server is given. The quest report test reads back what arrived here.
    api.post("/api/v1/quests/events", test::HttpServer::status(201));
    api.start();
    // The user data, temporary and home folders all lie below the test's own directory. The tests'
    // expected answers are built from the same paths: getPath for "userData" must give dir/user
    // and "home" must give dir/home.
    env.set("VESSA_PACKAGED", "true")
        .set("FRONT_URL", kFront)
        .set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt)
        .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", std::nullopt)
        .set("KESTRO_USER_DATA_DIR", (dir / "user").string())
        .set("TEMP_FOLDER_PATH", (dir / "runtime").string())
        .set("HOME", (dir / "home").string())
        .set("API_URL", api.url("/api"));
    std::filesystem::create_directories(dir / "user");
    std::filesystem::create_directories(dir / "home");
    // The focused host test reads this file back, one JSON record per line. It lies beside the
    // home, user and runtime folders, so log writes do not disturb a comparison of those trees.
    EXPECT_TRUE(observability::set_log_path(dir / "events.log"));
    executor = std::make_shared<base::Executor>();
    dispatcher = make_dispatcher(executor_pools(executor)).value();
    Wiring wiring;
    // The commands are registered before the app exists, so the wiring gets a function that reads
    // the member at each call. A pointer taken here would stay null after the app is built.
    wiring.app = [this] { return app.get(); };
    wiring.build = setup.build;
    EXPECT_TRUE(register_wired_commands(*dispatcher, wiring));
    auto pair = fw::sim::make();
    // The simulated framework comes as two connected halves. The driver stays with the test and
    // plays the page and the user, while the backend moves into the builder and becomes what the
    // app runs on.
    driver = std::make_unique<fw::sim::Driver>(pair.driver);
    fw::Builder builder(std::move(pair.backend));
    // The handler shares the dispatcher that already holds the wired commands. The states are
    // managed on the builder as well, so they are present as soon as the app is built.
    builder.executor(executor).invoke_handler(command_handler(dispatcher));
    manage_wired_states(builder);
    if (setup.docked_icon_roads) manage_docked_icon_roads(builder);
    auto context = app_config::make_context();
    // The checks here are EXPECT because the ASSERT macros return from the enclosing function with
    // a void expression, which a constructor does not allow.
    EXPECT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error();
    app = std::move(*built);
    if (setup.local_custom_config) {
      // The runtime needs a built app, so it starts after the build. The capability is added
      // before the windows open and names the window "main" alone, so the onboarding window gains
      // nothing from a staging set-up.
      auto started = local_custom_config::initialize(*app, true, setup.build);
      EXPECT_TRUE(started) << started.error();
      EXPECT_TRUE(app->access_table().append_capability({"staging-local-custom-config",
                                                         false,
                                                         {"https://app.kestro.example/*"},
                                                         {"main"},
                                                         {},
                                                         {"allow-local-custom-config-dev"}}));
    }
    // The event loop blocks its thread, so it gets one of its own and the test body stays free to
    // invoke commands. The wait below keeps the windows from being requested before the loop runs.
    loop = std::thread([this] { app->run([](fw::App&, const fw::RunEvent&) {}); });
    EXPECT_TRUE(driver->wait_running());
    // The set-up's page applies to "main" only, and "onboarding" keeps the editor page. The two
    // labels let a test send the same call from a window that is allowed and from one that is not.
    for (const char* label : {"main", "onboarding"}) {
      fw::WindowOptions options;
      options.label = label;
      options.url = fw::PageUrl::remote(std::string(label) == "main"
                                            ? setup.main_page
                                            : std::string(kFront) + "io.tracker.kestro/editor");
      EXPECT_TRUE(app->create_window(options));
    }
  }
  // Exit ends the loop, and the join has to follow before the members are destroyed: the loop
  // thread uses the app, and destroying a std::thread that is still joinable ends the process.
  ~Wired() override {
    app->exit(0);
    loop.join();
  }

  // Sends one command as the page of the given window and gives its answer in the form of shown.
  // An answer that takes longer than the hang guard is reported as a failure at this call.
  std::string ask(const std::string& label, const std::string& command, json args) {
    auto answer = driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(test::kHangGuard), std::future_status::ready);
    return shown(answer.get());
  }
  // Packs the call into the envelope of preload_command, so a preload method takes the same road
  // through the channel as any other command. The arguments may be a JSON array or an object, and
  // both occur in the tests.
  std::string preload(const std::string& label, const std::string& ns, const std::string& method,
                      json args) {
    return ask(label, "preload_command",
               {{"namespace", ns}, {"method", method}, {"args", std::move(args)}});
  }

  // Members are destroyed in reverse order of declaration, so the folder goes last, after the app
  // that works in it. The environment override likewise outlives the app and the dispatcher.
  test::TempDir dir;
  // Makes the test server's certificate authority known to the network client. Without it the
  // https calls to the local server would fail on the certificate.
  net::ScopedSettings tls{net::Settings{test::test_certificates().ca, {}}};
  test::HttpServer api;
  base::env::ScopedOverride env;
  std::shared_ptr<base::Executor> executor;
  std::shared_ptr<command_table::Dispatcher> dispatcher;
  std::unique_ptr<fw::sim::Driver> driver;
  std::unique_ptr<fw::App> app;
  std::thread loop;
};

TEST_F(Wired, PreloadNamespacesAnswerFromTheirModules) {
  // The folder lies below the home directory and does not exist yet. The first fs row depends on
  // that, since it expects existsSync to answer false.
  const std::string folder = (dir / "home/work").string();
  const std::string file = folder + "/note.txt";
  // One call and its expected text. In the first row "a", "b" and "../c" join to a/b/../c, which
  // normalizes to "a/c".
  struct Row {
    std::string label, ns, method;
    json args;
    std::string answer;
  } rows[] = {
      {"main", "path", "join", {"a", "b", "../c"}, R"(value "a/c")"},
      {"main", "node-path", "basename", {file}, R"(value "note.txt")"},
      {"main", "fs", "existsSync", {folder}, "value false"},
      {"main", "fs", "mkdirSync", {folder}, "value null"},
      {"main", "fs", "writeFileSync", {file, "hello"}, "value null"},
      {"main", "fs", "readFileSync", {file, "utf8"}, R"(value "hello")"},
      {"main", "fs", "readdirSync", {folder}, R"(value ["note.txt"])"},
      {"main",
       "electron",
       "getPath",
       {"userData"},
       "value " + json((dir / "user").string()).dump()},
      {"main", "electron", "getPath", {"home"}, "value " + json((dir / "home").string()).dump()},
      {"main",
       "electron",
       "getPath",
       {"desktop"},
       refused("electron.getPath(desktop) is not allowlisted")},
      {"main", "os", "homedir", json::array(), "value " + json((dir / "home").string()).dump()},
      {"main", "zerkaResourceFiles", "ensurePasterYtDlpExecutable", json::array(), "value null"},
      {"main",
       "electron",
       "openLinkInBrowser",
       {"file:///etc/passwd"},
       refused("only http, https, and mailto URLs can be opened")},
      // No clipboard service outside a desktop start-up: the module says so itself.
      {"main",
       "electron",
       "setClipboard",
       {"text"},
       refused("clipboard unavailable: no clipboard service is configured")},
      {"onboarding",
       "electron",
       "getPath",
       {"userData"},
       "value " + json((dir / "user").string()).dump()},
      {"onboarding",
       "fs",
       "readFileSync",
       {file, "utf8"},
       refused("fs.readFileSync is not authorized for the onboarding window")},
  };
  // The rows run in the order written and share the disk: mkdirSync makes the folder for
  // writeFileSync, whose file readFileSync and readdirSync then find. Moving an fs row can
  // therefore break the ones after it.
  for (const auto& row : rows) {
    EXPECT_EQ(preload(row.label, row.ns, row.method, row.args), row.answer)
        << row.label << " " << row.ns << "." << row.method << " " << row.args.dump();
  }
  // Reads the file without the channel. The readFileSync row alone would also pass if write and
  // read agreed on some wrong place or content.
  std::ifstream written(file);
  std::string content((std::istreambuf_iterator<char>(written)), {});
  EXPECT_EQ(content, "hello");

  // The Adobe namespaces answer from their module, which knows no such method.
  EXPECT_EQ(preload("main", "adobeDirectoryAccess", "getStatus", json::array()),
            refused("adobeDirectoryAccess.getStatus is not allowlisted"));
}

// The host commands and the Adobe preload calls over the fake host world: each window gate and
// argument check answers before any tool runs.
TEST_F(Wired, HostAccessThroughTheChannel) {
  namespace fs = std::filesystem;
  // Stands in for the host's command line tools and records the arguments they are started with.
  // The test can therefore check what ran as well as what was answered.
  test::HostWorld world(dir / "world");
  // Applications are looked up in this empty folder, so an Adobe product installed on the machine
  // running the test cannot change an answer.
  adobe::ScopedApplicationsRoot applications(dir / "Applications");
  fs::create_directories(dir / "Applications");
  fw::WindowOptions splash;
  // The restart command is tied to the window labelled "resource-splash", which the fixture does
  // not open. The label decides here, since the page is the same as the others'.
  splash.label = "resource-splash";
  splash.url = fw::PageUrl::remote(std::string(kFront) + "io.tracker.kestro/editor");
  ASSERT_TRUE(app->create_window(splash));

  // For each command the rows go from the wrong window to a wrong argument in the right one. The
  // arguments are compared exactly: one trailing space turns the permitted ps line into a refused
  // one, and "ppro " is no host. The "aeft" rows rely on nothing being installed yet.
  const struct {
    std::string label, command;
    json args;
    std::string answer;
  } gated[] = {
      {"onboarding",
       "query",
       {{"command", "ps -ax -o command="}},
       refused("Adobe process queries are restricted to the main window")},
      {"main",
       "query",
       {{"command", "ps -ax -o command= "}},
       refused("childProcess.exec command is not in the Adobe process-query allowlist")},
      {"main",
       "query",
       {{"command", "tasklist /FI \"IMAGENAME eq AfterFX.exe\" /NH"}},
       refused("the Windows process query is unavailable on this platform")},
      {"onboarding",
       "open_host_application",
       {{"host", "ppro"}},
       refused("Adobe launch is restricted to the main window")},
      {"main",
       "open_host_application",
       {{"host", "premiere"}},
       refused("host application must be ppro or aeft")},
      {"main",
       "open_host_application",
       {{"host", "aeft"}},
       refused("No installed Adobe After Effects version found (2025+)")},
      {"main",
       "restart_after_update",
       {{"host", "ppro"}},
       refused("Adobe update restart is restricted to the resource splash")},
      {"resource-splash",
       "restart_after_update",
       {{"host", "ppro "}},
       refused("Adobe host must be ppro or aeft")},
      {"resource-splash",
       "restart_after_update",
       {{"host", "aeft"}},
       refused("Adobe After Effects is not installed")},
  };
  for (const auto& row : gated) {
    EXPECT_EQ(ask(row.label, row.command, row.args), row.answer) << row.label << " " << row.command;
  }
  // A missing or non-text argument is the framework's refusal, before the window gate.
  for (const auto& [command, key] : {std::pair{"query", "command"},
                                     {"open_host_application", "host"},
                                     {"restart_after_update", "host"}}) {
    // Tries the argument left out and then given as a number. The onboarding window is outside the
    // gate of all three commands, so an error without the word "restricted" shows that the
    // arguments were read before the window was judged.
    for (const json& args : {json::object(), json{{key, 1}}}) {
      auto answer = ask("onboarding", command, args);
      EXPECT_EQ(answer.find("restricted"), std::string::npos) << command << " " << answer;
      EXPECT_EQ(answer.rfind("error ", 0), 0u) << command << " " << answer;
    }
  }
  // Checked before the first accepted call, so an empty record means that none of the refusals
  // above started ps or open.
  EXPECT_TRUE(world.calls("ps").empty());
  EXPECT_TRUE(world.calls("open").empty());

  // Has to come after the refused rows, which expect no installation. From here on the same "aeft"
  // calls succeed or fail for other reasons.
  auto executable = test::HostWorld::install(dir / "Applications", "Adobe After Effects 2025");
  const auto bundle =
      (dir / "Applications/Adobe After Effects 2025/Adobe After Effects 2025.app").string();
  // The whole record of open is compared, so this also proves that it was started exactly once,
  // with the full path of the bundle and not just the application's name.
  EXPECT_EQ(ask("main", "open_host_application", {{"host", "aeft"}}), "value null");
  EXPECT_EQ(world.calls("open"), (std::vector<std::vector<std::string>>{{"-a", bundle}}));
  // The output lists After Effects as a running process. That is why the restart asked for next is
  // refused with a request to close it first.
  EXPECT_EQ(ask("main", "query", {{"command", "ps -ax -o command="}}),
            "value " + json({{"error", nullptr},
                             {"stderr", ""},
                             {"stdout", test::HostWorld::process_line("Adobe After Effects 2025")}})
                           .dump());
  EXPECT_EQ(ask("resource-splash", "restart_after_update", {{"host", "aeft"}}),
            refused("Adobe After Effects is still open. Save your work, close it normally, then "
                    "click Reopen."));
  // The same restart call was refused just above. After the fake world is reset it is accepted, so
  // the two calls have to stay on either side of this line.
  world.reset();
  EXPECT_EQ(ask("resource-splash", "restart_after_update", {{"host", "aeft"}}), "value null");

  // The extensions folder is derived from the HOME set by the fixture, so the expected path starts
  // at dir/home. The arguments are an empty object here and in the next call, not an array.
  EXPECT_EQ(
      preload("main", "adobeDirectoryAccess", "getPath", json::object()),
      "value " +
          json((dir / "home/Library/Application Support/Adobe/CEP/extensions").string()).dump());
  EXPECT_EQ(preload("main", "cepDirectoryAccess", "isAfterEffectsRunning", json::object()),
            "value true");
  EXPECT_EQ(
      preload("main", "electron", "getAdobeHostInstallationStatus", {"aeft"}),
      "value " +
          json({{"installation",
                 {{"executablePath", executable.string()}, {"version", "25.0"}, {"year", 2025}}},
                {"installed", true}})
              .dump());
  // The target's name is case-sensitive: "aeft" was answered just above and "AEFT" is refused.
  EXPECT_EQ(preload("main", "electron", "getAdobeHostInstallationStatus", {"AEFT"}),
            refused("unsupported Adobe directory access target"));
}

TEST_F(Wired, TheResourcesRootIsNotThePagesToChange) {
  // The resource root is the "resources" folder below KESTRO_USER_DATA_DIR. The folder made inside
  // it gives a recursive removal something to delete, so the last check would notice a refusal
  // that came after part of the work was done.
  const auto root = dir / "user/resources";
  std::filesystem::create_directories(root / "io.sonics.kestro");
  EXPECT_EQ(preload("main", "fs", "rmSync", {root.string(), {{"recursive", true}}}),
            refused("Renderer filesystem access may not mutate the resource root or one of its "
                    "ancestors"));
  EXPECT_TRUE(std::filesystem::exists(root / "io.sonics.kestro"));
}

// The page changes the Premiere Pro CEP folder only inside the candidate of an install it began.
TEST_F(Wired, TheCepFolderChangesOnlyInsideAPendingCandidate) {
  const auto root = dir / "home/Library/Application Support/Adobe/CEP/extensions";
  std::filesystem::create_directories(root);
  const json folder = {{"extensionFolderName", "io.kestro.staging.main-manager"}};
  // Invoked through the driver and not through ask, because the test needs the answer as JSON: the
  // later steps use its staging path and its transaction id.
  auto begun =
      driver->invoke("main", "cep_extension_install", {{"method", "begin"}, {"request", folder}});
  ASSERT_EQ(begun.wait_for(test::kHangGuard), std::future_status::ready);
  auto transaction = begun.get();
  ASSERT_TRUE(transaction) << transaction.error().dump();
  const std::string staging = (*transaction)["stagingPath"];
  const std::string manifest = staging + "/CSXS/manifest.xml";
  // Both writes go below the staging path of the transaction just begun, which is the part of the
  // extensions area open to the page. The folder has to be made first for the manifest to have a
  // place.
  EXPECT_EQ(preload("main", "fs", "mkdirSync", {staging + "/CSXS", {{"recursive", true}}}),
            "value null");
  EXPECT_EQ(preload("main", "fs", "writeFileSync", {manifest, "<ExtensionManifest/>"}),
            "value null");
  // The file would land directly in the extensions root. A transaction is active at this moment,
  // so the refusal shows that having one does not open the rest of the folder.
  EXPECT_EQ(
      preload("main", "fs", "writeFileSync", {(root / "stray.txt").string(), "x"}),
      refused("PPro CEP files may only be changed inside an active native install candidate"));
  const json id = {{"transactionId", (*transaction)["transactionId"]}};
  // Ends the transaction by its id. Afterwards the files written under the staging path are found
  // under the extension's own folder name, and that path is closed to the page again.
  EXPECT_EQ(ask("main", "cep_extension_install", {{"method", "commit"}, {"request", id}}),
            R"(value {"status":"activated"})");
  std::ifstream installed(root / "io.kestro.staging.main-manager/CSXS/manifest.xml");
  EXPECT_EQ(std::string((std::istreambuf_iterator<char>(installed)), {}), "<ExtensionManifest/>");
  // The installed extension is no candidate any more.
  EXPECT_EQ(
      preload("main", "fs", "writeFileSync",
              {(root / "io.kestro.staging.main-manager/index.js").string(), "x"}),
      refused("PPro CEP files may only be changed inside an active native install candidate"));
}

// The Premiere manager's state document reaches the page in its members' order, whatever order
// the manager wrote them in.
TEST_F(Wired, TheManagerRestartAnswersTheStateInItsMembersOrder) {
  // A second override on top of the fixture's. As a local variable it is undone when the test
  // ends, before the fixture restores its own values.
  base::env::ScopedOverride scoped;
  scoped.set("TMPDIR", (dir / "tmp").string())
      .set("CURRENT_ENV", "staging")
      .set("PPRO_EXTENSION_VERSION", "2.4.0");
  std::filesystem::create_directories(dir / "tmp");
  // The manager answers at once: its waits are guarded against a hang only.
  manager_bootstrap::ScopedTimeouts timeouts({test::kHangGuard, test::kHangGuard, 5ms});
  // Declared outside the thread because the thread fills it and the test reads it later. The join
  // below orders the two accesses, so no lock is needed.
  manager_bootstrap::ManagerBootstrapRequestV1 request;
  std::thread manager([&] {
    auto paths = manager_bootstrap::control_files::runtime_paths();
    // The trigger file appears only once the command has been invoked further down, so the thread
    // waits for it. An ASSERT that fails here leaves just the lambda, not the test.
    ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(paths.trigger); }));
    auto written = json::parse(test::read_file(paths.trigger));
    // The reply has to carry the identity of this very attempt, so the three values are copied
    // from the trigger file and not made up.
    request.attempt_id = written["attemptId"];
    request.generation = written["generation"];
    request.requested_at = written["requestedAt"];
    // Written with its keys sorted, as the double writes them.
    test::answer_as_manager(paths, request, "2.4.0");
  });
  auto answer = driver->invoke("main", "trigger_manager_extension_restart", json::object());
  EXPECT_EQ(answer.wait_for(test::kHangGuard), std::future_status::ready);
  // The join stands before the ASSERT on the answer: leaving the test with a joinable thread would
  // end the process. It also completes the writes to the request that the expected text is built
  // from.
  manager.join();
  auto got = answer.get();
  ASSERT_TRUE(got) << got.error().dump();
  // Compares text and not JSON values, since equality of JSON objects does not depend on the order
  // of their members. Sorted keys would put "attemptId" first, while the page must see
  // "schemaVersion" first. The doubled braces in the format stand for single ones.
  EXPECT_EQ(base::json::page_text(*got),
            fmt::format(R"({{"schemaVersion":1,"attemptId":"{}","generation":{},"status":"ready",)"
                        R"("updatedAt":"{}","managerVersion":"2.4.0"}})",
                        request.attempt_id, request.generation, request.requested_at));
}

TEST_F(Wired, UnzipRunsUnderTheRealFilePolicy) {
  // The answer carries the resolved path, and a temporary directory can lie behind a symbolic
  // link. The expected path is therefore resolved in the same way.
  const auto home = std::filesystem::weakly_canonical(dir / "home");
  test::write_zip(home / "pack.zip", {{"pack/readme.txt", "hello page"}});
  // Without an unzipPath the archive is unpacked beside itself, in a folder named after it:
  // home/pack.zip goes to home/pack. The entry "pack/readme.txt" keeps its own folder, so the file
  // ends up at home/pack/pack/readme.txt.
  EXPECT_EQ(ask("main", "unzip", {{"filePath", (home / "pack.zip").string()}}),
            "value " + json((home / "pack").string()).dump());
  std::ifstream unpacked(home / "pack/pack/readme.txt");
  std::string content((std::istreambuf_iterator<char>(unpacked)), {});
  EXPECT_EQ(content, "hello page");

  // The same archive as before with a forbidden destination, so the difference in the answer comes
  // from the destination alone. The check after it makes sure that nothing was unpacked before the
  // refusal.
  const auto root = std::filesystem::weakly_canonical(dir / "user") / "resources";
  EXPECT_EQ(ask("main", "unzip",
                {{"filePath", (home / "pack.zip").string()}, {"unzipPath", root.string()}}),
            refused("Renderer filesystem access may not mutate the resource root or one of its "
                    "ancestors"));
  EXPECT_FALSE(std::filesystem::exists(root / "pack"));
}

TEST_F(Wired, QuestReportSendsTheStoredTokenAndLifecycleStatesAreRegistered) {
  // Stores the token through the page's own storage call. The report that follows has to find it
  // there, since the test passes no token to it.
  EXPECT_EQ(preload("main", "storage", "setStorage",
                    {"common", "auth.token", {{"accessToken", "stored-token"}}}),
            "value true");
  EXPECT_EQ(ask("main", "report", {{"name", "tracker_motion_track_finished"}}), "value null");
  // Taken before the unknown event is tried. The size is asserted because the next line indexes
  // the first request.
  auto sent = api.requests();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header("Authorization"), "Bearer stored-token");
  EXPECT_EQ(ask("main", "report", {{"name", "nope"}}),
            refused("quests.report rejected unknown event nope"));

  // The start-up state is registered, with no request from this process's arguments.
  EXPECT_EQ(ask("main", "startup_get_open_panel_request", json::object()), "value null");
  // The Choice Ring's session record is registered; the native platform is made by the setup,
  // which is not assembled here.
  EXPECT_EQ(ask("main", "announcement_close", json::object()),
            refused("state not managed for field `backend` on command `announcement_close`. You "
                    "must call `.manage()` before using this command"));
  // The item cache runtime is made by the start-up, which is not assembled.
  auto cache = ask("main", "zerka_resources_cache_revoke",
                   {{"request", {{"capability", "c"}, {"epoch", 1}}}});
  // Looks for the part of the message that tells the reason, not the full text.
  EXPECT_NE(cache.find("state not managed"), std::string::npos) << cache;
}

TEST_F(Wired, HotKeysHaveTheirStateAndBodies) {
  const std::string id = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
  // The action is subscribed from "main" and triggered from "onboarding", which shows that the
  // windows share one registration. After the clear the same trigger is refused, so the first
  // success did depend on the subscription.
  EXPECT_EQ(ask("main", "hotkeys_subscribe", {{"actionId", id}, {"payload", {{"trigger", 1}}}}),
            "value null");
  EXPECT_EQ(ask("onboarding", "hotkeys_trigger", {{"actionId", id}}), "value null");
  EXPECT_EQ(ask("main", "hotkeys_clear", json::object()), "value null");
  EXPECT_EQ(ask("main", "hotkeys_trigger", {{"actionId", id}}),
            refused("hotkey action is not registered"));
}

TEST_F(Wired, TheRingWindowReadsTheSessionTheRingCommandsChange) {
  // The session object is the windows' view of two records kept elsewhere, the ring's and its
  // renderer's. The test changes the records directly and then asks the session, or the other way
  // round.
  auto session = app->state<windowing::builders::RingWindowSession>();
  auto ring = app->state<choice_ring::SharedChoiceRing>();
  auto renderer = app->state<choice_ring::SharedRendererState>();
  ASSERT_TRUE(session && ring && renderer);
  using Phase = windowing::builders::RingWindowSession::Phase;
  const auto now = std::chrono::steady_clock::now();
  {
    // Each record is changed inside its own block, so that the lock is released at the closing
    // brace. The session takes the lock itself when it is asked, and would wait for ever on one
    // still held here.
    auto record = ring->lock().value();
    record->renderer_ready = true;
    ASSERT_TRUE(record->activate(now, 10, 20));
  }
  {
    auto page = renderer->lock().value();
    page->ready = true;
    page->buffered_show = json{{"x", 1}};
  }
  EXPECT_EQ(session->session()->phase, Phase::active);
  // The first activation of a fresh record gives generation 1.
  EXPECT_EQ(session->session()->generation, 1u);

  // Between them the two calls must undo what was set above: the ring's readiness and health, and
  // the page's readiness together with the show request waiting for it.
  session->forget_renderer_ready();
  EXPECT_TRUE(session->reset_renderer());
  {
    auto record = ring->lock().value();
    EXPECT_FALSE(record->renderer_ready);
    EXPECT_FALSE(record->healthy);
    record->state = choice_ring::RingState::Deactivating;
  }
  {
    auto page = renderer->lock().value();
    EXPECT_FALSE(page->ready);
    EXPECT_FALSE(page->buffered_show);
  }
  EXPECT_EQ(session->session()->phase, Phase::deactivating);

  // Poisoning is left to the end because the records cannot be read normally afterwards. The two
  // messages differ, which shows that the phase is read from the ring's record and the reset works
  // on the renderer's.
  test::poison(*ring);
  EXPECT_EQ(session->session().error(), "ring state poisoned");
  test::poison(*renderer);
  EXPECT_EQ(session->reset_renderer().error(), "ring renderer state poisoned");
}

class WiredDockedIcon : public Wired {
 protected:
  // The base class is built before this constructor's body could run, so the changed set-up is
  // made by a lambda inside the initializer. The flag is the one difference from the usual
  // fixture.
  WiredDockedIcon()
      : Wired([] {
          WiredSetup setup;
          setup.docked_icon_roads = true;
          return setup;
        }()) {}
};

TEST_F(WiredDockedIcon, TheBlurNestAndTheRingReachTheDockedIconOnceThePlatformIsThere) {
  // Both objects are fetched once, while no platform is registered, and used again after it is.
  // The same objects first fail and then work, so the platform is looked up at each call and may
  // be registered later than they are.
  auto nest = app->state<windowing::builders::MainWindowNest>();
  auto ring = app->state<choice_ring::activation::RingDockedIcon>();
  ASSERT_TRUE(nest && ring);
  EXPECT_EQ(nest->nest_main_window(*app).error(), "NativePlatform is not registered");
  EXPECT_EQ(ring->suppress_docked_icon_for_overlay(*app).error(),
            "NativePlatform is not registered");

  app->manage<native::NativePlatform>(std::make_shared<test::PlatformDouble>());
  // Not docked: nothing to take away, and with docked mode off nothing to put back.
  EXPECT_EQ(ring->suppress_docked_icon_for_overlay(*app).value(), false);
  // The call succeeds without docking anything: the controller is still in its main window state
  // on the next check.
  EXPECT_TRUE(ring->dock_ring_center_if_enabled(*app, 640, 360));
  auto controller = app->state<choice_ring::docked_icon::SharedDockedIconController>();
  EXPECT_EQ(controller->lock().value()->state(), choice_ring::docked_icon::IconState::MainWindow);

  // The nest travels from the main window into the icon and hides the window.
  ASSERT_TRUE(app->get_window("main")->show());
  EXPECT_TRUE(nest->nest_main_window(*app));
  EXPECT_EQ(controller->lock().value()->state(), choice_ring::docked_icon::IconState::Nesting);
  EXPECT_FALSE(*app->get_window("main")->is_visible());
}

TEST_F(Wired, NotificationCommandsHaveTheirBodies) {
  // The second call gets as far as checking the title and refuses an empty one, which proves that
  // its body runs without a notification appearing.
  EXPECT_EQ(ask("main", "notification_clear", json::object()), "value null");
  EXPECT_EQ(ask("main", "system_notification_show", {{"options", {{"title", ""}, {"body", ""}}}}),
            refused("system notification title is invalid"));
}

TEST_F(Wired, TheFocusedHostsReachThePageOnceTheTrackerRuns) {
  // Cuts the answer after the first space to drop the "value" in front and parses the rest. The
  // list of hosts is itself text within that object. The default "missing" tells a variable that
  // is absent from an empty list, which is "[]".
  auto shared_hosts = [&] {
    auto answer = preload("main", "electron", "getSharedVariables", json::array());
    auto value = json::parse(answer.substr(answer.find(' ') + 1));
    return value.value("FOCUSED_HOSTS_MRU", std::string("missing"));
  };
  EXPECT_EQ(shared_hosts(), "[]");

  auto desktop = std::make_shared<native::desktop::SimDesktop>();
  // After Effects is already in front when the tracker starts, so the tracker has to record the
  // current application at its start and not just later changes.
  desktop->launch(10, "com.adobe.AfterEffects");
  desktop->bring_to_front(10);
  start_focused_host_tracker(*app, desktop);
  EXPECT_NE(app->state<focused_host_mru::Runtime>(), nullptr);
  // The time stamp differs from run to run, so only the beginning is compared, up to where its
  // value starts.
  EXPECT_TRUE(shared_hosts().starts_with(R"([{"host":"aeft","ts":)")) << shared_hosts();

  // A second start, and one the desktop refuses, are logged and leave the running tracker.
  start_focused_host_tracker(*app, desktop);
  native::desktop::SimDesktop::Failures failures;
  // Makes the desktop refuse the observer. The third start is then logged as failed and not as
  // already managed, although a tracker is running, so the observer is tried before the existing
  // one is noticed.
  failures.observe = true;
  desktop->set_failures(failures);
  start_focused_host_tracker(*app, desktop);
  std::ifstream log(dir / "events.log");
  std::string line;
  std::vector<std::string> warnings;
  while (std::getline(log, line)) {
    auto record = json::parse(line);
    // Other modules write to the same log. Filtering by the event's prefix keeps the comparison to
    // the tracker's own records, in the order in which they were written.
    if (record["event"].get<std::string>().starts_with("focused_host_mru.")) {
      warnings.push_back(record["event"].get<std::string>() + " " + record["fields"].dump());
    }
  }
  EXPECT_EQ(
      warnings,
      (std::vector<std::string>{
          "focused_host_mru.already_managed {}",
          R"(focused_host_mru.start_failed {"error":"macOS focused-host watcher did not start: the notification centre refused the observer"})"}));
}

TEST_F(Wired, LauncherWindowsAndLayeringRunOnTheFramework) {
  // Before the window states are managed, the launcher says so instead of guessing a size.
  EXPECT_EQ(ask("main", "quest_unlock_show", {{"celebrationId", "first"}}),
            refused("launcher window services are not available"));
  // The fixture leaves these states out on purpose of the call above, which is refused without
  // them. The same command succeeds below once they are managed.
  manage_window_states(*app);

  // A work area of 2000 x 1500 physical pixels at scale 2 is 1000 x 750 logical: 80 % of it.
  driver->set_primary_monitor(fw::Monitor{2000, 1500, 2});
  EXPECT_EQ(ask("main", "quest_unlock_show", {{"celebrationId", "first"}}), "value null");
  auto quest = driver->window("quest-unlock");
  ASSERT_TRUE(quest);
  EXPECT_EQ(quest->options.title, "Kestro Quest Unlock");
  // The scale turns 2000 x 1500 into 1000 x 750, and 80 % of that gives 800 and 600. Without the
  // division by the scale the share would be 1600 by 1200.
  EXPECT_DOUBLE_EQ(quest->options.width, 800);
  EXPECT_DOUBLE_EQ(quest->options.height, 600);
  EXPECT_EQ(quest->options.initialization_script,
            preload::bridge::preload_bridge_for_mode("announcement"));
  // Without a monitor the launcher falls back to its full size.
  driver->set_primary_monitor(std::nullopt);
  EXPECT_EQ(ask("main", "quest_unlock_show", {{"celebrationId", "second"}}), "value null");
  // Fetched again because the object read before still holds the options of the first showing. The
  // full size expected now is 1000 by 800.
  quest = driver->window("quest-unlock");
  ASSERT_TRUE(quest);
  EXPECT_DOUBLE_EQ(quest->options.width, 1000);
  EXPECT_DOUBLE_EQ(quest->options.height, 800);

  // The settings pane lowers an always-on-top caller through the framework's switch and raises
  // it again on its next focus.
  const auto opener = dir / "open";
  {
    // The block closes the stream before the script is started. A script still open for writing
    // may be incomplete, or the system may refuse to run it.
    std::ofstream script(opener);
    script << "#!/bin/sh\nexit 0\n";
  }
  std::filesystem::permissions(opener, std::filesystem::perms::owner_all);
  system_tools::Paths paths;
  paths.open = opener;
  // Replaces the system's open tool by the script that does nothing and reports success, so that
  // the test does not bring up the real settings pane.
  system_tools::ScopedPaths scoped(paths);
  driver->set_always_on_top("onboarding", true);
  EXPECT_EQ(ask("onboarding", "open_accessibility_settings", json::object()), "value null");
  EXPECT_FALSE(driver->window("onboarding")->always_on_top);
  driver->focus("onboarding");
  // The window may be raised some time after the focus call returns, so the test waits for it.
  // Lowering is checked at once, because the command has answered by then.
  EXPECT_TRUE(test::eventually([&] { return driver->window("onboarding")->always_on_top; }));
}

// Every file name, path and folder on disk below `root`, with each regular file's bytes.
std::map<std::string, std::string> tree(const std::filesystem::path& root) {
  std::map<std::string, std::string> seen;
  // The error code keeps the walk from throwing. A root that cannot be opened gives an empty map,
  // and an error on the way ends the walk with what was seen so far.
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(root, ec), end; !ec && it != end;
       it.increment(ec)) {
    const auto relative = std::filesystem::relative(it->path(), root).string();
    // Tested first because is_regular_file follows a link and would report its target. A link is
    // recorded as such, without where it points.
    if (it->is_symlink()) {
      seen[relative] = "link";
    } else if (it->is_regular_file()) {
      std::ifstream in(it->path(), std::ios::binary);
      // The word in front keeps an empty file apart from an entry that is missing, and a file that
      // contains "folder" apart from a folder.
      seen[relative] = "file " + std::string((std::istreambuf_iterator<char>(in)), {});
    } else {
      seen[relative] = "folder";
    }
  }
  return seen;
}

class WiredStaging : public Wired {
 protected:
  // The flag starts the local custom configuration, which the intake test needs for its row on
  // saving one. The docked icon's flag is left out and so keeps its default.
  WiredStaging()
      : Wired({vessa::local_custom_config::test::staging_build(),
               std::string(kFront) + "local-zerka/dev", true}) {}
};

// A page's JSON string can carry "\u0000". Every page-facing intake of a path, a file name or a
// text that becomes an environment value refuses it with its own text, wherever it stands, and
// leaves the disk as it was: the system calls would read only up to the NUL and reach a shorter,
// existing path than the one the checks judged.
TEST_F(WiredStaging, ANulInAPageTextIsRefusedAtEveryIntake) {
  namespace fs = std::filesystem;
  // Resolved before any path is built from it, because the temporary directory may lie behind a
  // symbolic link.
  const fs::path base = fs::canonical(dir.path());
  env.set("LOG_FILE_PATH", (base / "runtime/logs/main.log").string());
  const std::string note = (base / "home/docs/inner/note.txt").string();
  const fs::path library = base / "user/resources/io.sonics.kestro/sfx-assets";
  // The files make each shortened path a real one. With the NUL after "docs", a system call would
  // stop at home/docs, after "inner" at home/docs/inner, and after the last component at note.txt
  // itself. A missed check would therefore hit something that exists.
  for (const fs::path& file : {fs::path(note), base / "runtime/logs/main.log",
                               base / "runtime/downloads/a.bin", library / "drums/kit/a.wav"}) {
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "kept";
  }
  test::write_zip(base / "home/docs/inner/pack.zip", {{"readme.txt", "zipped"}});
  // Begins a real install, so that the commit rows name a transaction that exists and are refused
  // for their text. It has to happen before the trees are recorded, since it may itself write to
  // the disk. The substr(6) drops "value ".
  const std::string tx = [&] {
    auto begun = ask("main", "preload_command",
                     {{"namespace", "zerkaResourceFiles"},
                      {"method", "beginResourceInstall"},
                      {"args", json::array({{{"projectId", "pack"}, {"resourceSubPath", "v1"}}})}});
    return json::parse(begun.substr(6)).at("transactionId").get<std::string>();
  }();

  const std::string nul_path = "error \"path contains a NUL byte\"";
  // Each row's arguments name the page text as "<text>"; the rows differ in where the text
  // stands and which of its three components carries the NUL.
  struct Intake {
    std::string name;
    std::string parent;  // the part of the text before its three components
    // The NUL is placed after one of these at a time, so each row is run once per component.
    std::vector<std::string> components;
    std::string command;
    json args;
    std::string answer;
  };
  auto fs_call = [](const char* method, json args) {
    return json{{"namespace", "fs"}, {"method", method}, {"args", std::move(args)}};
  };
  // These methods take one request object, so it is put into an argument list of one. json::array
  // makes the list explicit, where plain braces around a single value could be read differently.
  auto files_call = [](const char* method, json request) {
    return json{{"namespace", "zerkaResourceFiles"},
                {"method", method},
                {"args", json::array({std::move(request)})}};
  };
  const std::string home = (base / "home").string() + "/";
  const std::string logs = (base / "runtime/logs").string() + "/";
  const std::string zip = (base / "home/docs/inner/pack.zip").string();
  const std::vector<std::string> file = {"docs", "inner", "note.txt"};
  const std::vector<std::string> log = {"page", "inner", "a.log"};
  const std::vector<std::string> relative = {"p", "q", "r"};
  const std::vector<std::string> entry = {"drums", "kit", "a.wav"};
  // A document with one more override whose address is the placeholder. The text therefore stands
  // deep inside nested lists and objects, which filled has to reach.
  auto custom = vessa::local_custom_config::test::document();
  custom["overrides"].push_back(
      vessa::local_custom_config::test::override_entry("app:front", "<text>"));
  const std::vector<Intake> intakes = {
      {"fs.existsSync", home, file, "preload_command", fs_call("existsSync", {"<text>"}), nul_path},
      {"fs.readFileSync", home, file, "preload_command",
       fs_call("readFileSync", {"<text>", "utf8"}), nul_path},
      {"fs.writeFileSync", home, file, "preload_command", fs_call("writeFileSync", {"<text>", "x"}),
       nul_path},
      {"fs.mkdirSync", home, file, "preload_command", fs_call("mkdirSync", {"<text>"}), nul_path},
      {"fs.readdirSync", home, file, "preload_command", fs_call("readdirSync", {"<text>"}),
       nul_path},
      {"fs.rmSync", home, file, "preload_command", fs_call("rmSync", {"<text>"}), nul_path},
      {"fs.unlinkSync", home, file, "preload_command", fs_call("unlinkSync", {"<text>"}), nul_path},
      {"fs.statSync", home, file, "preload_command", fs_call("statSync", {"<text>"}), nul_path},
      {"fs.getPathAsDataUrl", home, file, "preload_command",
       fs_call("getPathAsDataUrl", {"<text>"}), nul_path},
      {"fs.copyFileSync source", home, file, "preload_command",
       fs_call("copyFileSync", {"<text>", (base / "home/copy.txt").string()}), nul_path},
      {"fs.copyFileSync destination", home, file, "preload_command",
       fs_call("copyFileSync", {note, "<text>"}), nul_path},
      {"logger.initLogger",
       logs,
       log,
       "preload_command",
       {{"namespace", "logger"}, {"method", "initLogger"}, {"args", {"<text>"}}},
       nul_path},
      {"logger.initScopedLogger",
       logs,
       log,
       "preload_command",
       {{"namespace", "logger"}, {"method", "initScopedLogger"}, {"args", {"s", "<text>"}}},
       nul_path},
      {"download outputDir",
       home,
       file,
       "download",
       {{"url", "https://artifacts.kestro.example/pack.zip"},
        {"options", {{"outputDir", "<text>"}}}},
       nul_path},
      {"unzip filePath",
       home,
       {"docs", "inner", "pack.zip"},
       "unzip",
       {{"filePath", "<text>"}},
       nul_path},
      {"unzip unzipPath",
       home,
       file,
       "unzip",
       {{"filePath", zip}, {"unzipPath", "<text>"}},
       nul_path},
      {"beginResourceInstall projectId", "", relative, "preload_command",
       files_call("beginResourceInstall", {{"projectId", "<text>"}, {"resourceSubPath", "v1"}}),
       refused("projectId must be a normalized relative resource path")},
      {"beginResourceInstall resourceSubPath", "", relative, "preload_command",
       files_call("beginResourceInstall", {{"projectId", "p"}, {"resourceSubPath", "<text>"}}),
       refused("resourceSubPath must be a normalized relative resource path")},
      {"resolveResourcePath", "", relative, "preload_command",
       files_call("resolveResourcePath", {{"projectId", "p"}, {"resourceSubPath", "<text>"}}),
       refused("resourceSubPath must be a normalized relative resource path")},
      {"commitResourceInstall expectedFileRelativePaths", "", relative, "preload_command",
       files_call("commitResourceInstall",
                  {{"transactionId", tx}, {"expectedFileRelativePaths", {"<text>"}}}),
       refused("expectedFileRelativePaths entry must be a normalized relative resource path")},
      {"commitResourceInstall downloadedFilePath",
       (base / "runtime").string() + "/",
       {"downloads", "inner", "a.bin"},
       "preload_command",
       files_call("commitResourceInstall", {{"transactionId", tx},
                                            {"expectedFileRelativePaths", {"a.bin"}},
                                            {"downloadedFilePath", "<text>"},
                                            {"destinationFileName", "a.bin"}}),
       refused("downloadedFilePath must be an absolute temporary file path")},
      {"moveSfxLibraryEntry source", "", entry, "preload_command",
       files_call("moveSfxLibraryEntry",
                  {{"sourceRelativePath", "<text>"}, {"destinationRelativePath", "b.wav"}}),
       refused("SFX library entry must be a non-empty relative path")},
      {"moveSfxLibraryEntry destination", "", entry, "preload_command",
       files_call("moveSfxLibraryEntry", {{"sourceRelativePath", "drums/kit/a.wav"},
                                          {"destinationRelativePath", "<text>"}}),
       refused("SFX library entry must be a non-empty relative path")},
      {"openFolder",
       home,
       {"docs", "inner", "x"},
       "preload_command",
       {{"namespace", "zerkaResourceFiles"}, {"method", "openFolder"}, {"args", {"<text>"}}},
       refused("folderPath must be a bounded non-empty path")},
      {"local custom configuration URL",
       "http://127.0.0.1:3000/",
       {"a", "b", "c"},
       "local_custom_config_save",
       {{"candidate", custom}},
       refused("Local resource override configuration is invalid")},
  };
  // The arguments with every "<text>" replaced by `text`.
  std::function<json(const json&, const std::string&)> filled = [&](const json& value,
                                                                    const std::string& text) {
    // A string is replaced when it is the placeholder as a whole. Part of a longer string would be
    // left as it is.
    if (value.is_string()) return value == "<text>" ? json(text) : value;
    if (!value.is_structured()) return value;
    json out = value;
    // The iterator visits the elements of an array and the member values of an object alike, so
    // one loop serves both. Names of members are not touched.
    for (auto it = out.begin(); it != out.end(); ++it) *it = filled(*it, text);
    return out;
  };
  // Recorded after the files, the archive and the transaction are in place. From here on the calls
  // must leave the three trees exactly as they are.
  const auto home_before = tree(base / "home");
  const auto user_before = tree(base / "user");
  const auto runtime_before = tree(base / "runtime");
  for (const auto& intake : intakes) {
    for (std::size_t at = 0; at < intake.components.size(); ++at) {
      std::string text = intake.parent;
      for (std::size_t i = 0; i < intake.components.size(); ++i) {
        // For the second component of the note this builds docs/inner, the NUL, then /note.txt.
        // The NUL is made as a string of length one, because the literal "\0" would be taken as an
        // empty C string and add nothing.
        text += (i == 0 ? "" : "/") + intake.components[i] + (i == at ? std::string(1, '\0') : "");
      }
      EXPECT_EQ(ask("main", intake.command, filled(intake.args, text)), intake.answer)
          << intake.name << ", component " << at;
      // The trees are compared after each call and not once at the end, so that a change is
      // reported with the intake and the component that caused it.
      EXPECT_EQ(tree(base / "home"), home_before) << intake.name << ", component " << at;
      EXPECT_EQ(tree(base / "user"), user_before) << intake.name << ", component " << at;
      EXPECT_EQ(tree(base / "runtime"), runtime_before) << intake.name << ", component " << at;
    }
  }
}

// Once the wired families are registered, every name of the command table has a body: none is
// released unanswered (which the page sees as "Command {} not found"). A stopped dispatcher
// answers each as cancelled without running it.
TEST(WiredTable, EveryCommandOfTheTableHasABodyOnceTheWiredFamiliesAreRegistered) {
  // Runs a task at once on the calling thread. It serves for both pools, so the test needs no
  // executor and nothing is left running when it ends.
  auto now = [](std::function<void()> task) { task(); };
  auto dispatcher = make_dispatcher({now, now}).value();
  Wiring wiring;
  // There is no app behind this wiring. That is acceptable because the dispatcher is stopped
  // before the first call, so no body gets to use the null pointer.
  wiring.app = [] { return nullptr; };
  ASSERT_TRUE(register_wired_commands(*dispatcher, wiring));
  dispatcher->shutdown();
  std::vector<std::string> unknown;
  // The answers are ignored. What counts is whether dispatch accepts the call, which tells a
  // command with a body from one without.
  test::CallRecords calls([](Answer) {});
  for (const auto& spec : command_table::commands()) {
    if (!dispatcher->dispatch(calls.make(std::string(spec.name), "main", kFront))) {
      unknown.emplace_back(spec.name);
    }
  }
  // Compared as a list and not by its size, so that a failure prints the names of the commands
  // that lack a body.
  EXPECT_EQ(unknown, std::vector<std::string>{});
}

// The native services' view of the App Resources: the active document's manifests, each check
// made on the manifest the view came from, and nothing for a manifest the document does not hold.
TEST(WiredServiceResources, TheNativeServicesReadTheActiveDocument) {
  namespace res = resources;
  res::ScopedSettings settings(test::resources::test_settings());
  // The active document belongs to the process and not to this test, so one left by an earlier
  // test would spoil the check that none is available. It is cleared again at the end for the
  // tests that follow.
  res::signature::reset_active_state_for_testing();
  test::TempDir dir;
  base::env::ScopedOverride env("KESTRO_USER_DATA_DIR", dir.path().string());
  // Made before a document is active and used again afterwards. The same object first reports the
  // error and then lists the manifests, so it looks up the document when asked.
  auto services = service_resources();
  auto none = services->active_native_manifests();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(),
            "invalid resource manifest: no active App Resources V3 document is available");

  ASSERT_TRUE(res::signature::activate_core_v3_document(
      test::resources::valid_document(), res::signature::AppResourceResolutionSource::Official));
  auto views = services->active_native_manifests();
  // The expected values come from the resources module itself, so the test does not repeat the
  // fixture's addresses and keys. The sizes are asserted before the loop because it indexes both
  // lists.
  auto manifests = res::cache::active_app_resource_native_manifests();
  ASSERT_TRUE(views) << views.error();
  ASSERT_TRUE(manifests);
  ASSERT_EQ(views->size(), manifests->size());
  for (std::size_t i = 0; i < views->size(); ++i) {
    const auto& view = (*views)[i];
    const auto& manifest = (*manifests)[i];
    SCOPED_TRACE(view.service + " " + view.target);
    EXPECT_EQ(view.url, manifest.url);
    EXPECT_EQ(view.key_id, manifest.keyId);
    // Compares whether both sides accept, not that they do. The view has to lead back to the
    // manifest at the same place and give that manifest's verdict, here and for the version
    // "0.0.1" below.
    EXPECT_EQ(services->validate_packaged(view).has_value(), manifest.validate(true).has_value());
    EXPECT_EQ(services->ensure_app_compatible(view, "0.0.1").has_value(),
              manifest.ensure_app_compatible("0.0.1").has_value());
    EXPECT_TRUE(services->verify_signature(view));
  }
  // A copy of a view that is known, with nothing but the version changed. The refusal shows that
  // the version is part of the lookup, and that service and target alone are not enough.
  auto gone = (*views)[0];
  gone.version = "9.9.9";
  EXPECT_EQ(services->verify_signature(gone).error(),
            fmt::format("native service manifest {} 9.9.9 for {} is not in the active App "
                        "Resources document",
                        gone.service, gone.target));
  EXPECT_EQ(services->service_cache_directory(), res::compute_prepare::service_cache_directory());
  res::signature::reset_active_state_for_testing();
}
}  // namespace
}  // namespace vessa::app
