/*
 * Turns an `Event` into the JSON payload that `event_envelope` sends. `to_json` builds the top
 * level and calls the stack and mechanism helpers for the nested parts, with the `put` helpers
 * deciding whether an optional member appears. Absent optionals and most empty containers are left
 * out rather than written as null or empty, so what the filter resets or clears vanishes from the
 * payload. Nothing here filters or checks values; that has to happen before.
 */
#include "observability/sentry_native/event.hpp"

#include <fmt/format.h>

namespace vessa::observability::sentry_native {
namespace {

// Addresses travel as text, so 4096 becomes "0x1000". A 64-bit address written as a JSON number
// could lose digits in a reader that stores numbers as doubles.
std::string hex_address(uint64_t value) {
  return fmt::format("0x{:x}", value);
}

// Tests whether a value is present, not whether it is true or non-zero: `handled` set to false is
// written as false, while an unset one leaves no key. Unsigned integers come out as plain numbers
// here, so addresses must go through `put_address`.
template <typename T>
void put(nlohmann::json& out, const char* key, const std::optional<T>& value) {
  if (value) out[key] = *value;
}

void put_address(nlohmann::json& out, const char* key, const std::optional<uint64_t>& value) {
  if (value) out[key] = hex_address(*value);
}

nlohmann::json frame_json(const Frame& f) {
  nlohmann::json out = nlohmann::json::object();
  put(out, "function", f.function);
  put(out, "symbol", f.symbol);
  put(out, "module", f.module);
  put(out, "addr_mode", f.addr_mode);
  put(out, "package", f.package);
  put(out, "filename", f.filename);
  put(out, "abs_path", f.abs_path);
  put(out, "context_line", f.context_line);
  if (!f.pre_context.empty()) out["pre_context"] = f.pre_context;
  if (!f.post_context.empty()) out["post_context"] = f.post_context;
  if (!f.vars.empty()) out["vars"] = f.vars;
  put(out, "lineno", f.lineno);
  put(out, "colno", f.colno);
  put(out, "in_app", f.in_app);
  put_address(out, "image_addr", f.image_addr);
  put_address(out, "instruction_addr", f.instruction_addr);
  put_address(out, "symbol_addr", f.symbol_addr);
  return out;
}

nlohmann::json stacktrace_json(const Stacktrace& s) {
  nlohmann::json out = nlohmann::json::object();
  // Created up front so that a trace without frames still carries an empty array instead of
  // lacking the key.
  out["frames"] = nlohmann::json::array();
  for (const auto& f : s.frames) out["frames"].push_back(frame_json(f));
  if (!s.registers.empty()) {
    nlohmann::json regs = nlohmann::json::object();
    for (const auto& [name, value] : s.registers) regs[name] = hex_address(value);
    out["registers"] = regs;
  }
  // Two numbers in braces become a JSON array, so 10 and 25 give [10,25]. The library makes an
  // object only when each element is itself a pair starting with a string.
  if (s.frames_omitted) out["frames_omitted"] = {s.frames_omitted->first, s.frames_omitted->second};
  return out;
}

nlohmann::json mechanism_json(const Mechanism& m) {
  nlohmann::json out = nlohmann::json::object();
  out["type"] = m.type;
  put(out, "description", m.description);
  put(out, "help_link", m.help_link);
  put(out, "handled", m.handled);
  put(out, "synthetic", m.synthetic);
  if (!m.data.empty()) out["data"] = m.data;
  // Collects the platform details one level down and is attached only if something was put in. One
  // known member is enough to create its group: an error number without a name gives
  // {"errno":{"number":2}}.
  nlohmann::json meta = nlohmann::json::object();
  if (m.errno_number || m.errno_name) {
    nlohmann::json e = nlohmann::json::object();
    put(e, "number", m.errno_number);
    put(e, "name", m.errno_name);
    meta["errno"] = e;
  }
  if (m.signal_number || m.signal_code || m.signal_name || m.signal_code_name) {
    nlohmann::json s = nlohmann::json::object();
    put(s, "number", m.signal_number);
    put(s, "code", m.signal_code);
    put(s, "name", m.signal_name);
    put(s, "code_name", m.signal_code_name);
    meta["signal"] = s;
  }
  if (m.mach_exception) meta["mach_exception"] = *m.mach_exception;
  if (!meta.empty()) out["meta"] = meta;
  return out;
}

}  // namespace

const char* level_word(Level level) {
  switch (level) {
    case Level::debug:
      return "debug";
    case Level::info:
      return "info";
    case Level::warning:
      return "warning";
    case Level::error:
      return "error";
    case Level::fatal:
      return "fatal";
  }
  // Reached only by a value outside the enumeration, for instance one made by a cast; it is then
  // reported as an error.
  return "error";
}

nlohmann::json to_json(const Event& e) {
  nlohmann::json out = nlohmann::json::object();
  out["event_id"] = e.event_id;
  out["timestamp"] = e.timestamp;
  out["level"] = level_word(e.level);
  out["platform"] = e.platform;
  put(out, "message", e.message);
  put(out, "culprit", e.culprit);
  put(out, "transaction", e.transaction);
  put(out, "logger", e.logger);
  put(out, "server_name", e.server_name);
  put(out, "logentry", e.logentry);
  put(out, "request", e.request);
  put(out, "user", e.user);
  put(out, "template", e.template_info);
  if (!e.modules.empty()) out["modules"] = e.modules;
  if (!e.contexts.empty()) out["contexts"] = e.contexts;
  if (!e.extra.empty()) out["extra"] = e.extra;
  // The double braces make an object with the single key "values" around the list. Exceptions and
  // threads get the same wrapper, while tags and fingerprint are written directly.
  if (!e.breadcrumbs.empty()) out["breadcrumbs"] = {{"values", e.breadcrumbs}};
  if (!e.fingerprint.empty()) out["fingerprint"] = e.fingerprint;
  if (!e.tags.empty()) out["tags"] = e.tags;
  if (!e.exceptions.empty()) {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& x : e.exceptions) {
      nlohmann::json ex = nlohmann::json::object();
      ex["type"] = x.type;
      put(ex, "value", x.value);
      put(ex, "module", x.module);
      put(ex, "thread_id", x.thread_id);
      // The processed and the raw stack are independent: either, both or neither may be present,
      // each under its own key.
      if (x.stacktrace) ex["stacktrace"] = stacktrace_json(*x.stacktrace);
      if (x.raw_stacktrace) ex["raw_stacktrace"] = stacktrace_json(*x.raw_stacktrace);
      if (x.mechanism) ex["mechanism"] = mechanism_json(*x.mechanism);
      values.push_back(ex);
    }
    out["exception"] = {{"values", values}};
  }
  if (e.stacktrace) out["stacktrace"] = stacktrace_json(*e.stacktrace);
  if (!e.threads.empty()) {
    nlohmann::json values = nlohmann::json::array();
    for (const auto& t : e.threads) {
      nlohmann::json th = nlohmann::json::object();
      put(th, "id", t.id);
      put(th, "name", t.name);
      put(th, "crashed", t.crashed);
      put(th, "current", t.current);
      if (t.stacktrace) th["stacktrace"] = stacktrace_json(*t.stacktrace);
      if (t.raw_stacktrace) th["raw_stacktrace"] = stacktrace_json(*t.raw_stacktrace);
      values.push_back(th);
    }
    out["threads"] = {{"values", values}};
  }
  if (!e.debug_images.empty()) {
    nlohmann::json images = nlohmann::json::array();
    for (const auto& d : e.debug_images) {
      nlohmann::json im = nlohmann::json::object();
      im["type"] = d.kind;
      put(im, "name", d.name);
      put(im, "code_file", d.code_file);
      put(im, "debug_file", d.debug_file);
      put(im, "arch", d.arch);
      put(im, "uuid", d.uuid);
      put(im, "debug_id", d.debug_id);
      put(im, "code_id", d.code_id);
      put_address(im, "image_addr", d.image_addr);
      // The size is a count of bytes and stays a number, unlike the image's address just above,
      // which is hex text.
      put(im, "image_size", d.image_size);
      images.push_back(im);
    }
    out["debug_meta"] = {{"images", images}};
  }
  put(out, "release", e.release);
  put(out, "environment", e.environment);
  put(out, "dist", e.dist);
  if (!e.sdk.empty()) out["sdk"] = e.sdk;
  return out;
}

}  // namespace vessa::observability::sentry_native
