/*
 * Redacts page log entries and passes them to the event log's writers, which do not redact
 * themselves. Scoped calls depend on a process-wide map from scope name to file, so
 * init_scoped_logger must succeed for a scope before log_scoped can write to it. Failures go back
 * to the caller as results.
 */
#include "observability/page_logs.hpp"

#include <map>

#include <fmt/format.h>

#include "base/sync.hpp"
#include "observability/event_log.hpp"
#include "observability/redaction.hpp"
#include "observability/text.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::observability {
namespace fs = std::filesystem;
namespace {

base::Poisonable<std::map<std::string, fs::path>>& scoped_log_paths() {
  static base::Poisonable<std::map<std::string, fs::path>> paths;
  return paths;
}

bool valid_scope(std::string_view scope) {
  return text::valid_identifier(scope, "@");
}

}  // namespace

Result<std::string> log_frontend(std::string_view level, const nlohmann::json& fields) {
  return write_event(level, "renderer", "frontend.log", redact_value(fields));
}

Status init_scoped_logger(std::string_view scope, const fs::path& path) {
  if (!valid_scope(scope)) return fail("scoped logger name is invalid");
  // A bare file name has no parent to create. This runs before the lock is taken, so directory
  // work does not hold up other scopes.
  if (path.has_parent_path()) {
    if (auto made = runtime_paths::ensure_private_directory(path.parent_path()); !made) return made;
  }
  auto guard = scoped_log_paths().lock("scoped logger path lock poisoned");
  if (!guard) return fail(guard.error());
  auto& paths = guard->get();
  std::string name(scope);
  // At the limit a known scope can still change its path; only a new name, the 129th, is refused.
  if (paths.size() >= kMaxScopes && paths.find(name) == paths.end())
    return fail("too many scoped loggers");
  paths[name] = path;
  return ok();
}

Result<std::string> log_scoped(std::string_view scope, std::string_view level,
                               const nlohmann::json& args) {
  if (!valid_scope(scope)) return fail("scoped logger name is invalid");
  fs::path path;
  {
    auto guard = scoped_log_paths().lock("scoped logger path lock poisoned");
    if (!guard) return fail(guard.error());
    auto it = guard->get().find(std::string(scope));
    if (it == guard->get().end())
      return fail(fmt::format("scoped logger {} is not initialized", scope));
    // Copied so the lock is released before the write; a concurrent re-registration then affects
    // later calls only.
    path = it->second;
  }
  nlohmann::json fields = nlohmann::json::object();
  // Only args needs redaction: the scope has already passed valid_scope.
  fields["args"] = redact_value(args);
  fields["scope"] = std::string(scope);
  return write_event_at(path, level, "renderer", "scoped.frontend.log", std::move(fields));
}

}  // namespace vessa::observability
