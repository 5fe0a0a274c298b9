/*
 * Listens on a Unix socket, reads framed JSON messages from programs of the permitted user and
 * replies on the same connection. start prepares the directory, clears a stale socket, binds and
 * launches the accept thread, which gives each admitted connection a detached thread. There bytes
 * become frames and frames a message, which goes into the display queue or waits in open_panel for
 * the page, whose answer arrives through respond and a ReplyChannel. The threads share one Shared
 * object; stop ends the accept thread first, then wakes the connections and waits until none is
 * left.
 */
#include "external_app/server.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>
#include <utility>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/os_error.hpp"
#include "ipc/ipc.hpp"
#include "ipc_protocol/ipc_protocol.hpp"
#include "ipc_transport/ipc_transport.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::external_app {

namespace fs = std::filesystem;
using base::json::Json;

// Held by shared_ptr in the Server, the accept thread and each connection thread, because detached
// threads need it until they finish. `mutex` guards `connections` and `stopping`; the settings,
// path and listener are set before the accept thread starts and not changed afterwards.
struct Server::Shared {
  std::shared_ptr<ExternalEventEmitter> emitter;
  ExternalAppState state;
  ServerSettings settings;
  uid_t peer_uid = 0;
  fs::path path;
  int listener = -1;
  std::thread accept_thread;

  std::mutex mutex;
  std::condition_variable cv;
  std::set<int> connections;  // open connection sockets
  bool stopping = false;
};

