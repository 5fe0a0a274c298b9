#include "ipc_transport/stream.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace vessa::ipc_transport {
namespace {

tl::unexpected<IoError> last_error() {
  return tl::unexpected<IoError>(IoError::from_errno(errno));
}

}  // namespace

IoResult<void> check_socket_path(const std::string& path) {
  if (path.empty()) return tl::unexpected<IoError>(IoError::from_errno(ENOENT));
  if (path.size() >= sizeof(sockaddr_un::sun_path) || path.find('\0') != std::string::npos) {
    return tl::unexpected<IoError>(IoError::from_errno(ENAMETOOLONG));
  }
  return {};
}

UnixStream::~UnixStream() {
  close();
}

UnixStream::UnixStream(UnixStream&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

UnixStream& UnixStream::operator=(UnixStream&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

void UnixStream::close() {
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

namespace {

// The address of the socket at `path`, once the path is one an address can hold.
IoResult<sockaddr_un> socket_address(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (auto usable = check_socket_path(path); !usable)
    return tl::unexpected<IoError>(usable.error());
  std::memcpy(address.sun_path, path.data(), path.size());
  return address;
}

int connect_to(int fd, const sockaddr_un& address) {
  int rc;
  do {
    rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  } while (rc != 0 && errno == EINTR);
  return rc;
}

}  // namespace

IoResult<UnixStream> UnixStream::connect(const std::string& path,
                                         std::chrono::milliseconds timeout) {
  auto address = socket_address(path);
  if (!address) return tl::unexpected<IoError>(address.error());
  UnixStream stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (stream.fd_ < 0) return last_error();
  // A Unix-domain connect waits for room in a full backlog for the send time-out; bounding it
  // keeps a wedged service from holding the caller past its own time-out.
  auto ms = std::max<std::chrono::milliseconds::rep>(timeout.count(), 1);
  timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
  if (::setsockopt(stream.fd_, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv) != 0) return last_error();
  int rc = connect_to(stream.fd_, *address);
  if (rc != 0) {
    if (errno == EAGAIN) return tl::unexpected<IoError>(IoError::from_errno(ETIMEDOUT));
    return last_error();
  }
  // The send time-out stays: callers either write non-blocking or want the same bound on writes.
  return stream;
}

IoResult<UnixStream> UnixStream::connect_nonblocking(const std::string& path,
                                                     std::chrono::milliseconds timeout) {
  auto address = socket_address(path);
  if (!address) return tl::unexpected<IoError>(address.error());
  UnixStream stream(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (stream.fd_ < 0) return last_error();
  int rc = connect_to(stream.fd_, *address);
  if (rc == 0) return stream;
  // A Unix-domain connect completes at once or finds the listener's backlog full (EAGAIN); only
  // then is it made again the blocking, bounded way.
  if (errno != EAGAIN) return last_error();
  stream.close();
  auto waited = connect(path, timeout);
  if (!waited) return waited;
  if (auto nonblocking = waited->set_nonblocking(true); !nonblocking)
    return tl::unexpected<IoError>(nonblocking.error());
  return waited;
}

IoResult<void> UnixStream::set_nonblocking(bool on) {
  int flags = ::fcntl(fd_, F_GETFL);
  if (flags < 0) return last_error();
  flags = on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
  if (::fcntl(fd_, F_SETFL, flags) != 0) return last_error();
  return {};
}

IoResult<std::size_t> UnixStream::read(char* data, std::size_t size) {
  ssize_t n = ::recv(fd_, data, size, 0);
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

IoResult<std::size_t> UnixStream::write(std::string_view bytes) {
  ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
  if (n < 0) return last_error();
  return static_cast<std::size_t>(n);
}

IoResult<uid_t> UnixStream::peer_uid() const {
  ucred credentials{};
  socklen_t length = sizeof credentials;
  if (::getsockopt(fd_, SOL_SOCKET, SO_PEERCRED, &credentials, &length) != 0) return last_error();
  return credentials.uid;
}

}  // namespace vessa::ipc_transport
