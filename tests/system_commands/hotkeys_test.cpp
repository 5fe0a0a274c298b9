// Hot-key actions on the sim backend: the five page commands against pages that listen for the
// footer and the action events, their limits at the boundaries, the window gate and a poisoned
// table.
#include "system_commands/hotkeys.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

#include <fmt/format.h>

#include "system_commands/command_shell.hpp"

namespace vessa::system_commands {
namespace {

namespace fw = framework;
using nlohmann::json;
using test::answered_error;
using test::answered_null;

// The fixture's main page listens for the action event of this id, so tests that look at trigger
// deliveries register it rather than one from nth_id.
constexpr const char* kId = "7d444840-9dc0-11d1-b245-5ffdce74fad2";
// A malformed id and an unacceptable payload share this one text, so the rows below can't tell the
// two refusals apart by the answer.
constexpr const char* kInvalid = "hotkey subscription is invalid";
constexpr const char* kGate = "hotkey subscription is restricted to Kestro windows";

// The n-th of many distinct ids.
std::string nth_id(std::size_t n) {
  // The last group is zero-padded to twelve hex digits, which keeps the result in UUID form: 7
  // ends in 000000000007 and 255 in 0000000000ff.
  return fmt::format("00000000-0000-4000-8000-{:012x}", n);
}

// Each of the five commands with arguments that would pass.
std::vector<std::pair<std::string, json>> every_command() {
  // Remove and trigger name kId, which the tests register first, while subscribe brings an id that
  // is not yet in the table. A command that slipped past a refusal would therefore leave a changed
  // table or an extra footer.
  return {
      {"hotkeys_subscribe", {{"actionId", nth_id(2)}, {"payload", json::object()}}},
      {"hotkeys_remove", {{"actionId", kId}}},
      {"hotkeys_clear", json::object()},
      {"hotkeys_resend", json::object()},
      {"hotkeys_trigger", {{"actionId", kId}}},
  };
}

// Runs the commands through a command shell while keeping hold of the state they work on, so a
// test can fill, read or poison the table directly and still see what pages receive.
class HotKeys {
 public:
  HotKeys()
      : c(
            [this](command_table::Registry& registry) {
              // The app is looked up when this inner lambda is called, because c is still being
              // initialised when the lambdas are created.
              return register_hotkey_commands(registry, {[this] { return c.shell.app.get(); }});
            },
            [this](fw::Builder& builder) { builder.manage(state); }) {
    // The action event's name ends in the id exactly as registered, so this page hears triggers
    // for kId but not for its upper-case form.
    c.open("main", {std::string(kFooterEvent), fmt::format("hotKeys:action:{}", kId)});
  }

  fw::Answer call(const std::string& command, json args = json::object(),
                  const std::string& label = "main") {
    return c.call(label, command, std::move(args));
  }
  fw::Answer subscribe(const std::string& id, const json& payload) {
    return call("hotkeys_subscribe", {{"actionId", id}, {"payload", payload}});
  }
  // Deliveries accumulate over the whole test, so the expected counts include the footers of setup
  // subscriptions.
  std::vector<json> footers() { return c.delivered("main", std::string(kFooterEvent)); }
  // The table as a fresh footer shows it.
  json table() {
    // Builds the footer text from the state without sending it, so checking the table does not
    // disturb the footer counts. On an error the test is marked failed and a null value comes back
    // instead of the missing text being parsed.
    auto footer = hotkeys_footer(*state);
    EXPECT_TRUE(footer) << footer.error();
    return footer ? json::parse(*footer) : json();
  }

