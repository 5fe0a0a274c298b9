#include "ipc_transport/ipc_transport.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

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

tl::expected<void, TransportError> write_message_nonblocking(const WriteOnce& write,
                                                             std::string_view id,
                                                             std::string_view payload,
                                                             const WriteOptions& options) {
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
        if (auto waited = wait_for_write_capacity(options); !waited) {
          return io_failure(std::move(waited.error()));
        }
        continue;
      }
      switch (written.error().category) {
        case IoError::Category::WouldBlock:
          if (auto waited = wait_for_write_capacity(options); !waited) {
            return io_failure(std::move(waited.error()));
          }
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

tl::expected<void, TransportError> write_message_nonblocking(int socket, std::string_view id,
                                                             std::string_view payload,
                                                             const WriteOptions& options) {
  auto frames = ipc_protocol::frame_message(id, payload);
  if (!frames) {
    return tl::unexpected<TransportError>(TransportError::from_protocol(std::move(frames.error())));
  }
  // The same loop as above, but each attempt hands the socket the rest of the current frame and
  // the frames after it (each frame stays its own buffer): a 64 KiB message is one system call,
  // not seventeen. A wait is a poll for room with the same bound as the sleep (the time left or
  // 10 ms), so the writer goes on as soon as the peer has read.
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
  constexpr std::size_t kFramesPerAttempt = 64;
  const std::vector<std::string>& all = *frames;
  std::size_t frame = 0;   // the first frame not fully written
  std::size_t offset = 0;  // bytes of it already written
  while (frame < all.size()) {
    if (Clock::now() >= options.deadline) return io_failure(write_timeout());
    iovec parts[kFramesPerAttempt];
    std::size_t count = 0;
    for (std::size_t f = frame; f < all.size() && count < kFramesPerAttempt; ++f, ++count) {
      std::size_t skip = f == frame ? offset : 0;
      parts[count].iov_base = const_cast<char*>(all[f].data() + skip);
      parts[count].iov_len = all[f].size() - skip;
    }
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      auto written = static_cast<std::size_t>(n);
      while (written > 0) {
        std::size_t left = all[frame].size() - offset;
        if (written < left) {
          offset += written;
          break;
        }
        written -= left;
        ++frame;
        offset = 0;
      }
      continue;
    }
    if (n == 0) {
      if (!options.wait_on_zero_write) {
        return io_failure(
            {IoError::Category::WriteZero, "IPC stream accepted zero bytes while writing"});
      }
      if (auto waited = wait_for_room(); !waited) return io_failure(std::move(waited.error()));
      continue;
    }
    IoError failure = IoError::from_errno(errno);
    switch (failure.category) {
      case IoError::Category::WouldBlock:
        if (auto waited = wait_for_room(); !waited) return io_failure(std::move(waited.error()));
        break;
      case IoError::Category::Interrupted:
        break;
      default:
        return io_failure(std::move(failure));
    }
  }
  return {};
}

}  // namespace vessa::ipc_transport
