#include "external_app/display_queue.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vessa::display_queue {
namespace {

using nlohmann::json;

std::string id(int n) {
  std::string text = "m_" + std::to_string(n);
  return text + std::string(21 - text.size(), 'x');
}

TEST(DisplayData, ReadsBothFormsAndChecksIdentifiers) {
  struct Row {
    const char* name;
    json value;
    std::optional<DisplayZerkaData> expected;  // none: refused
    std::string error_prefix;
  };
  const std::string payload_error = "invalid display-zerka payload: ";
  const std::string ids_error = "invalid display-zerka identifiers";
  const std::vector<Row> rows = {
      {"object", {{"zerkaId", "z"}}, DisplayZerkaData{"z", {}}, ""},
      {"object with action",
       {{"zerkaId", "z"}, {"instantActionId", "a"}},
       DisplayZerkaData{"z", "a"},
       ""},
      {"null action is absent",
       {{"zerkaId", "z"}, {"instantActionId", nullptr}},
       DisplayZerkaData{"z", {}},
       ""},
      {"array", json::array({"z", nullptr}), DisplayZerkaData{"z", {}}, ""},
      {"array with action", json::array({"z", "a"}), DisplayZerkaData{"z", "a"}, ""},
      {"256 bytes",
       {{"zerkaId", std::string(256, 'z')}},
       DisplayZerkaData{std::string(256, 'z'), {}},
       ""},
      {"non-ASCII", {{"zerkaId", "caf\xc3\xa9"}}, DisplayZerkaData{"caf\xc3\xa9", {}}, ""},
      {"extra key", {{"zerkaId", "z"}, {"id", "x"}}, std::nullopt, payload_error},
      {"missing zerkaId", {{"instantActionId", "a"}}, std::nullopt, payload_error},
      {"number zerkaId", {{"zerkaId", 5}}, std::nullopt, payload_error},
      {"one-element array", json::array({"z"}), std::nullopt, payload_error},
      {"three-element array", json::array({"z", nullptr, nullptr}), std::nullopt, payload_error},
      {"string", "z", std::nullopt, payload_error},
      {"257 bytes", {{"zerkaId", std::string(257, 'z')}}, std::nullopt, ids_error},
      {"empty", {{"zerkaId", ""}}, std::nullopt, ids_error},
      {"tab", {{"zerkaId", "a\tb"}}, std::nullopt, ids_error},
      {"U+0085", {{"zerkaId", "a\xc2\x85"}}, std::nullopt, ids_error},
      {"DEL", {{"zerkaId", "a\x7f"}}, std::nullopt, ids_error},
      {"empty action", {{"zerkaId", "z"}, {"instantActionId", ""}}, std::nullopt, ids_error},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto read = validate_display_data(row.value);
    if (row.expected) {
      ASSERT_TRUE(read) << read.error();
      EXPECT_EQ(*read, *row.expected);
    } else {
      ASSERT_FALSE(read);
      EXPECT_EQ(read.error().rfind(row.error_prefix, 0), 0u) << read.error();
      if (row.error_prefix == ids_error) {
        EXPECT_EQ(read.error(), ids_error);
      }
    }
  }
}

// One queue driven through a script of operations; each step names what it expects.
TEST(DisplayQueue, ClaimAcknowledgeAndDuplicates) {
  SharedQueue queue;
  const auto z = json{{"zerkaId", "z1"}};
  const auto other = json{{"zerkaId", "z2"}};
  auto enqueue = [&](const std::string& delivery, const json& value) {
    return enqueue_display(queue, delivery, value, DisplayZerkaOrigin::IpcLive);
  };
  struct Step {
    const char* name;
    std::function<Status()> run;
    std::string error;  // empty: success
  };
  auto expect_new = [&](std::string delivery, json value) {
    return [&, delivery, value]() -> Status {
      auto r = enqueue(delivery, value);
      if (!r) return fail(r.error());
      if (!*r) return fail("expected a new delivery, got nothing");
      if ((*r)->delivery_id != delivery) return fail("wrong id");
      return ok();
    };
  };
  auto expect_nothing = [&](std::string delivery, json value) {
    return [&, delivery, value]() -> Status {
      auto r = enqueue(delivery, value);
      if (!r) return fail(r.error());
      if (*r) return fail("expected nothing, got a new delivery");
      return ok();
    };
  };
  auto ack = [&](std::string delivery) {
    return [&, delivery]() { return acknowledge_display_zerka(queue, delivery); };
  };
  const std::vector<Step> steps = {
      {"first request", expect_new(id(1), z), ""},
      {"same id and data again", expect_nothing(id(1), z), ""},
      {"same id, other data", expect_nothing(id(1), other),
       "duplicate display-zerka delivery id has different payload"},
      {"bad delivery id", expect_new("m_short", z), "invalid display-zerka delivery id"},
      {"id with a dot", expect_new(std::string(20, 'a') + ".", z),
       "invalid display-zerka delivery id"},
      {"ack unknown", ack(id(2)), "unknown display-zerka delivery id"},
      {"ack with a dot", ack(std::string(20, 'a') + "."), "invalid display-zerka delivery id"},
      {"ack", ack(id(1)), ""},
      {"ack twice", ack(id(1)), ""},
      {"acknowledged request is not shown again", expect_nothing(id(1), z), ""},
      {"acknowledged id, other data", expect_nothing(id(1), other),
       "duplicate display-zerka delivery id has different payload"},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    auto s = step.run();
    if (step.error.empty()) {
      EXPECT_TRUE(s) << s.error();
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error(), step.error);
    }
  }
  auto claimed = claim_pending_display_zerkas(queue);
  ASSERT_TRUE(claimed);
  EXPECT_TRUE(claimed->empty());
}