namespace {

constexpr std::size_t kReadBuffer = 8192;
constexpr std::string_view kDisplayEvent = "kestro.manager.display-zerka";
constexpr std::string_view kOpenPanelEvent = "kestro.manager.open-zerka-panel-request";
// Used when a message has no event or one that is not a string. It matches neither event above, so
// such a message is answered as unsupported.
constexpr std::string_view kDefaultEvent = "external-app:message";

using Clock = std::chrono::steady_clock;

// One accepted connection and how long a reply to it may take to write.
struct Stream {
  int fd;
  std::chrono::milliseconds write_timeout;
};

std::string errno_text(int error_number) {
  return base::os_error(error_number);
}

// Fills a socket address; false when the path does not fit.
bool fill_address(const fs::path& path, sockaddr_un& address) {
  std::memset(&address, 0, sizeof address);
  address.sun_family = AF_UNIX;
  const std::string& text = path.native();
  // The array must keep a zero byte at the end, so a path as long as sun_path is already too long:
  // of Linux's 108 bytes, 107 can be used.
  if (text.empty() || text.size() >= sizeof address.sun_path) return false;
  std::memcpy(address.sun_path, text.data(), text.size());
  return true;
}

// 0 when something accepts at `path`, else the errno of the connect.
int try_connect(const fs::path& path) {
  sockaddr_un address;
  if (!fill_address(path, address)) return ENAMETOOLONG;
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  // Saved before close, which may overwrite errno.
  int error_number = rc == 0 ? 0 : errno;
  ::close(fd);
  return error_number;
}

// Waits until `fd` has something to read, or an error or a hang-up for the next read to report;
// false when `deadline` passes first.
bool readable_before(int fd, Clock::time_point deadline) {
  for (;;) {
    // Rounded up, because rounding down would turn the last fraction of a millisecond into a zero
    // wait and end too early: 0.4 ms left waits 1 ms. A deadline already past gives 0, one poll
    // without waiting, and a very distant one is cut to what poll's int can hold.
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    auto wait = std::clamp<std::chrono::milliseconds::rep>(left.count(), 0, INT_MAX);
    pollfd entry{fd, POLLIN, 0};
    int rc = ::poll(&entry, 1, static_cast<int>(wait));
    if (rc > 0) return true;
    // After a nonzero wait the time left is worked out again, so only a poll made at or past the
    // deadline ends in false.
    if (rc == 0 && wait == 0) return false;
    if (rc < 0 && errno != EINTR) return true;
  }
}

// messageData is present either way: {"success": true}, or an empty object beside the error text.
Json reply_object(std::string_view id, std::string_view event, const Status& outcome) {
  Json reply = {{"event", std::string(event)}, {"id", std::string(id)}};
  if (outcome) {
    reply["messageData"] = Json{{"success", true}};
  } else {
    reply["error"] = outcome.error();
    reply["messageData"] = Json::object();
  }
  return reply;
}

Status send_reply(const Stream& stream, std::string_view id, std::string_view event,
                  const Status& outcome) {
  std::string text;
  // An exception leaving a connection thread would end the whole process, so one thrown while
  // serialising becomes an ordinary error.
  try {
    text = ipc::to_wire_text(reply_object(id, event, outcome));
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  // The whole reply within the write time-out: a peer that stops reading loses it.
  auto written = ipc_transport::write_message_nonblocking(
      stream.fd, id, text, {.deadline = Clock::now() + stream.write_timeout});
  if (!written) {
    const auto& error = written.error();
    return fail(error.kind == ipc_transport::TransportError::Kind::Io ? error.io.text
                                                                      : error.protocol.text());
  }
  return ok();
}

Status open_panel(Server::Shared& shared, const Stream& stream, const std::string& id,
                  const Json& data) {
  // Data that is not an object is replaced by an empty one so that requestId can be added. A
  // requestId sent by the peer is overwritten, because respond looks the request up by the frame's
  // id.
  Json payload = data.is_object() ? data : Json::object();
  payload["requestId"] = id;
  auto channel = std::make_shared<ReplyChannel>(stream.write_timeout);
  auto& pending = *shared.state.pending_replies;
  bool duplicate = false;
  {
    auto guard = pending.lock(kPendingPoisoned);
    if (!guard) return fail(guard.error());
    // Registered before the event goes out: the page may answer at once from another thread, and
    // respond must find the entry. If the id is already waiting, emplace adds nothing and the
    // first request keeps its channel.
    duplicate = !(*guard)->emplace(id, channel).second;
  }
  if (duplicate) {
    // Written with the map unlocked, so a slow peer does not hold up other requests.
    return send_reply(stream, id, kOpenPanelEvent, fail("duplicate external-app request id"));
  }
  // Compares the channel as well as the id: respond may have taken this entry already and another
  // connection may have registered the same id since, and that newer entry must stay.
  auto remove_entry = [&]() -> Status {
    auto guard = pending.lock(kPendingPoisoned);
    if (!guard) return fail(guard.error());
    auto it = (*guard)->find(id);
    if (it != (*guard)->end() && it->second == channel) (*guard)->erase(it);
    return ok();
  };
  if (auto emitted = shared.emitter->emit_external("externalApp:onOpenZerkaPanelRequest", payload);
      !emitted) {
    if (auto s = remove_entry(); !s) return s;
    return send_reply(stream, id, kOpenPanelEvent, fail(emitted.error()));
  }
  Status answer;
  switch (channel->receive_for(shared.settings.reply_wait, answer)) {
    case ReplyChannel::Received::Answer: {
      auto written = send_reply(stream, id, kOpenPanelEvent, answer);
      // The thread in respond is still blocked in send, so a failed write is reported too;
      // otherwise it would wait out its whole limit. respond has already taken the entry out of
      // the map, so there is nothing to remove.
      channel->report_delivery(written);
      return written;
    }
    case ReplyChannel::Received::TimedOut:
      // The channel refuses an answer from here on, so this error is the only reply the peer gets.
      if (auto s = remove_entry(); !s) return s;
      return send_reply(stream, id, kOpenPanelEvent,
                        fail("Timed out waiting for open-zerka-panel response"));
    case ReplyChannel::Received::Closed:
      if (auto s = remove_entry(); !s) return s;
      return send_reply(stream, id, kOpenPanelEvent,
                        fail("front closed before open-zerka-panel response"));
  }
  return ok();
}

// Bad JSON, a missing id or one that differs from the frame's is returned as an error without a
// reply to the peer. A refused display request or an unsupported event is answered with its error
// text.
Status process_message(Server::Shared& shared, const Stream& stream, const std::string& frame_id,
                       const std::string& payload) {
  auto message = base::json::parse_strict(payload);
  if (!message) return fail(fmt::format("invalid external-app JSON: {}", message.error()));
  const Json* id = message->is_object() && message->contains("id") ? &(*message)["id"] : nullptr;
  if (id == nullptr || !id->is_string()) return fail("external-app message has no id");
  if (id->get<std::string>() != frame_id) {
    return fail("external-app payload id does not match its frame id");
  }
  std::string event(kDefaultEvent);
  if (auto it = message->find("event"); it != message->end() && it->is_string()) {
    event = it->get<std::string>();
  }
  auto data_it = message->find("messageData");
  // A message without messageData serves as its own data, with its id and event included.
  const Json& data = data_it != message->end() ? *data_it : *message;

  if (event == kDisplayEvent) {
    // The frame id becomes the delivery id, so a peer that resends a message after losing the
    // reply adds no second entry: the queue returns no value, no event is emitted and the reply is
    // still success.
    auto queued = display_queue::enqueue_display(*shared.state.display_queue, frame_id, data,
                                                 display_queue::DisplayZerkaOrigin::IpcLive);
    if (!queued) return send_reply(stream, frame_id, event, fail(queued.error()));
    if (*queued) emit_stored_display(*shared.emitter, **queued);
    return send_reply(stream, frame_id, event, ok());
  }
  if (event == kOpenPanelEvent) return open_panel(shared, stream, frame_id, data);
  return send_reply(stream, frame_id, event,
                    fail(fmt::format("unsupported external-app event: {}", event)));
}

void serve_stream(Server::Shared& shared, int fd) {
  const Stream stream{fd, shared.settings.write_timeout};
  ipc_protocol::FrameDecoder decoder;
  ipc_protocol::Reassembler reassembler;
  char buffer[kReadBuffer];
  // Arriving bytes alone do not extend this deadline. It is renewed after a complete message has
  // been processed, so a peer sending a few bytes now and then runs out of time, while the wait
  // for the page's answer is not counted against it.
  Clock::time_point idle_deadline = Clock::now() + shared.settings.idle_timeout;
  for (;;) {
    if (!readable_before(fd, idle_deadline)) return;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    // End of stream and read errors end the connection alike; run_connection closes the socket.
    if (n <= 0) return;
    auto chunks = decoder.push(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!chunks) return;
    for (auto& chunk : *chunks) {
      if (!valid_request_id(chunk.header.id)) return;
      // Copied first, because the header is moved into the reassembler on the next line.
      std::string frame_id = chunk.header.id;
      auto complete = reassembler.push(std::move(chunk.header), chunk.chunk);
      if (!complete) return;
      // One message's worth of incomplete frames per connection, not the reassembler's 16 MiB:
      // 32 connections must not be able to pin half a gigabyte.
      if (reassembler.buffered_bytes() > kMaxMessageBytes) return;
      if (!*complete) continue;
      // The check above counts incomplete frames; this one measures the finished message.
      if ((*complete)->size() > kMaxMessageBytes) return;
      // A message that cannot be handled is dropped; the next read decides about the stream.
      (void)process_message(shared, stream, frame_id, **complete);
      idle_deadline = Clock::now() + shared.settings.idle_timeout;
    }
  }
}

void run_connection(std::shared_ptr<Server::Shared> shared, int fd) {
  serve_stream(*shared, fd);
  // Erasing and closing happen under one lock. The kernel may give the number to a new socket
  // right after close, so stop must not find a closed number still listed and shut down a
  // stranger's connection.
  std::lock_guard lock(shared->mutex);
  shared->connections.erase(fd);
  ::close(fd);
  shared->cv.notify_all();
}

bool peer_allowed(const Server::Shared& shared, int fd) {
  // Linux records these credentials when the peer connects; they do not come from anything it
  // sends. If they cannot be read, the connection is refused.
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return false;
  return credentials.uid == shared.peer_uid;
}

void serve_unix(std::shared_ptr<Server::Shared> shared) {
  for (;;) {
    int fd = ::accept4(shared->listener, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      {
        std::lock_guard lock(shared->mutex);
        // stop sets the flag before shutting the listener down, so the accept failure this causes
        // leads out of the loop here.
        if (shared->stopping) return;
      }
      // Out of descriptors and the like: the next connection may fare better; don't spin.
      if (errno != EINTR && errno != ECONNABORTED) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      continue;
    }
    if (!peer_allowed(*shared, fd)) {
      ::close(fd);
      continue;
    }
    {
      std::lock_guard lock(shared->mutex);
      // At the limit a new connection is closed without a reply; it is not kept waiting for a free
      // place.
      if (shared->stopping || shared->connections.size() >= shared->settings.max_connections) {
        ::close(fd);
        continue;
      }
      // Listed before its thread starts, so run_connection finds it to erase and stop can reach it
      // from the beginning.
      shared->connections.insert(fd);
    }
    try {
      std::thread(run_connection, shared, fd).detach();
    } catch (const std::system_error&) {
      // No thread for it: the peer sees its connection end.
      std::lock_guard lock(shared->mutex);
      shared->connections.erase(fd);
      ::close(fd);
    }
  }
}

// The alias link for an over-long socket path.
Result<fs::path> alias_link(const fs::path& directory, const fs::path& alias_root) {
  if (auto s = runtime_paths::ensure_private_directory(alias_root); !s) return fail(s.error());
  fs::path component = directory.filename();
  // A trailing slash leaves the last component empty: for "/tmp/kestro/" the name "kestro" comes
  // from the parent path.
  if (component.empty()) component = directory.parent_path().filename();
  if (component.empty() || component == "." || component == "..") {
    return fail("TEMP_FOLDER_PATH has no final component");
  }
  fs::path link = alias_root / component;
  struct stat info {};
  // lstat looks at the link itself, not at its target, so a real file or directory of that name is
  // refused and left in place.
  if (::lstat(link.c_str(), &info) == 0) {
    if (!S_ISLNK(info.st_mode) || info.st_uid != ::geteuid()) {
      return fail(fmt::format("{} is not a link of this user", link.string()));
    }
    std::error_code ec;
    fs::path target = fs::read_symlink(link, ec);
    // A link already leading to this directory is reused. One with another target, or one that
    // cannot be read, is removed and made anew below.
    if (!ec && target == directory) return link;
    if (::unlink(link.c_str()) != 0) return fail(errno_text(errno));
  } else if (errno != ENOENT) {
    return fail(errno_text(errno));
  }
  if (::symlink(directory.c_str(), link.c_str()) != 0) return fail(errno_text(errno));
  return link;
}

// Step over what a previous run left at `path`: nothing, or a stale socket of ours.
Status clear_stale(const fs::path& path) {
  struct stat info {};
  // Any lstat failure counts as nothing in the way and is left for bind to report.
  if (::lstat(path.c_str(), &info) != 0) return ok();
  if (!S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid()) {
    return fail(fmt::format("cannot safely reuse legacy external-app socket {}: {}", path.string(),
                            "not a socket of this user"));
  }
  // Connecting tells a live socket from a leftover one. Only ECONNREFUSED, the result for a socket
  // nobody listens on, leads to the unlink. ENOENT means the file vanished after the lstat, and
  // any other result leaves it in place and stops the start.
  int error_number = try_connect(path);
  if (error_number == 0) {
    return fail(fmt::format(
        "legacy external-app socket {} is already owned by another Kestro desktop runtime",
        path.string()));
  }
  if (error_number == ENOENT) return ok();
  if (error_number != ECONNREFUSED) {
    return fail(fmt::format("cannot safely reuse legacy external-app socket {}: {}", path.string(),
                            errno_text(error_number)));
  }
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return fail(
        fmt::format("remove stale external-app socket {}: {}", path.string(), errno_text(errno)));
  }
  return ok();
}

Result<int> bind_listener(const fs::path& path) {
  auto failed = [&](int error_number) {
    return fail(fmt::format("bind {}: {}", path.string(), errno_text(error_number)));
  };
  sockaddr_un address;
  if (!fill_address(path, address)) return failed(ENAMETOOLONG);
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return failed(errno);
  // The folder is ours and 0700, so nobody else can reach the socket before its mode is set.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 128) != 0) {
    // The errno of whichever of the three calls failed, kept before close can change it.
    int error_number = errno;
    ::close(fd);
    return failed(error_number);
  }
  return fd;
}

}  // namespace

