#include "desktop_runtime/desktop_runtime.hpp"

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/strings.hpp"
#include "build_config/build_config.hpp"

namespace vessa::desktop_runtime {
namespace {

bool is_blank(std::string_view text) {
  return text.find_first_not_of(" \t\n\r\f\v") == std::string_view::npos;
}

// What setenv(3) would refuse: an empty name, or one holding "=" or a NUL byte.
bool settable_name(std::string_view name) {
  return !name.empty() && name.find('=') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(101);  // NOLINT(concurrency-mt-unsafe): the fatal start-up exit, as intended
}

using base::ascii_iequals;

}  // namespace

void apply_build_configuration(std::string_view name, std::optional<std::string_view> compiled) {
  if (!settable_name(name)) {
    fatal(fmt::format("failed to set build configuration variable {}: invalid name", name));
  }
  // Check and write under one lock, so a concurrent writer cannot slip in between.
  base::env::with_locked([&](base::env::Snapshot& map) {
    std::string key(name);
    if (map.contains(key)) return;
    if (!compiled || is_blank(*compiled)) return;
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

bool packaged_runtime() {
  auto value = base::env::get("VESSA_PACKAGED");
  if (!value) return false;
  return *value == "1" || ascii_iequals(*value, "true");
}

bool launched_from_autostart(std::span<const std::string> arguments) {
  for (const auto& argument : arguments) {
    if (argument == "--autostart") return true;
  }
  return false;
}

bool launched_from_autostart() {
  // The process's own argument vector, program path first, NUL-separated.
  std::ifstream in("/proc/self/cmdline", std::ios::binary);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<std::string> arguments;
  size_t start = 0;
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    arguments.emplace_back(all.substr(start, end - start));
    start = end + 1;
  }
  return launched_from_autostart(arguments);
}

}  // namespace vessa::desktop_runtime
