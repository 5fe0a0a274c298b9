// `cep_extension_install` end to end on the sim backend: the page's call through the shell's
// command door from the main window on the trusted front, the install under the test HOME.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "answers.hpp"
#include "app/command_handler.hpp"
#include "app/dispatch.hpp"
#include "base/env.hpp"
#include "host_setup_commands/commands.hpp"
#include "launcher/sim_shell.hpp"
#include "support/eventually.hpp"
#include "support/temp_dir.hpp"

namespace fw = vessa::framework;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace vessa {
namespace {

using test::host_setup::kFront;
using test::host_setup::refused;
using test::host_setup::shown;
constexpr const char* kManager = "io.kestro.production.main-manager";

// The install coordinator keeps its first root for the whole process, so every test shares one
// home folder.
const test::TempDir& home() {
  static const test::TempDir dir;
  return dir;
}

// The dispatcher, executor and shell are new for each test, but files under the extensions root
// carry over, since SetUp creates that folder without emptying it.
class CepInstallCommand : public ::testing::Test {
 protected:
  void SetUp() override {
    // A packaged build, so that the gate holds the page to the configured front.
    env_.set("VESSA_PACKAGED", "true").set("FRONT_URL", kFront).set("HOME", home().path().string());
    root_ = home().path() / "Library" / "Application Support" / "Adobe" / "CEP" / "extensions";
    fs::create_directories(root_);
    executor_ = std::make_shared<base::Executor>();
    dispatcher_ = app::make_dispatcher(app::executor_pools(executor_)).value();
    ASSERT_TRUE(host_setup_commands::register_commands(*dispatcher_));
    // The shell shares the dispatcher's executor, and its handler passes page calls to the
    // dispatcher, so the commands are registered before a window can call them.
    shell_ = std::make_unique<test::SimShell>([this](fw::Builder& builder) {
      builder.executor(executor_).invoke_handler(app::command_handler(dispatcher_));
    });
    // Both windows show the same trusted URL, so only the label can make their answers differ.
    shell_->open("main", kFront);
    shell_->open("choice-ring", kFront);
  }
  void TearDown() override {
    // The shell goes first, so no page call reaches the dispatcher once it has shut down. reset()
    // also accepts the null pointer that an early failure in SetUp leaves.
    shell_.reset();
    dispatcher_->shutdown();
  }

  fw::Answer call(const std::string& method, json request, const std::string& label = "main") {
    auto answer = shell_->driver->invoke(label, "cep_extension_install",
                                         {{"method", method}, {"request", std::move(request)}});
    EXPECT_EQ(answer.wait_for(vessa::test::kHangGuard), std::future_status::ready);
    return answer.get();
  }

