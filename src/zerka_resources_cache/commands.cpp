/*
 * Connects the page's commands to the cache runtime through the command table. Registration
 * installs the record readers first, then the source of the runtime, then one handler per command,
 * and returns at the first step that fails without undoing earlier ones. A handler takes the
 * window label, the runtime and the parsed request from its parameters, and checks the label
 * before it uses the runtime. Results come back as an outcome holding either JSON or the error
 * text.
 */
#include "zerka_resources_cache/commands.hpp"

namespace vessa::zerka_resources_cache {
namespace {

namespace ct = command_table;
namespace cmd = command_table::cmd;
using Json = nlohmann::json;

// Turns a runtime result into a channel outcome. A bool becomes a JSON bool directly and other
// types go through to_json; since the branch not taken is never instantiated, bool needs no
// to_json overload, but a new record type answered here does.
template <typename T>
ct::Outcome answer(const Result<T>& result) {
  if (!result) return ct::Outcome::failure(Json(result.error()));
  if constexpr (std::is_same_v<T, bool>) {
    return ct::Outcome::value(Json(*result));
  } else {
    return ct::Outcome::value(to_json(*result));
  }
}

}  // namespace

// The comparison is exact, so "Main" or "main-2" is refused.
Status require_main_window(std::string_view window_label) {
  if (window_label != "main") return fail(std::string(kMainWindowOnly));
  return ok();
}

Result<DocumentLease> zerka_resources_cache_document_ready(std::string_view window_label,
                                                           Runtime& runtime,
                                                           const DocumentReadyRequest& request) {
  if (auto main = require_main_window(window_label); !main) return fail(main.error());
  return runtime.document_ready(request);
}

Result<Capability> zerka_resources_cache_claim(std::string_view window_label, Runtime& runtime,
                                               const DocumentLease& request) {
  if (auto main = require_main_window(window_label); !main) return fail(main.error());
  return runtime.claim(request);
}

Result<bool> zerka_resources_cache_bind(std::string_view window_label, Runtime& runtime,
                                        const BindRequest& request) {
  if (auto main = require_main_window(window_label); !main) return fail(main.error());
  // A successful bind carries no value of its own, so the page is answered with true; a refusal
  // arrives as a failure, never as false.
  if (auto bound = runtime.bind(request); !bound) return fail(bound.error());
  return true;
}

Result<bool> zerka_resources_cache_revoke(std::string_view window_label, Runtime& runtime,
                                          const Capability& request) {
  if (auto main = require_main_window(window_label); !main) return fail(main.error());
  // As with bind, the answer is true or a failure; false is not used.
  if (auto revoked = runtime.revoke(request); !revoked) return fail(revoked.error());
  return true;
}

Status register_commands(command_table::Registry& registry, const Deps& deps) {
  // Each reader is tied to a command table tag, and the RecordType specialisations in the header
  // say which struct that tag stands for. A new record needs both.
  if (auto s = registry.add_record_reader<ct::records::DocumentReadyRequest>(
          read_document_ready_request);
      !s)
    return s;
  if (auto s = registry.add_record_reader<ct::records::DocumentLease>(read_document_lease); !s)
    return s;
  if (auto s = registry.add_record_reader<ct::records::Capability>(read_capability); !s) return s;
  if (auto s = registry.add_record_reader<ct::records::BindRequest>(read_bind_request); !s)
    return s;
  if (auto s = registry.add_record_reader<ct::records::CacheRequest>(read_cache_request); !s)
    return s;
  // The function itself is handed over, not the result of calling it, so the runtime may be
  // created after registration.
  if (auto s = registry.provide_state<ct::states::zerka_resources_cache_Runtime>(deps.runtime); !s)
    return s;

  using Ready = cmd::zerka_resources_cache_document_ready;
  // The lease handlers work on the calling thread: they touch only the lease in memory, so they
  // need no pool job.
  if (auto s = registry.add<Ready>([](Ready::Params p, const ct::Call<Ready>&) {
        return answer(
            zerka_resources_cache_document_ready(p.window.label, p.state.get(), p.request.get()));
      });
      !s)
    return s;
  using Claim = cmd::zerka_resources_cache_claim;
  if (auto s = registry.add<Claim>([](Claim::Params p, const ct::Call<Claim>&) {
        return answer(zerka_resources_cache_claim(p.window.label, p.state.get(), p.request.get()));
      });
      !s)
    return s;
  using Bind = cmd::zerka_resources_cache_bind;
  if (auto s = registry.add<Bind>([](Bind::Params p, const ct::Call<Bind>&) {
        return answer(zerka_resources_cache_bind(p.window.label, p.state.get(), p.request.get()));
      });
      !s)
    return s;
  using Revoke = cmd::zerka_resources_cache_revoke;
  if (auto s = registry.add<Revoke>([](Revoke::Params p, const ct::Call<Revoke>&) {
        return answer(zerka_resources_cache_revoke(p.window.label, p.state.get(), p.request.get()));
      });
      !s)
    return s;

  // The file work runs as one job on the blocking pool; the job keeps the runtime alive through
  // its state handle.
  using Get = cmd::zerka_resources_cache_get;
  // The window check runs before the job is queued, so a refused window costs no place on the
  // blocking pool.
  if (auto s = registry.add<Get>([](Get::Params p, const ct::Call<Get>& call) {
        if (auto main = require_main_window(p.window.label); !main) {
          return ct::Outcome::failure(Json(main.error()));
        }
        // The closure owns the state handle and its own copy of the request, because the handler's
        // parameters are gone once it returns.
        return call.blocking([state = std::move(p.state), request = p.request.get()] {
          auto got = state.get().get(request);
          if (!got) return ct::Outcome::failure(Json(got.error()));
          // No stored envelope is a success with null, which lets the page tell an empty cache
          // from a failed read.
          return ct::Outcome::value(*got ? std::move(**got) : Json(nullptr));
        });
      });
      !s)
    return s;
  using Put = cmd::zerka_resources_cache_put;
  if (auto s = registry.add<Put>([](Put::Params p, const ct::Call<Put>& call) {
        if (auto main = require_main_window(p.window.label); !main) {
          return ct::Outcome::failure(Json(main.error()));
        }
        // Captures of a non-mutable lambda are const, so the payload sits behind a shared pointer
        // that still lets the job move it out. Copying the closure then copies no JSON, but the
        // job must run once only: a second run would find the payload already moved.
        auto payload = std::make_shared<Json>(std::move(p.payload));
        return call.blocking([state = std::move(p.state), request = p.request.get(), payload] {
          auto stored = state.get().put(request, std::move(*payload));
          if (!stored) return ct::Outcome::failure(Json(stored.error()));
          // The page receives the payload the runtime returns after its read-back check, not an
          // echo made here.
          return ct::Outcome::value(std::move(*stored));
        });
      });
      !s)
    return s;
  using Delete = cmd::zerka_resources_cache_delete;
  return registry.add<Delete>([](Delete::Params p, const ct::Call<Delete>& call) {
    if (auto main = require_main_window(p.window.label); !main) {
      return ct::Outcome::failure(Json(main.error()));
    }
    return call.blocking([state = std::move(p.state), request = p.request.get()] {
      // The bool passes through unchanged: true when a file was removed, false when none was
      // there.
      return answer(state.get().delete_envelope(request));
    });
  });
}

}  // namespace vessa::zerka_resources_cache
