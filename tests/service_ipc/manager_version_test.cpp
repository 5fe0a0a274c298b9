/*
 * Checks the exchange that asks a host manager for its version through the compute router. The
 * shape rules are tested directly on the request validator, and the fixture then drives the full
 * proof with a start callback that counts its calls. Local checks come first, then the start step,
 * then the router, so the counter shows how far a request got. Proofs exclude one another, and the
 * last two tests check that the exclusion ends after a success and after an exception.
 */
#include "service_ipc/manager_version.hpp"

#include <gtest/gtest.h>

#include <future>

#include "base/env.hpp"
#include "services/runtime.hpp"
#include "support/fake_service_runner.hpp"
#include "support/temp_dir.hpp"

namespace vessa::service_ipc {
namespace {

using base::json::Json;

const std::string kId = "m_0000000000000000077";

// The computer id doubles as the script for the fake router, which answers with the JSON text
// found there. The inner quotes of the default therefore matter: the answer is the JSON string
// "1.2.3", not a bare token.
Json task(const std::string& host = "ppro", Json computer_id = "\"1.2.3\"") {
  return {{"domain", {{"scope", "shared"}, {"slug", "get-manager-version"}, {"target", host}}},
          {"priority", 0},
          {"user", {{"computerId", computer_id}, {"key", "k"}, {"token", "t"}}}};
}

TEST(ManagerVersionRequest, ShapeRules) {
  // Starts from a new valid task each time, so a row differs from an accepted request by its own
  // change alone.
  auto with = [](std::function<void(Json&)> change) {
    Json t = task();
    change(t);
    return t;
  };
  struct Row {
    const char* name;
    Json request;
    bool ok;
  };
  // Key sets are exact at each level tested, and priority must be the integer 0, so 0.0 is
  // refused. User strings hold 1 to 16384 bytes without control characters. That rule covers DEL
  // and U+0085, but U+00A0 is no control character and passes.
  std::vector<Row> rows = {
      {"valid", task(), true},
      {"priority 1", with([](Json& t) { t["priority"] = 1; }), false},
      {"priority 0.0", with([](Json& t) { t["priority"] = 0.0; }), false},
      {"no priority", with([](Json& t) { t.erase("priority"); }), false},
      {"fourth key", with([](Json& t) { t["extra"] = 1; }), false},
      {"domain extra key", with([](Json& t) { t["domain"]["x"] = 1; }), false},
      {"scope Shared", with([](Json& t) { t["domain"]["scope"] = "Shared"; }), false},
      {"other target", with([](Json& t) { t["domain"]["target"] = "aeft"; }), false},
      {"other slug", with([](Json& t) { t["domain"]["slug"] = "get-version"; }), false},
      {"user extra key", with([](Json& t) { t["user"]["x"] = "y"; }), false},
      {"16384-byte token", with([](Json& t) { t["user"]["token"] = std::string(16384, 'a'); }),
       true},
      {"16385-byte token", with([](Json& t) { t["user"]["token"] = std::string(16385, 'a'); }),
       false},
      {"empty key", with([](Json& t) { t["user"]["key"] = ""; }), false},
      {"tab", with([](Json& t) { t["user"]["key"] = "a\tb"; }), false},
      {"line feed", with([](Json& t) { t["user"]["key"] = "a\nb"; }), false},
      {"DEL", with([](Json& t) { t["user"]["key"] = "a\x7F"; }), false},
      {"U+0085", with([](Json& t) { t["user"]["key"] = "a\xC2\x85"; }), false},
      {"U+00A0", with([](Json& t) { t["user"]["key"] = "a\xC2\xA0"; }), true},
      {"number token", with([](Json& t) { t["user"]["token"] = 5; }), false},
      {"not an object", Json::array(), false},
  };
  for (const auto& row : rows) {
    // The host stays ppro throughout. The aeft target is refused because it differs from that
    // host; OneProofAtATime uses aeft for both and succeeds.
    EXPECT_EQ(validate_host_manager_version_request("ppro", row.request).has_value(), row.ok)
        << row.name;
  }
}

class ManagerVersionProof : public ::testing::Test {
 protected:
  // Starts no router. Tests that need one launch it on socket_, and without it a proof that gets
  // past the start step ends as unavailable.
  void SetUp() override {
    env_.set("TEMP_FOLDER_PATH", dir_.path().string()).set("APP_ID", std::nullopt);
    socket_ = services::runtime::service_socket_name(services::ServiceKind::ComputeRouter);
  }
  // The callback reads start_result_ when it runs, so a test can change the outcome between two
  // proofs. The counter rises even when the start is set to fail.
  tl::expected<std::string, ServiceIpcError> prove(const Json& request, std::string host = "ppro") {
    return host_manager_version_proof_after(kId, host, request, [this] {
      ++starts_;
      return start_result_;
    });
  }
  test::TempDir dir_;
  base::env::ScopedOverride env_;
  std::string socket_;
  int starts_ = 0;
  Status start_result_ = ok();
};

TEST_F(ManagerVersionProof, RefusalsSendNothing) {
  const auto protocol = ServiceIpcError::protocol_invalid();
  EXPECT_EQ(host_manager_version_proof_after("m_1", "ppro", task(), [] { return ok(); }).error(),
            protocol);
  // Target and host are the same wrong name here, so the refusal is about the name itself: its
  // case, a trailing space or an unknown host.
  for (std::string host : {"PPRO", "ppro ", "premiere"})
    EXPECT_EQ(prove(task(host), host).error(), protocol) << host;
  // 32,768 bytes of compact JSON pass the size rule, one more does not.
  // (Spread over two user strings, each within its own 16,384-byte bound.)
  Json exact = task();
  exact["user"]["key"] = "";
  exact["user"]["token"] = "";
  // With both strings empty the dump measures the fixed part, 141 bytes, which leaves 32627 to
  // fill: 16313 for the key and 16314 for the token. The filler letters need no escaping, so each
  // adds exactly one byte. The oversized token below has 16315 bytes, still under its own limit,
  // so only the total can refuse it.
  std::size_t rest = 32768 - exact.dump().size();
  exact["user"]["key"] = std::string(rest / 2, 'k');
  exact["user"]["token"] = std::string(rest - rest / 2, 't');
  ASSERT_EQ(exact.dump().size(), 32768u);
  Json over = exact;
  over["user"]["token"] = std::string(rest - rest / 2 + 1, 't');
  EXPECT_EQ(prove(over).error(), protocol);
  EXPECT_EQ(starts_, 0);
  // Within the size rule it reaches the start step (and then the absent router).
  EXPECT_EQ(prove(exact).error(), ServiceIpcError::service_ipc_unavailable());
  EXPECT_EQ(starts_, 1);
  // The start step's own message is dropped: the caller gets the same error as for an absent
  // router.
  start_result_ = fail("ComputeRouter exited before its IPC socket became ready");
  EXPECT_EQ(prove(task()).error(), ServiceIpcError::service_ipc_unavailable());
}

TEST_F(ManagerVersionProof, VersionAnswers) {
  test::FakeServiceRunner router(socket_);
  ASSERT_TRUE(router.ready());
  const auto protocol = ServiceIpcError::protocol_invalid();
  struct Row {
    std::string answer;  // the JSON text the router answers
    std::optional<std::string> version;
  };
  // A version has 1 to 64 characters and is not trimmed, so surrounding white space refuses it,
  // including U+00A0. The doubled backslashes put JSON escapes into the answer, which become real
  // characters once the router's text is parsed.
  for (const auto& row : std::vector<Row>{
           {"\"1.2.3\"", "1.2.3"},
           {"\"" + std::string(64, '9') + "\"", std::string(64, '9')},
           {"\"" + std::string(65, '9') + "\"", std::nullopt},
           {"\" 1.2.3\"", std::nullopt},
           {"\"1.2.3\\n\"", std::nullopt},
           {"\"1.2.3\\u00a0\"", std::nullopt},
           {"\"\"", std::nullopt},
           {"123", std::nullopt},
       }) {
    auto got = prove(task("ppro", row.answer));
    if (row.version) {
      EXPECT_EQ(got, *row.version) << row.answer;
    } else {
      ASSERT_FALSE(got) << row.answer;
      EXPECT_EQ(got.error(), protocol) << row.answer;
    }
  }
}

TEST_F(ManagerVersionProof, OneProofAtATime) {
  // The delay keeps the first proof waiting for its answer while the second one is tried.
  test::FakeServiceRunner router(socket_, {}, {{"VESSA_FAKE_DELAY_MS", "500"}});
  ASSERT_TRUE(router.ready());
  std::promise<void> started;
  auto first = std::async(std::launch::async, [&] {
    return host_manager_version_proof_after(kId, "aeft", task("aeft"), [&] {
      // Signalled from inside the start step, when the first proof is already under way. Without
      // this wait the second call could run first and succeed.
      started.set_value();
      return ok();
    });
  });
  started.get_future().wait();
  // The second proof is turned away instead of queued, although it names another host: the
  // exclusion spans hosts.
  EXPECT_EQ(prove(task()).error(), ServiceIpcError::service_ipc_unavailable());
  EXPECT_EQ(first.get(), "1.2.3");
  EXPECT_EQ(prove(task()), "1.2.3") << "a proof after the first one runs normally";
}

// A proof whose start step fails by exception hands that exception to its caller (a failed
// worker, not a transport failure), and the next proof is not locked out.
TEST_F(ManagerVersionProof, LockRecoversAfterAFailedHolder) {
  EXPECT_THROW((void)host_manager_version_proof_after(
                   kId, "ppro", task(), []() -> Status { throw std::runtime_error("boom"); }),
               std::runtime_error);
  test::FakeServiceRunner router(socket_);
  ASSERT_TRUE(router.ready());
  EXPECT_EQ(prove(task()), "1.2.3");
  // The throwing proof used its own callback, so this counts just the one that followed.
  EXPECT_EQ(starts_, 1);
}

}  // namespace
}  // namespace vessa::service_ipc
