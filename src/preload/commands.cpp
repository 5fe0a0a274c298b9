#include "preload/commands.hpp"

#include <algorithm>
#include <array>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "command_table/commands.hpp"

namespace vessa::preload::preload_commands {
namespace {

namespace ct = command_table;
using Command = ct::cmd::preload_command;
using nlohmann::json;

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& names, std::string_view name) {
  return std::find(names.begin(), names.end(), name) != names.end();
}

bool local_surface_allows(std::string_view ns, std::string_view method) {
  if (ns == "os" || ns == "node-os" || ns == "storage" || ns == "https") return true;
  static constexpr std::array<std::string_view, 8> kLogger = {"log",
                                                              "info",
                                                              "warn",
                                                              "error",
                                                              "initLogger",
                                                              "writeScopedLog",
                                                              "initScopedLogger",
                                                              "waitForLoggerDrain"};
  static constexpr std::array<std::string_view, 7> kElectron = {
      "getPath",           "getVersion",         "getComputerId",         "getPlatformInfo",
      "openLinkInBrowser", "getSharedVariables", "getAccessibilityStatus"};
  if (ns == "logger") return contains(kLogger, method);
  if (ns == "electron") return contains(kElectron, method);
  return false;
}

ct::Outcome answer(Answer result) {
  if (result) return ct::Outcome::value(std::move(*result));
  return ct::Outcome::failure(json(std::move(result.error())));
}

}  // namespace

bool authorize_preload_command(std::string_view window_label, std::string_view namespace_name,
                               std::string_view method) {
  if (window_label == "main") return true;
  static constexpr std::array<std::string_view, 5> kLocalSurfaces = {
      "onboarding", "choice-ring", "announcement", "quest-unlock", "resource-splash"};
  if (contains(kLocalSurfaces, window_label)) return local_surface_allows(namespace_name, method);
  if (window_label == "migration-setup") {
    static constexpr std::array<std::string_view, 4> kMigration = {
        "getPath", "getVersion", "getPlatformInfo", "getSharedVariables"};
    return namespace_name == "electron" && contains(kMigration, method);
  }
  return false;
}

Status register_commands(command_table::Registry& registry, const CommandDeps& deps) {
  auto namespaces = std::make_shared<const Namespaces>(deps.namespaces);
  return registry.add<Command>([namespaces](Command::Params p, const ct::Call<Command>& call) {
    if (!authorize_preload_command(p.window.label, p.namespace_, p.method)) {
      return ct::Outcome::failure(json(fmt::format("{}.{} is not authorized for the {} window",
                                                   p.namespace_, p.method, p.window.label)));
    }
    std::size_t size = 0;
    try {
      size = p.args.dump().size();
    } catch (const json::exception& error) {
      return ct::Outcome::failure(json(error.what()));
    }
    if (size > kMaxArgsBytes) {
      return ct::Outcome::failure(json("preload command arguments exceed 1 MiB"));
    }
    const bool storage = p.namespace_ == "storage";
    if (storage || (p.namespace_ == "electron" && p.method == "getComputerId")) {
      Command::WorkerFills fills;
      fills.worker = storage ? "storage" : "computer identity";
      return call.blocking(
          [namespaces, ns = std::move(p.namespace_), method = std::move(p.method),
           args = std::move(p.args)] { return answer(dispatch(*namespaces, ns, method, args)); },
          fills);
    }
    return answer(dispatch(*namespaces, p.namespace_, p.method, p.args));
  });
}

}  // namespace vessa::preload::preload_commands
