/*
 * Pins what dispatch() answers for a namespace, a method and JSON arguments, by exact value or
 * exact error text. Doubles fills Namespaces with hooks that record a call and echo it, so a test
 * can tell a call that was handed on from one answered without them; a plain Namespaces{} stands
 * for a shell in which no hook is wired. check() runs a table of Row entries against one
 * Namespaces. Environment variables and the computer id are process-wide, so the tests replace
 * them through scoped objects that live as long as the calls that depend on them.
 */
#include "preload/dispatch.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "preload/environment/environment.hpp"
#include "preload/identity/identity.hpp"
#include "support/temp_dir.hpp"

namespace vessa::preload {
namespace {

using nlohmann::json;

// What a double of another module saw.
struct Seen {
  // The label given to Doubles::named, or "diagnostics" for the archive hook, so a test can tell
  // which hook was reached.
  std::string who;
  std::string method;
  json args;
};

struct Doubles {
  // In call order, across the recording hooks of this object. The routing test clears it before a
  // call, so that a size of 1 means one hook ran once.
  std::vector<Seen> seen;

  // The returned function captures `this`, so the Doubles object must stay in place and outlive
  // the Namespaces built from it; `who` is copied into the closure. The reply echoes the label and
  // the method, which lets a test check the route in the answer as well as in `seen`.
  MethodCall named(std::string who) {
    return [this, who](std::string_view method, const json& args) -> Reply {
      seen.push_back({who, std::string(method), args});
      return json{{"from", who}, {"method", method}};
    };
  }

