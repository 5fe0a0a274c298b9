// The controller's transitions alone: which begins take a generation, which finishes and cancels
// are refused as stale or out of place, and what each refusal leaves.

#include "choice_ring/docked_icon/controller.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace vessa::choice_ring::docked_icon {
namespace {

using native::IconBounds;

// A finite rectangle with a positive size, so a refusal in the tests that use it comes from the
// state or the generation.
const IconBounds kBounds{10, 20, 76, 76};

// The two overloads bring both kinds of result to one string: "ok" or the generation's number on
// success, the error's text on refusal.
std::string answer(const Status& s) {
  return s ? "ok" : s.error();
}
std::string answer(const Result<std::uint64_t>& r) {
  return r ? std::to_string(*r) : r.error();
}

// Reaches a state through the public transitions only. The generation that comes with it is 0 for
// MainWindow, 1 for Nesting and Docked, and 2 for Restoring, because finishing a nest takes no new
// number.
DockedIconController in_state(IconState state) {
  DockedIconController c;
  if (state == IconState::MainWindow) return c;
  auto g = c.begin_nest(kBounds);
  if (state == IconState::Nesting) return c;
  EXPECT_TRUE(c.finish_nest(*g));
  if (state == IconState::Docked) return c;
  EXPECT_TRUE(c.begin_restore());
  return c;
}

// From Docked a nest would be refused for its state as well. Getting the message about the bounds
// there shows that they are checked first.
TEST(DockedIconController, BoundsAreJudgedBeforeTheState) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  for (IconState state : {IconState::MainWindow, IconState::Docked}) {
    for (const IconBounds& bad :
         {IconBounds{0, 0, 0, 76}, IconBounds{0, 0, 76, -1}, IconBounds{nan, 0, 76, 76},
          IconBounds{0, inf, 76, 76}, IconBounds{0, 0, 76, inf}}) {
      auto c = in_state(state);
      const auto before = c.snapshot();
      EXPECT_EQ(answer(c.begin_nest(bad)), "docked icon bounds must be finite and positive")
          << state_name(state) << " " << bad.x << "," << bad.y << "," << bad.width << ","
          << bad.height;
      // The snapshot holds state, bounds and generation, so a refused begin may not leave its bad
      // rectangle behind either.
      EXPECT_EQ(c.snapshot(), before);
    }
  }
  DockedIconController c;
  // Only the size has to be positive. A negative origin is accepted and kept as given.
  EXPECT_EQ(answer(c.begin_nest({-300, -20.5, 76, 76})), "1");
  EXPECT_EQ(c.snapshot(),
            (nlohmann::json{{"state", "Nesting"},
                            {"bounds", {{"x", -300}, {"y", -20.5}, {"width", 76}, {"height", 76}}},
                            {"generation", 1}}));
}

