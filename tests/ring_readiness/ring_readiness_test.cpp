/*
 * Checks how a ring readiness report is read from JSON, validated, adjusted for the main handoff
 * and written back as text. The reader and the validator are separate steps: reading settles only
 * shape and types, so a report with an unknown status word reads well and fails later in
 * validate(). Most checks are tables whose outcomes are turned into one string by the answer()
 * overloads, so success and failure are compared alike. The writer is held to the exact bytes of
 * the JSON library's own dump.
 */
#include "ring_readiness/ring_readiness.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vessa::ring_readiness {
namespace {

using nlohmann::json;

// Gives "ok " and the compact dump, or "error " and the message. The library sorts object keys, so
// the expected texts list them alphabetically whatever the order of the input.
std::string answer(const Result<RingReadinessState>& read) {
  if (!read) return "error " + read.error();
  return "ok " + to_json(*read).dump();
}

std::string answer(const Status& status) {
  return status ? "ok" : "error " + status.error();
}

// Makes exactly count entries with distinct ids of id_bytes bytes each, by filling up the number
// with z on the left: 7 at 8 bytes becomes zzzzzzz7. id_bytes must not be smaller than the longest
// number, or the unsigned subtraction wraps round.
std::map<std::string, std::string> statuses(std::size_t count, std::size_t id_bytes = 8) {
  std::map<std::string, std::string> out;
  for (std::size_t i = 0; i < count; ++i) {
    std::string id = std::to_string(i);
    id.insert(0, id_bytes - id.size(), 'z');
    out.emplace(std::move(id), "ready");
  }
  return out;
}

TEST(RingReadinessReader, ReadsBothFormsAndRefusesWithTheReadersTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::string expected;
  };
  // Only appStatus may be missing, and it then reads as loading. A value of the wrong kind is
  // reported ahead of a missing member. The array form takes its values by position, as app
  // status, hub, statuses, and needs exactly three.
  const std::vector<Case> cases = {
      {"app status missing reads as loading", R"({"hubReady":false,"zerkaStatuses":{}})",
       R"(ok {"appStatus":"loading","hubReady":false,"zerkaStatuses":{}})"},
      {"other keys are ignored",
       R"({"appStatus":"ready","extra":[1],"hubReady":true,"zerkaStatuses":{"a":"failed"}})",
       R"(ok {"appStatus":"ready","hubReady":true,"zerkaStatuses":{"a":"failed"}})"},
      {"words are kept as written", R"({"appStatus":"Ready","hubReady":false,"zerkaStatuses":{}})",
       R"(ok {"appStatus":"Ready","hubReady":false,"zerkaStatuses":{}})"},
      {"hub missing", R"({"zerkaStatuses":{}})", "error missing field `hubReady`"},
      {"statuses missing", R"({"hubReady":true})", "error missing field `zerkaStatuses`"},
      {"a wrong kind before a missing member", R"({"zerkaStatuses":{"a":false}})",
       "error invalid type: boolean `false`, expected a string"},
      {"hub of the wrong kind", R"({"hubReady":"yes","zerkaStatuses":{}})",
       R"(error invalid type: string "yes", expected a boolean)"},
      {"app status null", R"({"appStatus":null,"hubReady":true,"zerkaStatuses":{}})",
       "error invalid type: null, expected a string"},
      {"statuses as a list", R"({"hubReady":true,"zerkaStatuses":[]})",
       "error invalid type: sequence, expected a map"},
      {"a status that is no text", R"({"hubReady":true,"zerkaStatuses":{"a":1}})",
       "error invalid type: integer `1`, expected a string"},
      {"a key written twice", R"({"hubReady":true,"hubReady":false,"zerkaStatuses":{}})",
       "error duplicate field `hubReady`"},
      {"array form", R"(["failed",true,{"b":"loading"}])",
       R"(ok {"appStatus":"failed","hubReady":true,"zerkaStatuses":{"b":"loading"}})"},
      {"array form short", R"(["ready",true])",
       "error invalid length 2, expected struct RingReadinessState with 3 elements"},
      {"array form empty", "[]",
       "error invalid length 0, expected struct RingReadinessState with 3 elements"},
      {"array form long", R"(["ready",true,{},1])",
       "error invalid length 4, expected fewer elements in array"},
      {"array form first no text", R"([1,true,{}])",
       "error invalid type: integer `1`, expected a string"},
      {"neither form", R"("ready")",
       R"(error invalid type: string "ready", expected struct RingReadinessState)"},
  };
  for (const auto& c : cases) {
    // The parsed value keeps only the last of two equal keys; the text shows both.
    EXPECT_EQ(answer(read_ring_readiness(json::parse(c.text), c.text)), c.expected) << c.name;
  }
}

