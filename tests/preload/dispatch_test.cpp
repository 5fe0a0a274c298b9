#include "preload/dispatch.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "support/temp_dir.hpp"

namespace vessa::preload {
namespace {

using nlohmann::json;

// What a double of another module saw.
struct Seen {
  std::string who;
  std::string method;
  json args;
};

struct Doubles {
  std::vector<Seen> seen;

  MethodCall named(std::string who) {
    return [this, who](std::string_view method, const json& args) -> Answer {
      seen.push_back({who, std::string(method), args});
      return json{{"from", who}, {"method", method}};
    };
  }

  Namespaces all() {
    Namespaces n;
    n.fs_command = named("fs");
    n.path_command = named("path");
    n.clipboard_command = named("clipboard");
    n.zerka_resource_files_command = named("resource files");
    n.adobe_dispatch = named("adobe");
    n.adobe_electron_dispatch = named("adobe electron");
    n.encrypted_computer_id = []() -> Result<std::string> { return std::string("encrypted-id"); };
    n.open_link_in_browser = [this](const json& args) -> Answer {
      seen.push_back({"browser", "open", args});
      return true;
    };
    n.get_path = [](std::string_view name) -> Answer { return "/paths/" + std::string(name); };
    n.shared_variables = []() -> Answer { return json{{"FRONT_URL", "https://front.example/"}}; };
    n.home_path = [] { return std::optional<std::string>("/home/me"); };
    n.create_diagnostics_archive = [this](const json& diagnostics) -> Answer {
      seen.push_back({"diagnostics", "create", diagnostics});
      return "/tmp/archive.zip";
    };
    n.accessibility_trusted = [] { return true; };
    return n;
  }
};

struct Row {
  const char* ns;
  const char* method;
  json args;
  json expected;  // the answer, or the error text when `error` is set
  bool error = false;
};

void check(const Namespaces& namespaces, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.ns << "." << row.method << " " << row.args.dump());
    Answer answer = dispatch(namespaces, row.ns, row.method, row.args);
    if (row.error) {
      ASSERT_FALSE(answer) << answer->dump();
      EXPECT_EQ(answer.error(), row.expected.get<std::string>());
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, row.expected);
    }
  }
}

