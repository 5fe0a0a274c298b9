/*
 * Exercises the coordinator that lets simultaneous callers share one bootstrap attempt: one leads
 * and runs the trigger step, the others wait for its result. The fixture points the environment at
 * a temporary folder, and the trigger lambdas play the manager by answering in that folder,
 * failing, throwing or poisoning the coordinator. Tests with several callers hold the leader until
 * waiting() shows that all others have joined, as a late caller would start an attempt of its own.
 * The last two tests use the free trigger-only function instead of the fixture's coordinator.
 */
#include "manager_bootstrap/coordinator.hpp"

#include <atomic>
#include <stdexcept>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/env.hpp"
#include "support/eventually.hpp"
#include "support/manager_double.hpp"
#include "support/temp_dir.hpp"

namespace vessa::manager_bootstrap {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Expected when the attempt breaks before the manager can be asked, by a throwing trigger or a
// control folder that cannot be created.
constexpr const char* kPreparationFailed =
    "RETRY_EXPLICITLY (MANAGER_PREPARATION_FAILED): Premiere manager bootstrap preparation failed";
constexpr const char* kInvalid =
    "RESTART_PPRO_REQUIRED (MANAGER_BOOTSTRAP_PROTOCOL_INVALID): Premiere returned an invalid "
    "manager bootstrap state";

// The manager answers in every case: its waits are guarded against a hang only, polled often.
const ManagerBootstrapTimeouts kGuarded{test::kHangGuard, test::kHangGuard, 5ms};

using test::answer_as_manager;

// GoogleTest builds a new fixture for each test, so generations count from 1 again every time.
// Members are destroyed in reverse order, which leaves the temporary folder until last.
class Coordinator : public ::testing::Test {
 protected:
  // The version is padded and suffixed on purpose: it has to be reduced to 2.4.0 to match what the
  // manager double answers.
  void SetUp() override {
    env_.set("TMPDIR", dir_.path().string())
        .set("CURRENT_ENV", "staging")
        .set("PPRO_EXTENSION_VERSION", " v2.4.0-rc.1 ");
  }
  // Runs `n` callers at once; each result lands in its slot.
  std::vector<Result<Coordinated>> run_callers(int n, const TriggerStep& trigger) {
    // Prefilled with a failure, so a slot no caller wrote would fail the checks for success.
    std::vector<Result<Coordinated>> results(static_cast<std::size_t>(n),
                                             fail(std::string("not run")));
    std::vector<std::thread> threads;
    threads.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
      // `i` is captured by value because the loop goes on changing it. Each thread writes its own
      // element of a vector that no longer grows, so no lock is needed.
      threads.emplace_back([&, i] { results[i] = coordinator_.coordinate(trigger, kGuarded); });
    }
    // The threads hold references to locals, so they must all end before this function returns.
    for (auto& t : threads) t.join();
    return results;
  }
  // The cep-s folder follows from CURRENT_ENV being "staging" in SetUp.
  fs::path control_dir() const { return dir_ / "io.kestro" / "cep-s"; }

  test::TempDir dir_;
  base::env::ScopedOverride env_;
  ManagerBootstrapCoordinator coordinator_;
};

TEST_F(Coordinator, ConcurrentCallersShareOneGenerationAndOneFileSet) {
  // Atomic because the trigger runs on whichever caller's thread becomes the leader.
  std::atomic<int> triggers{0};
  auto results = run_callers(
      8, [&](const ManagerBootstrapPaths& paths, const ManagerBootstrapRequestV1& r) -> Status {
        ++triggers;
        // Eight callers less the leader leaves seven; answering before they wait could let one of
        // them lead generation 2.
        EXPECT_TRUE(test::eventually([&] { return coordinator_.waiting() == 7; }));
        if (auto s = control_files::write_trigger(paths, r); !s) return s;
        answer_as_manager(paths, r, "2.4.0");
        return ok();
      });
  EXPECT_EQ(triggers, 1);
  int led = 0;
  for (const auto& result : results) {
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->state.generation, 1U);
    EXPECT_EQ(result->state, results[0]->state);
    // Counts the leaders: all callers get an equal state, and this flag alone tells who ran the
    // trigger.
    led += result->led_attempt ? 1 : 0;
  }
  EXPECT_EQ(led, 1);
  std::vector<std::string> files;
  for (const auto& e : fs::directory_iterator(control_dir())) files.push_back(e.path().filename());
  EXPECT_EQ(files.size(), 4U);  // current, trigger, one acknowledgement, one status

  // A later call leads the next generation.
  auto next = coordinator_.coordinate(
      [](const ManagerBootstrapPaths& paths, const ManagerBootstrapRequestV1& r) {
        answer_as_manager(paths, r, "2.4.0");
        return ok();
      },
      kGuarded);
  ASSERT_TRUE(next) << next.error();
  EXPECT_EQ(next->state.generation, 2U);
  EXPECT_TRUE(next->led_attempt);
}

TEST_F(Coordinator, AThrowingLeadersJoinersAnswerAtOnce) {
  auto results =
      run_callers(8, [&](const ManagerBootstrapPaths&, const ManagerBootstrapRequestV1&) -> Status {
        EXPECT_TRUE(test::eventually([&] { return coordinator_.waiting() == 7; }));
        // The exception must not escape the caller's thread, which would end the process; it
        // becomes an ordinary error for the leader and the seven joiners alike.
        throw std::runtime_error("trigger exploded");
      });
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kPreparationFailed);
  }
  EXPECT_EQ(coordinator_.last_generation(), 1U);
  // A failed attempt uses up its generation and its result is kept like a successful one.
  EXPECT_EQ(coordinator_.kept_generations(), std::vector<std::uint64_t>{1});
}

