// The external-app socket with real peers on loopback Unix sockets: what reaches the page, what
// the peers get back, and what the server refuses without harming the other peers.

#include "external_app/server.hpp"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/env.hpp"
#include "ipc_protocol/ipc_protocol.hpp"
#include "runtime_paths/runtime_paths.hpp"
#include "support/child.hpp"
#include "support/eventually.hpp"
#include "support/external_app_client.hpp"
#include "support/temp_dir.hpp"

namespace vessa::external_app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::ExternalAppClient;
using namespace std::chrono_literals;

// Records page events; `failure` makes emits fail with that text.
class RecordingEmitter final : public ExternalEventEmitter {
 public:
  Status emit_external(const std::string& event, const json& payload) override {
    std::lock_guard lock(mutex_);
    if (failure) return fail(*failure);
    events_.emplace_back(event, payload);
    return ok();
  }
  std::vector<std::pair<std::string, json>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  std::optional<std::string> failure;

 private:
  std::mutex mutex_;
  std::vector<std::pair<std::string, json>> events_;
};

std::string rid(char c) {
  return "m_" + std::string(19, c);
}
std::string fmt_id(int n) {
  std::string digits = std::to_string(n);
  return "f_" + std::string(19 - digits.size(), '0') + digits;
}

class ExternalAppServer : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.set("TMPDIR", dir_.path().string())
        .set("APP_ID", "io.kestro.test")
        .set("KESTRO_LEGACY_ELECTRON_BUNDLE_ID", "legacy");
    settings_.alias_root = dir_ / "nipc";
  }
  void start() {
    auto server = external_app::start(emitter_, state_, settings_);
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
  }
  std::string path() const { return server_->path().string(); }
  std::unique_ptr<ExternalAppClient> client() {
    auto c = std::make_unique<ExternalAppClient>(path());
    EXPECT_TRUE(c->connected());
    return c;
  }
  // Waits until the server has registered the open-panel request `id`.
  bool waiting(const std::string& id) {
    return test::eventually([&] {
      auto guard = state_.pending_replies->lock("poisoned");
      return guard && (*guard)->count(id) == 1;
    });
  }

  test::TempDir dir_;
  base::env::ScopedOverride env_;
  std::shared_ptr<RecordingEmitter> emitter_ = std::make_shared<RecordingEmitter>();
  ExternalAppState state_;
  ServerSettings settings_;
  std::unique_ptr<Server> server_;
};

json success_reply(const std::string& event, const std::string& id) {
  return {{"event", event}, {"id", id}, {"messageData", {{"success", true}}}};
}
json error_reply(const std::string& event, const std::string& id, const std::string& error) {
  return {{"error", error}, {"event", event}, {"id", id}, {"messageData", json::object()}};
}

TEST_F(ExternalAppServer, SocketAndFolderArePrivate) {
  start();
  struct stat folder {
  }, socket{};
  ASSERT_EQ(::lstat(server_->path().parent_path().c_str(), &folder), 0);
  ASSERT_EQ(::lstat(server_->path().c_str(), &socket), 0);
  EXPECT_EQ(folder.st_mode & 07777, 0700u);
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 07777, 0600u);
  EXPECT_EQ(server_->path(),
            runtime_paths::legacy_external_app_temp_directory() / "io.kestro.test.ea.sock");
}

TEST_F(ExternalAppServer, DisplayRequestsReachThePageOnce) {
  start();
  auto peer = client();
  const std::string event = "kestro.manager.display-zerka";
  json message = {{"id", rid('a')}, {"event", event}, {"messageData", {{"zerkaId", "z1"}}}};
  ASSERT_TRUE(peer->send_json(rid('a'), message));
  EXPECT_EQ(peer->read_reply(), success_reply(event, rid('a')));
  // The same request again: answered, but neither queued nor shown twice.
  ASSERT_TRUE(peer->send_json(rid('a'), message));
  EXPECT_EQ(peer->read_reply(), success_reply(event, rid('a')));
  message["messageData"] = {{"zerkaId", "z2"}};
  ASSERT_TRUE(peer->send_json(rid('a'), message));
  EXPECT_EQ(
      peer->read_reply(),
      error_reply(event, rid('a'), "duplicate display-zerka delivery id has different payload"));

  auto events = emitter_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "externalApp:onDisplayZerka");
  EXPECT_EQ(events[0].second,
            (json{{"deliveryId", rid('a')}, {"origin", "ipc-live"}, {"zerkaId", "z1"}}));
  auto pending = display_queue::claim_pending_display_zerkas(*state_.display_queue);
  ASSERT_EQ(pending->size(), 1u);

  // A page that cannot take the event still gets the delivery by claiming.
  emitter_->failure = "page gone";
  ::testing::internal::CaptureStderr();
  ASSERT_TRUE(peer->send_json(
      rid('b'), {{"id", rid('b')}, {"event", event}, {"messageData", json::array({"z3", "act"})}}));
  EXPECT_EQ(peer->read_reply(), success_reply(event, rid('b')));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "[external-app] display-zerka live emit deferred to replay: page gone\n");
  EXPECT_EQ(display_queue::claim_pending_display_zerkas(*state_.display_queue)->size(), 2u);
}

