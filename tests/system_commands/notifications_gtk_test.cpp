// System notifications on the real desktop backend, against a stand-in notification service on
// the test's private session bus: a click brings a window forward and sends the path to the
// pages once, a dismissal sends nothing, and without a service the show says so.
#include <gtest/gtest.h>

#include <future>

#include "base/executor.hpp"
#include "command_table/dispatcher.hpp"
#include "framework/conformance/gtk_harness.hpp"
#include "framework_gtk/notification_service.hpp"
#include "system_commands/notifications.hpp"

namespace vessa::system_commands {
namespace {

using nlohmann::json;
using test::StandInNotificationService;
using test::conformance::AppRun;
using test::conformance::GtkHarness;
using test::conformance::kWait;

Status show(framework::App& app, const json& options) {
  framework::CallingWindow main{"main", std::nullopt};
  // Page commands run on the loop thread.
  auto shown = app.on_loop([&] { return system_notification_show(app, main, options); });
  if (!shown) return fail(shown.error());
  return *shown;
}

TEST(GtkSystemNotifications, AClickBringsAWindowForwardAndSendsThePathOnceADismissalNothing) {
  GtkHarness harness;
  AppRun run;
  const std::string event(kClickNavigateEvent);
  test::conformance::run_app(
      harness, nullptr,
      [&](framework::App& app) {
        auto main = test::conformance::open_window(app, "main", "a.html");
        auto other = test::conformance::open_window(app, "other", "b.html");
        ASSERT_TRUE(harness.wait_page("main", test::conformance::page_url("a.html")));
        ASSERT_TRUE(harness.listen("main", event));

        const json options = {{"title", "Export done"},
                              {"body", "Your clip is ready"},
                              {"onClickNavigateTo", "/projects/42"}};
        auto missing = show(app, options);
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error(),
                  "notifications are not available: no notification service "
                  "(org.freedesktop.Notifications) on the session bus");

        StandInNotificationService service;
        ASSERT_TRUE(other.focus());
        ASSERT_TRUE(test::eventually([&] { return other.is_focused().value_or(false); }, kWait));
        auto clicked = show(app, options);
        ASSERT_TRUE(clicked) << clicked.error();
        ASSERT_EQ(service.shown().size(), 1U);
        const auto first = service.shown()[0];
        EXPECT_EQ(first.app_name, app.context().product_name);
        EXPECT_EQ(first.summary, "Export done");
        EXPECT_EQ(first.body, "Your clip is ready");
        EXPECT_EQ(first.actions, (std::vector<std::string>{"default", "Open"}));
        service.click(first.id);
        EXPECT_EQ(harness.received("main", event, 1), std::vector<json>{"/projects/42"});
        EXPECT_TRUE(test::eventually([&] { return main.is_focused().value_or(false); }, kWait));

        // Dismissed: nothing. Then a last click, whose path comes after anything the first two
        // notifications could still have sent.
        ASSERT_TRUE(show(app, options));
        service.dismiss(service.shown().at(1).id);
        json last = options;
        last["onClickNavigateTo"] = "/last";
        ASSERT_TRUE(show(app, last));
        service.click(service.shown().at(2).id);
        EXPECT_EQ(harness.received("main", event, 2), (std::vector<json>{"/projects/42", "/last"}));
        // Without a destination no action is offered.
        ASSERT_TRUE(show(app, {{"title", "Plain"}, {"body", ""}}));
        EXPECT_TRUE(service.shown().at(3).actions.empty());
      },
      run);
}

// The page's command against a service that does not answer: the loop goes on meanwhile (every
// window's work runs there), and the command answers once the service does.
TEST(GtkSystemNotifications, AServiceThatDoesNotAnswerDoesNotHoldTheLoop) {
  GtkHarness harness;
  AppRun run;
  auto executor = std::make_shared<base::Executor>();
  auto dispatcher = std::make_shared<command_table::Dispatcher>(command_table::Pools{
      [executor](std::function<void()> job) { (void)executor->spawn(std::move(job)); },
      [executor](std::function<void()> job) { (void)executor->spawn_blocking(std::move(job)); }});
  std::atomic<framework::App*> running{nullptr};
  NotificationDeps deps;
  deps.app = [&running] { return running.load(); };
  ASSERT_TRUE(register_notification_commands(*dispatcher, deps));
  test::conformance::run_app(
      harness,
      [&](framework::Builder& builder) {
        builder.invoke_handler(
            [dispatcher, harnessed = harness.commands.handler()](framework::AdmittedCall call) {
              if (call.command != "system_notification_show") return harnessed(std::move(call));
              return dispatcher->dispatch(std::move(call));
            });
      },
      [&](framework::App& app) {
        running = &app;
        test::conformance::open_window(app, "main", "a.html");
        ASSERT_TRUE(harness.wait_page("main", test::conformance::page_url("a.html")));
        StandInNotificationService service;
        service.hold();
        auto answer = std::async(std::launch::async, [&] {
          return harness.invoke("main", "system_notification_show",
                                {{"options", {{"title", "Export done"}, {"body", "Ready"}}}});
        });
        ASSERT_TRUE(test::eventually([&] { return service.held() == 1; }, kWait));
        // Held by the loop, the show would give up on the service long before this ran.
        ASSERT_TRUE(app.on_loop([] {}));
        service.release();
        ASSERT_EQ(answer.wait_for(kWait), std::future_status::ready);
        EXPECT_EQ(answer.get(), framework::Answer(json(nullptr)));
        EXPECT_EQ(service.shown().at(0).summary, "Export done");
      },
      run, {"system_notification_show"});
  dispatcher->shutdown();
  executor->shutdown();
}

}  // namespace
}  // namespace vessa::system_commands
