// The JSON launch arguments, the remote start-up URLs, and a second launch on the sim backend.
#include "app_lifecycle/second_instance.hpp"

#include <gtest/gtest.h>

#include "app_authority/front_authority.hpp"
#include "app_lifecycle/doubles.hpp"
#include "app_lifecycle/log_reader.hpp"
#include "app_lifecycle/startup_state.hpp"
#include "launch_flags/launch_flags.hpp"
#include "launcher/sim_shell.hpp"
#include "observability/event_log.hpp"
#include "support/temp_dir.hpp"

namespace vessa::app_lifecycle {
namespace {

namespace fw = framework;
using nlohmann::json;
using Events = std::vector<std::pair<std::string, json>>;

// Follows launch arguments from raw text to their effect on the running app. The parsers pick one
// argument by its prefix and turn the rest into JSON, and the URL function maps a window label to
// the page it starts on. A second launch then joins the steps: a display request goes through the
// queue and out as an event, a panel request goes into the start-up state and out as an event, and
// an existing window comes forward. What could not be revealed stays pending in a process-wide
// flag, and each step leaves an entry in the event log.
constexpr std::string_view kPanel = kOpenZerkaPanelRequestPrefix;
constexpr std::string_view kDisplay = kDisplayZerkaEventPrefix;

// The prefix already ends in its equals sign, so `arg(kPanel, "[1]")` gives
// `--openZerkaPanelRequest=[1]`.
std::string arg(std::string_view prefix, const std::string& text) {
  return std::string(prefix) + text;
}

// The size rows sit on either side of the limit: 1,048,574 letters and two quotes make exactly
// 1,048,576 bytes and pass, one letter more is refused. The prefix does not count towards it. The
// nesting rows do the same with 128 and 129 brackets. Where a second argument follows a refused
// one, it would parse, so an empty answer shows that the search ended at the first match. The
// prefix is matched with its case.
TEST(ForwardedJson, OnlyTheFirstArgumentWithThePrefixCounts) {
  struct Row {
    std::vector<std::string> args;
    std::string_view prefix;
    // Empty when the argument is absent, malformed or too long; the answer itself does not tell
    // these apart.
    std::optional<json> value;
    // Empty means that nothing at all may be printed. Otherwise only the beginning is given, since
    // details of the parse error can follow.
    std::string stderr_prefix;
  } rows[] = {
      {{}, kPanel, std::nullopt, ""},
      {{"--other", arg(kPanel, R"({"a":1})")}, kPanel, json{{"a", 1}}, ""},
      {{arg(kPanel, "[1]"), arg(kPanel, "[2]")}, kPanel, json{1}, ""},
      {{arg(kPanel, "{bad"), arg(kPanel, "[2]")},
       kPanel,
       std::nullopt,
       "[single-instance] failed to parse --openZerkaPanelRequest=: "},
      {{"--OPENZERKAPANELREQUEST=[1]"}, kPanel, std::nullopt, ""},
      // Nested deeper than any outside JSON is taken: refused like a text that does not parse.
      {{arg(kDisplay, std::string(129, '[') + std::string(129, ']'))},
       kDisplay,
       std::nullopt,
       "[single-instance] failed to parse --displayZerkaEvent=: JSON nested deeper than 128 "
       "levels"},
      {{arg(kDisplay, std::string(128, '[') + std::string(128, ']'))},
       kDisplay,
       json::parse(std::string(128, '[') + std::string(128, ']')),
       ""},
      {{arg(kDisplay, R"({"zerkaId":"z"})"), arg(kPanel, "7")},
       kDisplay,
       json{{"zerkaId", "z"}},
       ""},
      // Both texts are taken up to 1 MiB; a longer one is ignored silently, and no later
      // argument is tried.
      {{arg(kPanel, "\"" + std::string(1'048'574, 'p') + "\"")},
       kPanel,
       json(std::string(1'048'574, 'p')),
       ""},
      {{arg(kPanel, "\"" + std::string(1'048'575, 'p') + "\""), arg(kPanel, "1")},
       kPanel,
       std::nullopt,
       ""},
      {{arg(kDisplay, "\"" + std::string(1'048'574, 'd') + "\"")},
       kDisplay,
       json(std::string(1'048'574, 'd')),
       ""},
      {{arg(kDisplay, "\"" + std::string(1'048'575, 'd') + "\""), arg(kDisplay, "1")},
       kDisplay,
       std::nullopt,
       ""},
  };
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    const auto& row = rows[i];
    ::testing::internal::CaptureStderr();
    // Printing is captured around this one call, so each row is judged on its own output.
    auto value = parse_forwarded_startup_json(row.args, row.prefix);
    auto printed = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(value, row.value) << "row " << i;
    if (row.stderr_prefix.empty()) {
      EXPECT_EQ(printed, "") << "row " << i;
    } else {
      EXPECT_EQ(printed.rfind(row.stderr_prefix, 0), 0u) << "row " << i << ": " << printed;
    }
  }
}

TEST(StartupJson, TheProcessArgumentsHaveNoLimitAndTheirOwnTag) {
  // 2,000,000 letters are well over the 1 MiB that a forwarded argument may have, yet the same
  // prefix is accepted here.
  const std::string big = "\"" + std::string(2'000'000, 'b') + "\"";
  EXPECT_EQ(parse_startup_json({"/app/kestro", arg(kPanel, big)}, kPanel),
            json(std::string(2'000'000, 'b')));
  ::testing::internal::CaptureStderr();
  // The second argument is valid JSON but is not tried: as with forwarded arguments, the first
  // match decides even when it fails to parse.
  EXPECT_EQ(
      parse_startup_json({"/app/kestro", arg(kDisplay, "nope"), arg(kDisplay, "{}")}, kDisplay),
      std::nullopt);
  EXPECT_EQ(::testing::internal::GetCapturedStderr().rfind(
                "[Launch] failed to parse --displayZerkaEvent=: ", 0),
            0u);
}

// The announcement rows show why the trailing slash of the front URL matters. Relative resolution
// replaces whatever follows the last slash, so `/io/` leads to `/io/announcement/new` while `/io`
// leads to `/announcement/new`. The accepted onboarding row takes its expected value from
// `onboarding_url`, so it checks that both functions agree and does not fix the text. Windows
// without a remote start page are refused by label, even with a valid front URL.
TEST(StartupRemoteUrl, ByWindowLabel) {
  struct Row {
    const char* label;
    const char* front;
    // Used by the onboarding rows only; it has to share the origin of the front URL, so another
    // host is an error and not a redirect.
    std::optional<std::string> onboarding;
    std::string url;  // or the error's beginning
    bool ok;
  } rows[] = {
      {"main", "https://app.kestro.example/io/", std::nullopt, "https://app.kestro.example/io/",
       true},
      {"announcement", "https://app.kestro.example/io/", std::nullopt,
       "https://app.kestro.example/io/announcement/new", true},
      {"announcement", "https://app.kestro.example/io", std::nullopt,
       "https://app.kestro.example/announcement/new", true},
      {"onboarding", "https://app.kestro.example/io/",
       std::string("https://app.kestro.example/welcome"),
       app_authority::onboarding_url("https://app.kestro.example/io/",
                                     "https://app.kestro.example/welcome")
           ->href(),
       true},
      {"onboarding", "https://app.kestro.example/io/", std::string("https://other.example/"),
       "ONBOARDING_URL must share the active FRONT_URL origin", false},
      {"quest-unlock", "https://app.kestro.example/io/", std::nullopt,
       "startup navigation came from an unexpected window", false},
      {"migration-setup", "https://app.kestro.example/io/", std::nullopt,
       "startup navigation came from an unexpected window", false},
      {"main", "::", std::nullopt, "invalid FRONT_URL: ", false},
  };
  for (const auto& row : rows) {
    auto url = startup_remote_url(row.label, row.front, row.onboarding);
    // Fatal on a mismatch, because the branches below read either the value or the error and the
    // wrong one may not exist.
    ASSERT_EQ(static_cast<bool>(url), row.ok) << row.label << " " << row.front;
    if (row.ok) {
      EXPECT_EQ(*url, row.url);
    } else {
      EXPECT_EQ(url.error().rfind(row.url, 0), 0u) << url.error();
    }
  }
}

// A display queue that keeps each request it accepts in `stored`.
class QueueDouble final : public DisplayQueue {
 public:
  // Keeps a reference, so the vector has to outlive the queue's last use.
  explicit QueueDouble(std::vector<std::pair<json, std::string>>& stored) : stored_(stored) {}
  Result<json> store_display_zerka(const json& request, std::string_view origin) override {
    // The presence of zerkaId is the only rule, which is enough for a test to provoke a rejection
    // with JSON that parses well.
    if (!request.contains("zerkaId")) return fail("invalid display-zerka identifiers");
    stored_.push_back({request, std::string(origin)});
    // The answer is the pending record, with a fixed delivery id so that tests can compare it
    // whole. It is what `emit_stored_display` is later given to send.
    return json{{"deliveryId", "m_1"}, {"origin", origin}, {"zerkaId", request["zerkaId"]}};
  }
  // The outcome of the emit is dropped, as the interface gives no way to return it.
  void emit_stored_display(fw::App& app, const json& pending) override {
    (void)app.emit("externalApp:onDisplayZerka", pending);
  }

