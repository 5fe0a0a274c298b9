#pragma once

// A peer of the external-app socket, as the components beside the Adobe hosts are: it connects,
// sends framed messages (whole or as raw bytes) and reads framed replies with a deadline.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/eventually.hpp"

namespace vessa::test {

class ExternalAppClient {
 public:
  // Connects to `path`; `connected()` tells whether that worked.
  explicit ExternalAppClient(const std::string& path);
  ~ExternalAppClient();
  ExternalAppClient(const ExternalAppClient&) = delete;
  ExternalAppClient& operator=(const ExternalAppClient&) = delete;

  [[nodiscard]] bool connected() const { return fd_ >= 0; }
  // The frames of `payload` under `frame_id`.
  bool send_message(std::string_view frame_id, std::string_view payload);
  bool send_json(std::string_view frame_id, const nlohmann::json& message);
  bool send_raw(std::string_view bytes);
  // The next complete message, parsed; none on time-out, end of stream or bad framing.
  std::optional<nlohmann::json> read_reply(std::chrono::milliseconds timeout = kHangGuard);
  // True when the server has ended the connection (end of stream or reset) within `timeout`.
  bool closed_by_server(std::chrono::milliseconds timeout = kHangGuard);
  void close();

 private:
  int fd_ = -1;
  std::string buffer_;
};

}  // namespace vessa::test