  // Declared before c so that it is already initialised when c is constructed with lambdas that
  // use it, and is still there while c is destroyed.
  std::shared_ptr<HotKeysState> state = std::make_shared<HotKeysState>();
  test::CommandShell c;
};

TEST(HotKeysSubscribe, RefusesWhatIsNotAUuidAndAnObjectOfAtMost64KiB) {
  struct Row {
    const char* name;
    std::string id;
    json payload;
    bool accepted;
  };
  // The size limit is inclusive: 64 * 1024 = 65,536 bytes pass and one more is refused. Both the
  // hyphenated and the simple form of a UUID count, in either case.
  const std::vector<Row> rows = {
      {"empty id", "", json::object(), false},
      {"not a UUID", "hotkey-1", json::object(), false},
      {"a UUID with a stray digit", std::string(kId) + "0", json::object(), false},
      {"array payload", kId, json::array({1}), false},
      {"string payload", kId, "x", false},
      {"null payload", kId, nullptr, false},
      {"number payload", kId, 3, false},
      {"65,537 bytes", kId, test::object_of_size(65537), false},
      {"exactly 65,536 bytes", kId, test::object_of_size(65536), true},
      {"an empty object", kId, json::object(), true},
      {"upper-case digits", "7D444840-9DC0-11D1-B245-5FFDCE74FAD2", json::object(), true},
      {"simple form", "7d4448409dc011d1b2455ffdce74fad2", json::object(), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    HotKeys h;
    // An entry that is already present lets a refused row show that the table was left alone, not
    // merely that nothing was added.
    ASSERT_EQ(h.subscribe(nth_id(1), {{"keep", 1}}), answered_null());
    auto answer = h.subscribe(row.id, row.payload);
    if (row.accepted) {
      EXPECT_EQ(answer, answered_null());
      auto footers = h.footers();
      ASSERT_EQ(footers.size(), 2U);
      // The expected entry carries the id as it was written, so upper-case or unhyphenated input
      // must not be normalised. The search makes no assumption about the order of entries.
      json mine = row.payload;
      mine["actionId"] = row.id;
      EXPECT_TRUE(std::find(footers[1].begin(), footers[1].end(), mine) != footers[1].end());
    } else {
      EXPECT_EQ(answer, answered_error(kInvalid));
      EXPECT_EQ(h.footers().size(), 1U) << "nothing is sent";
      EXPECT_EQ(h.table(), json::array({{{"actionId", nth_id(1)}, {"keep", 1}}}));
    }
  }
}

TEST(HotKeysSubscribe, AFullTableRefusesANewIdButTakesANewPayloadForAKnownOne) {
  HotKeys h;
  // Filling the table through the function rather than the command sends no footers, which is why
  // the list is still empty after the refusal below.
  for (std::size_t i = 0; i < kMaxHotKeyActions; ++i) {
    ASSERT_TRUE(subscribe_hotkey(*h.state, nth_id(i), {{"n", i}}));
  }
  EXPECT_EQ(h.subscribe(kId, json::object()), answered_error("hotkey subscription limit reached"));
  EXPECT_TRUE(h.footers().empty());
  EXPECT_EQ(h.table().size(), kMaxHotKeyActions);

  // Replacing a payload does not add an entry, so the limit does not apply to a known id.
  EXPECT_EQ(h.subscribe(nth_id(7), {{"n", "replaced"}}), answered_null());
  auto footers = h.footers();
  ASSERT_EQ(footers.size(), 1U);
  const json& footer = footers[0];
  EXPECT_EQ(footer.size(), kMaxHotKeyActions);
  EXPECT_TRUE(std::find(footer.begin(), footer.end(),
                        json{{"actionId", nth_id(7)}, {"n", "replaced"}}) != footer.end());
  // Removing makes room again.
  EXPECT_EQ(h.call("hotkeys_remove", {{"actionId", nth_id(0)}}), answered_null());
  EXPECT_EQ(h.subscribe(kId, json::object()), answered_null());
  EXPECT_EQ(h.table().size(), kMaxHotKeyActions);
}

TEST(HotKeysSubscribe, APayloadTheWriterCannotWriteAnswersItsMessage) {
  HotKeysState state;
  // The byte 0xff cannot occur in UTF-8, so serialising the payload fails. The refusal has to come
  // back as an error value and leave no entry behind, or later footers would fail on it too.
  auto refused = subscribe_hotkey(state, kId, {{"label", "\xff"}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("invalid UTF-8"), std::string::npos) << refused.error();
  auto footer = hotkeys_footer(state);
  ASSERT_TRUE(footer);
  EXPECT_EQ(*footer, "[]");
}

TEST(HotKeysFooter, ListsEveryActionUnderItsIdAndIsSentOnEachChange) {
  HotKeys h;
  // A payload's own "actionId" gives way to the registered id.
  EXPECT_EQ(h.subscribe(kId, {{"actionId", "forged"}, {"label", "Open"}, {"b", 2}}),
            answered_null());
  // Remove does not check the id's form, and removing an unknown id succeeds and still sends the
  // unchanged footer. With the subscribe and the resend that makes three equal footers.
  EXPECT_EQ(h.call("hotkeys_remove", {{"actionId", "never-registered"}}), answered_null());
  EXPECT_EQ(h.call("hotkeys_resend"), answered_null());
  const json one = json::array({{{"actionId", kId}, {"b", 2}, {"label", "Open"}}});
  EXPECT_EQ(h.footers(), (std::vector<json>{one, one, one}));
  // Keys in ascending order on the wire.
  EXPECT_EQ(h.footers()[0].dump(),
            R"([{"actionId":")" + std::string(kId) + R"(","b":2,"label":"Open"}])");
  EXPECT_EQ(h.call("hotkeys_remove", {{"actionId", kId}}), answered_null());
  EXPECT_EQ(h.call("hotkeys_clear"), answered_null());
  EXPECT_EQ(h.footers().size(), 5U);
  EXPECT_EQ(h.footers()[3], json::array());
  EXPECT_EQ(h.footers()[4], json::array()) << "clearing an empty table still sends";
}

TEST(HotKeysTrigger, EmitsACopyOfTheTriggerOrNullAndChangesNothing) {
  HotKeys h;
  const std::string event = fmt::format("hotKeys:action:{}", kId);
  ASSERT_EQ(h.subscribe(kId, {{"label", "Open"}}), answered_null());
  // The payload has no "trigger" key yet, so the event carries null; the second subscription
  // replaces the payload and the next event carries its object.
  EXPECT_EQ(h.call("hotkeys_trigger", {{"actionId", kId}}), answered_null());
  ASSERT_EQ(h.subscribe(kId, {{"trigger", {{"route", "/home"}}}}), answered_null());
  EXPECT_EQ(h.call("hotkeys_trigger", {{"actionId", kId}}), answered_null());
  EXPECT_EQ(h.c.delivered("main", event), (std::vector<json>{nullptr, {{"route", "/home"}}}));
  EXPECT_EQ(h.footers().size(), 2U) << "triggering sends no footer";

  // Ids compare as written: the upper-case form of a registered id is another id.
  std::string upper = kId;
  // The cast to unsigned char matters because std::toupper is undefined for negative values other
  // than EOF.
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_EQ(h.call("hotkeys_trigger", {{"actionId", upper}}),
            answered_error("hotkey action is not registered"));
  ASSERT_EQ(h.subscribe(upper, json::object()), answered_null());
  EXPECT_EQ(h.call("hotkeys_remove", {{"actionId", kId}}), answered_null());
  EXPECT_EQ(h.call("hotkeys_trigger", {{"actionId", kId}}),
            answered_error("hotkey action is not registered"));
  EXPECT_EQ(h.table(), json::array({{{"actionId", upper}}}));
}

TEST(HotKeysGate, OnlyTheShellsOwnWindowsAndEachCommandAsksFirst) {
  HotKeys h;
  ASSERT_EQ(h.subscribe(kId, {{"label", "Open"}}), answered_null());
  const json table = h.table();
  const auto commands = every_command();
  // Pages of the splash and the migration setup are not admitted to these commands at all (the
  // gate is asked directly below); these reach it.
  for (const char* label : {"docked-icon", "resource-splash"}) {
    h.c.shell.open_page(label);
    for (const auto& [command, args] : commands) {
      SCOPED_TRACE(std::string(label) + " " + command);
      EXPECT_EQ(h.call(command, args, label), answered_error(kGate));
    }
  }
  EXPECT_EQ(h.table(), table);
  EXPECT_EQ(h.footers().size(), 1U);
  // Labels are compared exactly, so a different case or a trailing space is enough to be refused.
  for (const char* label : {"splash", "migration-setup", "Main", "main ", ""}) {
    EXPECT_EQ(require_hotkeys_window(label), fail(kGate)) << label;
  }
  for (const char* label : {"main", "onboarding", "choice-ring", "announcement", "quest-unlock"}) {
    SCOPED_TRACE(label);
    EXPECT_TRUE(require_hotkeys_window(label));
    if (std::string(label) != "main") h.c.shell.open_page(label);
    EXPECT_EQ(h.call("hotkeys_resend", json::object(), label), answered_null());
  }
  // Main receives the footer whichever window asked for it: one from the subscription plus five
  // resends.
  EXPECT_EQ(h.footers().size(), 6U);
}

TEST(HotKeysState, APoisonedTableAnswersItsTextToEveryCommandAfterTheGate) {
  HotKeys h;
  ASSERT_EQ(h.subscribe(kId, {{"label", "Open"}}), answered_null());
  try {
    // The guard is destroyed while the exception unwinds this block, and that is what poisons the
    // table. Releasing it normally before the throw would not set up the case.
    auto guard = h.state->lock();
    ASSERT_TRUE(guard);
    throw std::runtime_error("a holder failed");
  } catch (const std::runtime_error&) {
  }
  const auto commands = every_command();
  h.c.open("docked-icon", {});
  for (const auto& [command, args] : commands) {
    SCOPED_TRACE(command);
    EXPECT_EQ(h.call(command, args), answered_error(std::string(kHotKeysPoisoned)));
    // The window gate answers before the lock is tried, so a window that is not admitted learns
    // nothing about the poisoned table.
    EXPECT_EQ(h.call(command, args, "docked-icon"), answered_error(kGate));
  }
  // An invalid subscription is still refused as such: its checks come before the lock.
  EXPECT_EQ(h.subscribe("", json::object()), answered_error(kInvalid));
  EXPECT_EQ(h.footers().size(), 1U);
}

TEST(HotKeysFooter, AFailedEmitAnswersItsTextAndTheChangeStays) {
  HotKeys h;
  fw::sim::Failures failures;
  failures.evaluation = "the page is gone";
  h.c.shell.driver->inject(failures);
  // The entry is stored before the footer is sent, and a failed send does not roll it back.
  EXPECT_EQ(h.subscribe(kId, {{"label", "Open"}}), answered_error("the page is gone"));
  // Getting the emit's error here, not "hotkey action is not registered", already shows that the
  // entry was kept.
  EXPECT_EQ(h.call("hotkeys_trigger", {{"actionId", kId}}), answered_error("the page is gone"));
  // Default-constructed failures switch the injected one off again. The resend then delivers the
  // single footer expected below, as the one from the failed subscribe did not arrive.
  h.c.shell.driver->inject({});
  EXPECT_EQ(h.call("hotkeys_resend"), answered_null());
  EXPECT_EQ(h.footers(),
            (std::vector<json>{json::array({{{"actionId", kId}, {"label", "Open"}}})}));
}

}  // namespace
}  // namespace vessa::system_commands
