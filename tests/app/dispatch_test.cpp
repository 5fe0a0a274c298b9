#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include "app_authority/guard.hpp"
#include "base/env.hpp"
#include "base/json.hpp"
#include "support/call_record.hpp"

namespace {

using nlohmann::json;
using vessa::Answer;
using vessa::framework::AdmittedCall;

// Inline pools: every task and job runs at once on the calling thread.
vessa::command_table::Pools inline_pools() {
  auto now = [](std::function<void()> task) { task(); };
  return {now, now};
}

struct Recorder {
  std::vector<Answer> answers;
  vessa::test::CallRecords calls{[this](Answer a) { answers.push_back(std::move(a)); }};
  AdmittedCall make(std::string command, std::string label, std::string page,
                    json args = json::object(), std::string args_text = "") {
    return calls.make(std::move(command), std::move(label), std::move(page), std::move(args),
                      std::move(args_text));
  }
  std::string last() const {
    if (answers.empty()) return "<unanswered>";
    const auto& a = answers.back();
    // The answer's text as the page receives it.
    return a ? "ok " + vessa::base::json::page_text(*a)
             : "error " + (a.error().is_string() ? a.error().get<std::string>() : a.error().dump());
  }
};

}  // namespace

TEST(AppDispatch, HealthFromAnyAuthorisedPage) {
  vessa::base::env::ScopedOverride scope;
  scope.set("VESSA_PACKAGED", "true").set("FRONT_URL", "https://app.kestro.example/io.kestro/");
  scope.set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt);
  auto made = vessa::app::make_dispatcher(inline_pools());
  ASSERT_TRUE(made) << made.error();
  auto dispatcher = *made;
  auto handler = vessa::app_authority::guard_app_invoke(
      [&](AdmittedCall call) { return dispatcher->dispatch(std::move(call)); });
  for (auto [label, page] :
       {std::pair{"main", "https://app.kestro.example/io.kestro/"},
        std::pair{"splash", "vessa://localhost/splash.html"},
        std::pair{"choice-ring", "https://app.kestro.example/io.kestro/ring"}}) {
    Recorder rec;
    EXPECT_TRUE(handler(rec.make("health", label, page)));
    ASSERT_EQ(rec.answers.size(), 1u);
    EXPECT_EQ(rec.answers[0], Answer(json("vessa-ready"))) << label;
  }
  // Every other command still waits for its subsystem's body.
  Recorder rec;
  EXPECT_FALSE(handler(rec.make("app_quit", "main", "https://app.kestro.example/io.kestro/")));
  EXPECT_TRUE(rec.answers.empty());
}

// The developer page's hand-over question in a local debug run: `target` occurs once, so a
// repeated one is refused even though the parsed arguments show a single valid target.
TEST(AppDispatch, HandoverRequestRefusesARepeatedTarget) {
  constexpr const char* kFront = "http://localhost:5173/";
  constexpr const char* kDevPage = "http://localhost:5173/local-zerka/dev";
  vessa::base::env::ScopedOverride scope;
  scope.set("VESSA_PACKAGED", std::nullopt)
      .set("FRONT_URL", kFront)
      .set("KESTRO_VESSA_EXPLICIT_FRONT_URL", "1")
      .set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt);
  vessa::app::Deps deps;
  deps.build.debug_build = true;
  auto made = vessa::app::make_dispatcher(inline_pools(), deps);
  ASSERT_TRUE(made) << made.error();
  auto dispatcher = *made;
  const std::string closed =
      R"(ok {"available":false,"currentEngine":"vessa","target":"electron","code":"migration-gates-closed"})";
  const std::string invalid = "error dev migration handover request is invalid";
  struct Case {
    std::string label, args_text, expected;
  };
  const Case cases[] = {
      {"main", R"({"request":{"target":"electron"}})", closed},
      {"main", R"({"request":{"target":"electron","target":"electron"}})", invalid},
      {"main", R"({"request":{"target":"vessa","target":"electron"}})", invalid},
      {"main", R"({"request":{"\u0074arget":"vessa","target":"electron"}})", invalid},
      // Only the request's own keys count, and only the last "request" is the request.
      {"main", R"({"other":{"target":1,"target":2},"request":{"target":"electron"}})", closed},
      {"main", R"({"request":{"target":"electron","target":"x"},"request":{"target":"electron"}})",
       closed},
      {"main", R"({"request":{"target":"vessa"}})",
       "error dev migration handover target must differ from the current runtime"},
      // The gates come before the request is looked at; the parameters before the gates.
      {"choice-ring", R"({"request":{"target":"electron","target":"electron"}})",
       "error command is restricted to the main window"},
      {"choice-ring", R"({})",
       "error command migration_request_dev_handover missing required key request"},
  };
  for (const auto& c : cases) {
    Recorder rec;
    json args = json::parse(c.args_text);  // as the channel parses it: the last key wins
    EXPECT_TRUE(dispatcher->dispatch(rec.make("migration_request_dev_handover", c.label, kDevPage,
                                              std::move(args), c.args_text)));
    EXPECT_EQ(rec.last(), c.expected) << c.args_text;
  }
}
