/*
 * Checks over HTTP whether the addresses named in a local configuration answer, and reports one
 * result per declaration. probe_local_custom_resources turns each override and compute declaration
 * into an entry holding a ready-made fallback result and a job, and run_batches runs the jobs on
 * threads, one batch at a time, keeping the input order. A job is either probe_one, a plain HEAD
 * request, or probe_compute_task_router, which downloads a task-router.json and validates its
 * content. Network failures become results with a cause, while a thread that cannot be started
 * ends the whole run by exception.
 */
#include "local_custom_config/probe.hpp"

#include <set>
#include <stdexcept>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/strings.hpp"
#include "base/thread.hpp"
#include "resources/v3_legacy.hpp"
#include "url/url.hpp"

namespace vessa::local_custom_config::probe {
namespace {

constexpr std::string_view kComputePrefix = "runtime:compute:";

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}
// The size test must come first: for a shorter text the subtraction would wrap around to a huge
// offset and substr would throw.
bool ends_with(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() && text.substr(text.size() - suffix.size()) == suffix;
}

// A single byte outside tab and 0x20 to 0x7E drops the whole value, so a header containing UTF-8
// letters is reported as absent instead of being shortened.
std::optional<std::string> visible_content_type(const net::Response& response) {
  auto value = response.header("Content-Type");
  if (!value) return std::nullopt;
  for (unsigned char c : *value) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return std::nullopt;
  }
  return value;
}

// Puts its arguments into the member order of the result record, which is filled by position;
// callers can keep the more natural order of target and url first.
LocalResourceProbeResult answered(std::string target, std::string url, LocalResourceFamily family,
                                  LocalResourceProbeStatus status, std::uint16_t http_status,
                                  std::optional<std::string> content_type,
                                  std::optional<std::string> cause) {
  return {std::move(cause), std::move(content_type), family,        http_status,
          status,           std::move(target),       std::move(url)};
}