TEST(DisplayQueue, CapacityAndAcknowledgedWindow) {
  SharedQueue queue;
  for (int n = 0; n < 32; ++n) {
    ASSERT_TRUE(enqueue_display(queue, id(n), {{"zerkaId", "z" + std::to_string(n)}},
                                DisplayZerkaOrigin::IpcLive));
  }
  auto full = enqueue_display(queue, id(99), {{"zerkaId", "new"}}, DisplayZerkaOrigin::IpcLive);
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error(), "display-zerka queue is full");
  // A repeat of a pending request is still "nothing", not "full".
  auto repeat = enqueue_display(queue, id(5), {{"zerkaId", "z5"}}, DisplayZerkaOrigin::IpcLive);
  ASSERT_TRUE(repeat);
  EXPECT_FALSE(*repeat);

  auto claimed = claim_pending_display_zerkas(queue);
  ASSERT_TRUE(claimed);
  ASSERT_EQ(claimed->size(), 32u);
  EXPECT_EQ(claimed->front().delivery_id, id(0));
  EXPECT_EQ(claimed->back().delivery_id, id(31));
  EXPECT_EQ(*claim_pending_display_zerkas(queue), *claimed) << "claiming changes nothing";

  ASSERT_TRUE(acknowledge_display_zerka(queue, id(5)));
  auto after = claim_pending_display_zerkas(queue);
  ASSERT_EQ(after->size(), 31u);
  EXPECT_EQ((*after)[4].delivery_id, id(4));
  EXPECT_EQ((*after)[5].delivery_id, id(6)) << "the others keep their order";
  EXPECT_TRUE(*enqueue_display(queue, id(99), {{"zerkaId", "new"}}, DisplayZerkaOrigin::IpcLive));

  // id(5) stays known until 128 later acknowledgements push it out.
  auto ack_fresh = [&](int from, int count) {
    for (int n = from; n < from + count; ++n) {
      ASSERT_TRUE(enqueue_display(queue, id(n), {{"zerkaId", "f"}}, DisplayZerkaOrigin::IpcLive));
      ASSERT_TRUE(acknowledge_display_zerka(queue, id(n)));
    }
  };
  // Make room first: acknowledge the 32 pending ones (they count towards the 128).
  auto to_ack = claim_pending_display_zerkas(queue);
  ASSERT_TRUE(to_ack);
  for (const auto& entry : *to_ack) {
    ASSERT_TRUE(acknowledge_display_zerka(queue, entry.delivery_id));
  }
  ack_fresh(1000, 127 - 32);
  auto still_known =
      enqueue_display(queue, id(5), {{"zerkaId", "z5"}}, DisplayZerkaOrigin::IpcLive);
  ASSERT_TRUE(still_known);
  EXPECT_FALSE(*still_known) << "127 later acknowledgements keep it";
  ack_fresh(2000, 1);
  auto forgotten =
      enqueue_display(queue, id(5), {{"zerkaId", "other"}}, DisplayZerkaOrigin::IpcLive);
  ASSERT_TRUE(forgotten) << forgotten.error();
  EXPECT_TRUE(*forgotten) << "after 128 the id is free again";
}

