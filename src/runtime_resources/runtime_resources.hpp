#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.hpp"
#include "base/result.hpp"
#include "node_runtime/node_runtime.hpp"
#include "services/artifacts.hpp"
#include "services/required.hpp"

namespace vessa::framework {
class App;
}

// The rows of the resource splash: one per runtime resource, with its state and, while
// downloading, its byte counts. Every change is recorded in the process-wide snapshot and sent
// as "resources:runtime-progress" to "main", then to "resource-splash".
namespace vessa::runtime_resources {

struct RuntimeResourceProgress {
  std::string id;
  std::string label;
  std::string status;  // pending, checking, downloading, installing, ready, error
  std::uint64_t downloaded_bytes = 0;
  std::uint64_t total_bytes = 0;
  std::optional<std::string> detail;

  // {"detail"?, "downloadedBytes", "id", "label", "status", "totalBytes"}
  base::json::Json to_json() const;
  // The row as the page receives it, in answers and events: the keys in the order id, label,
  // status, downloadedBytes, totalBytes, detail (left out when absent).
  base::json::Json page_json() const;
  // An object with the five required keys ("missing field `{}`"), "detail" absent or null,
  // unknown keys ignored; or an array of the six values in the order id, label, status,
  // downloadedBytes, totalBytes, detail. Errors name "struct RuntimeResourceProgress".
  // `written`, the object as the page wrote it when known, shows one of the six keys written twice,
  // which the parsed value hides: "duplicate field `{}`".
  static Result<RuntimeResourceProgress> from_json(
      const base::json::Json& value, std::optional<std::string_view> written = std::nullopt);
  bool operator==(const RuntimeResourceProgress&) const = default;
};

struct RuntimeResourcePreparation {
  bool ready = true;
  std::vector<RuntimeResourceProgress> resources;
  base::json::Json to_json() const;  // {"ready", "resources"}, each row its `page_json`
};

// The five fixed resources, in preparation order.
struct FixedResource {
  std::string_view id;
  std::string_view label;
};
inline constexpr FixedResource kNodeRuntime{"node-runtime", "Kestro core"};
inline constexpr FixedResource kHostServer{"host-server", "Adobe connection"};
inline constexpr FixedResource kComputeRouter{"compute-router", "Processing engine"};
inline constexpr FixedResource kNodeSidecar{"node-sidecar", "Zerka actions"};
inline constexpr FixedResource kTaskBundles{"compute-task-bundles", "Zerka features"};

// Sends a page event to the windows with one label (a missing window receives nothing).
class WindowEvents {
 public:
  virtual ~WindowEvents() = default;
  virtual Status emit_to(const std::string& label, const std::string& event,
                         const base::json::Json& payload) = 0;
};

// The application handle's emit to a label.
class AppWindowEvents final : public WindowEvents {
 public:
  explicit AppWindowEvents(framework::App& app) : app_(app) {}
  Status emit_to(const std::string& label, const std::string& event,
                 const base::json::Json& payload) override;

 private:
  framework::App& app_;
};

// What a full preparation runs, each step's error being its display text.
struct PreparationSteps {
  std::function<Result<std::filesystem::path>(const node_runtime::Progress&)> ensure_node_runtime;
  // "host-server", "compute-router", "node-sidecar"
  std::function<Result<std::filesystem::path>(std::string_view)> prepare_runtime_artifact;
  std::function<Status()> prepare_compute_task_bundles;
};

// The shell's steps: the Node.js runtime of the active document, the service artifacts and the
// task bundles through the supervisor's resources.
PreparationSteps shell_steps(std::shared_ptr<services::ServiceResources> resources,
                             std::string app_version);

RuntimeResourceProgress progress(std::string_view id, std::string_view label,
                                 std::string_view status, std::uint64_t downloaded,
                                 std::uint64_t total, std::optional<std::string> detail = {});

// Records the row, then sends it to "main" and "resource-splash". Never fails: a poisoned
// snapshot or a failed send is one "[resources] …" line on standard error.
void emit(WindowEvents& events, const RuntimeResourceProgress& row);
void emit_node_progress(WindowEvents& events, std::string_view status, std::uint64_t downloaded,
                        std::uint64_t total);
// A row from the page: "runtime resource progress payload is invalid" unless the id is 1..128
// of [A-Za-z0-9._-], the label 1..160 bytes, the status one of the six words, the detail at most
// 2048 bytes and the downloaded count not above a non-zero total.
Status report(WindowEvents& events, const RuntimeResourceProgress& row);
// "runtime resource progress snapshot poisoned" when a holder failed.
Status reset_snapshot();
Result<std::vector<RuntimeResourceProgress>> snapshot();  // in byte order of the id

// All five resources in order; the first failure sends its row as "error" and is the result.
// "runtime resource preparation is already running" while another runs.
Result<RuntimeResourcePreparation> prepare(WindowEvents& events, const PreparationSteps& steps);

// The rows of one required-service start step.
void report_required_service_event(WindowEvents& events,
                                   const services::lifecycle::RequiredServiceEvent& event);
// Every fixed row "ready", sent and answered (the services already run).
RuntimeResourcePreparation report_required_services_ready(WindowEvents& events);

}  // namespace vessa::runtime_resources