TEST(PreloadDispatch, FixedAnswersAndRefusals) {
  base::env::ScopedOverride env("KESTRO_APP_VERSION", std::nullopt);
  env.set("TMPDIR", "/var/tmp");
  Doubles doubles;
  check(doubles.all(),
        {
            {"os", "arch", json::array(), "x64"},
            {"node-os", "platform", json::array(), "darwin"},
            {"os", "tmpdir", json::array(), "/var/tmp"},
            {"os", "homedir", json::array(), "/home/me"},
            {"os", "cpus", json::array(), "node-os.cpus is not allowlisted", true},
            {"config",
             "getAutoLaunchStatus",
             json::array(),
             {{"error", "native auto-launch status is not available"}, {"success", false}}},
            {"config",
             "changeAutoLaunchState",
             {"enable"},
             "auto-launch enable is not available until the native autostart integration is "
             "installed",
             true},
            {"config",
             "changeAutoLaunchState",
             {{"state", "disable"}},
             "auto-launch disable is not available until the native autostart integration is "
             "installed",
             true},
            {"config",
             "changeAutoLaunchState",
             {"on"},
             "auto-launch state must be enable or disable",
             true},
            {"config", "changeAutoLaunchState", json::array(), "state must be a string", true},
            {"config", "other", json::array(), "config.other is not allowlisted", true},
            {"electron", "getVersion", json::array(), "2.4.0"},
            {"electron", "getDockedMode", json::array(), false},
            {"electron",
             "getPlatformInfo",
             json::array(),
             {{"arch", "x86_64"}, {"platform", "macos"}}},
            {"electron", "getPath", json::array(), "/paths/userData"},
            {"electron", "getPath", {42}, "/paths/userData"},
            {"electron", "getPath", {{"name", "temp"}}, "/paths/temp"},
            {"electron", "getPath", {"logs"}, "/paths/logs"},
            {"electron", "getComputerId", json::array(), "encrypted-id"},
            {"electron",
             "getSharedVariables",
             json::array(),
             {{"FRONT_URL", "https://front.example/"}}},
            {"electron", "getAccessibilityStatus", json::array(), true},
            {"electron", "createDiagnosticsArchive", json::array(),
             "renderer diagnostics are required", true},
            {"electron", "createDiagnosticsArchive", json::object(),
             "renderer diagnostics are required", true},
            {"electron", "sendChoiceRingHeartbeat", json::array(),
             "electron.sendChoiceRingHeartbeat must use its dedicated Vessa command", true},
            {"electron", "requestNest", json::array(),
             "electron.requestNest must use its dedicated Vessa command", true},
            {"electron", "frobnicate", json::array(),
             "electron.frobnicate is not implemented by the Vessa shell", true},
            {"hotKeys", "subscribe", json::array(),
             "hotKeys.subscribe is not yet ported to the Vessa shell", true},
            {"ringTriggers", "x", json::array(),
             "ringTriggers.x is not yet ported to the Vessa shell", true},
            {"compute", "startTask", json::array(),
             "compute.startTask requires the native service transport", true},
            {"hostServer", "request", json::array(),
             "hostServer.request requires the native service transport", true},
            {"node-childProcess",
             "exec",
             {"ls"},
             "arbitrary child_process execution is forbidden in Vessa",
             true},
            {"https", "request", json::array(),
             "preload namespace/method is not implemented: https.request", true},
            {"Storage", "getStorage", json::array(),
             "preload namespace/method is not implemented: Storage.getStorage", true},
            {"updater", "quitAndInstall", json::array(),
             "Vessa update installation is not available until a verified installer is downloaded",
             true},
            {"updater", "restart", json::array(),
             "updater.restart must use the Vessa lifecycle command", true},
            {"updater", "download", json::array(), "updater.download is not allowlisted", true},
            {"resources", "delete", json::array(), "resources.delete is not allowlisted", true},
            {"logger", "waitForLoggerDrain", json::array(), nullptr},
            {"logger", "trace", json::array(), "logger.trace is not allowlisted", true},
        });
  EXPECT_TRUE(doubles.seen.empty());

  base::env::ScopedOverride version("KESTRO_APP_VERSION", "3.1.0");
  EXPECT_EQ(*dispatch(doubles.all(), "electron", "getVersion", json::array()), "3.1.0");
}

