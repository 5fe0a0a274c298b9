#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

// The event model of the error-reporting client: the parts of the service's event payload that
// the shell fills in or that the before-send filter inspects, with their wire names. Members that
// the filter only removes or empties stay loosely typed JSON.
namespace vessa::observability::sentry_native {

enum class Level { debug, info, warning, error, fatal };
const char* level_word(Level level);

struct Frame {
  std::optional<std::string> function, symbol, module, addr_mode, package, filename, abs_path,
      context_line;
  std::vector<std::string> pre_context, post_context;
  nlohmann::json vars = nlohmann::json::object();
  std::optional<uint64_t> lineno, colno;
  std::optional<bool> in_app;
  std::optional<uint64_t> image_addr, instruction_addr, symbol_addr;
};

struct Stacktrace {
  std::vector<Frame> frames;  // oldest call first, as the service expects
  std::map<std::string, uint64_t> registers;
  std::optional<std::pair<uint64_t, uint64_t>> frames_omitted;
};

struct Mechanism {
  std::string type;
  std::optional<std::string> description, help_link;
  std::optional<bool> handled, synthetic;
  nlohmann::json data = nlohmann::json::object();
  // meta.errno, meta.signal, meta.mach_exception as the service names them.
  std::optional<int64_t> errno_number;
  std::optional<std::string> errno_name;
  std::optional<int64_t> signal_number, signal_code;
  std::optional<std::string> signal_name, signal_code_name;
  std::optional<nlohmann::json> mach_exception;
};

struct Exception {
  std::string type;
  std::optional<std::string> value, module, thread_id;
  std::optional<Stacktrace> stacktrace, raw_stacktrace;
  std::optional<Mechanism> mechanism;
};

struct Thread {
  std::optional<std::string> id, name;
  std::optional<Stacktrace> stacktrace, raw_stacktrace;
  std::optional<bool> crashed, current;
};

// One loaded image. `kind` is the service's type word: "apple", "macho", "elf", "pe", "wasm",
// "proguard" or another the service may add later.
struct DebugImage {
  std::string kind;
  std::optional<std::string> name, code_file, debug_file;  // file paths of the machine
  std::optional<std::string> arch, uuid, debug_id, code_id;
  std::optional<uint64_t> image_addr, image_size;
};

struct Event {
  std::string event_id;  // 32 lowercase hexadecimal digits
  double timestamp = 0;  // Unix seconds
  Level level = Level::error;
  std::optional<std::string> message;
  std::optional<std::string> culprit, transaction, logger, server_name;
  std::optional<nlohmann::json> logentry, request, user, template_info;
  nlohmann::json modules = nlohmann::json::object();
  nlohmann::json contexts = nlohmann::json::object();
  nlohmann::json extra = nlohmann::json::object();
  std::vector<nlohmann::json> breadcrumbs;
  std::vector<std::string> fingerprint;
  std::map<std::string, std::string> tags;
  std::vector<Exception> exceptions;
  std::optional<Stacktrace> stacktrace;
  std::vector<Thread> threads;
  std::vector<DebugImage> debug_images;
  std::optional<std::string> release, environment, dist;
  std::string platform = "native";
  nlohmann::json sdk = nlohmann::json::object();
};

nlohmann::json to_json(const Event& event);

}  // namespace vessa::observability::sentry_native
