#pragma once

// The seven page commands of the item resources cache. Each accepts only the window labelled
// "main" ("Zerka Resources cache is restricted to the main window", before any lease or file
// work). The four lease commands answer inline; get, put and delete run their operation as one
// task on the blocking pool and await it, a failed task answering the command's own
// "... worker failed: {}" text.

#include <functional>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/executor.hpp"
#include "base/result.hpp"
#include "command_table/dispatcher.hpp"
#include "zerka_resources_cache/records.hpp"
#include "zerka_resources_cache/runtime.hpp"

namespace vessa::zerka_resources_cache {

inline constexpr std::string_view kMainWindowOnly =
    "Zerka Resources cache is restricted to the main window";
inline constexpr std::string_view kReadWorkerFailed =
    "Zerka Resources cache read worker failed: {}";
inline constexpr std::string_view kWriteWorkerFailed =
    "Zerka Resources cache write worker failed: {}";
inline constexpr std::string_view kDeleteWorkerFailed =
    "Zerka Resources cache delete worker failed: {}";

Result<DocumentLease> zerka_resources_cache_document_ready(std::string_view window_label,
                                                           Runtime& runtime,
                                                           const DocumentReadyRequest& request);
Result<Capability> zerka_resources_cache_claim(std::string_view window_label, Runtime& runtime,
                                               const DocumentLease& request);
Result<bool> zerka_resources_cache_bind(std::string_view window_label, Runtime& runtime,
                                        const BindRequest& request);
Result<bool> zerka_resources_cache_revoke(std::string_view window_label, Runtime& runtime,
                                          const Capability& request);

// The stored payload, or null for a miss.
Result<nlohmann::json> zerka_resources_cache_get(std::string_view window_label,
                                                 std::shared_ptr<Runtime> runtime,
                                                 CacheRequest request, base::Executor& executor);
// The payload as read back from the written file.
Result<nlohmann::json> zerka_resources_cache_put(std::string_view window_label,
                                                 std::shared_ptr<Runtime> runtime,
                                                 CacheRequest request, nlohmann::json payload,
                                                 base::Executor& executor);
Result<bool> zerka_resources_cache_delete(std::string_view window_label,
                                          std::shared_ptr<Runtime> runtime, CacheRequest request,
                                          base::Executor& executor);

struct CommandDeps {
  // The runtime registered at setup; null until then (the commands then answer the channel's
  // "state not managed" text).
  std::function<std::shared_ptr<Runtime>()> runtime;
  // Its blocking pool runs get, put and delete.
  std::shared_ptr<base::Executor> executor;
};

// Registers the seven bodies and declares the runtime's state type with the dispatcher.
Status register_commands(command_table::Dispatcher& dispatcher, CommandDeps deps);

}  // namespace vessa::zerka_resources_cache
