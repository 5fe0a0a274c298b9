/*
 * Checks a compute task inspection from the request to the answer handed back. The first test
 * feeds objects, arrays and raw text to the request parser, the second edits a good answer and
 * passes it to the sanitiser together with the request it should match, and the last runs the
 * whole exchange against a fake router on a socket in a temporary folder. Failures at each of
 * these stages must give the same fixed text, so the cause does not reach the caller.
 */
#include "service_ipc/inspection.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "base/env.hpp"
#include "services/runtime.hpp"
#include "support/fake_service_runner.hpp"
#include "support/temp_dir.hpp"

namespace vessa::service_ipc {
namespace {

using nlohmann::json;

// Applies no checks of its own, so malformed names reach the parser as written.
json request_object(std::string scope, std::string target, std::string slug) {
  return {{"scope", std::move(scope)}, {"target", std::move(target)}, {"slug", std::move(slug)}};
}

// Builds count one-letter segments, 2 * count - 1 bytes in total: segments(3) is "s/s/s".
// Seventeen segments take just 33 bytes, so it is the segment count that refuses them and not the
// slug length.
std::string segments(int count) {
  std::string slug = "s";
  for (int n = 1; n < count; ++n) slug += "/s";
  return slug;
}

TEST(InspectionRequest, Rules) {
  // Holds each punctuation mark a name may contain, along with letters and digits. The slash is
  // missing because it separates slug segments and is refused in a scope.
  const std::string ok_name = "a-b.c:d@e_f9";
  struct Row {
    const char* name;
    json value;
    bool accepted;
  };
  // Names run from 1 to 128 characters. One or two dots alone are refused, also as a slug segment,
  // but three dots are an ordinary name. The long slugs use four segments of at most 128
  // characters, so only the total decides: 3 * 128 + 3 slashes + 125 = 512 passes, and one
  // character more does not. Empty segments are refused at the start, in the middle and at the
  // end.
  const std::vector<Row> rows = {
      {"object", request_object("shared", "ppro", "tools/get"), true},
      {"array in scope, target, slug order", json::array({"shared", "ppro", "tools/get"}), true},
      {"every mark", request_object(ok_name, ok_name, ok_name + "/" + ok_name), true},
      {"three dots", request_object("...", "...", "..."), true},
      {"128 characters", request_object(std::string(128, 'a'), "t", "s"), true},
      {"129 characters", request_object(std::string(129, 'a'), "t", "s"), false},
      {"one dot", request_object(".", "t", "s"), false},
      {"two dots target", request_object("s", "..", "s"), false},
      {"space", request_object("a b", "t", "s"), false},
      {"slash in scope", request_object("a/b", "t", "s"), false},
      {"non-ASCII", request_object("caf\xc3\xa9", "t", "s"), false},
      {"empty", request_object("", "t", "s"), false},
      {"16 segments", request_object("a", "t", segments(16)), true},
      {"17 segments", request_object("a", "t", segments(17)), false},
      {"doubled slash", request_object("a", "t", "x//y"), false},
      {"leading slash", request_object("a", "t", "/x"), false},
      {"trailing slash", request_object("a", "t", "x/"), false},
      {"dot-dot segment", request_object("a", "t", "x/../y"), false},
      {"512-byte slug",
       request_object("a", "t",
                      std::string(128, 'x') + "/" + std::string(128, 'x') + "/" +
                          std::string(128, 'x') + "/" + std::string(125, 'x')),
       true},
      {"513-byte slug",
       request_object("a", "t",
                      std::string(128, 'x') + "/" + std::string(128, 'x') + "/" +
                          std::string(128, 'x') + "/" + std::string(126, 'x')),
       false},
      {"fourth key",
       [] {
         // The three required members stay valid, so the extra one is the sole ground for refusal.
         auto v = request_object("a", "t", "s");
         v["x"] = 1;
         return v;
       }(),
       false},
      {"missing key", json{{"scope", "a"}, {"target", "t"}}, false},
      {"number value", json{{"scope", "a"}, {"target", "t"}, {"slug", 5}}, false},
      {"two strings", json::array({"a", "t"}), false},
      {"four strings", json::array({"a", "t", "s", "x"}), false},
      {"string", "a/t/s", false},
      {"over 1024 bytes", request_object("a", "t", std::string(1100, '\x01')), false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto parsed = parse_compute_inspection_request(row.value);
    EXPECT_EQ(parsed.has_value(), row.accepted);
    if (!parsed) {
      EXPECT_EQ(parsed.error(), "Compute task inspection unavailable");
    }
  }
  // With the page's text: a key written twice is refused though the parsed value holds one.
  const json value = request_object("sc", "tg", "sl");
  // Duplicates vanish when JSON is parsed, so they can be found only in the raw text. The last
  // text spells the second slug key with an escape, which means keys have to be compared after
  // unescaping and not byte by byte.
  for (const char* text : {R"({"scope":"sc","scope":"sc","target":"tg","slug":"sl"})",
                           R"({"scope":"sc","target":"x","target":"tg","slug":"sl"})",
                           R"({"scope":"sc","target":"tg","slug":"sl","\u0073lug":"sl"})"}) {
    auto refused = parse_compute_inspection_request(value, std::string_view(text));
    ASSERT_FALSE(refused) << text;
    EXPECT_EQ(refused.error(), "Compute task inspection unavailable") << text;
  }
  // The same value passes once its text has no repeated key, which shows that the text alone
  // caused the refusals above. The array form has no keys to repeat.
  EXPECT_TRUE(parse_compute_inspection_request(
      value, std::string_view(R"({"scope":"sc","target":"tg","slug":"sl"})")));
  EXPECT_TRUE(parse_compute_inspection_request(json::array({"sc", "tg", "sl"}),
                                               std::string_view(R"(["sc","tg","sl"])")));
  // Three different strings, so a mix-up between the fields would be noticed.
  auto array = parse_compute_inspection_request(json::array({"sc", "tg", "sl"}));
  ASSERT_TRUE(array);
  EXPECT_EQ(array->scope, "sc");
  EXPECT_EQ(array->target, "tg");
  EXPECT_EQ(array->slug, "sl");
}

// Answers the request sc, tg, a/b used below; the key is the target, a slash and the slug. Each
// call builds a new value, so a row's edit cannot leak into the next row.
json good_answer() {
  return {{"router", {{"available", true}, {"byteLength", 10}, {"scope", "sc"}, {"taskCount", 3}}},
          {"task", {{"declared", true}, {"key", "tg/a/b"}, {"slug", "a/b"}, {"target", "tg"}}},
          {"cjs", {{"available", true}, {"byteLength", 7}, {"nonEmpty", true}}}};
}

TEST(InspectionAnswer, SanitiserRules) {
  const ComputeTaskInspectionRequest request{"sc", "tg", "a/b"};
  using Edit = std::function<void(json&)>;
  struct Row {
    const char* name;
    Edit edit;
    bool accepted;
  };
  // Byte lengths go with availability: an available part must have one, and an unavailable router
  // may not carry even 0. Counts must be JSON integers, so 3.0 is refused although it equals 3.
  // The limits are inclusive: 16384 tasks and 2 * 1024 * 1024 = 2097152 router bytes pass, one
  // more does not, and 536870913 is one byte past 512 MiB. The names must equal the request's
  // exactly, including case.
  const std::vector<Row> rows = {
      {"as sent", [](json&) {}, true},
      {"router unavailable without bytes",
       [](json& a) {
         a["router"] = {{"available", false}, {"scope", "sc"}, {"taskCount", 0}};
       },
       true},
      {"router unavailable with bytes 0",
       [](json& a) {
         a["router"] = {{"available", false}, {"byteLength", 0}, {"scope", "sc"}, {"taskCount", 0}};
       },
       false},
      {"router available without bytes", [](json& a) { a["router"].erase("byteLength"); }, false},
      {"taskCount 16384", [](json& a) { a["router"]["taskCount"] = 16384; }, true},
      {"taskCount 16385", [](json& a) { a["router"]["taskCount"] = 16385; }, false},
      {"taskCount 3.0", [](json& a) { a["router"]["taskCount"] = 3.0; }, false},
      {"taskCount -1", [](json& a) { a["router"]["taskCount"] = -1; }, false},
      {"router bytes 2 MiB", [](json& a) { a["router"]["byteLength"] = 2097152; }, true},
      {"router bytes 2 MiB + 1", [](json& a) { a["router"]["byteLength"] = 2097153; }, false},
      {"router bytes null", [](json& a) { a["router"]["byteLength"] = nullptr; }, false},
      {"router extra key", [](json& a) { a["router"]["x"] = 1; }, false},
      {"fourth top-level key", [](json& a) { a["x"] = json::object(); }, false},
      {"task without declared", [](json& a) { a["task"].erase("declared"); }, false},
      {"task fifth key", [](json& a) { a["task"]["x"] = 1; }, false},
      {"task not an object", [](json& a) { a["task"] = json::array(); }, false},
      {"cjs available, empty",
       [](json& a) {
         a["cjs"] = {{"available", true}, {"byteLength", 0}, {"nonEmpty", false}};
       },
       true},
      {"cjs available, nonEmpty with 0 bytes",
       [](json& a) {
         // The nonEmpty flag has to agree with the length: false for 0 bytes, true for the 7 bytes
         // of the good answer.
         a["cjs"] = {{"available", true}, {"byteLength", 0}, {"nonEmpty", true}};
       },
       false},
      {"cjs unavailable, nonEmpty",
       [](json& a) {
         a["cjs"] = {{"available", false}, {"nonEmpty", true}};
       },
       false},
      {"cjs bytes past 512 MiB", [](json& a) { a["cjs"]["byteLength"] = 536870913; }, false},
      {"undeclared task with cjs", [](json& a) { a["task"]["declared"] = false; }, false},
      {"undeclared task without cjs",
       [](json& a) {
         a["task"]["declared"] = false;
         // An undeclared task is accepted once the cjs part is unavailable as well; the row before
         // keeps it available and is refused.
         a["cjs"] = {{"available", false}, {"nonEmpty", false}};
       },
       true},
      {"scope differs", [](json& a) { a["router"]["scope"] = "sC"; }, false},
      {"key differs", [](json& a) { a["task"]["key"] = "tg/a/c"; }, false},
      {"target differs", [](json& a) { a["task"]["target"] = "tG"; }, false},
      {"slug differs", [](json& a) { a["task"]["slug"] = "a/B"; }, false},
      {"not an object", [](json& a) { a = "x"; }, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json answer = good_answer();
    row.edit(answer);
    auto sanitised = sanitize_compute_inspection_response(answer, request);
    EXPECT_EQ(sanitised.has_value(), row.accepted);
    if (!sanitised) {
      EXPECT_EQ(sanitised.error(), "Compute task inspection unavailable");
    }
  }
  // Rebuilt from the checked values: nothing else reaches the page.
  EXPECT_EQ(*sanitize_compute_inspection_response(good_answer(), request), good_answer());
  // Despite the variable's name the task stays declared; it is the router part that becomes
  // unavailable. The output must then omit byteLength altogether instead of writing null or 0, and
  // the cjs part may still be available.
  auto undeclared = good_answer();
  undeclared["router"] = {{"available", false}, {"scope", "sc"}, {"taskCount", 0}};
  EXPECT_EQ(sanitize_compute_inspection_response(undeclared, request)->dump(),
            R"({"cjs":{"available":true,"byteLength":7,"nonEmpty":true},)"
            R"("router":{"available":false,"scope":"sc","taskCount":0},)"
            R"("task":{"declared":true,"key":"tg/a/b","slug":"a/b","target":"tg"}})");
}

TEST(InspectionExchange, AgainstTheComputeRouter) {
  test::TempDir dir;
  base::env::ScopedOverride env;
  // Set before the first inspection and before the socket name is computed, so both see the same
  // environment. The override is declared after the directory and is therefore destroyed before
  // it.
  env.set("TEMP_FOLDER_PATH", dir.path().string()).set("APP_ID", std::nullopt);
  const ComputeTaskInspectionRequest request{"shared", "ppro", "tools/get"};
  EXPECT_EQ(inspect_compute_task(request).error(), "Compute task inspection unavailable")
      << "no router: the client's text is dropped";
  std::string socket = services::runtime::service_socket_name(services::ServiceKind::ComputeRouter);
  {
    // The inner scope ends this router before the next one starts on the same socket.
    test::FakeServiceRunner router(socket);
    ASSERT_TRUE(router.ready());
    auto inspected = inspect_compute_task(request);
    ASSERT_TRUE(inspected) << inspected.error();
    // The key joins target and slug; the scope is not part of it.
    EXPECT_EQ((*inspected)["task"]["key"], "ppro/tools/get");
    EXPECT_EQ((*inspected)["cjs"]["byteLength"], 5);
  }
  // This router runs and answers with valid JSON, but the router and task parts are absent, so the
  // refusal has to come from checking the answer and not from the connection.
  test::FakeServiceRunner lying(socket, {},
                                {{"VESSA_FAKE_INSPECTION", R"({"cjs":{"available":true}})"}});
  ASSERT_TRUE(lying.ready());
  EXPECT_EQ(inspect_compute_task(request).error(), "Compute task inspection unavailable");
}

}  // namespace
}  // namespace vessa::service_ipc
