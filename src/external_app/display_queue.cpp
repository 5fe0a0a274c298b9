/*
 * Keeps requests to display an item in a bounded, locked queue until the page acknowledges them. A
 * request's JSON is validated first and then stored under a delivery id: the socket brings its
 * own, the launch argument's entry gets a generated one. The page claims copies and acknowledges
 * by id, which moves the entry from the pending list to a bounded list of acknowledged ones.
 * Enqueueing searches both lists, so a repeat is not stored again while its id is remembered. The
 * live event at the end only speeds things up, since the stored entry stays until it is
 * acknowledged.
 */
#include "external_app/display_queue.hpp"

#include <algorithm>
#include <cstdio>

#include <fmt/format.h>

#include "base/utf8.hpp"
#include "base/uuid.hpp"

namespace vessa::display_queue {
namespace {

using base::json::Json;

constexpr std::string_view kPoisoned = "external-app display queue poisoned";
constexpr std::size_t kMaxIdentifierBytes = 256;
constexpr int kStoreAttempts = 4;

// The array form has exactly two elements, so a missing action is written as null: ["a", null]
// gives zerka_id "a" and no action, while ["a"] fails with "invalid length 1". An object may
// simply leave the key out.
Result<DisplayZerkaData> read_data(const Json& value) {
  DisplayZerkaData data;
  if (value.is_array()) {
    if (value.size() != 2) {
      return fail(
          fmt::format("invalid length {}, expected a sequence of 2 elements", value.size()));
    }
    if (!value[0].is_string()) return fail(base::json::invalid_type(value[0], "a string"));
    data.zerka_id = value[0].get<std::string>();
    if (!value[1].is_null()) {
      if (!value[1].is_string()) return fail(base::json::invalid_type(value[1], "a string"));
      data.instant_action_id = value[1].get<std::string>();
    }
    return data;
  }
  // Keys appear once: the socket's and the launch argument's values are parsed strictly.
  base::json::RecordReader reader(value, "struct DisplayZerkaData");
  auto zerka = reader.required<std::string>("zerkaId");
  if (!zerka) return fail(zerka.error());
  auto action = reader.optional<std::string>("instantActionId");
  if (!action) return fail(action.error());
  if (auto s = reader.refuse_unknown(); !s) return fail(s.error());
  data.zerka_id = std::move(*zerka);
  data.instant_action_id = std::move(*action);
  return data;
}

// The length limit counts bytes, but control characters are looked for among decoded code points.
// "À" is the bytes C3 80, and its second byte alone would look like a control character although
// U+00C0 is allowed. Refused are U+0000 to U+001F and U+007F to U+009F.
bool valid_identifier(std::string_view text) {
  if (text.empty() || text.size() > kMaxIdentifierBytes) return false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto d = base::utf8::decode(text, pos);
    if (d.code_point <= 0x1F || (d.code_point >= 0x7F && d.code_point <= 0x9F)) return false;
    pos += d.length;
  }
  return true;
}

}  // namespace

std::string_view origin_word(DisplayZerkaOrigin origin) {
  switch (origin) {
    case DisplayZerkaOrigin::Startup:
      return "startup";
    case DisplayZerkaOrigin::SecondInstance:
      return "second-instance";
    case DisplayZerkaOrigin::IpcLive:
      return "ipc-live";
  }
  // Only a value outside the enumeration gets here.
  return "ipc-live";
}

Json PendingDisplayZerka::to_json() const {
  Json out = {{"deliveryId", delivery_id},
              {"origin", std::string(origin_word(origin))},
              {"zerkaId", zerka_id}};
  if (instant_action_id) out["instantActionId"] = *instant_action_id;
  return out;
}

Json PendingDisplayZerka::page_json() const {
  nlohmann::ordered_json out;
  out["deliveryId"] = delivery_id;
  out["origin"] = std::string(origin_word(origin));
  out["zerkaId"] = zerka_id;
  if (instant_action_id) out["instantActionId"] = *instant_action_id;
  return base::json::in_written_order(out);
}

Result<DisplayZerkaData> validate_display_data(const Json& value) {
  auto data = read_data(value);
  if (!data) return fail(fmt::format("invalid display-zerka payload: {}", data.error()));
  // An absent action is accepted, an empty one is not: the identifier rule applies as soon as
  // there is a value.
  if (!valid_identifier(data->zerka_id) ||
      (data->instant_action_id && !valid_identifier(*data->instant_action_id))) {
    return fail("invalid display-zerka identifiers");
  }
  return data;
}

