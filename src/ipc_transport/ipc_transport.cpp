#include "ipc_transport/ipc_transport.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <thread>
#include <vector>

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

// The one writer loop, over the message's bytes as a list of pieces. Each attempt hands `offer`
// the unwritten rest of the current piece and up to `per_attempt - 1` pieces after it, as
// separate buffers, and learns how many bytes were taken; a full stream (or, when the options say
// so, a write of zero bytes) means a `wait` for room. The deadline is checked before every
// attempt.
template <typename Offer, typename Wait>
tl::expected<void, TransportError> write_pieces(const std::vector<std::string_view>& all,
                                                const WriteOptions& options,
                                                std::size_t per_attempt, Offer offer, Wait wait) {
  constexpr std::size_t kMaxPerAttempt = 1024;  // the system's limit of buffers per call
  per_attempt = std::min(per_attempt, kMaxPerAttempt);
  std::size_t piece = 0;   // the first piece not fully written
  std::size_t offset = 0;  // bytes of it already written
  std::vector<iovec> parts(std::min(per_attempt, all.size()));
  while (piece < all.size()) {
    if (Clock::now() >= options.deadline) return io_failure(write_timeout());
    std::size_t count = 0;
    std::size_t offered = 0;
    for (std::size_t p = piece; p < all.size() && count < per_attempt; ++p, ++count) {
      std::size_t skip = p == piece ? offset : 0;
      parts[count].iov_base = const_cast<char*>(all[p].data() + skip);
      parts[count].iov_len = all[p].size() - skip;
      offered += parts[count].iov_len;
    }
    IoResult<std::size_t> taken = offer(parts.data(), count);
    if (taken && *taken > 0) {
      // A writer that claims more than it was offered has written what it was offered.
      std::size_t written = std::min(*taken, offered);
      while (written > 0) {
        std::size_t left = all[piece].size() - offset;
        if (written < left) {
          offset += written;
          break;
        }
        written -= left;
        ++piece;
        offset = 0;
      }
      continue;
    }
    if (taken) {
      if (!options.wait_on_zero_write) {
        return io_failure(
            {IoError::Category::WriteZero, "IPC stream accepted zero bytes while writing"});
      }
      if (auto waited = wait(); !waited) return io_failure(std::move(waited.error()));
      continue;
    }
    switch (taken.error().category) {
      case IoError::Category::WouldBlock:
        if (auto waited = wait(); !waited) return io_failure(std::move(waited.error()));
        break;
      case IoError::Category::Interrupted:
        break;
      default:
        return io_failure(std::move(taken.error()));
    }
  }
  return {};
}

}  // namespace

tl::expected<void, TransportError> write_message_nonblocking(const WriteOnce& write,
                                                             std::string_view id,
                                                             std::string_view payload,
                                                             const WriteOptions& options) {
  auto frames = ipc_protocol::frame_message(id, payload);
  if (!frames) {
    return tl::unexpected<TransportError>(TransportError::from_protocol(std::move(frames.error())));
  }
  // One piece per frame and one frame per attempt: each write is offered the rest of its frame.
  std::vector<std::string_view> pieces(frames->begin(), frames->end());
  return write_pieces(
      pieces, options, 1,
      [&](const iovec* parts, std::size_t) {
        return write(
            std::string_view(static_cast<const char*>(parts[0].iov_base), parts[0].iov_len));
      },
      [&] { return wait_for_write_capacity(options); });
}

tl::expected<void, TransportError> write_message_nonblocking(int socket, std::string_view id,
                                                             std::string_view payload,
                                                             const WriteOptions& options) {
  // The frames go out as pieces gathered by the system (header, a view of the payload, padding,
  // terminator), so the payload is copied only by the kernel, and every attempt offers all that
  // is left: a 64 KiB message is one system call, not seventeen. A wait is a poll for room with
  // the same bound as the sleep (the time left or 10 ms), so the writer goes on as soon as the
  // peer has read.
  auto frames = ipc_protocol::frame_pieces(id, payload);
  if (!frames) {
    return tl::unexpected<TransportError>(TransportError::from_protocol(std::move(frames.error())));
  }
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
  auto send = [&](iovec* parts, std::size_t count) -> IoResult<std::size_t> {
    msghdr message{};
    message.msg_iov = parts;
    message.msg_iovlen = count;
    ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0) return tl::unexpected<IoError>(IoError::from_errno(errno));
    return static_cast<std::size_t>(n);
  };
  return write_pieces(frames->pieces, options, SIZE_MAX, send, wait_for_room);
}

}  // namespace vessa::ipc_transport