  base::env::ScopedOverride env_;
  fs::path root_;
  std::shared_ptr<base::Executor> executor_;
  std::shared_ptr<command_table::Dispatcher> dispatcher_;
  std::unique_ptr<test::SimShell> shell_;
};

// {"extensionFolderName": name} whose compact JSON is exactly `bytes` long.
json sized_begin(std::size_t bytes) {
  // The empty form {"extensionFolderName":""} takes 26 bytes, so 65,536 leaves 65,510 letters,
  // none of which needs escaping. `bytes` must be at least 26, as the subtraction is unsigned.
  const std::size_t overhead = json{{"extensionFolderName", ""}}.dump().size();
  return json{{"extensionFolderName", std::string(bytes - overhead, 'a')}};
}

TEST_F(CepInstallCommand, RequestsAndMethods) {
  // This passes the format check that stops "too-short" but names no open transaction, so commit
  // and reset get as far as the lookup.
  const std::string id = "0123456789abcdef0123";
  const std::string invalid = "invalid CEP extension install request";
  struct Row {
    std::string method;
    json request;
    fw::Answer answer;
  };
  // The rows pin the order of the checks: size, method, shape of the request, then its values. An
  // oversized "Begin" gets the size message although its method is wrong too, and an extra key is
  // refused even beside a good folder name. Abort answers null for an unknown id, where commit and
  // reset refuse it.
  const Row rows[] = {
      {"Begin",
       {{"extensionFolderName", kManager}},
       refused("CEP extension install operation is not allowlisted")},
      {"COMMIT",
       {{"transactionId", id}},
       refused("CEP extension install operation is not allowlisted")},
      {"install", json::object(), refused("CEP extension install operation is not allowlisted")},
      {"begin", {{"extensionFolderName", 42}}, refused(invalid)},
      {"begin", {{"extensionFolderName", kManager}, {"extra", true}}, refused(invalid)},
      {"begin", {{"transactionId", id}}, refused(invalid)},
      {"begin", json::array({kManager}), refused(invalid)},
      {"begin", json(kManager), refused(invalid)},
      {"begin",
       {{"extensionFolderName", "io.kestro.development.main-manager"}},
       refused("unsupported Kestro Premiere Pro CEP extension")},
      {"begin", {{"extensionFolderName", "../x"}}, refused("invalid Adobe extension folder name")},
      {"commit",
       {{"transactionId", 42}},
       refused("invalid CEP extension install transaction request")},
      {"commit", {{"transactionId", id}, {"x", 1}}, refused(invalid)},
      {"commit",
       {{"transactionId", "too-short"}},
       refused("invalid CEP extension install transaction")},
      {"commit",
       {{"transactionId", id}},
       refused("unknown or expired CEP extension install transaction")},
      {"reset",
       {{"transactionId", id}},
       refused("unknown or expired CEP extension install transaction")},
      {"abort", {{"transactionId", id}}, fw::Answer(json(nullptr))},
      // Exactly 64 KiB passes the size check and reaches the name check; one byte more does not.
      {"begin", sized_begin(65'536), refused("invalid Adobe extension folder name")},
      {"begin", sized_begin(65'537), refused("CEP extension install request exceeds 64 KiB")},
      {"Begin", sized_begin(65'537), refused("CEP extension install request exceeds 64 KiB")},
  };
  for (const auto& row : rows) {
    // The request is cut to 80 characters to keep the 64 KiB rows out of a failure message.
    EXPECT_EQ(shown(call(row.method, row.request)), shown(row.answer))
        << row.method << " " << row.request.dump(0).substr(0, 80);
  }
}

TEST_F(CepInstallCommand, OnlyTheMainWindowBeforeAnythingElse) {
  // Both the window and the size are wrong here; the answer names the window, so that check comes
  // first.
  auto gated = call("begin", sized_begin(65'537), "choice-ring");
  EXPECT_EQ(gated, refused("command is restricted to the main window"));
  // The root is shared between tests, so this has to run before the test that installs into it.
  EXPECT_TRUE(fs::is_empty(root_));
}

TEST_F(CepInstallCommand, AnInstallFromBeginToCommit) {
  auto begun = call("begin", {{"extensionFolderName", kManager}});
  ASSERT_TRUE(begun) << begun.error().dump();
  ASSERT_EQ(begun->size(), 2U);
  auto id = (*begun)["transactionId"].get<std::string>();
  EXPECT_EQ(id.size(), 36U);
  fs::path staging = (*begun)["stagingPath"].get<std::string>();
  // The command returns a resolved path, so the root is made canonical in case the temporary
  // folder is reached through a symbolic link. Staging is a hidden sibling of the final folder.
  EXPECT_EQ(staging,
            fs::canonical(root_) /
                ".io.kestro.production.main-manager.kestro-staging-cep-extension-candidate");
  // The refused second begin leaves the first transaction usable: its id still commits below.
  EXPECT_EQ(call("begin", {{"extensionFolderName", kManager}}),
            refused("a CEP extension installation is already in progress for this extension"));

  fs::create_directories(staging / "CSXS");
  // The unnamed stream closes at the end of this statement, so the manifest is on disk before
  // commit looks at it.
  std::ofstream(staging / "CSXS" / "manifest.xml") << "<ExtensionManifest/>";
  EXPECT_EQ(call("commit", {{"transactionId", id}}), fw::Answer(json{{"status", "activated"}}));
  EXPECT_EQ(test::read_file(root_ / kManager / "CSXS" / "manifest.xml"), "<ExtensionManifest/>");
  EXPECT_EQ(call("commit", {{"transactionId", id}}),
            refused("unknown or expired CEP extension install transaction"));

  // An empty candidate after reset is refused and forgotten.
  begun = call("begin", {{"extensionFolderName", kManager}});
  ASSERT_TRUE(begun);
  id = (*begun)["transactionId"].get<std::string>();
  EXPECT_EQ(call("reset", {{"transactionId", id}}), fw::Answer(json(nullptr)));
  // Reset kept the id open, so commit gets to judge the candidate. Its failure comes back as a
  // value with a status, not as an error like the refusals.
  EXPECT_EQ(call("commit", {{"transactionId", id}}),
            fw::Answer(json{{"code", "invalidCandidate"}, {"status", "failed"}}));
  // The failed commit left the earlier install in place.
  EXPECT_EQ(test::read_file(root_ / kManager / "CSXS" / "manifest.xml"), "<ExtensionManifest/>");
}

TEST_F(CepInstallCommand, NoHomeNoRoot) {
  // An earlier test may already have given the coordinator a root, so this refusal shows that
  // begin still looks up the home folder itself.
  env_.set("HOME", std::nullopt).set("USERPROFILE", std::nullopt);
  EXPECT_EQ(call("begin", {{"extensionFolderName", kManager}}),
            refused("Premiere Pro CEP extensions root is unavailable"));
}

}  // namespace
}  // namespace vessa
