/*
 * Checks external-app identifiers, forwards page events to the application and carries one answer
 * from the command thread to a waiting connection. The answer crosses in two steps under one
 * mutex: send stores it and wakes receive_for, then sleeps until report_delivery tells whether the
 * reply was written.
 */
#include "external_app/external_app.hpp"

#include "framework/app.hpp"

namespace vessa::external_app {
namespace {

// Beyond the connection's own write deadline, how long the page's answer waits for the
// connection to report the reply's fate; only reached when the connection thread is stuck.
constexpr std::chrono::seconds kDeliveryMargin{10};

}  // namespace

bool valid_request_id(std::string_view text) {
  if (text.size() != 21) return false;
  for (char c : text) {
    bool allowed = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                   c == '_' || c == '-';
    if (!allowed) return false;
  }
  return true;
}

Status AppEventEmitter::emit_external(const std::string& event, const base::json::Json& payload) {
  return app_.emit(event, payload);
}

Status ReplyChannel::send(Status answer) {
  std::unique_lock lock(mutex_);
  // A second answer is refused as well, since the channel carries only one.
  if (receiver_gone_ || answer_) return fail("external-app request already timed out");
  answer_ = std::move(answer);
  cv_.notify_all();
  if (!cv_.wait_for(lock, write_timeout_ + kDeliveryMargin,
                    [&] { return delivered_.has_value(); })) {
    return fail("external-app reply was not delivered in time");
  }
  return *delivered_;
}

void ReplyChannel::close_sender() {
  std::lock_guard lock(mutex_);
  sender_closed_ = true;
  cv_.notify_all();
}

ReplyChannel::Received ReplyChannel::receive_for(std::chrono::milliseconds timeout,
                                                 Status& answer) {
  std::unique_lock lock(mutex_);
  cv_.wait_for(lock, timeout, [&] { return answer_.has_value() || sender_closed_; });
  // Looked at before the closed flag, so an answer that has arrived wins even when the wait has
  // just run out.
  if (answer_) {
    answer = *answer_;
    return Received::Answer;
  }
  // Set under the same lock as the check above, so no answer can slip in between: a later send
  // sees the flag and fails.
  receiver_gone_ = true;
  return sender_closed_ ? Received::Closed : Received::TimedOut;
}

void ReplyChannel::report_delivery(Status outcome) {
  std::lock_guard lock(mutex_);
  delivered_ = std::move(outcome);
  cv_.notify_all();
}

}  // namespace vessa::external_app
