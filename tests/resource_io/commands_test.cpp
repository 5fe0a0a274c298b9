// `download` and `unzip` end to end: a page in the sim backend calls through the command channel,
// the access table and the origin guard, to the bodies and a loopback HTTPS server.
#include "resource_io/commands.hpp"

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "app_config/context.hpp"
#include "base/env.hpp"
#include "framework/sim/sim.hpp"
#include "net/net.hpp"
#include "resource_io/policy_double.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/temp_dir.hpp"
#include "support/zip_builder.hpp"

namespace fw = vessa::framework;
using namespace std::chrono_literals;
using nlohmann::json;

namespace vessa::resource_io {
namespace {

constexpr const char* kFront = "https://app.kestro.example/io.kestro/";
constexpr const char* kCommandsHost = "artifacts.kestro.example";

// Answers as JSON text, so a failing comparison shows the words.
std::string shown(const fw::Answer& answer) {
  // The prefix keeps a returned string apart from an error with the same text, which would
  // otherwise dump to the same JSON.
  return answer ? "value " + answer->dump() : "error " + answer.error().dump();
}

// Runs a whole app on the sim backend with the two commands registered. The constructor returns
// once the event loop is running on its own thread; after that a test opens windows and sends
// calls from the test thread, and the destructor stops the loop and joins it.
class Shell {
 public:
  explicit Shell(const std::filesystem::path& root) {
    env_.set("VESSA_PACKAGED", "true").set("FRONT_URL", kFront);
    env_.set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt)
        .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", std::nullopt);
    executor_ = std::make_shared<base::Executor>();
    dispatcher_ = app::make_dispatcher(app::executor_pools(executor_)).value();
    auto policy = std::make_shared<testing::PolicyDouble>(root / "userdata/resources");
    EXPECT_TRUE(register_commands(*dispatcher_, {policy, [root] { return root / "runtime"; }}));
    // The same dispatcher already holds these commands, so registering them a second time has to
    // fail.
    EXPECT_FALSE(register_commands(*dispatcher_, {policy, [root] { return root; }}));
    // The pair is two ends of one simulated backend: the driver stays with the test and plays the
    // page, while the backend moves into the builder.
    auto pair = fw::sim::make();
    driver = std::make_unique<fw::sim::Driver>(pair.driver);
    fw::Builder builder(std::move(pair.backend));
    builder.executor(executor_).invoke_handler(app::command_handler(dispatcher_));
    auto context = app_config::make_context();
    EXPECT_TRUE(context) << context.error();
    auto built = builder.build(std::move(*context));
    EXPECT_TRUE(built) << built.error();
    app = std::move(*built);
    // run occupies its thread until the app exits, so it gets one of its own. Waiting for the
    // running state keeps a test from opening windows or calling commands too early.
    loop_ = std::thread([this] { app->run([](fw::App&, const fw::RunEvent&) {}); });
    EXPECT_TRUE(driver->wait_running());
  }
  ~Shell() {
    // exit must come before join, since join waits for run to return. Without the join, destroying
    // a thread that is still joinable would terminate the process.
    app->exit(0);
    loop_.join();
  }
  void open(const std::string& label, const std::string& url) {
    fw::WindowOptions options;
    options.label = label;
    options.url = fw::PageUrl::remote(url);
    EXPECT_TRUE(app->create_window(options));
  }
  std::string ask(const std::string& label, const std::string& command, json args) {
    return shown(call(label, command, std::move(args)));
  }
  // Sends one command as the page in the labelled window and waits for its answer, with kHangGuard
  // as the time in which the answer is expected.
  fw::Answer call(const std::string& label, const std::string& command, json args) {
    auto answer = driver->invoke(label, command, std::move(args));
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return answer.get();
  }

  std::unique_ptr<fw::sim::Driver> driver;
  std::unique_ptr<fw::App> app;

