// The seven bodies on a dispatcher whose pools the test drives.

#include "zerka_resources_cache/commands.hpp"

#include <gtest/gtest.h>

#include <deque>

#include "support/call_record.hpp"
#include "support/temp_dir.hpp"
#include "zerka_resources_cache/cache_fixture.hpp"

namespace ct = vessa::command_table;
namespace zrc = vessa::zerka_resources_cache;
using namespace zrc::test;

namespace {

// Tasks and jobs queue up here and run when the test says so; `drop_blocking` makes the
// blocking pool refuse its jobs as a pool shutting down does.
struct Pools {
  std::deque<std::function<void()>> async, blocking;
  bool drop_blocking = false;
  // The lambdas keep a pointer to this object, so it must stay where it is and outlive the
  // dispatcher that uses them.
  ct::Pools pools() {
    return {[this](std::function<void()> t) { async.push_back(std::move(t)); },
            [this](std::function<void()> t) {
              // A refused job is destroyed without having run; the commands report that as a
              // cancelled task.
              if (!drop_blocking) blocking.push_back(std::move(t));
            }};
  }
  // Runs until both queues are empty, tasks before jobs, since either may queue more work: a
  // command's task can hand a job to the blocking pool and be continued afterwards.
  void run_all() {
    while (!async.empty() || !blocking.empty()) {
      auto& queue = async.empty() ? blocking : async;
      // Taken off the queue before it runs, because the task may itself add to the queues.
      auto task = std::move(queue.front());
      queue.pop_front();
      task();
    }
  }
};

// The order of the members matters: the runtime needs the folder and the dispatcher needs the
// pools. Destruction runs backwards, so the pools outlive the dispatcher.
struct Fixture {
  vessa::test::TempDir dir;
  std::shared_ptr<zrc::Runtime> runtime = make_runtime(dir.path());
  Pools pools;
  ct::Dispatcher dispatcher{pools.pools()};
  Fixture() {
    EXPECT_TRUE(zrc::register_commands(dispatcher, {[runtime = runtime] { return runtime; }}));
  }
  ~Fixture() { dispatcher.shutdown(); }

  // Dispatches one call from `label` and runs the pools; the answer as "ok <json>" or the error.
  std::string call(const std::string& command, Json args, const std::string& label = "main") {
    std::optional<ct::Answer> answer;
    vessa::test::CallRecords calls([&](ct::Answer a) { answer = std::move(a); });
    EXPECT_TRUE(dispatcher.dispatch(calls.make(command, label, std::nullopt, std::move(args))))
        << command;
    pools.run_all();
    // The queues are drained by now, so an answer still absent will not come; the marker fails the
    // comparison instead of leaving the test waiting.
    if (!answer) return "<unanswered>";
    if (*answer) return "ok " + (*answer)->dump();
    // A text error is returned bare, without JSON quotes. Successes start with "ok ", which keeps
    // the two apart in one string.
    return answer->error().is_string() ? answer->error().get<std::string>()
                                       : answer->error().dump();
  }
};

// The record as a page sends it, with the JSON field names in place of the struct's.
Json object(const zrc::CacheRequest& request) {
  return {{"capability", request.capability},
          {"epoch", request.epoch},
          {"appResourceId", request.app_resource_id}};
}

}  // namespace

TEST(CacheCommands, TheMainWindowWalksTheWholeRoad) {
  Fixture f;
  // No window exists here to report a page load, so the test begins the document itself.
  f.runtime->begin_document();
  auto ready = f.call("zerka_resources_cache_document_ready",
                      {{"request", Json::array({"6F9619FF-8B86-D011-B42D-00C04FC964FF"})}});
  ASSERT_EQ(ready.substr(0, 3), "ok ") << ready;
  // Skips the three characters of "ok " to reach the JSON.
  Json lease = Json::parse(ready.substr(3));
  EXPECT_EQ(lease["documentToken"], kToken);
  auto claimed = f.call("zerka_resources_cache_claim", {{"request", lease}});
  ASSERT_EQ(claimed.substr(0, 3), "ok ") << claimed;
  Json capability = Json::parse(claimed.substr(3));
  EXPECT_EQ(f.call("zerka_resources_cache_bind", {{"request",
                                                   {{"capability", capability["capability"]},
                                                    {"epoch", capability["epoch"]},
                                                    {"subjectIdentity", kIdentity}}}}),
            "ok true");
  zrc::CacheRequest request{capability["capability"], capability["epoch"], kAppResourceId};
  EXPECT_EQ(f.call("zerka_resources_cache_get", {{"request", object(request)}}), "ok null");
  EXPECT_EQ(
      f.call("zerka_resources_cache_put", {{"request", object(request)}, {"payload", payload()}}),
      "ok " + payload().dump());
  EXPECT_EQ(f.call("zerka_resources_cache_get", {{"request", object(request)}}),
            "ok " + payload().dump());
  EXPECT_EQ(f.call("zerka_resources_cache_delete", {{"request", object(request)}}), "ok true");
  EXPECT_EQ(f.call("zerka_resources_cache_delete", {{"request", object(request)}}), "ok false");
  // The answer of claim serves unchanged as the request here, while bind and the cache calls take
  // its fields one by one.
  EXPECT_EQ(f.call("zerka_resources_cache_revoke", {{"request", capability}}), "ok true");
  EXPECT_EQ(f.call("zerka_resources_cache_get", {{"request", object(request)}}),
            "Zerka Resources cache capability is invalid or revoked");
}