// Expects data that validate_display_data has accepted and an id already checked or generated, as
// it checks neither itself. The lock is held from the first search to the insertion, so two
// threads bringing the same id cannot both add it.
Result<std::optional<PendingDisplayZerka>> enqueue_validated_display(SharedQueue& queue,
                                                                     std::string delivery_id,
                                                                     DisplayZerkaData data,
                                                                     DisplayZerkaOrigin origin) {
  auto guard = queue.lock(kPoisoned);
  if (!guard) return fail(guard.error());
  DisplayQueue& q = **guard;
  using Answer = Result<std::optional<PendingDisplayZerka>>;
  // A known id counts as a repeat only when its data is equal too; the origin plays no part. An
  // equal repeat is success without a value, a different one is an error.
  auto same = [&](const DisplayZerkaData& known) -> Answer {
    if (known == data) return std::optional<PendingDisplayZerka>();
    return fail("duplicate display-zerka delivery id has different payload");
  };
  for (const auto& entry : q.pending) {
    if (entry.delivery_id == delivery_id) {
      return same(DisplayZerkaData{entry.zerka_id, entry.instant_action_id});
    }
  }
  for (const auto& [id, known] : q.acknowledged) {
    if (id == delivery_id) return same(known);
  }
  // Checked after both searches, so a repeat of a known request still succeeds while 32 entries
  // are pending and only a new one is refused.
  if (q.pending.size() >= kMaxPending) return fail("display-zerka queue is full");
  q.pending.push_back(PendingDisplayZerka{std::move(delivery_id), origin, std::move(data.zerka_id),
                                          std::move(data.instant_action_id)});
  // A copy taken under the lock, so the caller can still emit it if an acknowledgement removes the
  // entry meanwhile.
  return std::optional<PendingDisplayZerka>(q.pending.back());
}

Result<std::optional<PendingDisplayZerka>> enqueue_display(SharedQueue& queue,
                                                           std::string delivery_id,
                                                           const Json& value,
                                                           DisplayZerkaOrigin origin) {
  if (!external_app::valid_request_id(delivery_id)) {
    return fail("invalid display-zerka delivery id");
  }
  auto data = validate_display_data(value);
  if (!data) return fail(data.error());
  return enqueue_validated_display(queue, std::move(delivery_id), std::move(*data), origin);
}

Result<std::string> new_delivery_id() {
  auto uuid = base::Uuid::generate();
  if (!uuid) return fail(uuid.error());
  // Without its 4 hyphens the 36-character UUID text leaves 32 digits. The result has 2 + 19 = 21
  // characters, the exact length valid_request_id demands, so the page can acknowledge it.
  std::string simple;
  for (char c : uuid->to_string()) {
    if (c != '-') simple.push_back(c);
  }
  return "m_" + simple.substr(0, 19);
}

Result<PendingDisplayZerka> store_display_zerka(SharedQueue& queue, const Json& value,
                                                DisplayZerkaOrigin origin) {
  auto data = validate_display_data(value);
  if (!data) return fail(data.error());
  for (int attempt = 0; attempt < kStoreAttempts; ++attempt) {
    auto id = new_delivery_id();
    if (!id) return fail(id.error());
    // The data is copied, not moved, because a further attempt may need it.
    auto queued = enqueue_validated_display(queue, std::move(*id), *data, origin);
    if (!queued) return fail(queued.error());
    // No value means the fresh id was already known with this same data. Another id is then drawn,
    // at most four in all, because the caller asked for a new delivery.
    if (*queued) return std::move(**queued);
  }
  return fail("failed to allocate a unique display-zerka delivery id");
}

Result<std::vector<PendingDisplayZerka>> claim_pending_display_zerkas(SharedQueue& queue) {
  return queue.with(kPoisoned, [](DisplayQueue& q) {
    return std::vector<PendingDisplayZerka>(q.pending.begin(), q.pending.end());
  });
}

Status acknowledge_display_zerka(SharedQueue& queue, std::string_view delivery_id) {
  if (!external_app::valid_request_id(delivery_id)) {
    return fail("invalid display-zerka delivery id");
  }
  auto guard = queue.lock(kPoisoned);
  if (!guard) return fail(guard.error());
  DisplayQueue& q = **guard;
  // Repeating an acknowledgement succeeds while the id is among the last 128; once dropped from
  // that list, the id is unknown.
  for (const auto& entry : q.acknowledged) {
    if (entry.first == delivery_id) return ok();
  }
  auto it = std::find_if(q.pending.begin(), q.pending.end(),
                         [&](const auto& entry) { return entry.delivery_id == delivery_id; });
  if (it == q.pending.end()) return fail("unknown display-zerka delivery id");
  // Copied before the erase, which invalidates `it`. The data goes along so that a late repeat of
  // the id can still be compared with it.
  q.acknowledged.emplace_back(it->delivery_id,
                              DisplayZerkaData{it->zerka_id, it->instant_action_id});
  q.pending.erase(it);
  while (q.acknowledged.size() > kMaxAcknowledged) q.acknowledged.pop_front();
  return ok();
}

}  // namespace vessa::display_queue

namespace vessa::external_app {

void emit_stored_display(ExternalEventEmitter& emitter,
                         const display_queue::PendingDisplayZerka& delivery) {
  base::json::Json value;
  try {
    value = delivery.to_json();
  } catch (const std::exception& e) {
    std::fputs(
        fmt::format("[external-app] failed to serialize queued display-zerka: {}\n", e.what())
            .c_str(),
        stderr);
    return;
  }
  if (auto s = emitter.emit_external("externalApp:onDisplayZerka", value); !s) {
    std::fputs(
        fmt::format("[external-app] display-zerka live emit deferred to replay: {}\n", s.error())
            .c_str(),
        stderr);
  }
}

}  // namespace vessa::external_app
