#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/eventually.hpp"

namespace vessa::test {

// A hostile HTTP peer: a raw TCP server on an ephemeral port of 127.0.0.1 that answers each
// connection with exactly the bytes a test scripts (a trailer that looks like a status line, two
// lengths, a transfer coding never asked for, a reset in mid-body, silence). Connections are
// served one at a time on the server's thread; the request head (and a body of the length it
// declares) is read and recorded before the script runs, and the connection is closed when the
// script returns. Every wait is bounded and ends when the server is destroyed.
class RawServer {
 public:
  class Connection {
   public:
    // The request as received: head, then body.
    [[nodiscard]] const std::string& request() const { return request_; }
    // The request target of the request line ("/path?query").
    [[nodiscard]] std::string target() const;
    // Writes all of `bytes`; false when the peer has gone.
    bool send(std::string_view bytes);
    // Ends the connection with a TCP reset instead of an orderly close.
    void reset();
    // Waits without answering until the server is destroyed or `limit` passes.
    void hold(std::chrono::milliseconds limit = kHangGuard);

   private:
    friend class RawServer;
    Connection(int fd, int wake_fd, std::string request)
        : fd_(fd), wake_fd_(wake_fd), request_(std::move(request)) {}
    int fd_;
    int wake_fd_;
    std::string request_;
    bool reset_ = false;
  };
  using Script = std::function<void(Connection&)>;

  explicit RawServer(Script script);
  ~RawServer();
  RawServer(const RawServer&) = delete;
  RawServer& operator=(const RawServer&) = delete;

  int port() const { return port_; }
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;
  // Every request received so far, in order.
  std::vector<std::string> requests() const;

  // The status line ("HTTP/1.1 200 OK") and the header lines, each ending in CR LF, then
  // "Connection: close" and the blank line.
  static std::string head(std::string_view status_line, const std::vector<std::string>& lines);
  // One chunk of chunked coding: its size in hex, CR LF, the data, CR LF.
  static std::string chunk(std::string_view data);

 private:
  void serve(int fd);

  Script script_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex mutex_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

}  // namespace vessa::test
