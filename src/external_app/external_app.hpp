#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.hpp"
#include "base/result.hpp"

namespace vessa::framework {
class App;
}

namespace vessa::external_app {

// Exactly 21 bytes, each an ASCII letter, a digit, "_" or "-": the ids of external-app messages
// and frames and of display deliveries.
bool valid_request_id(std::string_view text);

// Sends a page event to every page listener of the application.
class ExternalEventEmitter {
 public:
  virtual ~ExternalEventEmitter() = default;
  virtual Status emit_external(const std::string& event, const base::json::Json& payload) = 0;
};

// The application handle as an emitter: the framework's application-wide emit.
class AppEventEmitter final : public ExternalEventEmitter {
 public:
  explicit AppEventEmitter(framework::App& app) : app_(app) {}
  Status emit_external(const std::string& event, const base::json::Json& payload) override;

 private:
  framework::App& app_;
};

// The one-shot channel between the page's answer (`respond`, on the command thread) and the
// connection that waits for it. The page's answer is success or an error text; the waiting side
// reports back whether the reply reached its peer, so that an answer to a peer that has gone is
// not taken for a delivered one.
class ReplyChannel {
 public:
  enum class Received { Answer, TimedOut, Closed };

  // `write_timeout` is how long the waiting side may take to write the reply once it has the
  // answer; the sending side waits that long and a margin for the delivery outcome.
  explicit ReplyChannel(std::chrono::milliseconds write_timeout) : write_timeout_(write_timeout) {}

  // Sending side. Fails with "external-app request already timed out" when the waiting side no
  // longer listens; otherwise waits (bounded) for the delivery outcome and answers it.
  Status send(Status answer);
  // Sending side gone without an answer (its entry was dropped).
  void close_sender();

  // Waiting side: the answer, or why there is none. After TimedOut or Closed nobody listens.
  Received receive_for(std::chrono::milliseconds timeout, Status& answer);
  // Waiting side: whether the reply was written to the peer.
  void report_delivery(Status outcome);

 private:
  std::chrono::milliseconds write_timeout_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<Status> answer_;
  std::optional<Status> delivered_;
  bool receiver_gone_ = false;
  bool sender_closed_ = false;
};

}  // namespace vessa::external_app