TEST(DisplayQueue, StoreMakesFreshIdsAndWritesDeliveries) {
  SharedQueue queue;
  auto a = store_display_zerka(queue, {{"zerkaId", "z"}}, DisplayZerkaOrigin::Startup);
  auto b =
      store_display_zerka(queue, json::array({"z", "act"}), DisplayZerkaOrigin::SecondInstance);
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(a->delivery_id, b->delivery_id);
  for (const auto* d : {&*a, &*b}) {
    EXPECT_TRUE(external_app::valid_request_id(d->delivery_id)) << d->delivery_id;
    EXPECT_EQ(d->delivery_id.substr(0, 2), "m_");
    EXPECT_EQ(d->delivery_id.find_first_not_of("0123456789abcdef", 2), std::string::npos);
  }
  EXPECT_EQ(a->to_json(),
            (json{{"deliveryId", a->delivery_id}, {"origin", "startup"}, {"zerkaId", "z"}}));
  EXPECT_EQ(b->to_json(), (json{{"deliveryId", b->delivery_id},
                                {"origin", "second-instance"},
                                {"zerkaId", "z"},
                                {"instantActionId", "act"}}));
  auto bad = store_display_zerka(queue, {{"zerkaId", ""}}, DisplayZerkaOrigin::Startup);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "invalid display-zerka identifiers");
  EXPECT_EQ(claim_pending_display_zerkas(queue)->size(), 2u);
}

TEST(DisplayQueue, PoisonedQueueAnswersItsText) {
  SharedQueue queue;
  try {
    (void)queue.with("x", [](DisplayQueue&) -> int { throw std::runtime_error("boom"); });
  } catch (const std::runtime_error&) {
  }
  const std::string poisoned = "external-app display queue poisoned";
  EXPECT_EQ(claim_pending_display_zerkas(queue).error(), poisoned);
  EXPECT_EQ(acknowledge_display_zerka(queue, id(1)).error(), poisoned);
  EXPECT_EQ(enqueue_display(queue, id(1), {{"zerkaId", "z"}}, DisplayZerkaOrigin::IpcLive).error(),
            poisoned);
  EXPECT_EQ(store_display_zerka(queue, {{"zerkaId", "z"}}, DisplayZerkaOrigin::Startup).error(),
            poisoned);
}

TEST(RequestId, Rule) {
  const std::vector<std::pair<std::string, bool>> rows = {
      {"m_0123456789abcdefghi", true},  {"AZaz09_-AZaz09_-AZaz0", true},
      {"m_0123456789abcdefgh", false},  {"m_0123456789abcdefghij", false},
      {"m_0123456789abcdefgh.", false}, {"m_0123456789abcdefgh\xc3", false},
      {"m_0123456789abcdef gh", false},
  };
  for (const auto& [text, valid] : rows) {
    EXPECT_EQ(external_app::valid_request_id(text), valid) << text;
  }
}

}  // namespace
}  // namespace vessa::display_queue
