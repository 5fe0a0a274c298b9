#pragma once

// The seven page commands of the item resources cache. Each accepts only the window labelled
// "main" ("Zerka Resources cache is restricted to the main window", before any lease or file
// work). The four lease commands answer inline; get, put and delete hand their operation to the
// blocking pool as one job, a failed job answering the command's own "... worker failed: {}"
// text from the command table.

#include <functional>
#include <memory>
#include <string_view>

#include "base/result.hpp"
#include "command_table/commands.hpp"
#include "command_table/dispatcher.hpp"
#include "zerka_resources_cache/records.hpp"
#include "zerka_resources_cache/runtime.hpp"

namespace vessa::command_table {

template <>
struct RecordType<records::DocumentReadyRequest> {
  using type = zerka_resources_cache::DocumentReadyRequest;
};
template <>
struct RecordType<records::DocumentLease> {
  using type = zerka_resources_cache::DocumentLease;
};
template <>
struct RecordType<records::Capability> {
  using type = zerka_resources_cache::Capability;
};
template <>
struct RecordType<records::BindRequest> {
  using type = zerka_resources_cache::BindRequest;
};
template <>
struct RecordType<records::CacheRequest> {
  using type = zerka_resources_cache::CacheRequest;
};
template <>
struct StateType<states::zerka_resources_cache_Runtime> {
  using type = zerka_resources_cache::Runtime;
};

}  // namespace vessa::command_table

namespace vessa::zerka_resources_cache {

inline constexpr std::string_view kMainWindowOnly =
    "Zerka Resources cache is restricted to the main window";

Status require_main_window(std::string_view window_label);

// The lease commands: the window check, then the runtime's operation.
Result<DocumentLease> zerka_resources_cache_document_ready(std::string_view window_label,
                                                           Runtime& runtime,
                                                           const DocumentReadyRequest& request);
Result<Capability> zerka_resources_cache_claim(std::string_view window_label, Runtime& runtime,
                                               const DocumentLease& request);
Result<bool> zerka_resources_cache_bind(std::string_view window_label, Runtime& runtime,
                                        const BindRequest& request);
Result<bool> zerka_resources_cache_revoke(std::string_view window_label, Runtime& runtime,
                                          const Capability& request);

struct Deps {
  // The runtime registered at setup; null until then (the commands then answer the channel's
  // "state not managed" text).
  std::function<std::shared_ptr<Runtime>()> runtime;
};

// Registers the five record readers, the runtime's state provider and the seven bodies.
Status register_commands(command_table::Registry& registry, const Deps& deps);

}  // namespace vessa::zerka_resources_cache
