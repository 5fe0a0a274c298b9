/*
 * Passes a single answer to the command's reply: the atomic exchange lets the first caller
 * through, be it `answer` or the destructor, and without a reply the answer is dropped.
 */
#include "framework/responder.hpp"

#include <fmt/format.h>

namespace vessa::framework {

Responder::Responder(std::string command, std::shared_ptr<Reply> reply)
    : command_(std::move(command)), reply_(std::move(reply)) {}

Responder::~Responder() {
  if (!answered_.exchange(true) && reply_) {
    reply_->answer(tl::unexpected(
        nlohmann::json(fmt::format("command {} ended without an answer", command_))));
  }
}

bool Responder::answer(Answer answer) {
  if (answered_.exchange(true)) return false;
  if (reply_) reply_->answer(std::move(answer));
  return true;
}

}  // namespace vessa::framework