TEST_F(Coordinator, APoisonedCoordinatorWakesItsWaiters) {
  auto results =
      run_callers(4, [&](const ManagerBootstrapPaths&, const ManagerBootstrapRequestV1&) -> Status {
        EXPECT_TRUE(test::eventually([&] { return coordinator_.waiting() == 3; }));
        // Poisoning overrides the trigger's own failure: the leader and its three waiters get the
        // invalid-state text and not "stopped".
        coordinator_.poison();
        return Status(fail(std::string("stopped")));
      });
  for (const auto& result : results) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), kInvalid);
  }
}

TEST_F(Coordinator, KeepsTheSixteenNewestResults) {
  // One more than the sixteen kept, so the first result has to make room.
  for (int i = 0; i < 17; ++i) {
    auto result = coordinator_.coordinate(
        [](const ManagerBootstrapPaths&, const ManagerBootstrapRequestV1&) {
          return Status(fail(std::string("MANUAL_ADOBE_RESTART_REQUIRED: quit it yourself")));
        },
        kGuarded);
    ASSERT_FALSE(result);
    // The trigger's own wording is replaced by a fixed text with its own code, so callers do not
    // see "quit it yourself".
    EXPECT_EQ(result.error(),
              "RESTART_PPRO_REQUIRED (PPRO_STILL_OPEN): Kestro could not restart Premiere Pro "
              "automatically; quit and reopen it manually, then verify the connection");
  }
  std::vector<std::uint64_t> expected;
  // Generations 2 to 17 are sixteen entries, with generation 1 dropped.
  for (std::uint64_t g = 2; g <= 17; ++g) expected.push_back(g);
  EXPECT_EQ(coordinator_.kept_generations(), expected);
}

TEST_F(Coordinator, TheExpectedVersionComesFirst) {
  struct Row {
    std::optional<std::string> value;
    const char* text;
  };
  // A variable that is unset or holds a byte that is not UTF-8 counts as unavailable. One that can
  // be read but yields no version is invalid, such as blanks or "-rc.1" with nothing before the
  // dash.
  const std::vector<Row> rows = {
      {std::nullopt, "RESTART_PPRO_REQUIRED (MANAGER_VERSION_UNAVAILABLE)"},
      {"\xff", "RESTART_PPRO_REQUIRED (MANAGER_VERSION_UNAVAILABLE)"},
      {"", kInvalid},
      {"   ", kInvalid},
      {"-rc.1", kInvalid},
  };
  std::atomic<int> triggers{0};
  for (const auto& row : rows) {
    base::env::ScopedOverride env("PPRO_EXTENSION_VERSION", row.value);
    auto result = coordinator_.coordinate(
        [&](const ManagerBootstrapPaths&, const ManagerBootstrapRequestV1&) {
          ++triggers;
          return ok();
        },
        kGuarded);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), row.text);
  }
  // The version is checked before anything else happens: no trigger runs and no generation is used
  // up.
  EXPECT_EQ(triggers, 0);
  EXPECT_EQ(coordinator_.last_generation(), 0U);
}

TEST_F(Coordinator, TheTriggerOnlyAttemptFailsAtOnceWithoutAControlFolder) {
  // A regular file stands where the temporary folder should be, so no folder can be created
  // beneath it.
  auto blocker = dir_.write("not-a-folder", "");
  env_.set("TMPDIR", blocker.string());
  auto result = coordinate_ppro_manager_bootstrap_trigger_only();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), kPreparationFailed);
}

TEST_F(Coordinator, TheTriggerOnlyAttemptWritesBothFilesAndWaitsForTheManager) {
  // The trigger-only function takes no timeouts, so they are replaced for this scope.
  ScopedTimeouts timeouts(kGuarded);
  // The manager needs its own thread because the call below blocks until it is answered.
  std::thread manager([&] {
    auto paths = control_files::runtime_paths();
    ASSERT_TRUE(test::eventually([&] { return fs::exists(paths.trigger); }));
    auto request = nlohmann::json::parse(test::read_file(paths.trigger));
    // The current file is read without a wait of its own, so it must be complete before the
    // trigger file appears.
    EXPECT_EQ(test::read_file(paths.current), test::read_file(paths.trigger));
    ManagerBootstrapRequestV1 r;
    r.attempt_id = request["attemptId"];
    r.generation = request["generation"];
    r.requested_at = request["requestedAt"];
    // The length of a UTC time with milliseconds, such as 2026-01-02T03:04:05.006Z.
    EXPECT_EQ(r.requested_at.size(), 24U);
    answer_as_manager(paths, r, "2.4.0");
  });
  auto result = coordinate_ppro_manager_bootstrap_trigger_only();
  // Joined before the first ASSERT, since an early return with a joinable thread would terminate
  // the process.
  manager.join();
  ASSERT_TRUE(result) << result.error();
  // The first 30 characters end right after the attemptId key, which fixes the member order
  // without depending on the id.
  EXPECT_EQ(to_json(result->state).dump().substr(0, 30), R"({"schemaVersion":1,"attemptId")");
  EXPECT_EQ(result->state.manager_version, "2.4.0");
}

}  // namespace
}  // namespace vessa::manager_bootstrap
