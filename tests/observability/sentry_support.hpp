#pragma once

#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "observability/sentry_native/sentry_native.hpp"

namespace vessa::test {

// Keeps what the client would have sent.
struct SentEnvelopes {
  std::mutex mutex;
  std::vector<std::string> envelopes;
  std::vector<std::string> take() {
    std::lock_guard lock(mutex);
    return std::move(envelopes);
  }
};

class RecordingTransport : public observability::sentry_native::Transport {
 public:
  explicit RecordingTransport(std::shared_ptr<SentEnvelopes> sink) : sink_(std::move(sink)) {}
  Status send(const std::string& envelope) override {
    std::lock_guard lock(sink_->mutex);
    sink_->envelopes.push_back(envelope);
    return ok();
  }

 private:
  std::shared_ptr<SentEnvelopes> sink_;
};

struct ParsedEnvelope {
  nlohmann::json header, item, event;
};

// Header line, item header line with the payload's byte length, payload, newline.
inline ParsedEnvelope parse_envelope(const std::string& text) {
  ParsedEnvelope parsed;
  auto first = text.find('\n');
  parsed.header = nlohmann::json::parse(text.substr(0, first));
  auto second = text.find('\n', first + 1);
  parsed.item = nlohmann::json::parse(text.substr(first + 1, second - first - 1));
  size_t length = parsed.item["length"].get<size_t>();
  parsed.event = nlohmann::json::parse(text.substr(second + 1, length));
  return parsed;
}

inline observability::sentry_native::CompiledSettings test_settings(std::string dsn) {
  return {std::move(dsn),
          "kestro-vessa@2.4.0",
          "production",
          "macos-universal",
          "0123456789ABCDEF0123456789abcdef01234567",
          "2.4.0"};
}

}  // namespace vessa::test