// A Content-Length that is visible ASCII and an unsigned decimal (one optional "+"); anything
// else is ignored.
std::optional<std::uint64_t> declared_length(const net::Response& response) {
  auto value = response.header("Content-Length");
  if (!value) return std::nullopt;
  std::string_view text = *value;
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  // Covers both an empty header and a lone "+".
  if (text.empty()) return std::nullopt;
  std::uint64_t number = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, so the number cannot wrap. The largest accepted text is
    // 18446744073709551615: at 1844674407370955161 a final 5 gives a bound of exactly that number
    // and passes, while a final 6 lowers the bound by one and is refused.
    if (number > (UINT64_MAX - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

// No two paths equal ignoring ASCII case, and none inside another as inside a folder (compared
// ignoring case too, as a case-insensitive file system would place them).
bool portable_paths_are_unique_and_non_overlapping(const std::vector<std::string>& paths) {
  std::set<std::string> lowered;
  for (const auto& p : paths) {
    if (!lowered.insert(base::ascii_lower(p)).second) return false;
  }
  for (const auto& p : lowered) {
    // Looks up every prefix that ends before a slash: "lib/x/a.js" tests "lib" and "lib/x". With
    // "Lib" also listed, the folded "lib" is found and the set is refused; "lib.js" beside
    // "lib/a.js" is fine.
    for (std::size_t i = p.find('/'); i != std::string::npos; i = p.find('/', i + 1)) {
      if (lowered.count(p.substr(0, i)) != 0) return false;
    }
  }
  return true;
}

net::Client make_client(std::chrono::milliseconds timeout, net::RedirectPolicy redirects) {
  net::ClientOptions options;
  options.total_timeout = timeout;
  options.redirects = std::move(redirects);
  return net::Client(std::move(options));
}

// The fallback is built before the thread starts, so an entry still has its target, address and
// family to report when its job yields nothing.
struct Entry {
  LocalResourceProbeResult fallback;
  std::function<LocalResourceProbeResult()> run;
};

// Each batch is joined completely before the next one starts, which bounds the number of live
// threads to kBatchSize. If that were 4, ten entries would run as 4, 4 and 2. The output has one
// result per entry, in entry order, whichever thread finishes first.
std::vector<LocalResourceProbeResult> run_batches(std::vector<Entry> entries,
                                                  const ProbeFaults& faults) {
  std::vector<LocalResourceProbeResult> out;
  out.reserve(entries.size());
  for (std::size_t first = 0; first < entries.size(); first += kBatchSize) {
    std::size_t last = std::min(entries.size(), first + kBatchSize);
    std::vector<base::JoinHandle<LocalResourceProbeResult>> threads;
    threads.reserve(last - first);
    for (std::size_t i = first; i < last; ++i) {
      // The hook can make a start fail on purpose; its error then takes the same path as a real
      // failure to start a thread.
      Status allowed = faults.before_spawn ? faults.before_spawn() : ok();
      Result<base::JoinHandle<LocalResourceProbeResult>> thread =
          allowed ? base::spawn_thread({"local-probe", std::nullopt},
                                       [run = entries[i].run, hook = faults.on_worker_start,
                                        target = entries[i].fallback.target] {
                                         if (hook) hook(target);
                                         return run();
                                       })
                  : Result<base::JoinHandle<LocalResourceProbeResult>>(fail(allowed.error()));
      // The threads already started are joined by their handles before the failure leaves.
      if (!thread) throw std::runtime_error(thread.error());
      threads.push_back(std::move(*thread));
    }
    // Joining by index, not by completion, keeps the order. Position i in the batch belongs to
    // entry first + i, whose fallback stands in when the join brings no result.
    for (std::size_t i = 0; i < threads.size(); ++i) {
      auto result = threads[i].join();
      out.push_back(result ? std::move(*result) : entries[first + i].fallback);
    }
  }
  return out;
}

}  // namespace

std::string_view to_string(LocalResourceFamily family) {
  switch (family) {
    case LocalResourceFamily::adobe:
      return "adobe";
    case LocalResourceFamily::api:
      return "api";
    case LocalResourceFamily::compute:
      return "compute";
    case LocalResourceFamily::front:
      return "front";
    case LocalResourceFamily::resource:
      return "resource";
    case LocalResourceFamily::updater:
      return "updater";
  }
  return "resource";
}

std::string_view to_string(LocalResourceProbeStatus status) {
  switch (status) {
    case LocalResourceProbeStatus::disabled:
      return "disabled";
    case LocalResourceProbeStatus::reachable:
      return "reachable";
    case LocalResourceProbeStatus::unreachable:
      return "unreachable";
  }
  return "unreachable";
}

// Absent values are written as null, so each result carries the same seven names whatever its
// outcome.
Json to_json(const LocalResourceProbeResult& r) {
  Json out = Json::object();
  out["cause"] = r.cause ? Json(*r.cause) : Json(nullptr);
  out["contentType"] = r.content_type ? Json(*r.content_type) : Json(nullptr);
  out["family"] = std::string(to_string(r.family));
  out["httpStatus"] = r.http_status ? Json(*r.http_status) : Json(nullptr);
  out["status"] = std::string(to_string(r.status));
  out["target"] = r.target;
  out["url"] = r.url;
  return out;
}

Json to_json(const std::vector<LocalResourceProbeResult>& results) {
  Json out = Json::array();
  for (const auto& r : results) out.push_back(to_json(r));
  return out;
}

// The order of the tests decides when several fit: "adobe:front" is front and "adobe:x:compute" is
// compute, because those suffixes are tested before the "adobe:" prefix. Unmatched targets fall
// through to resource.
LocalResourceFamily resource_family(std::string_view target) {
  if (target == "app:api" || target == "core:api" || target == "feature:api") {
    return LocalResourceFamily::api;
  }
  if (target == "app:front" || target == "app:onboarding") return LocalResourceFamily::front;
  if (target == "app:updater") return LocalResourceFamily::updater;
  if (ends_with(target, ":front")) return LocalResourceFamily::front;
  if (starts_with(target, "runtime:compute")) return LocalResourceFamily::compute;
  if (ends_with(target, ":compute")) return LocalResourceFamily::compute;
  if (starts_with(target, "adobe:")) return LocalResourceFamily::adobe;
  if (target.find(":aeft-router:") != std::string_view::npos) return LocalResourceFamily::adobe;
  return LocalResourceFamily::resource;
}

// Accepts a document only if its scope matches exactly and it has 1 to 16384 tasks, each mapping a
// slash-separated name to a bundle path. Other members of the document are ignored.
bool is_task_router(const Json& value, std::string_view expected_scope) {
  if (!value.is_object()) return false;
  auto scope = value.find("scope");
  if (scope == value.end() || !scope->is_string() || *scope != expected_scope) return false;
  auto tasks = value.find("tasks");
  if (tasks == value.end() || !tasks->is_object() || tasks->empty() || tasks->size() > 16384) {
    return false;
  }
  // All values are checked to be strings up front, because get_ref further down would throw on
  // another type.
  for (const auto& item : tasks->items()) {
    if (!item.value().is_string()) return false;
  }
  for (const auto& item : tasks->items()) {
    std::string_view key = item.key();
    std::size_t parts = 0;
    // Splits the name at each slash; the last part, which has no slash after it, ends the loop.
    // "render/frame" counts 2 parts and passes the count, while "render" counts 1 and is refused.
    for (std::size_t start = 0;;) {
      auto end = key.find('/', start);
      auto part = key.substr(start, end == std::string_view::npos ? key.npos : end - start);
      ++parts;
      if (part.size() > 128 || !resources::compute_prepare::portable_compute_path_component(part)) {
        return false;
      }
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
    if (parts < 2 || parts > 17) return false;
  }
  std::vector<std::string> paths;
  paths.reserve(tasks->size());
  for (const auto& item : tasks->items()) {
    const auto& path = item.value().get_ref<const std::string&>();
    if (!resources::migration_download::normalized_compute_bundle_path(path, false)) return false;
    paths.push_back(path);
  }
  // Checked last because it needs the full list: two tasks may not share a bundle path, even one
  // differing only in case.
  return portable_paths_are_unique_and_non_overlapping(paths);
}

// A timeout is described by the configured limit, not the time that really passed: a limit of 5000
// ms gives "Timeout after 5000ms". Other errors keep the client's own message.
std::string request_error_cause(const net::Error& error, std::chrono::milliseconds timeout) {
  if (error.kind == net::ErrorKind::timeout) {
    return fmt::format("Timeout after {}ms", static_cast<std::uint64_t>(timeout.count()));
  }
  return error.message;
}

LocalResourceProbeResult disabled_probe_result(std::string target, std::string url,
                                               LocalResourceFamily family) {
  return {
      std::nullopt,      std::nullopt,  family, std::nullopt, LocalResourceProbeStatus::disabled,
      std::move(target), std::move(url)};
}

// Carries no status or content type, even when headers had already arrived and only reading the
// body failed.
LocalResourceProbeResult unreachable_probe_result(std::string target, std::string url,
                                                  LocalResourceFamily family, std::string cause) {
  return {
      std::move(cause),  std::nullopt,  family, std::nullopt, LocalResourceProbeStatus::unreachable,
      std::move(target), std::move(url)};
}

LocalResourceProbeResult probe_worker_panic_result(std::string target, std::string url,
                                                   LocalResourceFamily family) {
  return unreachable_probe_result(std::move(target), std::move(url), family,
                                  "Probe worker panicked");
}

// Unlike unreachable_probe_result, this keeps the status and content type, since the server did
// answer and only its answer was refused.
LocalResourceProbeResult invalid_task_router_result(std::string target, std::string url,
                                                    std::optional<std::string> content_type,
                                                    std::optional<std::uint16_t> http_status,
                                                    std::string cause) {
  return {std::move(cause),
          std::move(content_type),
          LocalResourceFamily::compute,
          http_status,
          LocalResourceProbeStatus::unreachable,
          std::move(target),
          std::move(url)};
}

// Any HTTP answer counts as reachable, even a 404 or 500; a status outside 200 to 299 merely adds
// a cause such as "HTTP 404". The exception is the origin rule for the two front targets.
LocalResourceProbeResult probe_one(const model::LocalCustomResource& resource,
                                   const net::Client& client, std::chrono::milliseconds timeout) {
  auto family = resource_family(resource.target);
  if (!resource.enabled) return disabled_probe_result(resource.target, resource.url, family);
  net::Request request;
  request.method = net::Method::head;
  request.url = resource.url;
  auto response = client.send(request);
  if (!response) {
    return unreachable_probe_result(resource.target, resource.url, family,
                                    request_error_cause(response.error(), timeout));
  }
  auto status = static_cast<std::uint16_t>(response->status());
  auto content_type = visible_content_type(*response);
  // The client may have followed redirects, so the address that finally answered is compared with
  // the one asked for. A move from port 3000 to 4000 on the same host already changes the origin
  // and makes the result unreachable, whatever the status.
  if (resource.target == "app:front" || resource.target == "app:onboarding") {
    auto asked = url::Url::parse(resource.url);
    auto final_url = url::Url::parse(response->url());
    if (asked && final_url && asked->origin() != final_url->origin()) {
      return answered(resource.target, resource.url, family, LocalResourceProbeStatus::unreachable,
                      status, std::move(content_type),
                      "Redirected outside the active front origin");
    }
  }
  std::optional<std::string> cause;
  if (status < 200 || status > 299) cause = fmt::format("HTTP {}", status);
  return answered(resource.target, resource.url, family, LocalResourceProbeStatus::reachable,
                  status, std::move(content_type), std::move(cause));
}

// Stricter than probe_one: the server must answer with a 2xx status and a body that fits the size
// limit, parses as JSON and declares the expected scope. The checks run in that order, and the
// first to fail supplies the cause.
LocalResourceProbeResult probe_compute_task_router(const std::string& target,
                                                   const std::string& url, bool enabled,
                                                   const std::string& scope,
                                                   const net::Client& client,
                                                   std::chrono::milliseconds timeout) {
  constexpr auto family = LocalResourceFamily::compute;
  if (!enabled) return disabled_probe_result(target, url, family);
  auto response = client.get(url, {{"Accept", "application/json"}});
  if (!response) {
    return unreachable_probe_result(target, url, family,
                                    request_error_cause(response.error(), timeout));
  }
  auto status = static_cast<std::uint16_t>(response->status());
  auto content_type = visible_content_type(*response);
  // The content type is copied into each refusal, so the original is still there to be moved into
  // the successful answer at the end.
  auto refuse = [&](std::string cause) {
    return invalid_task_router_result(target, url, content_type, status, std::move(cause));
  };
  if (status < 200 || status > 299) return refuse(fmt::format("HTTP {}", status));
  auto too_large = fmt::format("task-router.json exceeds {} bytes", kMaxTaskRouterBytes);
  // A declared size over the limit is refused before the body is read. The header may be absent or
  // unusable, so the bytes received are measured as well.
  if (auto declared = declared_length(*response); declared && *declared > kMaxTaskRouterBytes) {
    return refuse(too_large);
  }
  // Asks for one byte more than allowed, so that a body of exactly the limit can be told from a
  // longer one: the limit passes, limit + 1 is refused.
  auto body = response->read_at_most(kMaxTaskRouterBytes + 1);
  if (!body) {
    return unreachable_probe_result(target, url, family,
                                    request_error_cause(body.error(), timeout));
  }
  if (body->size() > kMaxTaskRouterBytes) return refuse(too_large);
  auto parsed = base::json::parse_strict(*body, {.refuse_duplicate_keys = false});
  if (!parsed) return refuse("task-router.json is not valid JSON");
  if (!is_task_router(*parsed, scope)) {
    return refuse(
        fmt::format("task-router.json must declare scope {} and at least one task", scope));
  }
  return answered(target, url, family, LocalResourceProbeStatus::reachable, status,
                  std::move(content_type), std::nullopt);
}

// The id serves twice, as the end of the reported target and as the expected scope: id "render"
// gives target "runtime:compute:render" and scope "render", just as an override with that target
// would.
LocalResourceProbeResult probe_v2_compute(const model::LocalCustomCompute& compute,
                                          const net::Client& client,
                                          std::chrono::milliseconds timeout) {
  return probe_compute_task_router(fmt::format("runtime:compute:{}", compute.id), compute.url,
                                   compute.enabled, compute.id, client, timeout);
}

Result<std::vector<LocalResourceProbeResult>> probe_local_custom_resources(
    const model::LocalCustomConfig& config, std::chrono::milliseconds timeout,
    const ProbeFaults& faults) {
  // net's clients hold only their options, so building them cannot fail; the two
  // "failed to create local ... probe client: {}" texts have no case here.
  auto resources =
      std::make_shared<net::Client>(make_client(timeout, net::RedirectPolicy::follow(20)));
  // Overrides of compute targets and compute declarations share this client, which follows no
  // redirects; the other client allows up to 20. Jobs hold shared pointers, so a client lives as
  // long as a job that uses it.
  auto computes = std::make_shared<net::Client>(make_client(timeout, net::RedirectPolicy::none()));

  std::vector<Entry> overrides;
  for (const auto& r : config.overrides()) {
    Entry entry{probe_worker_panic_result(r.target, r.url, resource_family(r.target)), {}};
    // The part after the prefix becomes the expected scope, "render" for "runtime:compute:render".
    // A target of "runtime:compute" without the final colon does not match and gets the plain HEAD
    // probe.
    if (r.target.size() >= kComputePrefix.size() && starts_with(r.target, kComputePrefix)) {
      entry.run = [r, computes, timeout] {
        return probe_compute_task_router(
            r.target, r.url, r.enabled, r.target.substr(kComputePrefix.size()), *computes, timeout);
      };
    } else {
      entry.run = [r, resources, timeout] { return probe_one(r, *resources, timeout); };
    }
    overrides.push_back(std::move(entry));
  }
  auto out = run_batches(std::move(overrides), faults);
  // Null for schema 1 or an absent list, in which case the override results are the whole answer.
  // Compute probes start only after all overrides are done, and their results follow in
  // declaration order; a target named in both lists is reported twice.
  if (const auto* list = config.computes()) {
    std::vector<Entry> entries;
    for (const auto& c : *list) {
      entries.push_back(
          {probe_worker_panic_result(fmt::format("runtime:compute:{}", c.id), c.url,
                                     LocalResourceFamily::compute),
           [c, computes, timeout] { return probe_v2_compute(c, *computes, timeout); }});
    }
    auto more = run_batches(std::move(entries), faults);
    out.insert(out.end(), std::make_move_iterator(more.begin()),
               std::make_move_iterator(more.end()));
  }
  return out;
}

}  // namespace vessa::local_custom_config::probe
