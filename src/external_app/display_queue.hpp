#pragma once

#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "base/sync.hpp"
#include "external_app/external_app.hpp"

// Requests to display one item, kept until the page acknowledges them, so that a page that is
// not loaded yet or misses the live event still gets them by claiming the queue.
namespace vessa::display_queue {

struct DisplayZerkaData {
  std::string zerka_id;
  std::optional<std::string> instant_action_id;
  bool operator==(const DisplayZerkaData&) const = default;
};

enum class DisplayZerkaOrigin { Startup, SecondInstance, IpcLive };
// "startup", "second-instance", "ipc-live"
std::string_view origin_word(DisplayZerkaOrigin origin);

struct PendingDisplayZerka {
  std::string delivery_id;
  DisplayZerkaOrigin origin = DisplayZerkaOrigin::IpcLive;
  std::string zerka_id;
  std::optional<std::string> instant_action_id;

  // {"deliveryId","origin","zerkaId"} and "instantActionId" only when it has a value.
  base::json::Json to_json() const;
  // The same as the claim answer gives it to the page: the keys in the order deliveryId, origin,
  // zerkaId, instantActionId.
  base::json::Json page_json() const;
  bool operator==(const PendingDisplayZerka&) const = default;
};

inline constexpr std::size_t kMaxPending = 32;
inline constexpr std::size_t kMaxAcknowledged = 128;

struct DisplayQueue {
  std::deque<PendingDisplayZerka> pending;                            // oldest first
  std::deque<std::pair<std::string, DisplayZerkaData>> acknowledged;  // oldest first
};

using SharedQueue = base::Poisonable<DisplayQueue>;

// Texts:
//   "invalid display-zerka payload: {}"                   not readable as DisplayZerkaData
//   "invalid display-zerka identifiers"                   empty, over 256 bytes, control character
//   "invalid display-zerka delivery id"                   id breaking the identifier rule
//   "duplicate display-zerka delivery id has different payload"
//   "display-zerka queue is full"                         32 pending
//   "failed to allocate a unique display-zerka delivery id"
//   "unknown display-zerka delivery id"
//   "external-app display queue poisoned"
// Every error leaves both lists unchanged.

// An object {"zerkaId", "instantActionId"?} (no other key) or an array [zerkaId, null|string].
Result<DisplayZerkaData> validate_display_data(const base::json::Json& value);

// The new delivery, or nothing when the same request (id and data) is already pending or was
// acknowledged among the last 128.
Result<std::optional<PendingDisplayZerka>> enqueue_validated_display(SharedQueue& queue,
                                                                     std::string delivery_id,
                                                                     DisplayZerkaData data,
                                                                     DisplayZerkaOrigin origin);
// The socket's entry: the delivery id is the message id.
Result<std::optional<PendingDisplayZerka>> enqueue_display(SharedQueue& queue,
                                                           std::string delivery_id,
                                                           const base::json::Json& value,
                                                           DisplayZerkaOrigin origin);
// The launch argument's entry: always a new delivery under a fresh "m_" id.
Result<PendingDisplayZerka> store_display_zerka(SharedQueue& queue, const base::json::Json& value,
                                                DisplayZerkaOrigin origin);
// Copies of the pending deliveries, oldest first; the queue is not changed.
Result<std::vector<PendingDisplayZerka>> claim_pending_display_zerkas(SharedQueue& queue);
Status acknowledge_display_zerka(SharedQueue& queue, std::string_view delivery_id);

// "m_" and the first 19 hexadecimal digits of a fresh random UUID.
Result<std::string> new_delivery_id();

}  // namespace vessa::display_queue

namespace vessa::external_app {

// "externalApp:onDisplayZerka" with the delivery; a failure only writes a line on standard error
// ("[external-app] display-zerka live emit deferred to replay: {}"): the delivery stays pending.
void emit_stored_display(ExternalEventEmitter& emitter,
                         const display_queue::PendingDisplayZerka& delivery);

}  // namespace vessa::external_app