TEST(PreloadDispatch, NamespacesOwnedElsewhereGetTheCallUnchanged) {
  Doubles doubles;
  Namespaces namespaces = doubles.all();
  struct Routed {
    const char* ns;
    const char* method;
    json args;
    const char* who;
  } rows[] = {
      {"fs", "readFileSync", {"/a"}, "fs"},
      {"node-fs", "existsSync", {"/b"}, "fs"},
      {"path", "join", {"a", "b"}, "path"},
      {"node-path", "basename", {"/c"}, "path"},
      {"electron", "getClipboard", json::array(), "clipboard"},
      {"electron", "setClipboard", {"text"}, "clipboard"},
      {"zerkaResourceFiles", "beginResourceInstall", {{{"id", 1}}}, "resource files"},
      {"adobeDirectoryAccess", "check", json::object(), "adobe"},
      {"cepDirectoryAccess", "getPath", {"ppro"}, "adobe"},
      {"electron", "getAdobeHostInstallationStatus", {"aeft"}, "adobe electron"},
  };
  for (const Routed& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.ns << "." << row.method);
    doubles.seen.clear();
    auto answer = dispatch(namespaces, row.ns, row.method, row.args);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(*answer, json({{"from", row.who}, {"method", row.method}}));
    ASSERT_EQ(doubles.seen.size(), 1U);
    EXPECT_EQ(doubles.seen[0].who, row.who);
    EXPECT_EQ(doubles.seen[0].args, row.args);
  }
  // The diagnostics archive gets the first element, null included, or the named member.
  for (const json& args : {json::array({nullptr}), json{{"rendererDiagnostics", nullptr}},
                           json::array({{{"a", 1}}, 2})}) {
    doubles.seen.clear();
    ASSERT_TRUE(dispatch(namespaces, "electron", "createDiagnosticsArchive", args));
    ASSERT_EQ(doubles.seen.size(), 1U);
    EXPECT_EQ(doubles.seen[0].args, args.is_array() ? args[0] : args["rendererDiagnostics"]);
  }
  doubles.seen.clear();
  ASSERT_TRUE(dispatch(namespaces, "electron", "openLinkInBrowser", {"https://x.example/"}));
  EXPECT_EQ(doubles.seen.at(0).args, json::array({"https://x.example/"}));

  // Errors of the owners pass through unchanged.
  namespaces.encrypted_computer_id = []() -> Result<std::string> {
    return fail(std::string("machine id unavailable"));
  };
  namespaces.home_path = [] { return std::optional<std::string>(); };
  check(namespaces, {{"electron", "getComputerId", json::array(), "machine id unavailable", true},
                     {"os", "homedir", json::array(), ""}});
}

TEST(PreloadDispatch, AnUnwiredNamespaceSaysSoInsteadOfAnswering) {
  check(Namespaces{},
        {
            {"fs",
             "readFileSync",
             {"/a"},
             "fs.readFileSync is not available: its native module is not wired into the Vessa "
             "shell",
             true},
            {"electron", "getComputerId", json::array(),
             "electron.getComputerId is not available: its native module is not wired into the "
             "Vessa shell",
             true},
            {"os", "homedir", json::array(),
             "os.homedir is not available: its native module is not wired into the Vessa shell",
             true},
            {"logger",
             "initLogger",
             {"/logs/a.log"},
             "logger.initLogger is not available: its native module is not wired into the Vessa "
             "shell",
             true},
            // Argument errors come first.
            {"logger", "initLogger", json::array(), "logFilePath must be a string", true},
        });
}

TEST(PreloadDispatch, TheLegacyUpdateCheckWithoutAFeedAnswersUpToDateOffline) {
  base::env::ScopedOverride env("KESTRO_ZIR_V2_URL", std::nullopt);
  Doubles doubles;
  check(
      doubles.all(),
      {
          {"updater",
           "checkForUpdates",
           {"nightly"},
           {{"available", false}, {"status", "up-to-date"}}},
          {"updater", "getInfos", json::array(), {{"available", false}, {"status", "up-to-date"}}},
      });
  // With a feed, a bad channel is refused before any request.
  base::env::ScopedOverride feed("KESTRO_ZIR_V2_URL", "http://127.0.0.1:9");
  check(doubles.all(),
        {{"updater", "getInfos", {"nightly"}, "Vessa release channel must be stable or beta", true},
         {"updater", "getInfos", {""}, "Vessa release channel must be stable or beta", true}});
}

TEST(PreloadDispatch, StorageCallsReachTheLiveStore) {
  test::TempDir dir;
  base::env::ScopedOverride env("KESTRO_USER_DATA_DIR", dir.path().string());
  Doubles doubles;
  check(doubles.all(), {
                           {"storage", "setStorage", {"default", "globalShortcut", "Alt+K"}, true},
                           {"storage", "getStorage", {"default", "globalShortcut"}, "Alt+K"},
                           {"storage", "getAllStorage", {"default"}, {{"globalShortcut", "Alt+K"}}},
                           {"storage",
                            "getStorage",
                            {"__vessa", "x"},
                            "storage namespace is reserved for native state",
                            true},
                       });
}

}  // namespace
}  // namespace vessa::preload
