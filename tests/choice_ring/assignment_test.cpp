/*
 * Table-driven tests for reading, validating and holding a ring assignment, and for which renderer
 * actions pass in which mode. JSON goes through `read_ring_assignment` and is compared with what
 * `to_json` writes back; the validation tests instead start from the valid `sample()` and spoil
 * it. Outcomes are compared as exact text, so a reworded message or a changed check order fails
 * here. The state test depends on its sequence: it poisons the lock midway and then recovers the
 * value.
 */
#include "choice_ring/assignment.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vessa::choice_ring::assignment {
namespace {

using nlohmann::json;

// Passes validation unchanged, as the "as given" case proves, so a failure after an edit comes
// from that edit. Values are positional: zerka id, action id, label, icon, then the return zerka
// id.
RingAssignment sample() {
  return {{"zerka-1", "action-1", "Blur", "icon.png"}, {"zerka-home"}};
}

// Folds success and failure into one string, which lets a table hold either outcome in a single
// `expected` column.
std::string answer(const Status& status) {
  return status ? "ok" : "error " + status.error();
}

// Covers the object form and the positional array form. The reader checks shape and types, not
// content: " L " keeps its spaces and an empty icon is accepted, while a missing icon is an error.
TEST(RingAssignmentReader, ReadsBothFormsAndRefusesWithTheReadersTexts) {
  // A well-formed action shared by the cases whose fault lies outside it, so the expected error
  // can only come from the surrounding object.
  const std::string action = R"({"zerkaId":"z","instantActionId":"a","label":" L ","icon":""})";
  struct Case {
    const char* name;
    std::string text;
    std::string expected;  // the assignment written back, or the error
  };
  // In the array form the position replaces the key: `[["z","a","L","i"],["r"]]` gives zerka id z,
  // action id a, label L, icon i and return id r. Too few or too many elements are therefore
  // reported as a length, not as a field name.
  const std::vector<Case> cases = {
      {"object form", R"({"instantAction":)" + action + R"(,"returnTo":{"zerkaId":"r"}})",
       R"({"instantAction":{"zerkaId":"z","instantActionId":"a","label":" L ","icon":""},)"
       R"("returnTo":{"zerkaId":"r"}})"},
      {"array form", R"([["z","a","L","i"],["r"]])",
       R"({"instantAction":{"zerkaId":"z","instantActionId":"a","label":"L","icon":"i"},)"
       R"("returnTo":{"zerkaId":"r"}})"},
      {"icon missing",
       R"({"instantAction":{"zerkaId":"z","instantActionId":"a","label":"L"},"returnTo":{"zerkaId":"r"}})",
       "missing field `icon`"},
      {"return record with an extra key",
       R"({"instantAction":)" + action + R"(,"returnTo":{"zerkaId":"r","tab":1}})",
       "unknown field `tab`, expected `zerkaId`"},
      {"extra key at the top",
       R"({"instantAction":)" + action + R"(,"more":1,"returnTo":{"zerkaId":"r"}})",
       "unknown field `more`, expected `instantAction` or `returnTo`"},
      {"extra key in the action",
       R"({"instantAction":{"zerkaId":"z","instantActionId":"a","label":"L","icon":"","x":0},)"
       R"("returnTo":{"zerkaId":"r"}})",
       "unknown field `x`, expected one of `zerkaId`, `instantActionId`, `label`, `icon`"},
      {"return record missing", R"({"instantAction":)" + action + "}", "missing field `returnTo`"},
      {"a key written twice inside",
       R"({"instantAction":{"zerkaId":"z","zerkaId":"y","instantActionId":"a","label":"L",)"
       R"("icon":""},"returnTo":{"zerkaId":"r"}})",
       "duplicate field `zerkaId`"},
      {"a record written twice",
       R"({"instantAction":)" + action +
           R"(,"returnTo":{"zerkaId":"r"},"returnTo":{"zerkaId":"s"}})",
       "duplicate field `returnTo`"},
      {"label no text",
       R"({"instantAction":{"zerkaId":"z","instantActionId":"a","label":5,"icon":""},)"
       R"("returnTo":{"zerkaId":"r"}})",
       "invalid type: integer `5`, expected a string"},
      {"action as text", R"({"instantAction":"z","returnTo":{"zerkaId":"r"}})",
       R"(invalid type: string "z", expected struct RingAssignmentInstantAction)"},
      {"action array short", R"([["z","a","L"],["r"]])",
       "invalid length 3, expected struct RingAssignmentInstantAction with 4 elements"},
      {"return array long", R"([["z","a","L","i"],["r","s"]])",
       "invalid length 2, expected fewer elements in array"},
      {"top array short", R"([["z","a","L","i"]])",
       "invalid length 1, expected struct RingAssignment with 2 elements"},
      {"neither form", "7", "invalid type: integer `7`, expected struct RingAssignment"},
  };
  for (const auto& c : cases) {
    // The raw text goes in beside the parsed value because `json::parse` keeps one value per key;
    // a key written twice can be noticed only in the text.
    auto read = read_ring_assignment(json::parse(c.text), c.text);
    // Comparing the dumped string, not a JSON value, also pins the order in which the keys are
    // written.
    EXPECT_EQ(read ? to_json(*read).dump() : read.error(), c.expected) << c.name;
  }
}

// Limits count UTF-8 bytes, not characters: 200 three-byte characters make 600 bytes and fail the
// label's limit of 512. When several fields are bad, the first failed check decides the message.
TEST(RingAssignmentValidation, FirstFailureInTheFixedOrder) {
  struct Case {
    const char* name;
    std::function<void(RingAssignment&)> change;
    std::string expected;
  };
  // Two bytes in UTF-8, so 128 of them plus "x" make 257 bytes in just 129 characters.
  const std::string e_acute = "\xc3\xa9";
  auto repeat = [](const std::string& piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
  };
  // Some lambdas capture `repeat` and `e_acute` by reference, so both must be declared before this
  // table and outlive it.
  const std::vector<Case> cases = {
      {"as given", [](RingAssignment&) {}, "ok"},
      {"512-byte label", [&](RingAssignment& a) { a.instant_action.label = repeat("l", 512); },
       "ok"},
      {"513-byte label", [&](RingAssignment& a) { a.instant_action.label = repeat("l", 513); },
       "error ring assignment instant action label is invalid"},
      {"600 bytes in 200 characters",
       [&](RingAssignment& a) { a.instant_action.label = repeat("\xe2\x82\xac", 200); },
       "error ring assignment instant action label is invalid"},
      {"label of spaces", [](RingAssignment& a) { a.instant_action.label = "   "; },
       "error ring assignment instant action label must not be empty"},
      {"label of Unicode white space",
       [](RingAssignment& a) { a.instant_action.label = "\xc2\xa0\xe3\x80\x80"; },
       "error ring assignment instant action label must not be empty"},
      {"surrounding spaces count toward the limit",
       [&](RingAssignment& a) { a.instant_action.label = " " + repeat("l", 511) + " "; },
       "error ring assignment instant action label is invalid"},
      {"tab in the action id",
       [](RingAssignment& a) { a.instant_action.instant_action_id = "a\tb"; },
       "error ring assignment instant action id is invalid"},
      {"U+0085 in the action id",
       [](RingAssignment& a) { a.instant_action.instant_action_id = "a\xc2\x85"; },
       "error ring assignment instant action id is invalid"},
      {"DEL at the end of the zerka id",
       [](RingAssignment& a) { a.instant_action.zerka_id += "\x7f"; },
       "error ring assignment instant action zerka id is invalid"},
      {"empty icon", [](RingAssignment& a) { a.instant_action.icon.clear(); }, "ok"},
      {"icon of 4096 bytes", [&](RingAssignment& a) { a.instant_action.icon = repeat("i", 4096); },
       "ok"},
      {"icon of 4097 bytes", [&](RingAssignment& a) { a.instant_action.icon = repeat("i", 4097); },
       "error ring assignment instant action icon is invalid"},
      {"icon with a line feed", [](RingAssignment& a) { a.instant_action.icon = "a\nb"; },
       "error ring assignment instant action icon is invalid"},
      {"4096 quotes pass the icon limit, not the payload's",
       [&](RingAssignment& a) { a.instant_action.icon = repeat("\"", 4096); },
       "error ring assignment payload is too large"},
      {"size before a blank zerka id",
       [&](RingAssignment& a) {
         // Two faults at once: escaping doubles the 4096 quotes to 8192 payload bytes, and the id
         // is blank. The size message must win.
         a.instant_action.icon = repeat("\"", 4096);
         a.instant_action.zerka_id = " ";
       },
       "error ring assignment payload is too large"},
      {"257-byte return id",
       [&](RingAssignment& a) { a.return_to.zerka_id = repeat(e_acute, 128) + "x"; },
       "error ring assignment return zerka id is invalid"},
      {"blank return id after a blank label",
       [](RingAssignment& a) {
         // Both texts are blank; the label's message shows that the instant action is checked
         // before the return record.
         a.instant_action.label = "";
         a.return_to.zerka_id = "";
       },
       "error ring assignment instant action label must not be empty"},
  };
  for (const auto& c : cases) {
    // A fresh copy per case keeps one case's change from leaking into the next.
    RingAssignment a = sample();
    c.change(a);
    EXPECT_EQ(answer(validate_ring_assignment(a)), c.expected) << c.name;
  }
  // White space is ignored when deciding whether a label is blank, yet the stored label must not
  // be trimmed.
  RingAssignment spaced = sample();
  spaced.instant_action.label = " Blur ";
  ASSERT_TRUE(validate_ring_assignment(spaced));
  EXPECT_EQ(spaced.instant_action.label, " Blur ") << "texts are kept as given";
}

TEST(RingAssignmentValidation, PayloadLimitIsInclusive) {
  RingAssignment a = sample();
  // The icon is emptied first so that `rest` measures everything but its content, including the
  // quotes around it.
  a.instant_action.icon.clear();
  const std::size_t rest = to_json(a).dump().size();
  // Each quote is written as two bytes: the payload reaches exactly its limit within the icon's.
  a.instant_action.icon = std::string((kMaxPayloadBytes - rest) / 2, '"');
  // An odd gap needs one single-byte character: a gap of 7 takes three quotes, written as 6 bytes,
  // plus one "i".
  a.instant_action.icon.append((kMaxPayloadBytes - rest) % 2, 'i');
  // Stops the test if the payload misses the limit, since the two checks below mean something only
  // at that exact size.
  ASSERT_EQ(to_json(a).dump().size(), kMaxPayloadBytes);
  EXPECT_TRUE(validate_ring_assignment(a));
  // Adds exactly one byte, where another quote would add two.
  a.instant_action.icon.push_back('i');
  EXPECT_EQ(validate_ring_assignment(a).error(), "ring assignment payload is too large");
}

// While assigning, the table accepts just three actions, matched case-sensitively, so "Dismissed"
// is refused. Otherwise the two assignment actions are refused and the others tried, even
// "navigate", pass.
TEST(RingAssignmentRendererAction, AllowedActionsByMode) {
  struct Case {
    bool assigning;
    const char* action;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {true, "dismissed", "ok"},
      {true, "assignment-done", "ok"},
      {true, "assignment-cancelled", "ok"},
      {true, "Dismissed", "error renderer action is not allowed while assigning to the ring"},
      {true, "navigate", "error renderer action is not allowed while assigning to the ring"},
      {false, "dismissed", "ok"},
      {false, "navigate", "ok"},
      {false, "assignment-done", "error choice ring has no active assignment"},
      {false, "assignment-cancelled", "error choice ring has no active assignment"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(answer(validate_renderer_action(c.assigning, c.action)), c.expected)
        << c.assigning << " " << c.action;
}

TEST(RingAssignmentState, ReplaceCurrentClear) {
  RingAssignmentState state;
  {
    // The inner block ends this guard's life before the state is locked again below.
    auto slot = state.lock();
    ASSERT_TRUE(slot);
    EXPECT_FALSE((*slot)->current());
    (*slot)->replace(sample());
    EXPECT_EQ((*slot)->current(), sample());
    (*slot)->replace(std::nullopt);
    EXPECT_FALSE((*slot)->current());
    (*slot)->replace(sample());
    (*slot)->clear();
    EXPECT_FALSE((*slot)->current());
  }
  try {
    // The guard must still be alive when the exception leaves the block: its destruction during
    // unwinding is what poisons the state.
    auto slot = state.lock();
    (*slot)->replace(sample());
    throw std::runtime_error("holder fails");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(state.lock().error(), "ring assignment state poisoned");
  // Returns the guard directly, with no error to check, so the value can still be reached and
  // cleared after poisoning.
  auto released = state.lock_ignoring_poison();
  released->clear();
  EXPECT_FALSE(released->current());
}

}  // namespace
}  // namespace vessa::choice_ring::assignment
