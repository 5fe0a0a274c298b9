#include "app/setup.hpp"

#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app_lifecycle/deep_links.hpp"
#include "base/json.hpp"
#include "build_config/build_config.hpp"
#include "observability/event_log.hpp"
#include "url/url.hpp"

namespace vessa::app {
namespace {

constexpr std::string_view kPlatform = "macos";

// The URLs of one deep-link notification, or none when the payload is not a JSON array of URL
// texts.
std::optional<std::vector<url::Url>> deep_link_urls(std::string_view payload) {
  auto value = base::json::parse_strict(payload);
  if (!value || !value->is_array()) return std::nullopt;
  std::vector<url::Url> urls;
  for (const auto& item : *value) {
    if (!item.is_string()) return std::nullopt;
    auto link = url::Url::parse(item.get<std::string>());
    if (!link) return std::nullopt;
    urls.push_back(std::move(*link));
  }
  return urls;
}

}  // namespace

void on_deep_link_opened(framework::App& app, std::string_view payload) {
  auto urls = deep_link_urls(payload);
  if (!urls) return;
  app_lifecycle::handle_deep_link_urls(app, std::move(*urls));
}

Status run_setup(framework::App& app, SetupInputs inputs) {
  auto lock = runtime_temp::acquire_runtime_directory_lock(std::move(inputs.preparation));
  if (!lock) return fail(lock.error());
  auto summary = runtime_temp::initialize_environment(*lock, inputs.identifier);
  if (!summary) return fail(summary.error());
  if (app.state<runtime_temp::RuntimeDirectoryLock>()) {
    return fail("runtime temp directory lock was already managed");
  }
  app.manage(std::make_shared<runtime_temp::RuntimeDirectoryLock>(std::move(*lock)));
  observability::log_event("INFO", "vessa", "app.bootstrap_started",
                           {{"archivedPreviousTempSession", summary->archived_previous_session},
                            {"cleanupWarningCount", summary->cleanup_warning_count},
                            {"platform", kPlatform},
                            {"prunedTempArchiveCount", summary->pruned_archive_count},
                            {"version", std::string(build_config::app_version())}});
  return ok();
}

}  // namespace vessa::app