  // Sets four hooks. The selected_release_channel hook is left as Namespaces constructs it, so the
  // updater rows of these tests run without a channel chosen by the user.
  Namespaces all() {
    Namespaces n;
    n.adobe_dispatch = named("adobe");
    n.adobe_electron_dispatch = named("adobe electron");
    // The argument is recorded as it arrives, which shows what part of the page's arguments was
    // picked out for the archive.
    n.create_diagnostics_archive = [this](const json& diagnostics) -> Reply {
      seen.push_back({"diagnostics", "create", diagnostics});
      return "/tmp/archive.zip";
    };
    // This hook records nothing, so getAccessibilityStatus can be asked in the table of fixed
    // answers without upsetting the check there that `seen` stays empty.
    n.accessibility_trusted = [] { return true; };
    return n;
  }
};

// The computer id of a test: a fixed answer instead of the Core API's.
struct FixedIdentity {
  // Takes a Result, so a test can inject a failure as well as an id. The closure returns a copy on
  // each call and can be asked repeatedly.
  explicit FixedIdentity(Result<std::string> id) {
    identity::set_encrypted_computer_id_for_testing([id = std::move(id)] { return id; });
  }
  // Clears the override, so that it does not leak into later tests of the process. A previous
  // override is not saved, so two of these must not be nested.
  ~FixedIdentity() { identity::set_encrypted_computer_id_for_testing(nullptr); }
  // A copy's destructor would clear the override while the first object still relies on it.
  FixedIdentity(const FixedIdentity&) = delete;
  FixedIdentity& operator=(const FixedIdentity&) = delete;
};

// One call and its outcome. The braces in the tables follow nlohmann::json's rules: {"enable"} as
// args is an array of one string, while {{"name", "temp"}}, a list of pairs that start with a
// string, is an object. An empty argument list has to be spelled json::array(), because {} would
// give null.
struct Row {
  const char* ns;
  const char* method;
  json args;
  json expected;  // the answer, or the error text when `error` is set
  bool error = false;
};

// A failed ASSERT returns from this function only: the first row with the wrong kind of reply ends
// its table, and the calling test goes on. A wrong value or a wrong text lets the next rows run.
void check(const Namespaces& namespaces, const std::vector<Row>& rows) {
  for (const Row& row : rows) {
    SCOPED_TRACE(::testing::Message() << row.ns << "." << row.method << " " << row.args.dump());
    Reply answer = dispatch(namespaces, row.ns, row.method, row.args);
    if (row.error) {
      // The streamed part is evaluated only when the assertion fails, that is, when there is an
      // answer to dump.
      ASSERT_FALSE(answer) << answer->dump();
      EXPECT_EQ(answer.error(), row.expected.get<std::string>());
    } else {
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(*answer, row.expected);
    }
  }
}

// Calls that must be settled without a recording hook. Names are matched by exact case, so
// "Storage" is not the "storage" namespace, and "os" shares the answers of "node-os", whose name
// its refusal carries. For getPath, a missing name and the non-string 42 both mean "userData".
TEST(PreloadDispatch, FixedAnswersAndRefusals) {
  test::TempDir dir;
  // nullopt unsets the variable, which makes getVersion fall back to the "2.4.0" that the table
  // expects.
  base::env::ScopedOverride env("KESTRO_APP_VERSION", std::nullopt);
  env.set("TMPDIR", "/var/tmp").set("HOME", "/home/me");
  // The userData and logs rows depend on this directory, so it has to be set before the table is
  // built.
  env.set("KESTRO_USER_DATA_DIR", dir.path().string());
  FixedIdentity identity(std::string("encrypted-id"));
  // Asks the environment module for the expected path under the same variables, where a literal
  // could not name the temporary directory. It runs while the table is being built, so the
  // overrides above must already be in place.
  auto path_of = [](std::string_view name) { return *environment::get_path(name); };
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
            {"electron", "getPath", json::array(), path_of("userData")},
            {"electron", "getPath", {42}, path_of("userData")},
            {"electron", "getPath", {{"name", "temp"}}, "/var/tmp"},
            {"electron", "getPath", {"logs"}, path_of("logs")},
            {"electron", "getComputerId", json::array(), "encrypted-id"},
            {"electron", "getSharedVariables", json::array(), *environment::shared_variables()},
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
  // A refusal must come before a hook sees the call. This matters for createDiagnosticsArchive,
  // whose hook is wired here: its two rows lack the argument and must not reach it.
  EXPECT_TRUE(doubles.seen.empty());

  // The version is looked up again on a later call: the same process answered "2.4.0" a moment ago
  // and must now give the new value.
  base::env::ScopedOverride version("KESTRO_APP_VERSION", "3.1.0");
  EXPECT_EQ(*dispatch(doubles.all(), "electron", "getVersion", json::array()), "3.1.0");
}

// adobeDirectoryAccess and cepDirectoryAccess share one hook, which is given the method and the
// arguments but not the namespace. The electron method goes to a separate hook, so the label in
// the answer tells the two routes apart.
TEST(PreloadDispatch, NamespacesOwnedElsewhereGetTheCallUnchanged) {
  Doubles doubles;
  // The hooks point back to `doubles`, which is declared first and therefore destroyed last.
  Namespaces namespaces = doubles.all();
  struct Routed {
    const char* ns;
    const char* method;
    json args;
    const char* who;
  } rows[] = {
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
    // Objects and arrays alike must arrive as the page sent them, with nothing unpacked on the
    // way.
    EXPECT_EQ(doubles.seen[0].args, row.args);
  }
  // The diagnostics archive gets the first element, null included, or the named member.
  for (const json& args : {json::array({nullptr}), json{{"rendererDiagnostics", nullptr}},
                           json::array({{{"a", 1}}, 2})}) {
    doubles.seen.clear();
    ASSERT_TRUE(dispatch(namespaces, "electron", "createDiagnosticsArchive", args));
    // One recorded call shows that an explicit null counts as a given argument; a missing one is
    // refused before the hook, as the table of refusals shows.
    ASSERT_EQ(doubles.seen.size(), 1U);
    // For [{"a":1}, 2] the hook must see {"a":1}, not the whole array. `args` is const, so these
    // lookups need the element or member to exist, as it does in the three inputs.
    EXPECT_EQ(doubles.seen[0].args, args.is_array() ? args[0] : args["rendererDiagnostics"]);
  }
}

// The preload modules the dispatcher links answer in their own words, and their errors pass
// through unchanged.
TEST(PreloadDispatch, LinkedNamespacesAnswerFromTheirModules) {
  // With HOME and USERPROFILE both unset there is no home directory to name, and os.homedir
  // answers an empty string, not an error.
  base::env::ScopedOverride env("HOME", std::nullopt);
  env.set("USERPROFILE", std::nullopt);
  // fail() builds the error side of a Result. getComputerId has to hand this text on as it stands.
  FixedIdentity identity(fail(std::string("machine id unavailable")));
  // No hook is set, so whatever is answered here comes from modules that dispatch() reaches
  // directly. "path" and "node-path" lead to the same module: path.frobnicate is refused under the
  // name node-path.frobnicate.
  check(Namespaces{},
        {
            {"fs", "readFileSync", {42}, "path must be a string", true},
            {"node-fs", "existsSync", {"relative"}, "relative paths are not accepted", true},
            {"path", "join", {"a", "b"}, "a/b"},
            {"node-path", "basename", {"/c/d.txt"}, "d.txt"},
            {"path", "frobnicate", json::array(), "node-path.frobnicate is not allowlisted", true},
            {"electron",
             "setClipboard",
             {"text"},
             "clipboard unavailable: no clipboard service is configured",
             true},
            {"zerkaResourceFiles", "frobnicate", json::array(),
             "zerkaResourceFiles.frobnicate is not allowlisted", true},
            {"electron",
             "openLinkInBrowser",
             {"file:///etc/passwd"},
             "only http, https, and mailto URLs can be opened",
             true},
            {"electron",
             "getPath",
             {"desktop"},
             "electron.getPath(desktop) is not allowlisted",
             true},
            {"electron", "getComputerId", json::array(), "machine id unavailable", true},
            {"os", "homedir", json::array(), ""},
        });
}

// An unset hook must give an error that names the call. A default such as false for
// getAccessibilityStatus would look like a real answer to the page.
TEST(PreloadDispatch, AnUnwiredNamespaceSaysSoInsteadOfAnswering) {
  // createDiagnosticsArchive appears twice to show the order of the checks: with [null] it gets as
  // far as the unset hook, with [] it stops at the missing argument.
  check(Namespaces{},
        {
            {"adobeDirectoryAccess", "check", json::object(),
             "adobeDirectoryAccess.check is not available: its native module is not wired into "
             "the Vessa shell",
             true},
            {"electron",
             "getAdobeHostInstallationStatus",
             {"aeft"},
             "electron.getAdobeHostInstallationStatus is not available: its native module is not "
             "wired into the Vessa shell",
             true},
            {"electron", "getAccessibilityStatus", json::array(),
             "electron.getAccessibilityStatus is not available: its native module is not wired "
             "into the Vessa shell",
             true},
            {"electron",
             "createDiagnosticsArchive",
             {nullptr},
             "electron.createDiagnosticsArchive is not available: its native module is not wired "
             "into the Vessa shell",
             true},
            // Argument errors come first.
            {"electron", "createDiagnosticsArchive", json::array(),
             "renderer diagnostics are required", true},
            {"logger", "initLogger", json::array(), "logFilePath must be a string", true},
        });
}

// With no feed configured the answer is settled before the channel is looked at: "nightly" is
// accepted here, although the second half of the test shows it refused once a feed is set.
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
  // An empty string counts as a channel that was given, so it is refused and does not fall back to
  // a default. The exact text also shows that the call ended at the channel check, since a failed
  // connection would have another message.
  check(doubles.all(),
        {{"updater", "getInfos", {"nightly"}, "Vessa release channel must be stable or beta", true},
         {"updater", "getInfos", {""}, "Vessa release channel must be stable or beta", true}});
}

// Goes through dispatch() to the store that serves the process, not to a StorageState of the
// test's own. The rows depend on their order: the second and the third read what the first one
// set. The listing names the item without its "default::" prefix.
TEST(PreloadDispatch, StorageCallsReachTheLiveStore) {
  test::TempDir dir;
  // The store finds its file through this variable; without the override the rows would read and
  // write in whatever user-data directory the surrounding environment leads to.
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