// The seven commands from any window but "main" answer the one text before any lease or file
// work, even with a capability the lease would accept.
TEST(CacheCommands, OnlyTheMainWindowIsServed) {
  Fixture f;
  // A bound lease with a live capability, so that only the window rule can be the cause of a
  // refusal.
  auto request = bind_document(*f.runtime);
  auto before = f.runtime->lease_snapshot();
  const std::pair<const char*, Json> calls[] = {
      {"zerka_resources_cache_document_ready", {{"request", {{"documentToken", kToken}}}}},
      {"zerka_resources_cache_claim",
       {{"request", {{"documentToken", kToken}, {"epoch", 1}, {"readyCapability", "r"}}}}},
      {"zerka_resources_cache_bind",
       {{"request",
         {{"capability", request.capability}, {"epoch", 1}, {"subjectIdentity", kIdentity}}}}},
      {"zerka_resources_cache_put", {{"request", object(request)}, {"payload", payload()}}},
      {"zerka_resources_cache_get", {{"request", object(request)}}},
      {"zerka_resources_cache_delete", {{"request", object(request)}}},
      {"zerka_resources_cache_revoke",
       {{"request", {{"capability", request.capability}, {"epoch", 1}}}}},
  };
  // The label is compared exactly: "Main" and "main " are refused like a foreign name, with no
  // trimming or case folding. Five labels times seven commands make 35 refused calls.
  for (const char* label : {"choice-ring", "Main", "main ", "onboarding", ""}) {
    for (const auto& [command, args] : calls) {
      EXPECT_EQ(f.call(command, args, label),
                "Zerka Resources cache is restricted to the main window")
          << command << " from \"" << label << "\"";
    }
  }
  EXPECT_TRUE(tree(f.dir.path()).empty());
  // A revoke that got through would have cleared capability and subject key, so equal snapshots
  // show that the refusals came first.
  auto after = f.runtime->lease_snapshot();
  EXPECT_EQ(after.capability, before.capability);
  EXPECT_EQ(after.subject_key, before.subject_key);
  EXPECT_TRUE(after.pending.empty());
}

TEST(CacheCommands, AFailedWorkerAnswersTheCommandsText) {
  Fixture f;
  auto request = bind_document(*f.runtime);
  // The lease is valid, so each call gets as far as handing its job to the blocking pool, where it
  // is dropped. The answer must still arrive, with the command's own word: read, write or delete.
  f.pools.drop_blocking = true;
  EXPECT_EQ(f.call("zerka_resources_cache_get", {{"request", object(request)}}),
            "Zerka Resources cache read worker failed: task was cancelled");
  EXPECT_EQ(
      f.call("zerka_resources_cache_put", {{"request", object(request)}, {"payload", payload()}}),
      "Zerka Resources cache write worker failed: task was cancelled");
  EXPECT_EQ(f.call("zerka_resources_cache_delete", {{"request", object(request)}}),
            "Zerka Resources cache delete worker failed: task was cancelled");
  EXPECT_TRUE(tree(f.dir.path()).empty());
}

TEST(CacheCommands, WithoutARuntimeTheStateIsNotManaged) {
  Pools pools;
  ct::Dispatcher dispatcher(pools.pools());
  // Registering works without a runtime, because the callback is asked for it when a call comes
  // in; the null result then turns into the error below.
  ASSERT_TRUE(zrc::register_commands(dispatcher, {[] { return std::shared_ptr<zrc::Runtime>(); }}));
  std::optional<ct::Answer> answer;
  vessa::test::CallRecords calls([&](ct::Answer a) { answer = std::move(a); });
  ASSERT_TRUE(
      dispatcher.dispatch(calls.make("zerka_resources_cache_document_ready", "main", std::nullopt,
                                     {{"request", {{"documentToken", kToken}}}})));
  pools.run_all();
  // Two conditions: an answer arrived, and it holds an error. Reading error() below depends on
  // both.
  ASSERT_TRUE(answer && !*answer);
  EXPECT_EQ(answer->error(),
            "state not managed for field `state` on command "
            "`zerka_resources_cache_document_ready`. You must call `.manage()` before using this "
            "command");
  // No Fixture does this here, so the test shuts the dispatcher down itself while the pools still
  // exist.
  dispatcher.shutdown();
}
