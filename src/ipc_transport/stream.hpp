#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <string>

#include "ipc_transport/ipc_transport.hpp"

namespace vessa::ipc_transport {

// Whether a path fits a Unix-domain socket address: the system's ENAMETOOLONG text (ENOENT for
// an empty path) when it does not.
IoResult<void> check_socket_path(const std::string& path);

// A connected Unix-domain stream socket, closed when dropped.
class UnixStream {
 public:
  UnixStream() = default;
  explicit UnixStream(int fd) : fd_(fd) {}
  ~UnixStream();
  UnixStream(UnixStream&& other) noexcept;
  UnixStream& operator=(UnixStream&& other) noexcept;
  UnixStream(const UnixStream&) = delete;
  UnixStream& operator=(const UnixStream&) = delete;

  // Connects in blocking mode, waiting at most `timeout` for a listener whose backlog is full
  // (the socket keeps that send time-out).
  // A path that does not fit a socket address fails with the system's ENAMETOOLONG text.
  static IoResult<UnixStream> connect(const std::string& path, std::chrono::milliseconds timeout);
  // The same wait, the stream left non-blocking. A listener with room takes the connection at
  // once, with no more system calls than the socket and the connect; only a full backlog makes
  // it wait, blocking and bounded by `timeout` as above, before the stream is made non-blocking.
  static IoResult<UnixStream> connect_nonblocking(const std::string& path,
                                                  std::chrono::milliseconds timeout);

  IoResult<void> set_nonblocking(bool on);
  // Up to `size` bytes; 0 is the end of the stream.
  IoResult<std::size_t> read(char* data, std::size_t size);
  IoResult<std::size_t> write(std::string_view bytes);
  // The user id of the process on the other end (SO_PEERCRED).
  IoResult<uid_t> peer_uid() const;

  int fd() const { return fd_; }
  void close();

 private:
  int fd_ = -1;
};

}  // namespace vessa::ipc_transport
