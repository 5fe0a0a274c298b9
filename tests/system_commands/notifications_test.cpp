// Notifications on the sim backend: the in-app payload's limit, the system notification's option
// rules at their boundaries, the "main" gate, and what a click and a dismissal of a notification
// with a destination do.
#include "system_commands/notifications.hpp"

#include <gtest/gtest.h>

#include "framework/sim/sim.hpp"
#include "support/call_record.hpp"
#include "support/eventually.hpp"
#include "system_commands/command_shell.hpp"

namespace vessa::system_commands {
namespace {

namespace fw = framework;
using nlohmann::json;
using test::answered_error;
using test::answered_null;

// Sends notification commands through a simulated shell with two open pages and checks three
// outlets: the answer to the caller, the events delivered to the pages, and the notifications the
// driver was told to show. In-app payloads travel as events, while system notifications go to the
// driver, which can then play a click or a dismissal. Those reports arrive through the app's loop,
// so the tests make an empty round trip on it before looking at the result.
const std::string kClick(kClickNavigateEvent);

class Notifications {
 public:
  // The inner lambda reads c only when a command arrives; while the outer one registers the
  // commands, c may still be under construction and must not be read.
  Notifications()
      : c(
            [this](command_table::Registry& registry) {
              return register_notification_commands(registry,
                                                    {[this] { return c.shell.app.get(); }});
            },
            nullptr) {
    // Both pages listen for all three events, so a delivery to the wrong page, or a missing one,
    // is visible.
    for (const char* label : {"main", "choice-ring"}) {
      c.open(label, {"notification:onReceive", "notification:onClear", kClick});
    }
  }

  fw::Answer show(const json& options, const std::string& label = "main") {
    return c.call(label, "system_notification_show", {{"options", options}});
  }
  std::vector<fw::Notification> shown() { return c.shell.driver->notifications(); }