 private:
  // Held as a member so that the overrides last as long as the shell and not just for the
  // constructor.
  base::env::ScopedOverride env_;
  std::shared_ptr<base::Executor> executor_;
  std::shared_ptr<command_table::Dispatcher> dispatcher_;
  std::thread loop_;
};

// Builds the text that shown gives for an error holding this string, quotes and escapes included:
// refused("x") is error "x".
std::string refused(const std::string& text) {
  return "error " + json(text).dump();
}

TEST(PageFileCommands, DownloadThenUnzipThroughTheCommandChannel) {
  test::TempDir root;
  std::string zip = test::build_zip({{.name = "pack/readme.txt", .content = "hello page"}});
  test::HttpServer server(test::HttpServer::Scheme::https);
  server.get("/files/pack.zip", test::HttpServer::status(200, zip, "application/zip"));
  server.start();
  // Maps the public-looking host to the loopback server and trusts the test CA. The server is
  // started first because the mapping needs its port.
  net::ScopedSettings mapped(
      net::Settings{test::test_certificates().ca, {{kCommandsHost, server.port(), "127.0.0.1"}}});
  Shell shell(root.path());
  shell.open("main", kFront);
  // The second window shows the same origin as main, so the refusals it gets below depend on its
  // label and not on its URL.
  shell.open("choice-ring", std::string(kFront) + "ring");

  const std::string url = server.url("/files/pack.zip", kCommandsHost);
  // The folder does not exist yet, which canonical would reject. The path is resolved here because
  // the command's answer is compared with it as text, and the temporary folder may lie behind a
  // symbolic link.
  const auto out = std::filesystem::weakly_canonical(root / "out");
  auto downloaded =
      shell.call("main", "download", {{"url", url}, {"options", {{"outputDir", out}}}});
  ASSERT_EQ(downloaded, fw::Answer(json((out / "pack.zip").string())));
  EXPECT_EQ(test::read_file(out / "pack.zip"), zip);

  // With no unzipPath the target is the archive's path less its extension, out/pack. The entry
  // pack/readme.txt keeps its own folder inside that, hence out/pack/pack/readme.txt.
  auto unpacked = shell.call("main", "unzip", {{"filePath", (out / "pack.zip").string()}});
  ASSERT_EQ(unpacked, fw::Answer(json((out / "pack").string())));
  EXPECT_EQ(test::read_file(out / "pack/pack/readme.txt"), "hello page");

  // None of the calls from here on may reach the server. The count is compared again at the end,
  // so a refusal that came after the request would be noticed.
  std::size_t requests = server.request_count();
  EXPECT_EQ(shell.ask("choice-ring", "download", {{"url", url}}),
            refused("resource downloads are restricted to the main window"));
  EXPECT_EQ(shell.ask("choice-ring", "unzip", {{"filePath", (out / "pack.zip").string()}}),
            refused("resource extraction is restricted to the main window"));
  // The same server and file, but addressed without the mapped host name, so the policy sees a
  // local address.
  EXPECT_EQ(shell.ask("main", "download", {{"url", server.url("/files/pack.zip")}}),
            refused("resource URL cannot target a local or private address"));
  EXPECT_EQ(shell.ask("main", "download", {{"url", url}, {"options", {{"outputDir", 1}}}}),
            refused("invalid args `options` for command `download`: key `options`: field "
                    "`outputDir`: invalid "
                    "type: integer `1`, expected a string"));
  // Unzipping again replaces the folder as a whole.
  std::filesystem::create_directories(out / "pack/stale");
  // Names the default folder explicitly. The planted "stale" directory would survive an unzip that
  // merely wrote over the existing files.
  EXPECT_EQ(shell.call("main", "unzip",
                       {{"filePath", (out / "pack.zip").string()},
                        {"unzipPath", (out / "pack").string()}}),
            fw::Answer(json((out / "pack").string())));
  EXPECT_FALSE(std::filesystem::exists(out / "pack/stale"));
  EXPECT_EQ(test::read_file(out / "pack/pack/readme.txt"), "hello page");
  // A page of another origin never reaches the bodies.
  shell.driver->set_url("main", "https://evil.example/io.kestro/");
  EXPECT_EQ(shell.ask("main", "download", {{"url", url}}),
            refused("Command download not allowed by ACL"));
  EXPECT_EQ(server.request_count(), requests);
}

}  // namespace
}  // namespace vessa::resource_io