Server::Server(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}

Server::~Server() {
  stop();
}

void Server::stop() {
  {
    std::lock_guard lock(shared_->mutex);
    // A later call returns at once, so the destructor may follow an explicit stop.
    if (shared_->stopping) return;
    shared_->stopping = true;
  }
  ::shutdown(shared_->listener, SHUT_RDWR);
  // Joined before the listener is closed, so accept4 never runs on a number that has been reused.
  // With this thread gone, no further connection can be added to the set.
  if (shared_->accept_thread.joinable()) shared_->accept_thread.join();
  ::close(shared_->listener);
  // Wake every connection: readers by the shutdown, waiters by closing their channels. The
  // sockets are shut first, so a waiter woken here never gets its reply out to a peer that the
  // stop has already let go: every peer sees the same end, whichever thread runs first.
  {
    std::lock_guard lock(shared_->mutex);
    for (int fd : shared_->connections) ::shutdown(fd, SHUT_RDWR);
  }
  {
    // Poison must not keep the waiters from being woken. close_sender only sets a flag and
    // notifies, so the map is held briefly; the woken threads then need this lock to remove their
    // entries.
    auto guard = shared_->state.pending_replies->lock_ignoring_poison();
    for (auto& [id, channel] : *guard) channel->close_sender();
  }
  std::unique_lock lock(shared_->mutex);
  // Connection threads erase their socket as their last step, so an empty set means that none is
  // still serving a peer.
  shared_->cv.wait(lock, [&] { return shared_->connections.empty(); });
}

