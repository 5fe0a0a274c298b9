#include "zerka_resources_cache/commands.hpp"

#include <fmt/format.h>

namespace vessa::zerka_resources_cache {
namespace {

using Json = nlohmann::json;

Status require_main(std::string_view window_label) {
  if (window_label != "main") return fail(std::string(kMainWindowOnly));
  return ok();
}

// Runs `operation` on the blocking pool and awaits it; a panicked or cancelled task answers
// `worker_failed` with the task's failure text.
template <typename Fn>
auto run_blocking(base::Executor& executor, std::string_view worker_failed, Fn operation)
    -> std::invoke_result_t<Fn&> {
  auto outcome = executor.spawn_blocking(std::move(operation)).get();
  if (!outcome) return fail(fmt::format(fmt::runtime(worker_failed), outcome.error()));
  return std::move(*outcome);
}

app_authority::Answer answer(Result<Json> result) {
  if (!result) return tl::unexpected(Json(result.error()));
  return std::move(*result);
}

// The "request" record: a missing key answers the channel's missing-key text, a record that
// cannot be read "invalid args `request` for command `{}`: {}" with the reader's own text.
template <typename T>
Result<T> read_request(const command_table::CommandCall& call, Result<T> (*reader)(const Json&)) {
  const Json* member = command_table::find_member(call.args(), "request");
  if (member == nullptr) return fail(command_table::missing_key_error(call.command(), "request"));
  auto request = reader(*member);
  if (!request) {
    return fail(command_table::invalid_args_error("request", call.command(), request.error()));
  }
  return request;
}

template <typename T>
Result<Json> as_json(Result<T> result) {
  if (!result) return fail(result.error());
  if constexpr (std::is_same_v<T, bool>) {
    return Json(*result);
  } else {
    return to_json(*result);
  }
}

}  // namespace

Result<DocumentLease> zerka_resources_cache_document_ready(std::string_view window_label,
                                                           Runtime& runtime,
                                                           const DocumentReadyRequest& request) {
  if (auto main = require_main(window_label); !main) return fail(main.error());
  return runtime.document_ready(request);
}

Result<Capability> zerka_resources_cache_claim(std::string_view window_label, Runtime& runtime,
                                               const DocumentLease& request) {
  if (auto main = require_main(window_label); !main) return fail(main.error());
  return runtime.claim(request);
}

Result<bool> zerka_resources_cache_bind(std::string_view window_label, Runtime& runtime,
                                        const BindRequest& request) {
  if (auto main = require_main(window_label); !main) return fail(main.error());
  if (auto bound = runtime.bind(request); !bound) return fail(bound.error());
  return true;
}

Result<bool> zerka_resources_cache_revoke(std::string_view window_label, Runtime& runtime,
                                          const Capability& request) {
  if (auto main = require_main(window_label); !main) return fail(main.error());
  if (auto revoked = runtime.revoke(request); !revoked) return fail(revoked.error());
  return true;
}

Result<Json> zerka_resources_cache_get(std::string_view window_label,
                                       std::shared_ptr<Runtime> runtime, CacheRequest request,
                                       base::Executor& executor) {
  if (auto main = require_main(window_label); !main) return fail(main.error());
  auto got = run_blocking(executor, kReadWorkerFailed,
                          [runtime = std::move(runtime), request = std::move(request)] {
                            return runtime->get(request);
                          });
  if (!got) return fail(got.error());
  return *got ? std::move(**got) : Json(nullptr);
}

Result<Json> zerka_resources_cache_put(std::string_view window_label,
                                       std::shared_ptr<Runtime> runtime, CacheRequest request,
                                       Json payload, base::Executor& executor) {
  if (auto main = require_main(window_label); !main) return fail(main.error());
  return run_blocking(executor, kWriteWorkerFailed,
                      [runtime = std::move(runtime), request = std::move(request),
                       payload = std::move(payload)]() mutable {
                        return runtime->put(std::move(request), std::move(payload));
                      });
}

Result<bool> zerka_resources_cache_delete(std::string_view window_label,
                                          std::shared_ptr<Runtime> runtime, CacheRequest request,
                                          base::Executor& executor) {
  if (auto main = require_main(window_label); !main) return fail(main.error());
  return run_blocking(executor, kDeleteWorkerFailed,
                      [runtime = std::move(runtime), request = std::move(request)] {
                        return runtime->delete_envelope(request);
                      });
}

Status register_commands(command_table::Dispatcher& dispatcher, CommandDeps deps) {
  using command_table::CommandCall;
  auto shared = std::make_shared<CommandDeps>(std::move(deps));
  dispatcher.declare_state("zerka_resources_cache::Runtime",
                           [shared] { return shared->runtime() != nullptr; });

  // The dispatcher has checked that the state is managed before a body runs.
  struct Body {
    std::string_view name;
    command_table::CommandBody body;
  };
  const Body bodies[] = {
      {"zerka_resources_cache_document_ready",
       [shared](const CommandCall& call) {
         auto request = read_request<DocumentReadyRequest>(call, read_document_ready_request);
         if (!request) return answer(fail(request.error()));
         return answer(as_json(zerka_resources_cache_document_ready(call.window().label,
                                                                    *shared->runtime(), *request)));
       }},
      {"zerka_resources_cache_claim",
       [shared](const CommandCall& call) {
         auto request = read_request<DocumentLease>(call, read_document_lease);
         if (!request) return answer(fail(request.error()));
         return answer(as_json(
             zerka_resources_cache_claim(call.window().label, *shared->runtime(), *request)));
       }},
      {"zerka_resources_cache_bind",
       [shared](const CommandCall& call) {
         auto request = read_request<BindRequest>(call, read_bind_request);
         if (!request) return answer(fail(request.error()));
         return answer(as_json(
             zerka_resources_cache_bind(call.window().label, *shared->runtime(), *request)));
       }},
      {"zerka_resources_cache_revoke",
       [shared](const CommandCall& call) {
         auto request = read_request<Capability>(call, read_capability);
         if (!request) return answer(fail(request.error()));
         return answer(as_json(
             zerka_resources_cache_revoke(call.window().label, *shared->runtime(), *request)));
       }},
      {"zerka_resources_cache_get",
       [shared](const CommandCall& call) {
         auto request = read_request<CacheRequest>(call, read_cache_request);
         if (!request) return answer(fail(request.error()));
         return answer(zerka_resources_cache_get(call.window().label, shared->runtime(),
                                                 std::move(*request), *shared->executor));
       }},
      {"zerka_resources_cache_put",
       [shared](const CommandCall& call) {
         auto request = read_request<CacheRequest>(call, read_cache_request);
         if (!request) return answer(fail(request.error()));
         auto payload = call.arg<Json>("payload");
         if (!payload) return answer(fail(payload.error()));
         return answer(zerka_resources_cache_put(call.window().label, shared->runtime(),
                                                 std::move(*request), std::move(*payload),
                                                 *shared->executor));
       }},
      {"zerka_resources_cache_delete",
       [shared](const CommandCall& call) {
         auto request = read_request<CacheRequest>(call, read_cache_request);
         if (!request) return answer(fail(request.error()));
         return answer(as_json(zerka_resources_cache_delete(
             call.window().label, shared->runtime(), std::move(*request), *shared->executor)));
       }},
  };
  for (const auto& entry : bodies) {
    if (auto registered = dispatcher.register_body(entry.name, entry.body); !registered) {
      return registered;
    }
  }
  return ok();
}

}  // namespace vessa::zerka_resources_cache
