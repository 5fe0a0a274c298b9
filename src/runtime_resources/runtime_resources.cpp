/*
 * Tracks how far each runtime resource has come and tells the page about it. Rows are built by
 * fixed() or progress(), and emit() is the way out: it stores the row in a process-wide map keyed
 * by id, then sends it to the two windows. prepare() runs the steps in order and turns their
 * outcomes into rows, while the required-service functions make the same rows for services that
 * are started elsewhere. Rows that come from the page pass the checks of report() before they
 * reach emit(). snapshot() reads the map back, so it shows the latest row of each id since the
 * last reset.
 */
#include "runtime_resources/runtime_resources.hpp"

#include <atomic>
#include <cstdio>
#include <map>

#include <fmt/format.h>

#include "base/json_text.hpp"
#include "base/sync.hpp"
#include "base/utf8.hpp"
#include "framework/app.hpp"

namespace vessa::runtime_resources {
namespace {

using base::json::Json;
using services::ServiceKind;
using Step = services::lifecycle::RequiredServiceEvent::Step;

constexpr std::string_view kSnapshotPoisoned = "runtime resource progress snapshot poisoned";
constexpr std::string_view kRecord = "struct RuntimeResourceProgress";
constexpr std::string_view kEvent = "resources:runtime-progress";

// Allocated once and never freed, so a thread that still emits while static objects are destroyed
// at exit finds a live map.
base::Poisonable<std::map<std::string, RuntimeResourceProgress>>& progress_snapshot() {
  static auto* snapshot = new base::Poisonable<std::map<std::string, RuntimeResourceProgress>>();
  return *snapshot;
}

// True while one prepare() call runs in this process. The exchange in prepare() sets it and the
// Clear guard there resets it.
std::atomic<bool>& preparation_running() {
  static std::atomic<bool> running{false};
  return running;
}

// The newline is joined on before the single fputs call, so text and line end go out together.
void print_line(const std::string& line) {
  std::fputs((line + "\n").c_str(), stderr);
  std::fflush(stderr);
}

// Exact, case-sensitive match: "ready" passes, "Ready" and the empty text do not.
bool status_word(std::string_view status) {
  for (auto word : {"pending", "checking", "downloading", "installing", "ready", "error"}) {
    if (status == word) return true;
  }
  return false;
}

// Compares with ASCII ranges instead of isalnum, so the locale has no say and a byte above 0x7F is
// refused. 128 bytes pass, 129 do not.
bool valid_id(std::string_view id) {
  if (id.empty() || id.size() > 128) return false;
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// For states that carry no byte counts: both stay 0, and a total of 0 means the total is not known
// or does not apply.
RuntimeResourceProgress fixed(const FixedResource& r, std::string_view status,
                              std::optional<std::string> detail = {}) {
  return progress(r.id, r.label, status, 0, 0, std::move(detail));
}

// The page's paths and texts as JSON strings: bytes that are not UTF-8 become U+FFFD.
std::string text_of(const std::filesystem::path& path) {
  std::string out;
  const std::string& bytes = path.native();
  for (std::size_t pos = 0; pos < bytes.size();) {
    std::size_t length = 1;
    char32_t c = base::utf8::decode_at(bytes, pos, &length);
    // The decoder's replacement value can stand for a broken byte or for a U+FFFD that is really
    // in the path. Comparing the three raw bytes tells them apart, so a broken sequence is
    // replaced and everything else is copied unchanged. Either way pos moves on by the decoded
    // length.
    if (c == base::utf8::kReplacement && bytes.compare(pos, 3, "\xEF\xBF\xBD") != 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(bytes, pos, length);
    }
    pos += length;
  }
  return out;
}

// Puts the field name in front of the error, because an array element has no key that would show
// which count was wrong.
Result<std::uint64_t> read_count(const Json& value, std::string_view key) {
  auto count = base::json::read_as<std::uint64_t>(value);
  if (!count) return fail(fmt::format("field `{}`: {}", key, count.error()));
  return count;
}

}  // namespace

Json RuntimeResourceProgress::to_json() const {
  Json out = {{"id", id},
              {"label", label},
              {"status", status},
              {"downloadedBytes", downloaded_bytes},
              {"totalBytes", total_bytes}};
  // An empty detail still writes the key; only an absent one leaves it out.
  if (detail) out["detail"] = *detail;
  return out;
}

Json RuntimeResourceProgress::page_json() const {
  // ordered_json keeps the order of insertion, so the order of these assignments is the order of
  // the keys in the output.
  nlohmann::ordered_json out;
  out["id"] = id;
  out["label"] = label;
  out["status"] = status;
  out["downloadedBytes"] = downloaded_bytes;
  out["totalBytes"] = total_bytes;
  if (detail) out["detail"] = *detail;
  return base::json::in_written_order(out);
}

Result<RuntimeResourceProgress> RuntimeResourceProgress::from_json(
    const Json& value, std::optional<std::string_view> written) {
  RuntimeResourceProgress row;
  if (value.is_array()) {
    // Checked first, so that the indexes 0 to 5 below exist. An array of five without the detail
    // is refused as well: an absent detail is written as null in the last place.
    if (value.size() != 6) {
      return fail(
          fmt::format("invalid length {}, expected {} with 6 elements", value.size(), kRecord));
    }
    auto text = [&](std::size_t i, std::string& into) -> Status {
      if (!value[i].is_string()) return fail(base::json::invalid_type(value[i], "a string"));
      into = value[i].get<std::string>();
      return ok();
    };
    if (auto s = text(0, row.id); !s) return fail(s.error());
    if (auto s = text(1, row.label); !s) return fail(s.error());
    if (auto s = text(2, row.status); !s) return fail(s.error());
    auto downloaded = read_count(value[3], "downloadedBytes");
    if (!downloaded) return fail(downloaded.error());
    auto total = read_count(value[4], "totalBytes");
    if (!total) return fail(total.error());
    row.downloaded_bytes = *downloaded;
    row.total_bytes = *total;
    if (!value[5].is_null()) {
      std::string detail;
      if (auto s = text(5, detail); !s) return fail(s.error());
      row.detail = std::move(detail);
    }
    return row;
  }
  // The parsed object holds one value per key, so a repeated key can only be seen in the written
  // text. When count_member gives no count, 0 is assumed and the reader below decides alone.
  if (written && value.is_object()) {
    for (std::string_view key :
         {"id", "label", "status", "downloadedBytes", "totalBytes", "detail"}) {
      if (base::json::count_member(*written, key).value_or(0) > 1)
        return fail(fmt::format("duplicate field `{}`", key));
    }
  }
  // Fields are read in a fixed order and the first bad one ends the reading, so a row lacking both
  // "label" and "status" reports "label".
  base::json::RecordReader reader(value, std::string(kRecord));
  auto id = reader.required<std::string>("id");
  if (!id) return fail(id.error());
  auto label = reader.required<std::string>("label");
  if (!label) return fail(label.error());
  auto status = reader.required<std::string>("status");
  if (!status) return fail(status.error());
  auto downloaded = reader.required<std::uint64_t>("downloadedBytes");
  if (!downloaded) return fail(downloaded.error());
  auto total = reader.required<std::uint64_t>("totalBytes");
  if (!total) return fail(total.error());
  auto detail = reader.optional<std::string>("detail");
  if (!detail) return fail(detail.error());
  return RuntimeResourceProgress{std::move(*id), std::move(*label), std::move(*status), *downloaded,
                                 *total,         std::move(*detail)};
}

Json RuntimeResourcePreparation::to_json() const {
  Json rows = Json::array();
  for (const auto& row : resources) rows.push_back(row.page_json());
  return {{"ready", ready}, {"resources", std::move(rows)}};
}

Status AppWindowEvents::emit_to(const std::string& label, const std::string& event,
                                const Json& payload) {
  // A window that does not exist receives nothing; that is not a failure.
  if (!app_.get_window(label)) return ok();
  return app_.emit_to(label, event, payload);
}

PreparationSteps shell_steps(std::shared_ptr<services::ServiceResources> resources,
                             std::string app_version) {
  // The lambdas hold their own shared_ptr to the resources, so the steps stay usable after the
  // caller has dropped its pointer.
  PreparationSteps steps;
  steps.ensure_node_runtime =
      [](const node_runtime::Progress& report) -> Result<std::filesystem::path> {
    auto path = node_runtime::ensure_node_runtime(report);
    // The runtime's error is an object with a message, while PreparationSteps wants plain display
    // text, hence the conversion.
    if (!path) return fail(path.error().message());
    return *path;
  };
  steps.prepare_runtime_artifact = [resources, app_version](std::string_view artifact) {
    return services::prepare_runtime_artifact(*resources, app_version, artifact);
  };
  steps.prepare_compute_task_bundles = [resources]() -> Status {
    auto bundles = resources->prepare_compute_task_bundles();
    if (!bundles) return fail(bundles.error());
    return ok();
  };
  return steps;
}

RuntimeResourceProgress progress(std::string_view id, std::string_view label,
                                 std::string_view status, std::uint64_t downloaded,
                                 std::uint64_t total, std::optional<std::string> detail) {
  return {std::string(id), std::string(label), std::string(status), downloaded,
          total,           std::move(detail)};
}

void emit(WindowEvents& events, const RuntimeResourceProgress& row) {
  // Recorded before it is sent, so a window that asks for the snapshot on receiving the event does
  // not find an older row. A poisoned snapshot is only logged and the windows still get the row.
  auto stored = progress_snapshot().with(kSnapshotPoisoned,
                                         [&](auto& rows) { rows.insert_or_assign(row.id, row); });
  if (!stored) {
    print_line(
        fmt::format("[resources] failed to update runtime progress snapshot: {}", stored.error()));
  }
  const Json payload = row.page_json();
  for (const char* label : {"main", "resource-splash"}) {
    // A failed send to "main" does not keep the row from "resource-splash".
    if (auto s = events.emit_to(label, std::string(kEvent), payload); !s) {
      print_line(
          fmt::format("[resources] failed to emit runtime progress to {}: {}", label, s.error()));
    }
  }
}

void emit_node_progress(WindowEvents& events, std::string_view status, std::uint64_t downloaded,
                        std::uint64_t total) {
  emit(events, progress(kNodeRuntime.id, kNodeRuntime.label, status, downloaded, total));
}

Status report(WindowEvents& events, const RuntimeResourceProgress& row) {
  // Lengths count bytes, not characters. A total of 0 switches the count check off: 500 of 0
  // passes, 500 of 500 passes, 500 of 400 is refused.
  bool valid = valid_id(row.id) && !row.label.empty() && row.label.size() <= 160 &&
               status_word(row.status) && (!row.detail || row.detail->size() <= 2048) &&
               (row.total_bytes == 0 || row.downloaded_bytes <= row.total_bytes);
  if (!valid) return fail("runtime resource progress payload is invalid");
  emit(events, row);
  return ok();
}

Status reset_snapshot() {
  return progress_snapshot().with(kSnapshotPoisoned, [](auto& rows) { rows.clear(); });
}

Result<std::vector<RuntimeResourceProgress>> snapshot() {
  return progress_snapshot().with(kSnapshotPoisoned, [](auto& rows) {
    // Copied inside the callback, so the caller gets rows that later emits cannot change. The
    // map's key order gives the order of the result.
    std::vector<RuntimeResourceProgress> out;
    out.reserve(rows.size());
    for (const auto& [id, row] : rows) out.push_back(row);
    return out;
  });
}

Result<RuntimeResourcePreparation> prepare(WindowEvents& events, const PreparationSteps& steps) {
  bool expected = false;
  // Test and set in one atomic step, so of two calls at the same time exactly one goes on.
  if (!preparation_running().compare_exchange_strong(expected, true)) {
    return fail("runtime resource preparation is already running");
  }
  // Declared only after the exchange succeeded: a refused call must not reset the flag of the one
  // that is running. The destructor covers the early returns below too.
  struct Clear {
    ~Clear() { preparation_running().store(false); }
  } clear;
  // Drops rows of an earlier run, so an old "error" cannot show up beside the new states.
  if (auto s = reset_snapshot(); !s) return fail(s.error());

  RuntimeResourcePreparation result;
  // The Node rows up to here come from this callback. Unlike the loop below, prepare() sends no
  // "checking" or "ready" row of its own for Node.
  auto node = steps.ensure_node_runtime(
      [&](std::string_view status, std::uint64_t downloaded, std::uint64_t total) {
        emit_node_progress(events, status, downloaded, total);
      });
  if (!node) {
    emit(events, fixed(kNodeRuntime, "error", node.error()));
    return fail(node.error());
  }
  result.resources.push_back(fixed(kNodeRuntime, "ready", text_of(*node)));

  // The order matters, because the first failure returns and the later resources are then neither
  // tried nor given a row.
  for (const auto& resource : {kHostServer, kComputeRouter, kNodeSidecar}) {
    emit(events, fixed(resource, "checking"));
    auto path = steps.prepare_runtime_artifact(resource.id);
    if (!path) {
      // The error row goes out before the return, so the splash shows which resource failed while
      // the caller gets the same text.
      emit(events, fixed(resource, "error", path.error()));
      return fail(path.error());
    }
    auto row = fixed(resource, "ready", text_of(*path));
    emit(events, row);
    result.resources.push_back(std::move(row));
  }

  emit(events, fixed(kTaskBundles, "checking"));
  // This step yields no path, so its ready row has no detail.
  if (auto s = steps.prepare_compute_task_bundles(); !s) {
    emit(events, fixed(kTaskBundles, "error", s.error()));
    return fail(s.error());
  }
  auto bundles = fixed(kTaskBundles, "ready");
  emit(events, bundles);
  result.resources.push_back(std::move(bundles));
  return result;
}

void report_required_service_event(WindowEvents& events,
                                   const services::lifecycle::RequiredServiceEvent& event) {
  std::vector<FixedResource> rows;
  // The host server has one row of its own; an event of another kind moves the four remaining rows
  // together, since they belong to one service start.
  if (event.kind == ServiceKind::HostServer) {
    rows = {kHostServer};
  } else {
    rows = {kNodeRuntime, kComputeRouter, kNodeSidecar, kTaskBundles};
  }
  std::string status;
  std::optional<std::string> detail;
  switch (event.step) {
    case Step::Starting:
      status = "checking";
      break;
    case Step::Ready:
      status = "ready";
      break;
    case Step::Failed:
      status = "error";
      // A failure without a text gives an empty detail, not an absent one.
      detail = event.error.value_or("");
      break;
    case Step::Stopped:
      // Shown as an error as well, but the text says that another service caused it: "port busy"
      // becomes "Stopped after a required service failed to start: port busy".
      status = "error";
      detail = fmt::format("Stopped after a required service failed to start: {}",
                           event.error.value_or(""));
      break;
  }
  for (const auto& row : rows) emit(events, fixed(row, status, detail));
}

// Runs no step and does not reset the snapshot; each emit replaces the stored row of its id, and
// rows with other ids stay.
RuntimeResourcePreparation report_required_services_ready(WindowEvents& events) {
  RuntimeResourcePreparation result;
  for (const auto& resource :
       {kNodeRuntime, kHostServer, kComputeRouter, kNodeSidecar, kTaskBundles}) {
    auto row = fixed(resource, "ready");
    emit(events, row);
    result.resources.push_back(std::move(row));
  }
  return result;
}

}  // namespace vessa::runtime_resources