 private:
  std::vector<std::pair<json, std::string>>& stored_;
};

// Each test gets its own start-up state, queue and log file, so only the reveal flag has to be
// reset by hand. The temporary directory is declared first and is therefore removed last, after
// the shell that may still log into it.
class SecondLaunch : public ::testing::Test {
 protected:
  SecondLaunch()
      : state(std::make_shared<StartupState>()),
        ring(std::make_shared<test::RingDouble>()),
        queue(std::make_shared<QueueDouble>(stored)),
        shell([this](fw::Builder& builder) {
          builder.manage(state);
          builder.manage<ChoiceRingController>(ring);
          builder.manage(queue);
        }) {
    launch_flags::SECOND_INSTANCE_REVEAL_PENDING.store(false);
    EXPECT_TRUE(observability::set_log_path(dir.path() / "events.log"));
  }
  ~SecondLaunch() override { launch_flags::SECOND_INSTANCE_REVEAL_PENDING.store(false); }

  Events logged() {
    // Only the entries of this feature are compared; whatever else the shell logs is filtered out
    // by the prefix.
    return test::events_with_prefix(dir.path() / "events.log", "single_instance.");
  }

  test::TempDir dir;
  std::shared_ptr<StartupState> state;
  std::shared_ptr<test::RingDouble> ring;
  std::shared_ptr<DisplayQueue> queue;
  // Constructed after `queue`, which has only bound a reference to it by then; the queue's
  // constructor must not touch the vector.
  std::vector<std::pair<json, std::string>> stored;
  test::SimShell shell;
};

TEST_F(SecondLaunch, ForwardsBothRequestsAndBringsTheMinimisedMainWindowForward) {
  auto main = shell.open_page("main");
  for (const char* event : {"externalApp:onOpenZerkaPanelRequest", "externalApp:onDisplayZerka",
                            "electron:window-shown"}) {
    shell.listen("main", event);
  }
  ASSERT_TRUE(main.set_minimized(true));
  // An older request is already waiting, so the check further down can show that the forwarded one
  // replaces it.
  ASSERT_TRUE(state->store_open_panel_request(json{{"old", true}}));
  ::testing::internal::CaptureStderr();
  handle_second_instance(*shell.app, {"/app/kestro", arg(kDisplay, R"({"zerkaId":"z1"})"),
                                      arg(kPanel, R"({"panel":"p"})"), "--ignored"});
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[single-instance] forwarded launch with 4 arguments\n");
  // The display event carries the record made by the queue, with its delivery id and origin, while
  // the panel event carries the request just as it was sent.
  EXPECT_EQ(shell.driver->events("main"),
            (Events{{"externalApp:onDisplayZerka",
                     {{"deliveryId", "m_1"}, {"origin", "second-instance"}, {"zerkaId", "z1"}}},
                    {"externalApp:onOpenZerkaPanelRequest", {{"panel", "p"}}},
                    {"electron:window-shown", {{"source", "secondInstance"}}}}));
  auto record = shell.driver->window("main");
  EXPECT_TRUE(record->visible && record->focused && !record->minimized);
  // A failed take would give "poisoned" and an empty slot gives null, so neither can be mistaken
  // for the request.
  EXPECT_EQ(state->take_open_panel_request().value_or(json("poisoned")), (json{{"panel", "p"}}));
  // The count takes in every argument: the program path, both requests and the one that is
  // ignored.
  EXPECT_EQ(logged(), (Events{{"single_instance.launch_forwarded", {{"argumentCount", 4}}},
                              {"single_instance.window_presented", {{"window", "main"}}}}));
  // The main window itself came forward, so nothing is left to reveal later.
  EXPECT_FALSE(launch_flags::SECOND_INSTANCE_REVEAL_PENDING.load());
  EXPECT_EQ(ring->releases(), std::vector<std::string>{"existing-window-focus"});
}

// A main window exists as well, but it is hidden and stays so; the splash is the one presented.
// The request parses but has no zerkaId, so the queue rejects it, and that rejection must not stop
// the reveal.
TEST_F(SecondLaunch, WhileOnlyTheSplashExistsTheRevealStaysPending) {
  shell.open_page("splash", "splash.html", false);
  shell.open_page("main", "index.html", false);
  shell.listen("main", "electron:window-shown");
  ::testing::internal::CaptureStderr();
  handle_second_instance(*shell.app, {arg(kDisplay, R"({"bad":1})")});
  EXPECT_EQ(
      ::testing::internal::GetCapturedStderr(),
      "[single-instance] forwarded launch with 1 arguments\n"
      "[single-instance] rejected display-zerka request: invalid display-zerka identifiers\n");
  EXPECT_TRUE(shell.driver->window("splash")->visible);
  EXPECT_FALSE(shell.driver->window("main")->visible);
  EXPECT_TRUE(shell.driver->events("main").empty());
  // Presenting a splash does not settle the launch: the flag stays set so that the main window can
  // still be revealed later.
  EXPECT_TRUE(launch_flags::SECOND_INSTANCE_REVEAL_PENDING.load());
  EXPECT_EQ(logged(), (Events{{"single_instance.launch_forwarded", {{"argumentCount", 1}}},
                              {"single_instance.window_presented", {{"window", "splash"}}}}));
  // Null is the answer when no panel request was stored.
  EXPECT_EQ(state->take_open_panel_request().value_or(json("poisoned")), json(nullptr));
}

// Nothing can be presented, so the log says queued instead of presented and the flag carries the
// wish on. An empty argument list is still logged as a launch, with a count of 0.
TEST_F(SecondLaunch, WithoutAnyWindowTheRevealIsQueued) {
  handle_second_instance(*shell.app, {});
  EXPECT_TRUE(launch_flags::SECOND_INSTANCE_REVEAL_PENDING.load());
  EXPECT_EQ(logged(), (Events{{"single_instance.launch_forwarded", {{"argumentCount", 0}}},
                              {"single_instance.window_reveal_queued", json::object()}}));
}

}  // namespace
}  // namespace vessa::app_lifecycle
