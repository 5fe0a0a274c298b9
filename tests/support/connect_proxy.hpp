#pragma once

#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vessa::test {

// A loopback HTTP proxy that only tunnels: a CONNECT for a name and port it has a route for is
// joined to that route's loopback port; any other request is refused (403), and a route whose
// server is down answers 502. The web views of a trusted test run reach https://name/ through it
// while the servers listen on ephemeral ports. Stops (and cuts every tunnel) when destroyed.
class ConnectProxy {
 public:
  struct Route {
    std::string host;
    int port = 443;
    int target_port = 0;  // on 127.0.0.1
  };

  explicit ConnectProxy(std::vector<Route> routes);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  [[nodiscard]] int port() const { return port_; }
  // "http://127.0.0.1:<port>"
  [[nodiscard]] std::string uri() const;
  // "host:port" of every CONNECT tunnelled so far, in order.
  [[nodiscard]] std::vector<std::string> tunnels() const;

 private:
  void serve(int client);

  std::vector<Route> routes_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  int port_ = 0;
  mutable std::mutex lock_;
  std::vector<std::string> tunnels_;
  std::vector<std::thread> connections_;
  std::thread thread_;
};

}  // namespace vessa::test
