#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>

namespace vessa::test {

// A tiny HTTP/1.0 server on 127.0.0.1 serving fixed pages, one connection at a time. Enough to give
// a web view pages of two different origins (two servers, two ports). A held path is answered only
// once the test releases it, which keeps a navigation to it pending for as long as a test needs;
// a page in two parts sends its first part at once and the rest only once the test releases it.
class LoopbackHttp {
 public:
  LoopbackHttp() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0)
      throw std::runtime_error("loopback server could not bind");
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  ~LoopbackHttp() {
    {
      std::lock_guard guard(lock_);
      stop_ = true;
      released_ = true;
    }
    changed_.notify_all();
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }

  void page(const std::string& path, std::string html) {
    std::lock_guard guard(lock_);
    pages_[path] = std::move(html);
  }
  // Serves `first` + `rest` at `path`, holding `rest` back until `release`.
  void page_in_two_parts(const std::string& path, const std::string& first,
                         const std::string& rest) {
    std::lock_guard guard(lock_);
    pages_[path] = first + rest;
    first_parts_[path] = first.size();
    released_ = false;
  }
  // Answers `path` with a 302 to `location`.
  void redirect(const std::string& path, std::string location) {
    std::lock_guard guard(lock_);
    redirects_[path] = std::move(location);
  }
  // Requests for `path` wait until `release`.
  void hold(const std::string& path) {
    std::lock_guard guard(lock_);
    held_ = path;
    released_ = false;
  }
  void release() {
    {
      std::lock_guard guard(lock_);
      released_ = true;
    }
    changed_.notify_all();
  }
  // Whether a request for the held path has arrived.
  bool held_request_seen() {
    std::lock_guard guard(lock_);
    return held_seen_;
  }
  std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) {
        if (stop_) return;
        continue;
      }
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::string path;
      auto space = request.find(' ');
      if (space != std::string::npos)
        path = request.substr(space + 1, request.find(' ', space + 1) - space - 1);
      std::string body;
      bool found = false;
      std::string location;
      size_t first_part = std::string::npos;
      {
        std::unique_lock guard(lock_);
        if (!held_.empty() && path == held_) {
          held_seen_ = true;
          changed_.wait(guard, [&] { return released_; });
        }
        auto it = pages_.find(path);
        if (it != pages_.end()) {
          body = it->second;
          found = true;
        }
        if (auto r = redirects_.find(path); r != redirects_.end()) location = r->second;
        if (auto f = first_parts_.find(path); f != first_parts_.end()) first_part = f->second;
      }
      std::string status = !location.empty() ? "HTTP/1.0 302 Found\r\nLocation: " + location
                           : found           ? "HTTP/1.0 200 OK"
                                             : "HTTP/1.0 404 Not Found";
      std::string head = status + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n";
      if (first_part == std::string::npos) {
        send_all(client, head + body);
      } else if (send_all(client, head + body.substr(0, first_part))) {
        std::unique_lock guard(lock_);
        changed_.wait(guard, [&] { return released_; });
        guard.unlock();
        send_all(client, body.substr(first_part));
      }
      ::close(client);
    }
  }

  static bool send_all(int client, const std::string& out) {
    size_t sent = 0;
    while (sent < out.size()) {
      ssize_t n = ::send(client, out.data() + sent, out.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) return false;
      sent += static_cast<size_t>(n);
    }
    return true;
  }

  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::mutex lock_;
  std::condition_variable changed_;
  std::map<std::string, std::string> pages_;
  std::map<std::string, std::string> redirects_;
  std::map<std::string, size_t> first_parts_;
  std::string held_;
  bool released_ = true;
  bool held_seen_ = false;
  std::thread thread_;
};

}  // namespace vessa::test