TEST_F(ExternalAppServer, MessagesWithoutHandlerOrDataOrMatchingId) {
  start();
  auto peer = client();
  // No "event": the default name, which nothing handles.
  ASSERT_TRUE(peer->send_json(rid('c'), {{"id", rid('c')}}));
  EXPECT_EQ(peer->read_reply(),
            error_reply("external-app:message", rid('c'),
                        "unsupported external-app event: external-app:message"));
  // No "messageData": the whole message is the payload, which the queue refuses.
  ASSERT_TRUE(peer->send_json(
      rid('d'), {{"id", rid('d')}, {"zerkaId", "z"}, {"event", "kestro.manager.display-zerka"}}));
  auto refused = peer->read_reply();
  ASSERT_TRUE(refused);
  EXPECT_EQ((*refused)["error"].get<std::string>().rfind("invalid display-zerka payload: ", 0), 0u)
      << refused->dump();
  // A JSON id other than the frame id, then garbage: dropped without a word; the next message
  // on the same connection is handled.
  ASSERT_TRUE(peer->send_json(rid('e'), {{"id", rid('f')}, {"event", "x"}}));
  ASSERT_TRUE(peer->send_message(rid('g'), "not json"));
  ASSERT_TRUE(peer->send_json(rid('h'), {{"id", rid('h')}, {"event", "x"}}));
  EXPECT_EQ(peer->read_reply(), error_reply("x", rid('h'), "unsupported external-app event: x"));
  EXPECT_TRUE(emitter_->events().empty());
}

TEST_F(ExternalAppServer, BadFrameIdEndsTheConnection) {
  start();
  auto peer = client();
  ASSERT_TRUE(peer->send_json("m_0123456789abcdefgh.", {{"id", "m_0123456789abcdefgh."}}));
  EXPECT_TRUE(peer->closed_by_server());
  // Other peers are served.
  auto other = client();
  ASSERT_TRUE(other->send_json(rid('i'), {{"id", rid('i')}, {"event", "x"}}));
  EXPECT_TRUE(other->read_reply());
}

TEST_F(ExternalAppServer, OpenPanelWaitsForThePage) {
  settings_.reply_wait = 300ms;
  start();
  const std::string event = "kestro.manager.open-zerka-panel-request";
  struct Row {
    const char* name;
    json message_data;  // null: member absent
    json page_payload;
    bool success;
    std::optional<std::string> error;
    json reply;
  };
  const std::string id = rid('j');
  const std::vector<Row> rows = {
      {"success with an error text",
       {{"panel", 1}, {"requestId", "theirs"}},
       {{"panel", 1}, {"requestId", id}},
       true,
       "ignored",
       success_reply(event, id)},
      {"failure without text",
       "a string",
       {{"requestId", id}},
       false,
       std::nullopt,
       error_reply(event, id, "Vous n'avez pas l'acc\xc3\xa8s")},
      {"failure with text",
       nullptr,
       {{"event", event}, {"id", id}, {"requestId", id}},
       false,
       "nope",
       error_reply(event, id, "nope")},
  };
  auto peer = client();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    json message = {{"id", id}, {"event", event}};
    if (!row.message_data.is_null()) message["messageData"] = row.message_data;
    const auto seen = emitter_->events().size();
    ASSERT_TRUE(peer->send_json(id, message));
    ASSERT_TRUE(waiting(id));
    // The request is kept before the page hears of it.
    ASSERT_TRUE(test::eventually([&] { return emitter_->events().size() > seen; }));
    auto events = emitter_->events();
    EXPECT_EQ(events.back().first, "externalApp:onOpenZerkaPanelRequest");
    EXPECT_EQ(events.back().second, row.page_payload);
    // respond waits for the reply to be written, so the peer reads it from another thread.
    auto reply = std::async(std::launch::async, [&] { return peer->read_reply(); });
    EXPECT_TRUE(respond(state_, id, row.success, row.error));
    EXPECT_EQ(reply.get(), row.reply);
    auto again = respond(state_, id, true, std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "unknown or expired external-app request");
  }

  // Nobody answers: the time-out reply, and a late answer finds nothing.
  ASSERT_TRUE(peer->send_json(id, {{"id", id}, {"event", event}}));
  EXPECT_EQ(peer->read_reply(),
            error_reply(event, id, "Timed out waiting for open-zerka-panel response"));
  EXPECT_EQ(respond(state_, id, true, std::nullopt).error(),
            "unknown or expired external-app request");

  // The page cannot be told: the entry goes and the peer hears why.
  emitter_->failure = "no page";
  ASSERT_TRUE(peer->send_json(id, {{"id", id}, {"event", event}}));
  EXPECT_EQ(peer->read_reply(), error_reply(event, id, "no page"));
  EXPECT_EQ(respond(state_, id, true, std::nullopt).error(),
            "unknown or expired external-app request");
}

