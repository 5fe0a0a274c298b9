// Links the operating system opens while the shell runs reach a listening page as the navigation
// event, and the latest payload waits for a page that loads later.
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "app_config/context.hpp"
#include "base/env.hpp"
#include "deep_link/deep_link.hpp"
#include "framework/app.hpp"
#include "framework/sim/sim.hpp"
#include "support/eventually.hpp"

namespace vessa::deep_link {
namespace {

using nlohmann::json;

TEST(DeepLinkOnSim, OpenedLinksReachThePages) {
  base::env::ScopedOverride env("CURRENT_ENV", "production");
  auto pair = framework::sim::make();
  framework::sim::Driver driver = pair.driver;
  framework::Builder builder(std::move(pair.backend));
  auto context = app_config::make_context();
  ASSERT_TRUE(context) << context.error();
  auto built = builder.build(std::move(*context));
  ASSERT_TRUE(built) << built.error();
  auto app = std::move(*built);

  // Guards pending and focused, which the handoff writes while links are handled and the test
  // reads from its own thread.
  std::mutex mutex;
  std::optional<json> pending;
  int focused = 0;
  Handoff handoff{
      [&](const json& payload) -> Status {
        std::lock_guard lock(mutex);
        pending = payload;
        return ok();
      },
      [&](const json& payload) -> Status {
        (void)app->emit(std::string(kNavigationEvent), payload);
        return ok();
      },
      [&]() -> Result<std::optional<std::string>> {
        std::lock_guard lock(mutex);
        ++focused;
        return std::optional<std::string>("main");
      },
  };
  // Set once the open-url callback is registered, so the test does not open links before there is
  // something to receive them.
  std::atomic<bool> listening{false};
  // run blocks until the app exits, so it gets its own thread and the test drives the app from
  // this one. The lambdas capture locals by reference, which is why the thread is joined before
  // the test returns.
  std::thread loop([&] {
    (void)app->run([&](framework::App& a, const framework::RunEvent& event) {
      if (event.kind != framework::RunEventKind::ready) return;
      a.services().deep_links->on_open_url([&](std::vector<std::string> texts) {
        std::vector<url::Url> urls;
        for (const auto& text : texts) {
          // Texts that are no URL are dropped here and do not reach the handler.
          if (auto parsed = url::Url::parse(text)) urls.push_back(std::move(*parsed));
        }
        handle_deep_link_urls(std::move(urls), handoff);
      });
      listening = true;
    });
  });
  ASSERT_TRUE(driver.wait_running());
  ASSERT_TRUE(test::eventually([&] { return listening.load(); }));
  framework::WindowOptions options;
  options.label = "main";
  options.url = framework::PageUrl::app("index.html");
  ASSERT_TRUE(app->create_window(options));
  // The page has to be subscribed before the links are opened, because the test counts on the
  // event reaching a listener; hence the wait for the answer.
  auto listened = driver.invoke("main", "plugin:event|listen",
                                {{"event", std::string(kNavigationEvent)}, {"handler", 1}});
  ASSERT_EQ(listened.wait_for(test::kHangGuard), std::future_status::ready);
  ASSERT_TRUE(listened.get());

  // The second link has the unsupported field y, so just one of the two becomes a navigation.
  driver.open_deep_links({"kestro-vessa://open?zerkaId=abc", "kestro-vessa://open?zerkaId=x&y=1"});
  auto navigations = [&](const std::string& label) {
    std::vector<json> out;
    for (const auto& [event, payload] : driver.events(label)) {
      if (event == kNavigationEvent) out.push_back(payload);
    }
    return out;
  };
  const json expected{{"zerkaId", "abc"}, {"instantActionId", nullptr}};
  // Delivery is asynchronous, so the test polls for the first event and then compares the whole
  // list.
  EXPECT_TRUE(test::eventually([&] { return navigations("main").size() == 1; }));
  EXPECT_EQ(navigations("main"), std::vector<json>{expected});
  {
    std::lock_guard lock(mutex);
    EXPECT_EQ(pending, expected);
    EXPECT_EQ(focused, 1);
  }
  // Makes run return; without it the join would keep waiting.
  app->exit(0);
  loop.join();
}

}  // namespace
}  // namespace vessa::deep_link
