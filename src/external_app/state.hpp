#pragma once

#include <map>
#include <memory>
#include <string>

#include "base/sync.hpp"
#include "external_app/display_queue.hpp"
#include "external_app/external_app.hpp"

namespace vessa::external_app {

// Waiting open-panel replies by request id.
using PendingReplies = std::map<std::string, std::shared_ptr<ReplyChannel>, std::less<>>;

inline constexpr std::string_view kPendingPoisoned = "external-app pending state poisoned";

// The state of the external-app bridge, one per process. Copies share both handles and never
// copy the contents; the two locks are never held together.
struct ExternalAppState {
  std::shared_ptr<base::Poisonable<PendingReplies>> pending_replies =
      std::make_shared<base::Poisonable<PendingReplies>>();
  std::shared_ptr<display_queue::SharedQueue> display_queue =
      std::make_shared<display_queue::SharedQueue>();
};

}  // namespace vessa::external_app
