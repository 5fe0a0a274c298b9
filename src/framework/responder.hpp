#pragma once

// Every page call is answered exactly once: the responder stands between the channel and the
// backend's `Reply`.

#include <atomic>
#include <memory>
#include <string>

#include "framework/types.hpp"

namespace vessa::framework {

// Answers a call exactly once; later answers are ignored. A responder dropped unanswered rejects
// the call, so a page's promise never hangs.
class Responder {
 public:
  Responder(std::string command, std::shared_ptr<Reply> reply);
  ~Responder();
  Responder(const Responder&) = delete;
  Responder& operator=(const Responder&) = delete;
  // True when this answer was the one delivered.
  bool answer(Answer answer);

 private:
  std::string command_;
  std::shared_ptr<Reply> reply_;
  std::atomic<bool> answered_{false};
};

}  // namespace vessa::framework
