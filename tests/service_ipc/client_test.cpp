/*
 * Runs the service IPC client against a fake service process listening on a socket, and checks the
 * answers, error texts and failure classes that come back. The request data doubles as the script:
 * its "fake" member tells the service how to reply, and data without one is echoed together with
 * the event. The same transport is seen at several levels, from the raw exchange outcome through
 * plain results to the structured start-task errors and the host connection proof. Socket names
 * depend on the environment, so the temp folder is set before a name is computed or a service
 * started.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <future>

#include "base/env.hpp"
#include "ipc_protocol/ipc_protocol.hpp"
#include "service_ipc/host_connection.hpp"
#include "service_ipc/transport.hpp"
#include "service_ipc/validation.hpp"
#include "services/runtime.hpp"
#include "support/fake_service_runner.hpp"
#include "support/temp_dir.hpp"

namespace vessa::service_ipc::transport {
namespace {

using base::json::Json;
using Kind = ExchangeOutcome::Kind;

// "m_" plus 19 digits, which the id check accepts. The fake's "other-id" reply uses a different id
// of the same shape, so that a mismatch is about the value alone.
const std::string kId = "m_0000000000000000042";

// Raw frame bytes need not be valid UTF-8 and so cannot travel in a JSON string; the fake gets
// them as hex digits. The loop variable is unsigned because a negative char would index before the
// table: 0xC2 gives 12 and 2, hence "c2".
std::string hex(std::string_view bytes) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// Each test gets a fresh fake HostServer that is ready before the body runs. ComputeRouter is not
// started, so tests can also use it as the absent service.
class ServiceClient : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TEMP_FOLDER_PATH", dir_.path().string()).set("APP_ID", std::nullopt);
    host_socket_ = services::runtime::service_socket_name(ServiceKind::HostServer);
    service_ = std::make_unique<test::FakeServiceRunner>(host_socket_);
    ASSERT_TRUE(service_->ready());
  }

  // Returns the raw outcome, for tests that need the failure class. The time-out is in seconds.
  ExchangeOutcome exchange(const Json& data, std::uint64_t timeout = 10,
                           std::string_view id = kId) {
    return exchange_at_socket_with_timeout(ServiceKind::HostServer, host_socket_, id, "ppro://x",
                                           data, timeout);
  }
  // The same exchange folded into a value or an error text; the failure class is lost on this
  // path.
  Result<Json> request(const Json& data, std::uint64_t timeout = 10) {
    return request_at_socket_with_timeout(ServiceKind::HostServer, host_socket_, kId, "ppro://x",
                                          data, timeout);
  }

  // Members are destroyed in reverse order, so the service goes before the environment override
  // and the folder that holds its socket.
  test::TempDir dir_;
  base::env::ScopedOverride env_;
  std::string host_socket_;
  std::unique_ptr<test::FakeServiceRunner> service_;
};

TEST_F(ServiceClient, AnswersAndServiceErrors) {
  struct Row {
    const char* name;
    Json data;
    std::string expected;  // the answer as JSON text, or "error: <text>"
  };
  // Any error member other than null makes the reply an error, even false beside a valid
  // messageData. Without messageData the whole reply is the answer, as in "only an id". Pushes are
  // skipped up to 128 per request; one more ends it. In the short frame, the four bytes of "tiny"
  // before the end marker are too few for a header.
  std::vector<Row> rows = {
      {"echo", {{"b", 1}, {"a", "x"}}, R"({"echo":{"a":"x","b":1},"event":"ppro://x"})"},
      {"trailing U+0080 survives",
       {{"fake", "echo"}, {"s", "end\xC2\x80"}},
       "{\"fake\":\"echo\",\"s\":\"end\xC2\x80\"}"},
      {"null messageData", {{"fake", "answer"}, {"message", {{"messageData", nullptr}}}}, "null"},
      {"null error, data 5",
       {{"fake", "answer"}, {"message", {{"error", nullptr}, {"messageData", 5}}}},
       "5"},
      {"only an id",
       {{"fake", "answer"}, {"message", Json::object()}},
       R"({"id":")" + kId + R"("})"},
      {"error string", {{"fake", "error"}, {"error", "boom"}}, "error: service: boom"},
      {"error from/content",
       {{"fake", "error"}, {"error", {{"from", "host"}, {"content", "nope"}}}},
       "error: host: nope"},
      {"error object without texts",
       {{"fake", "error"}, {"error", {{"from", 1}, {"content", 2}}}},
       "error: service: service request failed"},
      {"error false",
       {{"fake", "answer"}, {"message", {{"error", false}, {"messageData", 5}}}},
       "error: service: service request failed"},
      {"128 pushes, then the answer", {{"fake", "push"}, {"count", 128}}, "\"after pushes\""},
      {"129 pushes",
       {{"fake", "push"}, {"count", 129}},
       "error: service IPC response was starved by unsolicited push messages"},
      {"answer under another id",
       {{"fake", "other-id"}},
       "error: service IPC response id mismatch: expected " + kId + ", got m_9999999999999999999"},
      {"id member matches", {{"fake", "frame-id"}}, "\"by member\""},
      {"stream closed", {{"fake", "close"}}, "error: HostServer closed its IPC response stream"},
      {"frame too short",
       {{"fake", "garbage"}, {"hex", hex("tiny***END_OF_TRANSMISSION***")}},
       "error: IPC transport protocol error: invalid IPC header length: 4"},
      {"late but in time", {{"fake", "late"}, {"delayMs", 100}}, "\"late\""},
  };
  // The rows share one service and one thread, so a row that ends in a closed stream or a bad
  // frame must not disturb the next.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = request(row.data);
    // Comparing the dumped text also pins the type of the answer: "5" is a number, "\"late\"" a
    // string. Keys come out sorted, so the echo row lists "a" before "b".
    EXPECT_EQ(got ? got->dump() : "error: " + got.error(), row.expected);
  }
}

TEST_F(ServiceClient, FailureClasses) {
  // The framing is valid and just the text inside is not, so the failure comes from the JSON
  // parser and not from the frame reader.
  auto bad_json_frames = ipc_protocol::frame_message(kId, "{} trailing");
  struct Row {
    const char* name;
    Json data;
    std::uint64_t timeout;
    // A prefix, because the parser's own detail follows "invalid IPC JSON: ".
    std::string text_prefix;
    ExchangeFailureClass failure_class;
  };
  // A time-out of 0 expires at once; it does not mean waiting without limit. In the second row the
  // answer comes after 1500 ms, half a second past its limit of 1 second.
  std::vector<Row> rows = {
      {"never answers, zero time-out",
       {{"fake", "never"}},
       0,
       "HostServer IPC request timed out after 0 seconds",
       ExchangeFailureClass::Timeout},
      {"answers too late",
       {{"fake", "late"}, {"delayMs", 1500}},
       1,
       "HostServer IPC request timed out after 1 seconds",
       ExchangeFailureClass::Timeout},
      {"invalid JSON",
       {{"fake", "garbage"}, {"hex", hex((*bad_json_frames)[0])}},
       10,
       "invalid IPC JSON: ",
       ExchangeFailureClass::Protocol},
      {"closed",
       {{"fake", "close"}},
       10,
       "HostServer closed its IPC response stream",
       ExchangeFailureClass::Unavailable},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto outcome = exchange(row.data, row.timeout);
    ASSERT_EQ(outcome.kind, Kind::Failed);
    EXPECT_TRUE(outcome.text.starts_with(row.text_prefix)) << outcome.text;
    EXPECT_EQ(outcome.failure_class, row.failure_class);
  }
}

TEST_F(ServiceClient, RequestSizeLimitIsCheckedBeforeConnecting) {
  // {"event":"ppro://x","id":"m_…","messageData":"<n bytes>"} is 54 bytes around the string.
  const std::size_t overhead =
      Json({{"event", "ppro://x"}, {"id", kId}, {"messageData", ""}}).dump().size();
  // Brings the whole message to exactly kMaxRequestBytes, which is still accepted: the limit is
  // inclusive and counts the envelope as well as the data.
  Json exact = std::string(kMaxRequestBytes - overhead, 'a');
  auto sent = request(exact);
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(sent->at("echo"), exact);
  // One byte more, sent to a socket that does not exist. A connection error here would mean that
  // the size was checked too late.
  auto refused = exchange_at_socket_with_timeout(
      ServiceKind::HostServer, dir_ / "absent.sock", kId, "ppro://x",
      std::string(kMaxRequestBytes - overhead + 1, 'a'), 10);
  EXPECT_EQ(refused.text, "service IPC request exceeds the 1 MiB limit");
  EXPECT_EQ(refused.failure_class, ExchangeFailureClass::Protocol);
}

TEST_F(ServiceClient, ServiceNotRunning) {
  std::string absent = (dir_ / "absent.sock").string();
  // The service name in the text comes from the kind and the path from the argument, so both must
  // be passed on correctly.
  auto outcome = exchange_at_socket_with_timeout(ServiceKind::ComputeRouter, absent, kId,
                                                 "getTasks", nullptr, 10);
  EXPECT_EQ(outcome.text, "failed to connect ComputeRouter IPC at " + absent +
                              ": No such file or directory (os error 2)");
  EXPECT_EQ(outcome.failure_class, ExchangeFailureClass::Unavailable);
}

TEST_F(ServiceClient, RequestWithIdChecksTheIdAndUsesTheKindsSocket) {
  // The service is up and would answer, so the refusal can come from the id check alone.
  auto refused = request_with_id(ServiceKind::HostServer, "m_short", "ppro://x", nullptr);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "service IPC request id must be m_ plus 19 alphanumeric characters");
  // No socket is passed. An answer shows that the function derived from the kind the same path the
  // fixture's service listens on.
  auto answered = request_with_id(ServiceKind::HostServer, kId, "ppro://route", {{"k", 1}});
  ASSERT_TRUE(answered) << answered.error();
  EXPECT_EQ(answered->dump(), R"({"echo":{"k":1},"event":"ppro://route"})");
}

// A worker keeps the memory of its request and answer texts from one request to the next, never
// their bytes or their decoding: each answer is the request's own, whatever the thread's request
// before it left behind (a larger answer, one past the memory kept, the first frame of a message
// under the same id, a late answer).
TEST_F(ServiceClient, EachRequestOfAThreadReadsOnlyItsOwnAnswer) {
  // With "fake" set to "echo" the service returns the data itself, so a row's own data is also its
  // expected answer.
  auto echo = [](std::string text) { return Json{{"fake", "echo"}, {"s", std::move(text)}}; };
  // A message of 10000 bytes takes several frames. Sending just the first leaves the client with a
  // partial message when its time runs out.
  auto first_of_three = (*ipc_protocol::frame_message(kId, std::string(10000, 'f')))[0];
  struct Row {
    const char* name;
    Json data;
    std::uint64_t timeout;
    std::string expected;  // the answer as JSON text, or "error: <text>"
  };
  // The order is the point of the table: each small echo follows a request that could leave
  // something behind. The partial message uses the same id as the echo after it, so frames kept by
  // id would be mixed into that answer. Both large texts stay below the 1 MiB request limit.
  std::vector<Row> rows = {
      {"large", echo(std::string(std::size_t{200} * 1024, 'a')), 10, ""},
      {"small after a large one", echo("b"), 10, ""},
      {"past the memory kept", echo(std::string(std::size_t{600} * 1024, 'c')), 10, ""},
      {"small after that", echo("d"), 10, ""},
      {"first frame of three, then nothing",
       {{"fake", "garbage"}, {"hex", hex(first_of_three)}},
       1,
       "error: HostServer IPC request timed out after 1 seconds"},
      {"one frame under the same id", echo("e"), 10, ""},
      {"answered too late",
       {{"fake", "late"}, {"delayMs", 1500}},
       1,
       "error: HostServer IPC request timed out after 1 seconds"},
      {"small after a late one", echo("g"), 10, ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto got = request(row.data, row.timeout);
    // An empty expected text stands for the echo of the row's data, which avoids writing out
    // hundreds of kilobytes.
    EXPECT_EQ(got ? got->dump() : "error: " + got.error(),
              row.expected.empty() ? row.data.dump() : row.expected);
  }
}

TEST_F(ServiceClient, ConcurrentRequestsWithOneIdEachGetTheirOwnAnswer) {
  // The delay makes the two requests overlap. They share an id, so just "n" can tell whether an
  // answer reached the right caller.
  auto ask = [&](int n) { return request({{"fake", "echo"}, {"n", n}, {"delayMs", 100}}); };
  auto a = std::async(std::launch::async, ask, 1);
  auto b = std::async(std::launch::async, ask, 2);
  auto ra = a.get(), rb = b.get();
  ASSERT_TRUE(ra && rb);
  EXPECT_EQ(ra->at("n"), 1);
  EXPECT_EQ(rb->at("n"), 2);
}

// The start-task call reports errors as objects with a kind, so failures that elsewhere differ by
// text are reduced here to unavailable, time-out, protocol or a failure sent by the service.
TEST_F(ServiceClient, StartTaskFailuresAreStructured) {
  std::string compute_socket = services::runtime::service_socket_name(ServiceKind::ComputeRouter);
  // Not running yet.
  EXPECT_EQ(request_compute_start_task_with_id_timeout(kId, nullptr, 10).error(),
            ServiceIpcError::service_ipc_unavailable());
  // Created after the first check, which needs the socket to be absent.
  test::FakeServiceRunner compute(compute_socket);
  ASSERT_TRUE(compute.ready());
  EXPECT_EQ(request_compute_start_task_with_id_timeout("bad", nullptr, 10).error(),
            ServiceIpcError::protocol_invalid());
  EXPECT_EQ(request_compute_start_task_with_id_timeout(kId, {{"fake", "never"}}, 0).error(),
            ServiceIpcError::transport_timeout());
  // A reply under a foreign id, a bad request id and a bare error text all become the protocol
  // error; the caller cannot tell them apart.
  EXPECT_EQ(request_compute_start_task_with_id_timeout(kId, {{"fake", "other-id"}}, 10).error(),
            ServiceIpcError::protocol_invalid());
  EXPECT_EQ(
      request_compute_start_task_with_id_timeout(kId, {{"fake", "error"}, {"error", "text"}}, 10)
          .error(),
      ServiceIpcError::protocol_invalid());
  Json failure = {{"schemaVersion", 1},
                  {"kind", "host"},
                  {"errorCategory", "host-unavailable"},
                  {"errorCode", "host-not-connected"},
                  {"semanticOutcome", "failed"},
                  {"failureBoundary", "task"}};
  // An error that carries a well-formed failure object is the one case that keeps the service's
  // own details, and they come back unchanged.
  auto structured = request_compute_start_task_with_id_timeout(
      kId, {{"fake", "error"}, {"error", {{"from", "compute"}, {"failure", failure}}}}, 10);
  ASSERT_FALSE(structured);
  EXPECT_EQ(structured.error().kind, ServiceIpcErrorKind::Compute);
  EXPECT_EQ(structured.error().to_json()["failure"], failure);
  auto answered = request_compute_start_task_with_id_timeout(kId, {{"fake", "echo"}, {"t", 1}}, 10);
  ASSERT_TRUE(answered);
  EXPECT_EQ(answered->at("t"), 1);
}

TEST(ServiceClientPeer, ServiceOfAnotherUserIsRefusedBeforeSending) {
  // Starting a process under another uid takes root, so elsewhere the test is skipped instead of
  // failing.
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to run the service as another user";
  }
  // A folder the other user may create its socket in (the test's own temp folder is private).
  std::string dir = "/tmp/vessa-peer-" + std::to_string(::getpid());
  // The pid keeps parallel runs apart. The mode is set separately afterwards because the umask
  // limits what a new folder gets.
  std::filesystem::create_directories(dir);
  ::chmod(dir.c_str(), 0777);
  std::string socket = dir + "/peer.sock";
  {
    // The second argument is a command placed in front of the service, which then runs as uid
    // 65534 without extra groups.
    test::FakeServiceRunner other(
        socket, {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    ASSERT_TRUE(other.ready());
    // The socket exists and accepts connections, so the refusal rests on the owner of the other
    // end. It is classed as unavailable, like a service that is not running.
    auto outcome = exchange_at_socket_with_timeout(ServiceKind::HostServer, socket, kId, "ppro://x",
                                                   nullptr, 10);
    EXPECT_EQ(outcome.text, "failed to connect HostServer IPC at " + socket +
                                ": the socket belongs to uid 65534, not this user (uid 0)");
    EXPECT_EQ(outcome.failure_class, ExchangeFailureClass::Unavailable);
  }
  // Comes after the inner scope, so the service has ended before its folder is removed.
  std::filesystem::remove_all(dir);
}

TEST(ShellRequestIds, CountFromOneAsNineteenDigits) {
  // The two ids are compared with each other and not with fixed numbers, as other code in the
  // process may have drawn ids before.
  std::string first = next_request_id();
  std::string second = next_request_id();
  EXPECT_TRUE(validation::validate_request_id(first));
  EXPECT_EQ(first.size(), 21u);
  // Nineteen digits fit in 64 unsigned bits: the largest such number is just under 10^19, and the
  // limit is about 1.8 * 10^19.
  EXPECT_EQ(std::stoull(second.substr(2)), std::stoull(first.substr(2)) + 1);
}

}  // namespace
}  // namespace vessa::service_ipc::transport

namespace vessa::service_ipc {
namespace {

TEST(HostConnectionProof, AsksTheHostServer) {
  test::TempDir dir;
  base::env::ScopedOverride env;
  env.set("TEMP_FOLDER_PATH", dir.path().string()).set("APP_ID", std::nullopt);
  std::string socket = services::runtime::service_socket_name(services::ServiceKind::HostServer);
  // No service is running yet, so getting the name error and not a connection error shows that the
  // host is checked first. Upper case is not accepted.
  EXPECT_EQ(host_connection_proof("PPRO").error(), "Adobe host must be ppro or aeft");
  EXPECT_EQ(host_connection_proof("ppro").error(), "failed to connect HostServer IPC at " + socket +
                                                       ": No such file or directory (os error 2)");
  {
    test::FakeServiceRunner service(socket, {}, {{"VESSA_FAKE_CONNECTED_HOSTS", "ppro"}});
    ASSERT_TRUE(service.ready());
    auto ppro = host_connection_proof("ppro");
    ASSERT_TRUE(ppro) << ppro.error();
    EXPECT_EQ(ppro->to_json().dump(), R"({"connected":true,"host":"ppro"})");
    // A host that is not connected is a valid answer with connected false, not an error; errors
    // are left for questions that got no usable reply.
    auto aeft = host_connection_proof("aeft");
    ASSERT_TRUE(aeft) << aeft.error();
    EXPECT_FALSE(aeft->connected);
  }
  // Started after the first service has left its scope, since both use the same socket path. Its
  // reply arrives but has the wrong form, which must not be read as "not connected".
  test::FakeServiceRunner invalid(socket, {}, {{"VESSA_FAKE_CONNECTED_HOSTS", "invalid"}});
  ASSERT_TRUE(invalid.ready());
  EXPECT_EQ(host_connection_proof("aeft").error(),
            "host-server returned an invalid isConnected response");
}

}  // namespace
}  // namespace vessa::service_ipc