TEST_F(ExternalAppServer, DuplicateWaitingIdOnAnyConnection) {
  start();
  const std::string event = "kestro.manager.open-zerka-panel-request";
  const std::string id = rid('k');
  auto first = client();
  auto second = client();
  ASSERT_TRUE(first->send_json(id, {{"id", id}, {"event", event}}));
  ASSERT_TRUE(waiting(id));
  ASSERT_TRUE(second->send_json(id, {{"id", id}, {"event", event}}));
  EXPECT_EQ(second->read_reply(), error_reply(event, id, "duplicate external-app request id"));
  auto reply = std::async(std::launch::async, [&] { return first->read_reply(); });
  ASSERT_TRUE(respond(state_, id, true, std::nullopt));
  EXPECT_EQ(reply.get(), success_reply(event, id));
  // Answered: the id can be used again.
  ASSERT_TRUE(second->send_json(id, {{"id", id}, {"event", event}}));
  ASSERT_TRUE(waiting(id));
  auto again = std::async(std::launch::async, [&] { return second->read_reply(); });
  ASSERT_TRUE(respond(state_, id, false, "x"));
  EXPECT_EQ(again.get(), error_reply(event, id, "x"));
}

// A peer that left while the page was deciding: the page is told its answer went nowhere.
TEST_F(ExternalAppServer, AnswerToAPeerThatHasGoneIsAnError) {
  start();
  const std::string id = rid('l');
  auto peer = client();
  ASSERT_TRUE(
      peer->send_json(id, {{"id", id}, {"event", "kestro.manager.open-zerka-panel-request"}}));
  ASSERT_TRUE(waiting(id));
  peer->close();
  auto answered = respond(state_, id, true, std::nullopt);
  ASSERT_FALSE(answered);
  EXPECT_EQ(answered.error().rfind("external-app peer is gone: ", 0), 0u) << answered.error();
}

TEST_F(ExternalAppServer, PeerOfAnotherUserIsRefused) {
  settings_.peer_uid = ::geteuid() + 1;
  start();
  auto peer = client();
  // The server may close the connection before the message is written; the send failing then
  // is part of the refusal, not a fault of the test.
  (void)peer->send_json(rid('m'), {{"id", rid('m')},
                                   {"event", "kestro.manager.display-zerka"},
                                   {"messageData", {{"zerkaId", "z"}}}});
  EXPECT_TRUE(peer->closed_by_server());
  EXPECT_TRUE(display_queue::claim_pending_display_zerkas(*state_.display_queue)->empty());
  EXPECT_TRUE(emitter_->events().empty());
}

TEST_F(ExternalAppServer, ConnectionFloodIsCappedWithoutHarmingServedPeers) {
  settings_.idle_timeout = 1h;  // the 32 stay however long the test takes
  start();
  std::vector<std::unique_ptr<ExternalAppClient>> peers(32);
  for (auto& p : peers) p = client();
  // Every one of the 32 is served.
  for (auto& p : peers) {
    ASSERT_TRUE(p->send_json(rid('n'), {{"id", rid('n')}, {"event", "x"}}));
    ASSERT_TRUE(p->read_reply());
  }
  auto extra = client();
  EXPECT_TRUE(extra->closed_by_server()) << "the 33rd connection is closed at once";
  ASSERT_TRUE(peers[7]->send_json(rid('o'), {{"id", rid('o')}, {"event", "x"}}));
  EXPECT_TRUE(peers[7]->read_reply());
  // Once one leaves, a new peer gets its place.
  peers[0].reset();
  EXPECT_TRUE(test::eventually([&] {
    ExternalAppClient next(path());
    if (!next.send_json(rid('p'), {{"id", rid('p')}, {"event", "x"}})) return false;
    return next.read_reply(2s).has_value();
  }));
}

