#pragma once

// Call records for tests that hand a call straight to a stage behind the channel (the origin
// guard, the dispatcher), filled the way the channel fills them.

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/channel.hpp"
#include "framework/responder.hpp"

namespace vessa::test {

// Makes call records whose answers go to `sink`. The channel keeps its own hold on a call's
// responder and answers a call the handler released unanswered itself; this keeps one the same
// way, so a released record gives no answer until these records go (declare them after whatever
// `sink` writes into).
class CallRecords {
 public:
  explicit CallRecords(std::function<void(Answer)> sink)
      : reply_(std::make_shared<SinkReply>(std::move(sink))) {}

  // A call of `command` from window `label`, whose document is `page` (none: a window without a
  // web view; "": a call that carries no document URL).
  framework::AdmittedCall make(std::string command, std::string label,
                               std::optional<std::string> page,
                               nlohmann::json args = nlohmann::json::object(),
                               std::string args_text = "") {
    framework::AdmittedCall call;
    call.command = std::move(command);
    call.window.label = std::move(label);
    if (page) call.window.page = framework::parse_document_url(*page);
    call.args = std::move(args);
    call.args_text = std::move(args_text);
    call.responder = std::make_shared<framework::Responder>(call.command, reply_);
    held_.push_back(call.responder);
    return call;
  }

 private:
  struct SinkReply final : framework::Reply {
    explicit SinkReply(std::function<void(Answer)> s) : sink(std::move(s)) {}
    void answer(Answer answer) override { sink(std::move(answer)); }
    std::function<void(Answer)> sink;
  };
  std::shared_ptr<SinkReply> reply_;
  std::vector<std::shared_ptr<framework::Responder>> held_;
};

}  // namespace vessa::test
