#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>

namespace vessa::test {

// A test CA and a server certificate it signed, made once per test process with the openssl
// tool. The server certificate names localhost, 127.0.0.1, ::1, kestro.example and
// *.kestro.example, so a client can reach the loopback server under a public-looking name
// mapped to 127.0.0.1.
struct TestCertificates {
  std::filesystem::path ca;    // PEM, to hand to the client as its extra CA file
  std::filesystem::path cert;  // server certificate (PEM)
  std::filesystem::path key;   // server key (PEM)
};
const TestCertificates& test_certificates();

struct RecordedRequest {
  std::string method;
  std::string path;
  std::string target;  // path with its query as sent
  std::multimap<std::string, std::string, httplib::detail::ci> headers;
  std::string body;
  [[nodiscard]] std::string header(const std::string& name) const;
};

// A loopback HTTP or HTTPS server on an ephemeral port of 127.0.0.1 whose routes a test scripts.
// Register routes, then start(); stop() (or the destructor) ends it and releases stalled
// handlers.
class HttpServer {
 public:
  enum class Scheme { http, https };
  using Handler = httplib::Server::Handler;

  explicit HttpServer(Scheme scheme = Scheme::http);
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // A GET route also answers HEAD. Patterns are httplib's (regular expressions).
  HttpServer& get(const std::string& pattern, Handler handler);
  HttpServer& post(const std::string& pattern, Handler handler);

  // Binds and starts serving; answers the port.
  int start();
  void stop();
  // After stop(): serves the same routes again on the port it had (clients that were told the
  // port, or a host mapping to it, reach it again); answers the port.
  int restart();

  [[nodiscard]] int port() const { return port_; }
  bool https() const { return scheme_ == Scheme::https; }
  // "http://127.0.0.1:<port><path>", or with another host name (for a name mapped to loopback).
  std::string url(const std::string& path = "/", const std::string& host = "127.0.0.1") const;
  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;

  // For handlers that stall: waits until the server stops or `limit` passes; true when stopping.
  bool wait_for_stop(std::chrono::milliseconds limit);

  httplib::Server& raw() { return *server_; }

  // Scripted answers.
  static Handler status(int code, const std::string& body = {},
                        const std::string& content_type = "text/plain");
  static Handler redirect(int code, const std::string& location);
  // Declares `declared` bytes and sends `actual` of the pattern (shorter: the connection is
  // closed early; longer: the extra bytes follow the declared ones).
  static Handler body_with_length(std::uint64_t declared, std::uint64_t actual);
  // A body of `size` pattern bytes in chunked encoding (no Content-Length).
  static Handler chunked(std::uint64_t size, std::size_t chunk = 65536);
  // The byte at offset i of the pattern bodies.
  static char pattern_byte(std::uint64_t i) { return static_cast<char>((i * 7 + i / 251) & 0xFF); }
  static std::string pattern(std::uint64_t size);
  // Sends `sent` of `declared` bytes, then stalls until the server stops.
  Handler stalled(std::uint64_t declared, std::uint64_t sent);

 private:
  Scheme scheme_;
  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::vector<RecordedRequest> requests_;
};

// Accepts TCP connections on 127.0.0.1 and never says a word: TLS handshakes and requests go
// unanswered until it is destroyed.
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  [[nodiscard]] int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  std::thread thread_;
};

// A port of 127.0.0.1 that nothing listens on: the system picks a free one for a socket that is
// closed again at once. Throws when no socket can be bound.
int unused_loopback_port();

}  // namespace vessa::test