const fs::path& Server::path() const {
  return shared_->path;
}

// Only a path over the limit goes through the alias, a link under alias_root named after the
// directory's last component; both paths lead to the same socket file. The shortened path is not
// measured again here: fill_address refuses it if it is still too long.
Result<fs::path> socket_path(const fs::path& directory, std::string_view file_name,
                             const fs::path& alias_root) {
  fs::path path = directory / std::string(file_name);
  if (path.string().size() <= kMaxSocketPathBytes) return path;
  auto link = alias_link(directory, alias_root);
  if (!link) return fail(link.error());
  return *link / std::string(file_name);
}

Result<std::unique_ptr<Server>> start(std::shared_ptr<ExternalEventEmitter> emitter,
                                      ExternalAppState state, ServerSettings settings) {
  fs::path directory = runtime_paths::legacy_external_app_temp_directory();
  std::string file_name =
      runtime_paths::safe_segment(base::env::get("APP_ID"), "io.kestro") + ".ea.sock";
  if (auto s = runtime_paths::ensure_private_directory(directory); !s) {
    return fail(fmt::format("create legacy external-app socket directory {}: {}",
                            directory.string(), s.error()));
  }
  auto path = socket_path(directory, file_name, settings.alias_root);
  if (!path) return fail(path.error());
  // Must come before the bind, which fails when a file already exists at the path.
  if (auto s = clear_stale(*path); !s) return fail(s.error());
  auto listener = bind_listener(*path);
  if (!listener) return fail(listener.error());

  auto shared = std::make_shared<Server::Shared>();
  shared->emitter = std::move(emitter);
  shared->state = std::move(state);
  // Read before the next line moves settings away.
  shared->peer_uid = settings.peer_uid.value_or(::geteuid());
  shared->settings = std::move(settings);
  shared->path = *path;
  shared->listener = *listener;
  try {
    shared->accept_thread = std::thread(serve_unix, shared);
  } catch (const std::system_error& e) {
    ::close(*listener);
    return fail(fmt::format("bind {}: {}", path->string(), e.what()));
  }
  // From here on the Server's destructor ends the accept thread and closes the listener.
  return std::make_unique<Server>(std::move(shared));
}

