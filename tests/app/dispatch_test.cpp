#include "app/dispatch.hpp"

#include <gtest/gtest.h>

#include "app_authority/guard.hpp"
#include "base/env.hpp"

namespace {

using nlohmann::json;
using vessa::app_authority::Answer;
using vessa::app_authority::Invocation;

struct Recorder {
  std::vector<Answer> answers;
  Invocation make(std::string command, std::string label, std::string page) {
    Invocation inv;
    inv.command = std::move(command);
    inv.window = {std::move(label), [page] { return vessa::url::Url::parse(page); }};
    inv.args = json::object();
    inv.respond = [this](Answer a) { answers.push_back(std::move(a)); };
    return inv;
  }
};

}  // namespace

TEST(AppDispatch, HealthFromAnyAuthorisedPage) {
  vessa::base::env::ScopedOverride scope;
  scope.set("VESSA_PACKAGED", "true").set("FRONT_URL", "https://app.kestro.example/io.kestro/");
  scope.set("KESTRO_VESSA_NATIVE_LOCAL_CUSTOM_FRONT", std::nullopt);
  auto dispatcher = vessa::app::make_dispatcher([](std::function<void()> task) { task(); });
  auto handler = vessa::app_authority::guard_app_invoke(
      [&](Invocation inv) { return vessa::app::dispatch_command(*dispatcher, std::move(inv)); });
  for (auto [label, page] :
       {std::pair{"main", "https://app.kestro.example/io.kestro/"},
        std::pair{"splash", "vessa://localhost/splash.html"},
        std::pair{"choice-ring", "https://app.kestro.example/io.kestro/ring"}}) {
    Recorder rec;
    EXPECT_TRUE(handler(rec.make("health", label, page)));
    ASSERT_EQ(rec.answers.size(), 1u);
    EXPECT_EQ(rec.answers[0], Answer(json("vessa-ready"))) << label;
  }
  // Every other command still waits for its subsystem's body.
  Recorder rec;
  EXPECT_FALSE(handler(rec.make("app_quit", "main", "https://app.kestro.example/io.kestro/")));
  EXPECT_TRUE(rec.answers.empty());
}