// Six operations are tried from four states, 24 pairs in all, of which six are allowed. The
// finishes and cancels pass the current generation, so a refusal here is about the state and not
// about staleness.
TEST(DockedIconController, EachTransitionOnlyFromItsState) {
  struct Row {
    const char* operation;
    std::function<std::string(DockedIconController&)> run;
    IconState from;
    IconState to;
    const char* refusal;
  };
  const std::vector<Row> rows = {
      {"begin nest", [](auto& c) { return answer(c.begin_nest(kBounds)); }, IconState::MainWindow,
       IconState::Nesting, "cannot nest from {}"},
      {"cancel nest", [](auto& c) { return answer(c.cancel_nest(c.generation())); },
       IconState::Nesting, IconState::MainWindow, "cannot cancel nest from {}"},
      {"finish nest", [](auto& c) { return answer(c.finish_nest(c.generation())); },
       IconState::Nesting, IconState::Docked, "cannot finish nest from {}"},
      {"begin restore", [](auto& c) { return answer(c.begin_restore()); }, IconState::Docked,
       IconState::Restoring, "cannot restore from {}"},
      {"cancel restore", [](auto& c) { return answer(c.cancel_restore(c.generation())); },
       IconState::Restoring, IconState::Docked, "cannot cancel restore from {}"},
      {"finish restore", [](auto& c) { return answer(c.finish_restore(c.generation())); },
       IconState::Restoring, IconState::MainWindow, "cannot finish restore from {}"},
  };
  for (const auto& row : rows) {
    for (IconState state :
         {IconState::MainWindow, IconState::Nesting, IconState::Docked, IconState::Restoring}) {
      auto c = in_state(state);
      const std::uint64_t generation = c.generation();
      const std::string got = row.run(c);
      // A find from the end limited to position 0 is a test for the prefix. The begins differ from
      // the rest in taking a generation and answering with it.
      const bool begins = std::string(row.operation).rfind("begin", 0) == 0;
      if (state == row.from) {
        // For example, begin restore from Docked finds generation 1, answers "2" and leaves 2,
        // while finish nest answers "ok" and leaves 1.
        EXPECT_EQ(got, begins ? std::to_string(generation + 1) : "ok") << row.operation;
        EXPECT_EQ(c.state(), row.to) << row.operation;
        EXPECT_EQ(c.generation(), begins ? generation + 1 : generation) << row.operation;
      } else {
        const std::string name(state_name(state));
        std::string expected = row.refusal;
        // The refusal names the state the controller was in, not the one the operation needed.
        expected.replace(expected.find("{}"), 2, name);
        EXPECT_EQ(got, expected) << row.operation << " from " << name;
        EXPECT_EQ(c.state(), state) << row.operation << " from " << name;
        EXPECT_EQ(c.generation(), generation) << row.operation << " from " << name;
      }
    }
  }
}

// A cancelled cycle does not give its number back: the first nest is 1, the next is 2, and a
// completion that still carries 1 cannot end the second.
TEST(DockedIconController, AnEarlierCycleIsStaleWhateverTheState) {
  DockedIconController c;
  const std::uint64_t first = *c.begin_nest(kBounds);
  ASSERT_TRUE(c.cancel_nest(first));
  const std::uint64_t second = *c.begin_nest(kBounds);
  EXPECT_EQ(second, first + 1);
  EXPECT_EQ(answer(c.finish_nest(first)), "stale docked icon animation completion");
  EXPECT_EQ(answer(c.cancel_nest(first)), "stale docked icon animation completion");
  EXPECT_EQ(c.state(), IconState::Nesting);
  // The wrong state too: the generation is named first.
  EXPECT_EQ(answer(c.finish_restore(first)), "stale docked icon animation completion");
  // A number ahead of the current one, here 7 against 2, is refused too: the generation has to be
  // equal, not merely recent.
  EXPECT_EQ(answer(c.cancel_restore(second + 5)), "stale docked icon animation completion");
  EXPECT_EQ(answer(c.finish_nest(second)), "ok");
  // With the current generation the staleness check passes, and the state is named at last.
  EXPECT_EQ(answer(c.finish_restore(second)), "cannot finish restore from Docked");
}

// The bounds are null only until the first nest. Restoring neither clears nor changes them, and
// the nest and the restore account for generation 2.
TEST(DockedIconController, TheLastNestsBoundsOutliveItsCycle) {
  DockedIconController c;
  EXPECT_EQ(c.snapshot(),
            (nlohmann::json{{"state", "MainWindow"}, {"bounds", nullptr}, {"generation", 0}}));
  const std::uint64_t nest = *c.begin_nest(kBounds);
  ASSERT_TRUE(c.finish_nest(nest));
  const std::uint64_t restore = *c.begin_restore();
  ASSERT_TRUE(c.finish_restore(restore));
  EXPECT_EQ(c.snapshot(),
            (nlohmann::json{{"state", "MainWindow"},
                            {"bounds", {{"x", 10}, {"y", 20}, {"width", 76}, {"height", 76}}},
                            {"generation", 2}}));
}

}  // namespace
}  // namespace vessa::choice_ring::docked_icon