// Peers that connect and say nothing would otherwise hold every place for good.
TEST_F(ExternalAppServer, SilentPeersAreClosedAfterTheIdleTimeOut) {
  settings_.idle_timeout = 200ms;
  start();
  std::vector<std::unique_ptr<ExternalAppClient>> silent(settings_.max_connections);
  for (auto& p : silent) p = client();
  for (auto& p : silent) ASSERT_TRUE(p->closed_by_server());
  // Their places are free again. A peer that speaks at once is served (eventually: one that the
  // machine keeps from sending within the time-out is closed as idle too).
  std::unique_ptr<ExternalAppClient> served;
  EXPECT_TRUE(test::eventually([&] {
    served = std::make_unique<ExternalAppClient>(path());
    return served->send_json(rid('s'), {{"id", rid('s')}, {"event", "x"}}) &&
           served->read_reply(2s).has_value();
  }));
  // Its time-out starts again after each message: silent from then on, it is closed as well.
  EXPECT_TRUE(served->closed_by_server());
}

// Incomplete messages past one message's worth end the connection; other peers go on.
TEST_F(ExternalAppServer, OversizeIncompleteDataEndsTheConnection) {
  start();
  auto flooder = client();
  auto bystander = client();
  const std::string chunk(ipc_protocol::kMaxChunkBytes, 'x');
  bool ended = false;
  // Chunk 0 of many different 1024-chunk messages: nothing ever completes.
  for (int n = 0; n < 2000 && !ended; ++n) {
    std::string id = fmt_id(n);
    ipc_protocol::ChunkHeader header{id, 0, 1024};
    auto encoded = header.encode();
    ASSERT_TRUE(encoded);
    ended = !flooder->send_raw(*encoded + chunk + std::string(ipc_protocol::kTerminator));
  }
  EXPECT_TRUE(ended || flooder->closed_by_server());
  ASSERT_TRUE(bystander->send_json(rid('q'), {{"id", rid('q')}, {"event", "x"}}));
  EXPECT_TRUE(bystander->read_reply());
}

TEST_F(ExternalAppServer, StartStepsOverWhatAnEarlierRunLeft) {
  start();
  const fs::path socket = server_->path();
  // A second runtime finds this one listening and leaves it alone.
  auto second = external_app::start(emitter_, state_, settings_);
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error(), "legacy external-app socket " + socket.string() +
                                " is already owned by another Kestro desktop runtime");
  EXPECT_TRUE(client()->connected());

  // Left behind by a runtime that ended: a stale socket, removed and bound anew.
  server_.reset();
  ASSERT_TRUE(fs::exists(fs::symlink_status(socket)));
  start();
  auto peer = client();
  ASSERT_TRUE(peer->send_json(rid('r'), {{"id", rid('r')}, {"event", "x"}}));
  EXPECT_TRUE(peer->read_reply());
  server_.reset();

  // Anything that is not a socket is never removed.
  fs::remove(socket);
  dir_.write(fs::relative(socket, dir_.path()).string(), "keep");
  auto refused = external_app::start(emitter_, state_, settings_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().rfind("cannot safely reuse legacy external-app socket " + socket.string(), 0),
      0u)
      << refused.error();
  EXPECT_EQ(test::read_file(socket), "keep");
}

// Stopped while the object still lives (the shell stops it when its loop ends, before its jobs
// are waited for): the connections end, even one whose open-panel request waits for the page,
// the socket is free for the next runtime at once, and stopping again does nothing.
TEST_F(ExternalAppServer, StopFreesTheSocketWhileTheServerObjectLives) {
  start();
  const std::string id = rid('s');
  auto peer = client();
  ASSERT_TRUE(
      peer->send_json(id, {{"id", id}, {"event", "kestro.manager.open-zerka-panel-request"}}));
  ASSERT_TRUE(waiting(id));
  server_->stop();
  EXPECT_FALSE(peer->read_reply());
  auto next = external_app::start(emitter_, state_, settings_);
  ASSERT_TRUE(next) << next.error();
  server_->stop();
  auto other = client();
  ASSERT_TRUE(other->send_json(rid('t'), {{"id", rid('t')}, {"event", "x"}}));
  EXPECT_TRUE(other->read_reply());
}

