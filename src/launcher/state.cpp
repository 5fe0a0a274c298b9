#include "launcher/state.hpp"

#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "base/env.hpp"
#include "base/json.hpp"
#include "filesystem/temporary_file.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::launcher {
namespace {

// The file has no size limit of its own; this only keeps a runaway file from filling memory.
constexpr std::size_t kReadCap = std::size_t{64} * 1024 * 1024;

// One read-modify-write at a time in this process: two marks racing would otherwise each write
// back the document they read and one of their keys would be lost.
std::mutex& mark_mutex() {
  static std::mutex mutex;
  return mutex;
}

// A file that cannot be read as a JSON object starts over as the empty document: keeping it
// would fail every mark and hold the user in the first-run flow for good.
template <typename Change>
Status mark(Change&& change) {
  std::lock_guard lock(mark_mutex());
  auto document = read_state();
  change(document);
  return write_state(document);
}

}  // namespace

std::filesystem::path state_path() {
  if (auto dir = base::env::get("KESTRO_USER_DATA_DIR")) {
    return std::filesystem::path(*dir) / "onboarding.json";
  }
  return runtime_paths::system_temp_directory() / "Kestro" / "onboarding.json";
}

Result<StateDocument> load_state() {
  const auto path = state_path();
  auto bytes = base::json::read_file_capped(path, {.cap = kReadCap});
  if (!bytes) {
    if (bytes.error().kind == base::json::FileReadError::Kind::not_found) return StateDocument{};
    return fail(fmt::format("failed to read {}: {}", path.string(), bytes.error().message));
  }
  auto value = nlohmann::json::parse(*bytes, nullptr, false);
  if (value.is_discarded()) {
    return fail(fmt::format("failed to parse {}: {}", path.string(), "not valid JSON"));
  }
  if (!value.is_object()) {
    return fail(fmt::format("failed to parse {}: {}", path.string(), "not a JSON object"));
  }
  // Its members are copied and written again with the next mark, recursing once per level.
  if (auto shallow = base::json::check_nesting(value); !shallow) {
    return fail(fmt::format("failed to parse {}: {}", path.string(), shallow.error()));
  }
  StateDocument document;
  for (auto& [key, member] : value.items()) document.emplace(key, std::move(member));
  return document;
}

StateDocument read_state() {
  auto document = load_state();
  return document ? std::move(*document) : StateDocument{};
}

Status write_state(const StateDocument& document) {
  const auto path = state_path();
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) return fail(ec.message());
  }
  nlohmann::json value = nlohmann::json::object();
  for (const auto& [key, member] : document) value[key] = member;
  std::string bytes;
  try {
    bytes = value.dump();
  } catch (const nlohmann::json::exception& e) {
    return fail(e.what());
  }
  return filesystem::write_file_durably(path, bytes);
}

bool flag_set(const StateDocument& document, const std::string& key) {
  auto it = document.find(key);
  return it != document.end() && it->second.is_boolean() && it->second.get<bool>();
}

bool announcement_seen(const StateDocument& document, std::string_view id) {
  auto it = document.find("seenAnnouncements");
  if (it == document.end() || !it->second.is_array()) return false;
  for (const auto& element : it->second) {
    if (element.is_string() && element.get_ref<const std::string&>() == id) return true;
  }
  return false;
}

Status mark_onboarding_complete() {
  return mark([](StateDocument& document) {
    document["onboarded"] = true;
    document["ringOnboarded"] = true;
  });
}

Status mark_auto_launch_initialized(bool enabled) {
  return mark([enabled](StateDocument& document) {
    document["autoLaunchInitialized"] = true;
    document["autoLaunchEnabled"] = enabled;
  });
}

Status mark_startup_announcement_seen() {
  return mark([](StateDocument& document) {
    document["ringOnboarded"] = true;
    if (announcement_seen(document, kRingMigrationAnnouncement)) return;
    auto& seen = document["seenAnnouncements"];
    if (!seen.is_array()) seen = nlohmann::json::array();
    seen.push_back(std::string(kRingMigrationAnnouncement));
  });
}

std::optional<bool> stored_auto_launch_preference() {
  const auto document = read_state();
  if (!flag_set(document, "autoLaunchInitialized")) return std::nullopt;
  auto it = document.find("autoLaunchEnabled");
  if (it == document.end() || !it->second.is_boolean()) return std::nullopt;
  return it->second.get<bool>();
}

}  // namespace vessa::launcher