  test::CommandShell c;
};

TEST(InAppNotifications, AnObjectOfAtMost64KiBGoesToEveryPage) {
  struct Row {
    const char* name;
    json payload;
    bool sent;
  };
  // The limit includes its boundary: 64 * 1024 = 65,536 bytes pass and one more is refused. The
  // first three rows are small, so they fail for not being objects.
  const std::vector<Row> rows = {
      {"array", json::array({1}), false},
      {"text", "hello", false},
      {"null", nullptr, false},
      {"65,537 bytes", test::object_of_size(65537), false},
      {"exactly 65,536 bytes", test::object_of_size(65536), true},
      {"empty object", json::object(), true},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Notifications n;
    auto answer = n.c.call("main", "notification_send", {{"payload", row.payload}});
    for (const char* label : {"main", "choice-ring"}) {
      auto received = n.c.delivered(label, "notification:onReceive");
      if (row.sent) {
        EXPECT_EQ(answer, answered_null());
        // Comparing the whole list proves one delivery, with the payload unchanged.
        EXPECT_EQ(received, std::vector<json>{row.payload}) << label;
      } else {
        EXPECT_EQ(answer, answered_error("notification payload is invalid or too large"));
        EXPECT_TRUE(received.empty()) << label;
      }
    }
  }
}

// The limit holds for the value as the caller gave it: bytes that are not UTF-8 count as
// themselves, not as the three bytes of U+FFFD each would become. (A page's own call cannot carry
// such bytes, the channel refuses them; an in-process caller's can, and the emit then answers for
// them with its own text.)
TEST(InAppNotifications, TheLimitCountsTheBytesAsGiven) {
  const auto too_large = answered_error("notification payload is invalid or too large");
  auto with_invalid_bytes = [](std::size_t bytes) {
    json payload = test::object_of_size(bytes);
    // One byte replaces one byte, so the size stays as asked. Counted as U+FFFD, the 100 bytes
    // would become 300, and the 65,536 case would measure 65,736 and be refused wrongly.
    payload["label"].get_ref<std::string&>().replace(0, 100, std::string(100, '\xff'));
    return payload;
  };
  for (const auto& [size, fits] : {std::pair{std::size_t{65536}, true}, {65537, false}}) {
    SCOPED_TRACE(size);
    Notifications n;
    std::optional<fw::Answer> answer;
    test::CallRecords calls([&](fw::Answer a) { answer = std::move(a); });
    ASSERT_TRUE(n.c.dispatcher->dispatch(calls.make("notification_send", "main", std::nullopt,
                                                    {{"payload", with_invalid_bytes(size)}})));
    // The answer has to be there as soon as dispatch returns; nothing here waits for it.
    ASSERT_TRUE(answer.has_value());
    if (fits) {
      // Only the size error is ruled out, since the emit may still fail on the invalid bytes with
      // another text.
      EXPECT_NE(*answer, too_large);
    } else {
      EXPECT_EQ(*answer, too_large);
    }
    // Neither size is delivered: one stops at the limit, the other at the emit.
    EXPECT_TRUE(n.c.delivered("main", "notification:onReceive").empty());
  }
}

TEST(InAppNotifications, ClearGoesToEveryPageAndOnlyMainMayAskForAny) {
  Notifications n;
  EXPECT_EQ(n.c.call("main", "notification_clear"), answered_null());
  // The clear event carries null as its payload.
  EXPECT_EQ(n.c.delivered("choice-ring", "notification:onClear"), std::vector<json>{nullptr});
  const auto refused = answered_error("command is restricted to the main window");
  EXPECT_EQ(n.c.call("choice-ring", "notification_clear"), refused);
  EXPECT_EQ(n.c.call("choice-ring", "notification_send", {{"payload", json::object()}}), refused);
  EXPECT_EQ(n.show({{"title", "T"}, {"body", ""}}, "choice-ring"), refused);
  // Still the one event from the main window's own call; the refused call added none.
  EXPECT_EQ(n.c.delivered("main", "notification:onClear").size(), 1U);
  EXPECT_TRUE(n.c.delivered("main", "notification:onReceive").empty());
  EXPECT_TRUE(n.shown().empty());
}

TEST(SystemNotifications, OptionsAtTheirBoundaries) {
  const std::string kTitle = "system notification title is invalid";
  const std::string kBody = "system notification body is invalid";
  const std::string kType = "system notification type is invalid";
  const std::string kPath = "system notification navigation path is invalid";
  const json base = {{"title", "Done"}, {"body", "It worked"}};
  // Works on a copy of base, so each row differs from a valid request in one key and the error can
  // be traced to it.
  auto with = [&base](const std::string& key, json value) {
    json options = base;
    options[key] = std::move(value);
    return options;
  };
  auto without = [&base](const std::string& key) {
    json options = base;
    options.erase(key);
    return options;
  };
  // Tells apart a refused request, a notification without an action, and one that can be clicked
  // to navigate.
  enum class Shown { no, plain, with_destination };
  struct Row {
    const char* name;
    json options;
    std::optional<std::string> error;
    Shown shown;
  };
  // Sizes are bytes and the limits are inclusive: "/" plus 2047 letters is 2048 and passes, one
  // more letter fails. A value of the wrong type is an error for the title but is ignored for the
  // type and the destination. U+0085 (c2 85) is a control character and refused, while U+00A0 (c2
  // a0), just past that range, is allowed. In the row about order, title, body and type are all
  // wrong, yet the title is reported.
  const std::vector<Row> rows = {
      {"title of 256 bytes", with("title", std::string(256, 't')), {}, Shown::plain},
      {"title of 257 bytes", with("title", std::string(257, 't')), kTitle, Shown::no},
      {"empty title", with("title", ""), kTitle, Shown::no},
      {"no title", without("title"), kTitle, Shown::no},
      {"title as a number", with("title", 1), kTitle, Shown::no},
      {"the title is checked first", {{"body", 1}, {"type", "warning"}}, kTitle, Shown::no},
      {"empty body", with("body", ""), {}, Shown::plain},
      {"body of 4096 bytes", with("body", std::string(4096, 'b')), {}, Shown::plain},
      {"body of 4097 bytes", with("body", std::string(4097, 'b')), kBody, Shown::no},
      {"no body", without("body"), kBody, Shown::no},
      {"type warning", with("type", "warning"), kType, Shown::no},
      {"type Info", with("type", "Info"), kType, Shown::no},
      {"type success", with("type", "success"), {}, Shown::plain},
      {"type as a number is ignored", with("type", 3), {}, Shown::plain},
      {"options not an object", json::array(), kTitle, Shown::no},
      {"destination", with("onClickNavigateTo", "/projects/42?tab=1"), {}, Shown::with_destination},
      {"destination of 2048 bytes",
       with("onClickNavigateTo", "/" + std::string(2047, 'p')),
       {},
       Shown::with_destination},
      {"destination of 2049 bytes", with("onClickNavigateTo", "/" + std::string(2048, 'p')), kPath,
       Shown::no},
      {"destination with two slashes", with("onClickNavigateTo", "//evil.example/"), kPath,
       Shown::no},
      {"destination without a slash", with("onClickNavigateTo", "projects"), kPath, Shown::no},
      {"empty destination", with("onClickNavigateTo", ""), kPath, Shown::no},
      {"destination with a tab", with("onClickNavigateTo", "/a\tb"), kPath, Shown::no},
      {"destination with DEL", with("onClickNavigateTo", "/a\x7f"), kPath, Shown::no},
      {"destination with U+0085", with("onClickNavigateTo", "/a\xc2\x85"), kPath, Shown::no},
      {"destination with U+00A0",
       with("onClickNavigateTo", "/a\xc2\xa0"),
       {},
       Shown::with_destination},
      {"destination as a number", with("onClickNavigateTo", 7), {}, Shown::plain},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Notifications n;
    auto answer = n.show(row.options);
    EXPECT_EQ(answer, row.error ? answered_error(*row.error) : answered_null());
    auto shown = n.shown();
    // Has to stop the test on a mismatch, because the lines below index the first notification.
    ASSERT_EQ(shown.size(), row.shown == Shown::no ? 0U : 1U);
    if (row.shown == Shown::no) continue;
    EXPECT_EQ(shown[0].title, row.options["title"]);
    EXPECT_EQ(shown[0].body, row.options["body"]);
    if (row.shown == Shown::plain) {
      // Without a destination there is nothing to do on a click, so neither a button nor a
      // callback is handed over.
      EXPECT_FALSE(shown[0].action);
      EXPECT_FALSE(shown[0].on_answer);
    } else {
      ASSERT_TRUE(shown[0].action);
      EXPECT_EQ(shown[0].action->id, "default");
      EXPECT_EQ(shown[0].action->label, "Open");
      EXPECT_EQ(shown[0].app_name, n.c.shell.app->context().product_name);
    }
  }
}

TEST(SystemNotifications, AClickFocusesAWindowAndSendsThePathOnceADismissalNothing) {
  enum Step { click, close };
  struct Row {
    const char* name;
    std::vector<Step> steps;
    bool navigates;
  };
  // The first step settles the outcome. {click, click} sends the path once, and {close, click}
  // sends nothing because the dismissal came first.
  const std::vector<Row> rows = {
      {"a click", {click}, true},
      {"a click, then the close", {click, close}, true},
      {"two clicks", {click, click}, true},
      {"a dismissal", {close}, false},
      {"a dismissal, then a click", {close, click}, false},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    Notifications n;
    // Takes the focus away first, so that finding it on the main window later can be put down to
    // the click.
    n.c.shell.driver->focus("main", false);
    ASSERT_EQ(n.show({{"title", "Done"}, {"body", ""}, {"onClickNavigateTo", "/projects/42"}}),
              answered_null());
    for (Step step : row.steps) {
      // The driver must accept every step, including one that follows an earlier answer to the
      // same notification.
      ASSERT_TRUE(step == click ? n.c.shell.driver->click_notification(0)
                                : n.c.shell.driver->close_notification(0));
    }
    // Whatever the steps report has reached the loop once this round trip is back.
    n.c.shell.driver->on_loop([] {});
    // The path goes to both pages, although the focus check below concerns only the main window.
    for (const char* label : {"main", "choice-ring"}) {
      EXPECT_EQ(n.c.delivered(label, kClick),
                row.navigates ? std::vector<json>{"/projects/42"} : std::vector<json>{})
          << label;
    }
    EXPECT_EQ(n.c.shell.driver->window("main")->focused, row.navigates);
  }
}

TEST(SystemNotifications, AFailedRevealOrEmitAfterAClickIsOnlyWrittenToStandardError) {
  Notifications n;
  ASSERT_EQ(n.show({{"title", "Done"}, {"body", ""}, {"onClickNavigateTo", "/a"}}),
            answered_null());
  // Two notifications with different paths, so the second failure is tried on one that has not
  // been answered yet.
  ASSERT_EQ(n.show({{"title", "Again"}, {"body", ""}, {"onClickNavigateTo", "/b"}}),
            answered_null());

  // Makes showing the window fail, which is the step before the path is sent.
  n.c.shell.driver->fail_operation("show", "the window server is busy");
  testing::internal::CaptureStderr();
  ASSERT_TRUE(n.c.shell.driver->click_notification(0));
  // The click's work runs on the loop, so the captured text is complete only after this round
  // trip.
  n.c.shell.driver->on_loop([] {});
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[notification] failed to reveal the existing window: the window server is busy\n");
  EXPECT_EQ(n.c.delivered("main", kClick), std::vector<json>{"/a"}) << "the path still goes";
  // Lifts the first failure, so the second capture holds the emit error alone.
  n.c.shell.driver->fail_operation("show", std::nullopt);

  fw::sim::Failures failures;
  failures.evaluation = "the page is gone";
  n.c.shell.driver->inject(failures);
  testing::internal::CaptureStderr();
  ASSERT_TRUE(n.c.shell.driver->click_notification(1));
  n.c.shell.driver->on_loop([] {});
  // The exact text allows a single line, even though two pages are open.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "[notification] failed to emit click navigation: the page is gone\n");
}

TEST(NotificationNavigation, ThePathRule) {
  // The last path holds the euro sign, e2 82 ac. Its middle byte lies in the range 80 to 9f, so a
  // check for control characters made byte by byte would refuse it wrongly.
  for (const char* valid : {"/", "/a", "/a/b?c=d#e", "/\xe2\x82\xac"}) {
    EXPECT_TRUE(notification_navigation::validate_notification_navigation(valid)) << valid;
  }
  // A leading "//" is refused because a URL parser reads what follows as a host, which would lead
  // out of the app. The byte 1f is the last control character before the space.
  for (const char* invalid : {"", "a", "//", "//a", "/\n", "/\x1f"}) {
    EXPECT_EQ(notification_navigation::validate_notification_navigation(invalid),
              fail("system notification navigation path is invalid"))
        << invalid;
  }
}

}  // namespace
}  // namespace vessa::system_commands
