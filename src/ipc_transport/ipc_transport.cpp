#include "ipc_transport/ipc_transport.hpp"

#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace vessa::ipc_transport {
namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPollInterval = std::chrono::milliseconds(10);

tl::unexpected<TransportError> io_failure(IoError e) {
  return tl::unexpected<TransportError>(TransportError::from_io(std::move(e)));
}

}  // namespace

IoError IoError::from_errno(int error_number) {
  Category category = Category::Other;
  if (error_number == EAGAIN || error_number == EWOULDBLOCK) category = Category::WouldBlock;
  if (error_number == EINTR) category = Category::Interrupted;
  if (error_number == ETIMEDOUT) category = Category::TimedOut;
  return {category, base::os_error(error_number)};
}

std::string TransportError::text() const {
  if (kind == Kind::Io) return fmt::format("IPC transport I/O error: {}", io.text);
  return fmt::format("IPC transport protocol error: {}", protocol.text());
}

IoError write_timeout() {
  return {IoError::Category::TimedOut, "IPC write timed out waiting for stream capacity"};
}

tl::expected<void, IoError> wait_for_write_capacity(const WriteOptions& options) {
  auto now = Clock::now();
  if (now >= options.deadline) return tl::unexpected<IoError>(write_timeout());
  std::this_thread::sleep_for(std::min<Clock::duration>(options.deadline - now, kPollInterval));
  return {};
}

namespace {

// The writer's loop; `wait` is called when the stream has no room and ends the write with its
// error when the deadline has passed.
template <typename Wait>
tl::expected<void, TransportError> write_frames_with(const WriteOnce& write, std::string_view id,
                                                     std::string_view payload,
                                                     const WriteOptions& options, Wait&& wait) {
  auto frames = ipc_protocol::frame_message(id, payload);
  if (!frames) {
    return tl::unexpected<TransportError>(TransportError::from_protocol(std::move(frames.error())));
  }
  for (const std::string& frame : *frames) {
    std::string_view rest = frame;
    while (!rest.empty()) {
      if (Clock::now() >= options.deadline) return io_failure(write_timeout());
      auto written = write(rest);
      if (written && *written > 0) {
        rest.remove_prefix(std::min(*written, rest.size()));
        continue;
      }
      if (written) {
        if (!options.wait_on_zero_write) {
          return io_failure(
              {IoError::Category::WriteZero, "IPC stream accepted zero bytes while writing"});
        }
        if (auto waited = wait(); !waited) return io_failure(std::move(waited.error()));
        continue;
      }
      switch (written.error().category) {
        case IoError::Category::WouldBlock:
          if (auto waited = wait(); !waited) return io_failure(std::move(waited.error()));
          break;
        case IoError::Category::Interrupted:
          break;
        default:
          return io_failure(std::move(written.error()));
      }
    }
  }
  return {};
}

}  // namespace

tl::expected<void, TransportError> write_message_nonblocking(const WriteOnce& write,
                                                             std::string_view id,
                                                             std::string_view payload,
                                                             const WriteOptions& options) {
  return write_frames_with(write, id, payload, options,
                           [&] { return wait_for_write_capacity(options); });
}

tl::expected<void, TransportError> write_message_nonblocking(int socket, std::string_view id,
                                                             std::string_view payload,
                                                             const WriteOptions& options) {
  WriteOnce write = [socket](std::string_view bytes) -> IoResult<std::size_t> {
    ssize_t n = ::send(socket, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return tl::unexpected<IoError>(IoError::from_errno(errno));
    return static_cast<std::size_t>(n);
  };
  // On a real socket the wait is a poll for room, bounded like the sleep (the time left or
  // 10 ms): the writer goes on as soon as the peer has read, instead of after a fixed nap.
  auto wait_for_room = [&]() -> tl::expected<void, IoError> {
    auto now = Clock::now();
    if (now >= options.deadline) return tl::unexpected<IoError>(write_timeout());
    auto wait = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::min<Clock::duration>(options.deadline - now, kPollInterval));
    timespec bound{static_cast<time_t>(wait.count() / 1000000000),
                   static_cast<long>(wait.count() % 1000000000)};
    pollfd p{socket, POLLOUT, 0};
    (void)::ppoll(&p, 1, &bound, nullptr);
    return {};
  };
  return write_frames_with(write, id, payload, options, wait_for_room);
}

}  // namespace vessa::ipc_transport