// The order is app status, number of items, then the entries with their id and status. Several
// rows break two rules at once to show which one is reported.
TEST(RingReadinessValidation, FirstFailureInTheFixedOrder) {
  struct Case {
    const char* name;
    RingReadinessState state;
    std::string expected;
  };
  // The hub flag stays false because no case here depends on it.
  auto with = [](std::string app, std::map<std::string, std::string> items) {
    return RingReadinessState{std::move(app), false, std::move(items)};
  };
  const std::vector<Case> cases = {
      {"default", RingReadinessState::default_state(), "ok"},
      {"each word", with("failed", {{"a", "loading"}, {"b", "ready"}, {"c", "failed"}}), "ok"},
      {"app status in another case", with("Ready", {}),
       "error choice ring readiness contains an invalid app status"},
      {"app status before the count", with("", statuses(1025)),
       "error choice ring readiness contains an invalid app status"},
      {"1024 items", with("ready", statuses(1024)), "ok"},
      {"1025 items before any entry",
       with("ready",
            [] {
              // The map grows to 1026 entries, the last with an empty id and an unknown status.
              // Both would be refused on their own, but the count is checked before any entry is
              // looked at.
              auto items = statuses(1025);
              items.emplace("", "nonsense");
              return items;
            }()),
       "error choice ring readiness contains too many zerkas"},
      {"empty id", with("ready", {{"", "ready"}}),
       "error choice ring readiness contains an invalid zerka id"},
      {"256-byte id", with("ready", statuses(1, 256)), "ok"},
      {"257-byte id", with("ready", statuses(1, 257)),
       "error choice ring readiness contains an invalid zerka id"},
      {"256 bytes of multi-byte characters",
       with("ready", {{[] {
                         std::string id;
                         // 128 characters of two bytes each make 256 bytes, exactly the longest id
                         // allowed.
                         for (int i = 0; i < 128; ++i) id += "\xc3\xa9";
                         return id;
                       }(),
                       "ready"}}),
       "ok"},
      {"status no word", with("ready", {{"item-7", "done"}}),
       "error choice ring readiness contains invalid status for item-7"},
  };
  for (const auto& c : cases) EXPECT_EQ(answer(c.state.validate()), c.expected) << c.name;
}

// The result's hub flag is the report's own flag or the argument: true raises it, false leaves it
// as it was and never lowers it. The change is made on a returned copy.
TEST(RingReadinessHandoff, EffectiveFormOnlyRaisesTheHub) {
  RingReadinessState reported{"ready", false, {{"a", "failed"}}};
  RingReadinessState raised = reported.effective_for_main_handoff(true);
  EXPECT_TRUE(raised.hub_ready);
  EXPECT_EQ(raised.app_status, "ready");
  EXPECT_EQ(raised.zerka_statuses, reported.zerka_statuses);
  EXPECT_FALSE(reported.hub_ready) << "the report itself is not changed";
  EXPECT_EQ(reported.effective_for_main_handoff(false), reported);
  RingReadinessState ready{"loading", true, {}};
  EXPECT_TRUE(ready.effective_for_main_handoff(false).hub_ready);
}

TEST(RingReadinessText, WrittenAsTheLibraryDumpsItsJson) {
  // The states need not be valid, since writing does not validate. They cover quotes, backslashes,
  // control characters, UTF-8 of two to four bytes, and the largest report the limits allow.
  const std::vector<RingReadinessState> states = {
      RingReadinessState::default_state(),
      {"ready", true, {{"a", "ready"}, {"b", "failed"}}},
      {"quote \" and \\ back", false, {{"tab\tnew\nline", "\x01\x1f\x7f"}}},
      {"", true, {{"é€😀\xC2\x80", "ready"}, {std::string(256, 'z'), "loading"}}},
      {"ready", false, statuses(kMaxZerkaStatuses, kMaxZerkaIdBytes)},
  };
  for (const auto& state : states) {
    const std::string dump = to_json(state).dump();
    // The dump of the largest state is far too long for a failure message, so the trace shows only
    // its start.
    SCOPED_TRACE(dump.substr(0, 120));
    // The buffer already holds text, so the writer must append to it and not start afresh.
    base::json::TextBuffer out(std::string("before:"));
    EXPECT_EQ(write_json(state, out), base::json::Written::whole);
    EXPECT_EQ(out.take(), "before:" + dump);
  }
  // Text the library would refuse to dump is told, wherever it stands.
  for (const auto& state :
       std::vector<RingReadinessState>{{"\xFF", false, {}},
                                       {"ready", false, {{"a", "ok"}, {"\xC3", "ready"}}},
                                       {"ready", false, {{"a", "\xE2\x82"}}}}) {
    // The bad bytes stand in the app status, in an id and in a status in turn: 0xFF, which never
    // occurs in UTF-8, and two sequences cut off before their last byte. The result must be
    // not_utf8 each time.
    base::json::TextBuffer out;
    EXPECT_EQ(write_json(state, out), base::json::Written::not_utf8) << state.app_status;
  }
}

}  // namespace
}  // namespace vessa::ring_readiness
