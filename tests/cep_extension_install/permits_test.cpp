// The process-wide coordinator and its renderer mutation permits. The coordinator is created once
// per process, so this program holds one root for all of its tests and checks the state before
// creation first.

#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "cep_extension_install/coordinator/commands.hpp"
#include "cep_fixture.hpp"
#include "support/temp_dir.hpp"

namespace {

namespace cei = vessa::cep_extension_install;
namespace cmd = vessa::cep_extension_install::commands;
namespace fs = std::filesystem;
using nlohmann::json;
using vessa::test::cep::extension_version;
using vessa::test::cep::kManager;
using vessa::test::cep::write_extension;

const std::string kInProgress = "CEP extension activation is already in progress";

const vessa::test::TempDir& home() {
  static const vessa::test::TempDir dir;
  return dir;
}
fs::path root() {
  return fs::canonical(home().path()) / "extensions";
}

json begin() {
  auto begun = cmd::install("begin", {{"extensionFolderName", kManager}}, root());
  EXPECT_TRUE(begun) << begun.error();
  return begun ? *begun : json();
}

json run(std::string_view method, const std::string& id) {
  auto answered = cmd::install(method, {{"transactionId", id}}, root());
  return answered ? *answered : json(answered.error());
}

TEST(CepPermits, PermitsCoverOnlyPendingCandidatesAndHoldTheirInstall) {
  // No coordinator yet: nothing can be pending.
  auto early = cmd::acquire_renderer_mutation(home().path() / "anything");
  ASSERT_TRUE(early);
  EXPECT_EQ(*early, nullptr);

  fs::create_directories(root());
  write_extension(root() / kManager, "1");
  auto begun = begin();
  auto id = begun["transactionId"].get<std::string>();
  fs::path staging = begun["stagingPath"].get<std::string>();
  write_extension(staging, "2");
  fs::create_directory_symlink(staging, home().path() / "link-to-candidate");

  struct Row {
    fs::path path;
    bool granted;
  };
  const Row rows[] = {
      {staging, true},
      {staging / "not" / "yet" / "there.js", true},
      {home().path() / "link-to-candidate" / "index.js", true},
      {root() / kManager, false},
      {root() / kManager / "index.js", false},
      {root() / "other-folder", false},
      {root(), false},
  };
  for (const auto& row : rows) {
    auto permit = cmd::acquire_renderer_mutation(row.path);
    ASSERT_TRUE(permit) << row.path << ": " << permit.error();
    EXPECT_EQ(*permit != nullptr, row.granted) << row.path;
    if (*permit) {
      auto* ours = dynamic_cast<cmd::CepRendererMutationPermit*>(permit->get());
      ASSERT_NE(ours, nullptr);
      EXPECT_EQ(ours->transaction_id(), id);
    }
  }

  // Two threads each hold a live change; commit, abort and reset wait for both to end.
  std::vector<std::promise<void>> held(2), release(2);
  std::vector<std::thread> writers;
  for (std::size_t i = 0; i < 2; ++i) {
    writers.emplace_back([&, i, done = release[i].get_future()] {
      auto permit = cmd::acquire_renderer_mutation(staging / "index.js");
      EXPECT_TRUE(permit && *permit);
      held[i].set_value();
      done.wait();
    });
  }
  for (auto& h : held) h.get_future().wait();
  EXPECT_EQ(run("commit", id), json(kInProgress));
  EXPECT_EQ(run("abort", id), json(kInProgress));
  EXPECT_EQ(run("reset", id), json(kInProgress));
  // One ends; the other still holds the install.
  release[0].set_value();
  writers[0].join();
  EXPECT_EQ(run("commit", id), json(kInProgress));
  release[1].set_value();
  writers[1].join();
  EXPECT_EQ(run("commit", id), (json{{"status", "activated"}}));
  EXPECT_EQ(extension_version(root() / kManager), "2");
  // The candidate is gone, and with it every permit.
  auto after = cmd::acquire_renderer_mutation(staging);
  ASSERT_TRUE(after);
  EXPECT_EQ(*after, nullptr);
}

TEST(CepPermits, OneRootPerProcess) {
  fs::create_directories(root());
  ASSERT_TRUE(cmd::coordinator(root()));
  ASSERT_TRUE(cmd::coordinator(root().string() + "//"));
  auto other = cmd::coordinator(home().path() / "elsewhere");
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error(),
            "CEP extension install coordinator root changed during this app session");
}

TEST(CepPermits, RequestShapes) {
  const std::string invalid = "invalid CEP extension install request";
  const std::string id = "0123456789abcdef0123";
  struct Row {
    json request;
    std::string answer;  // the text of transaction_request, or "" for the id itself
  };
  const Row rows[] = {
      {{{"transactionId", id}}, ""},
      {{{"transactionId", id}, {"extra", 1}}, invalid},
      {{{"transactionID", id}}, invalid},
      {json::object(), invalid},
      {json::array({id}), invalid},
      {json(id), invalid},
      {json(nullptr), invalid},
      {{{"transactionId", 42}}, "invalid CEP extension install transaction request"},
      {{{"transactionId", "short"}}, "invalid CEP extension install transaction"},
  };
  for (const auto& row : rows) {
    auto answered = cmd::transaction_request(row.request);
    EXPECT_EQ(answered ? "" : answered.error(), row.answer) << row.request.dump();
  }
}

}  // namespace