Status respond(const ExternalAppState& state, std::string_view request_id, bool success,
               const std::optional<std::string>& error) {
  std::shared_ptr<ReplyChannel> channel;
  {
    auto guard = state.pending_replies->lock(kPendingPoisoned);
    if (!guard) return fail(guard.error());
    auto it = (*guard)->find(request_id);
    if (it == (*guard)->end()) return fail("unknown or expired external-app request");
    // Taken out of the map before sending, so a second answer to the same id finds nothing. The
    // lock is released first as well, because send blocks until the delivery is reported or its
    // limit passes, and other requests need the map meanwhile.
    channel = std::move(it->second);
    (*guard)->erase(it);
  }
  // The error text counts only without success; a refusal that brings none gets the default text.
  Status answer = success ? ok() : Status(fail(error.value_or("Vous n'avez pas l'accès")));
  auto delivered = channel->send(std::move(answer));
  // These two texts must stay equal to those in ReplyChannel::send. They pass unchanged because
  // they mean a late answer or an unreported outcome; another error comes from writing the reply
  // and is given as a lost peer.
  if (!delivered && delivered.error() != "external-app request already timed out" &&
      delivered.error() != "external-app reply was not delivered in time") {
    return fail(fmt::format("external-app peer is gone: {}", delivered.error()));
  }
  return delivered;
}

}  // namespace vessa::external_app
