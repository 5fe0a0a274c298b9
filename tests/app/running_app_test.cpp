// Second launches that reach the shell before its loop has the application, and after it ended.

#include "app/running_app.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app_config/context.hpp"
#include "framework/builder.hpp"
#include "framework/sim/sim.hpp"
#include "support/eventually.hpp"

namespace vessa::app {
namespace {

namespace fw = framework;

struct DeliveredLaunches {
  std::mutex mutex;
  std::vector<std::vector<std::string>> args;
  std::vector<std::vector<std::string>> seen() {
    std::lock_guard lock(mutex);
    return args;
  }
};

// The single instance is claimed during the build, so launches can come before the loop has the
// application: none is lost, each is delivered once, in the order they came; after the end they
// are dropped without reaching the ended application.
TEST(SecondLaunches, EarlyOnesWaitForTheLoopAndEachIsDeliveredOnceInOrder) {
  auto delivered = std::make_shared<DeliveredLaunches>();
  RunningApp running([delivered](fw::App&, const std::vector<std::string>& args) {
    std::lock_guard lock(delivered->mutex);
    delivered->args.push_back(args);
  });
  auto pair = fw::sim::make();
  fw::Builder builder(std::move(pair.backend));
  auto context = app_config::make_context();
  ASSERT_TRUE(context) << context.error();
  auto app = builder.build(std::move(*context));
  ASSERT_TRUE(app) << app.error();

  running.second_instance({"first"});
  running.second_instance({"second", "x"});
  running.set(app->get());
  running.second_instance({"third"});
  std::thread loop([&] { (void)(*app)->run(nullptr); });
  ASSERT_TRUE(pair.driver.wait_running());
  running.second_instance({"fourth"});
  const std::vector<std::vector<std::string>> all = {
      {"first"}, {"second", "x"}, {"third"}, {"fourth"}};
  EXPECT_TRUE(test::eventually([&] { return delivered->seen().size() >= all.size(); }));
  EXPECT_EQ(delivered->seen(), all);

  (*app)->exit(0);
  loop.join();
  running.set(nullptr);
  running.second_instance({"late"});
  EXPECT_EQ(running.get(), nullptr);
  EXPECT_EQ(delivered->seen(), all);
}

}  // namespace
}  // namespace vessa::app
