/*
 * Opens one Unix stream connection in the constructor and keeps its descriptor in fd_, where -1
 * stands for no connection. Outgoing text passes from send_json through send_message, which cuts
 * it into frames, to send_raw, which writes the bytes. In the other direction, read_reply feeds
 * what it reads to a frame decoder and a reassembler until one message is whole.
 */
#include "support/external_app_client.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "ipc_protocol/ipc_protocol.hpp"

namespace vessa::test {

ExternalAppClient::ExternalAppClient(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // A path as long as sun_path itself is refused too, so the zeroed array keeps a terminating zero
  // after the copy.
  if (path.size() >= sizeof address.sun_path) return;
  std::memcpy(address.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return;
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    ::close(fd);
    return;
  }
  fd_ = fd;
}

ExternalAppClient::~ExternalAppClient() {
  close();
}

void ExternalAppClient::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

bool ExternalAppClient::send_raw(std::string_view bytes) {
  while (!bytes.empty()) {
    // One send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a peer that has
    // gone into a false answer instead of a SIGPIPE that would end the test.
    ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool ExternalAppClient::send_message(std::string_view frame_id, std::string_view payload) {
  auto frames = ipc_protocol::frame_message(frame_id, payload);
  if (!frames) return false;
  for (const auto& frame : *frames) {
    if (!send_raw(frame)) return false;
  }
  return true;
}

bool ExternalAppClient::send_json(std::string_view frame_id, const nlohmann::json& message) {
  return send_message(frame_id, message.dump());
}

std::optional<nlohmann::json> ExternalAppClient::read_reply(std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  ipc_protocol::FrameDecoder decoder;
  ipc_protocol::Reassembler reassembler;
  for (;;) {
    // The time left is worked out anew each round, so a peer that trickles bytes cannot stretch
    // the wait far beyond the time-out.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
    char buffer[8192];
    ssize_t n = ::read(fd_, buffer, sizeof buffer);
    if (n <= 0) return std::nullopt;
    auto chunks = decoder.push(std::string_view(buffer, static_cast<std::size_t>(n)));
    if (!chunks) return std::nullopt;
    for (auto& chunk : *chunks) {
      auto complete = reassembler.push(chunk.header, chunk.chunk);
      if (!complete) return std::nullopt;
      if (*complete) return nlohmann::json::parse(**complete);
    }
  }
}

bool ExternalAppClient::closed_by_server(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
  char byte;
  // The peek leaves a waiting byte for read_reply. Such a byte means the stream has not ended yet,
  // so the answer is then false.
  ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

}  // namespace vessa::test