TEST_F(ExternalAppServer, FolderThatIsALinkIsRefused) {
  fs::path folder = runtime_paths::legacy_external_app_temp_directory();
  fs::create_directories(folder.parent_path());
  fs::create_directories(dir_ / "elsewhere");
  fs::create_directory_symlink(dir_ / "elsewhere", folder);
  auto refused = external_app::start(emitter_, state_, settings_);
  ASSERT_FALSE(refused);
  EXPECT_EQ(
      refused.error().rfind("create legacy external-app socket directory " + folder.string(), 0),
      0u)
      << refused.error();
  EXPECT_TRUE(fs::is_empty(dir_ / "elsewhere"));
}

// In a shared temporary folder, whoever may rename entries of the folder above ours can move our
// folder aside while we listen and put one of theirs, with a socket of theirs, in its place; a
// client of ours would then talk to it. The server starts only where no other user can do that.
TEST_F(ExternalAppServer, FolderAboveTheSocketFolderMustBeSafeFromOtherUsers) {
  if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0) {
    GTEST_SKIP() << "needs root and setpriv to act as another user";
  }
  constexpr uid_t kOther = 65534;
  const fs::path folder = runtime_paths::legacy_external_app_temp_directory();
  const fs::path above = folder.parent_path();
  const fs::path aside = above / "aside";
  ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);  // the other user may reach what is below
  // The other user's attempt to move our folder aside; true when it worked.
  auto move_aside = [&] {
    return test::run_child({"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups",
                            "/bin/mv", folder.string(), aside.string()})
               .exit_code == 0;
  };
  struct Row {
    const char* name;
    uid_t owner;
    mode_t mode;
    const char* refusal;  // after "the folder <above> above it "; empty: the server starts
  };
  const std::vector<Row> rows = {
      {"this user's folder", ::geteuid(), 0755, ""},
      {"a shared folder with the sticky bit", 0, 01777, ""},
      {"the other user's folder", kOther, 0755, "is owned by another user"},
      {"a shared folder without the sticky bit", 0, 0777,
       "is writable by other users and not sticky"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    fs::remove_all(above);
    // Our folder as an earlier run left it, in a folder above of the row's kind.
    fs::create_directories(folder);
    ASSERT_EQ(::chmod(above.c_str(), row.mode), 0);
    ASSERT_EQ(::chown(above.c_str(), row.owner, row.owner), 0);
    auto server = external_app::start(emitter_, state_, settings_);
    if (*row.refusal != '\0') {
      ASSERT_FALSE(server);
      EXPECT_EQ(server.error(), "create legacy external-app socket directory " + folder.string() +
                                    ": refusing runtime directory " + folder.string() +
                                    ": the folder " + above.string() + " above it " + row.refusal);
      EXPECT_TRUE(move_aside()) << "the refusal is what keeps the folder from being swapped";
      continue;
    }
    ASSERT_TRUE(server) << server.error();
    server_ = std::move(*server);
    EXPECT_FALSE(move_aside());
    auto peer = client();
    ASSERT_TRUE(peer->send_json(rid('t'), {{"id", rid('t')}, {"event", "x"}}));
    EXPECT_TRUE(peer->read_reply());
    server_.reset();
  }
}

TEST_F(ExternalAppServer, LongPathsGoThroughTheAlias) {
  const fs::path folder = dir_ / std::string(120, 'd') / "legacy";
  const fs::path alias = settings_.alias_root;
  fs::create_directories(folder);
  auto path = socket_path(folder, "a.ea.sock", alias);
  ASSERT_TRUE(path) << path.error();
  EXPECT_EQ(*path, alias / "legacy" / "a.ea.sock");
  EXPECT_EQ(fs::read_symlink(alias / "legacy"), folder);
  struct stat info {};
  ASSERT_EQ(::lstat(alias.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0700u);
  // Reused as it is, and a link of ours to another place is replaced.
  ASSERT_TRUE(socket_path(folder, "a.ea.sock", alias));
  fs::remove(alias / "legacy");
  fs::create_directory_symlink(dir_.path(), alias / "legacy");
  ASSERT_TRUE(socket_path(folder, "a.ea.sock", alias));
  EXPECT_EQ(fs::read_symlink(alias / "legacy"), folder);
  // Something else there is refused and left.
  fs::remove(alias / "legacy");
  fs::create_directory(alias / "legacy");
  auto refused = socket_path(folder, "a.ea.sock", alias);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(alias / "legacy")));
  // A short path needs no alias.
  EXPECT_EQ(*socket_path(dir_.path(), "a.ea.sock", alias), dir_ / "a.ea.sock");
}

}  // namespace
}  // namespace vessa::external_app
