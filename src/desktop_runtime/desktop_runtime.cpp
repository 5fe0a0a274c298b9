/*
 * Sets up the process environment at start-up and answers how the process was launched. Compiled
 * settings only fill gaps in the environment, whereas the runtime flags overwrite what was
 * inherited. The command line is kept in one list guarded by a mutex; until
 * record_process_arguments has run, the argument-free launched_from_autostart returns false.
 */
#include "desktop_runtime/desktop_runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "build_config/build_config.hpp"

namespace vessa::desktop_runtime {
namespace {

// What setenv(3) would refuse: an empty name, or one holding "=" or a NUL byte.
bool settable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

std::mutex& arguments_mutex() {
  // A function-local static is built on first use, under the language's own thread-safe
  // initialisation, so static initialisation order does not matter.
  static std::mutex mutex;
  return mutex;
}

// Touch this list only while holding arguments_mutex.
std::vector<std::string>& recorded_arguments() {
  static std::vector<std::string> arguments;
  return arguments;
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  // std::exit does not unwind the stack, so destructors of the callers' local objects do not run.
  std::exit(101);  // NOLINT(concurrency-mt-unsafe): the fatal start-up exit, as intended
}

}  // namespace

void apply_build_configuration(std::string_view name, std::optional<std::string_view> compiled) {
  if (!settable_name(name)) {
    fatal(fmt::format("failed to set build configuration variable {}: invalid name", name));
  }
  // Check and write under one lock, so a concurrent writer cannot slip in between.
  base::env::with_locked([&](base::env::Snapshot& map) {
    std::string key(name);
    if (map.contains(key)) return;
    if (!compiled || base::strings::is_blank(*compiled)) return;
    map.emplace(std::move(key), std::string(*compiled));
  });
}

void apply_compiled_build_configuration() {
  for (const auto& entry : build_config::compiled_build_configuration()) {
    apply_build_configuration(entry.name, entry.value);
  }
}

void set_runtime_flags() {
  base::env::set("VESSA_PACKAGED", "true");
  base::env::set("KESTRO_APP_VERSION", build_config::app_version());
}

bool is_packaged_value(std::string_view value) {
  return value == "1" || base::strings::ascii_iequals(value, "true");
}

bool packaged_runtime() {
  auto value = base::env::get("VESSA_PACKAGED");
  return value && is_packaged_value(*value);
}

bool launched_from_autostart(std::span<const std::string> arguments) {
  for (const auto& argument : arguments) {
    if (argument == "--autostart") return true;
  }
  return false;
}

void record_process_arguments(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  // Stops at `argc` or at the first null pointer, whichever comes first. The copy is built before
  // locking, so the lock covers only the move that replaces any earlier list.
  for (int i = 0; i < argc && argv[i] != nullptr; ++i) arguments.emplace_back(argv[i]);
  std::lock_guard lock(arguments_mutex());
  recorded_arguments() = std::move(arguments);
}

std::vector<std::string> process_arguments() {
  std::lock_guard lock(arguments_mutex());
  // The copy is made before the lock is released, so callers can use it without locking.
  return recorded_arguments();
}

bool launched_from_autostart() {
  return launched_from_autostart(process_arguments());
}

}  // namespace vessa::desktop_runtime
