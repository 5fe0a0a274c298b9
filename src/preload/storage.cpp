#include "preload/storage.hpp"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>
#include <system_error>
#include <utility>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/os_error.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "filesystem/temporary_file.hpp"
#include "observability/event_log.hpp"
#include "preload/args/args.hpp"
#include "runtime_paths/runtime_paths.hpp"

namespace vessa::preload::storage {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kPoisoned = "storage lock poisoned";
constexpr std::string_view kFileName = "storage.json";

std::string setup_invariant(std::string_view message) {
  return fmt::format("Vessa setup invariant violated: {}", message);
}

// A stored value nests at most `kMaxNesting` deep, as every value taken from outside; the file's
// object around the values is one level more. Copies, comparisons and the writer recurse once per
// level, so a deeper file is refused here and never reaches them.
base::json::ParseOptions file_parse_options() {
  base::json::ParseOptions options;
  options.refuse_duplicate_keys = false;
  options.max_depth = base::json::kMaxNesting + 1;
  return options;
}

// A string the store decodes into a value: the value's own limit.
base::json::ParseOptions value_parse_options() {
  base::json::ParseOptions options;
  options.refuse_duplicate_keys = false;
  return options;
}

std::string make_key(std::string_view storage_name, std::string_view name) {
  return fmt::format("{}::{}", storage_name, name);
}

bool marker_set(const Map& map, const std::string& key) {
  auto found = map.find(key);
  return found != map.end() && found->second.is_boolean() && found->second.get<bool>();
}

// Reads a whole file, following links, without ever waiting: a FIFO or a device planted in its
// place is refused from the descriptor, before a read could block with the storage lock held.
tl::expected<std::string, base::json::FileReadError> read_regular(const fs::path& path,
                                                                  std::size_t cap = SIZE_MAX) {
  base::json::ReadOptions options;
  options.cap = cap;
  return base::json::read_file_capped(path, options);
}

Result<Map> map_from_object(std::string_view text) {
  auto parsed = base::json::parse_strict(text, file_parse_options());
  if (!parsed) return fail(parsed.error());
  if (!parsed->is_object()) return fail(std::string("the document is not a JSON object"));
  Map map;
  map.reserve(parsed->size());
  for (auto& [key, value] : parsed->items()) map.emplace(key, std::move(value));
  return map;
}

// Strings that hold an object or an array come back decoded, as do the two words of the
// auto-launch switch the previous app stored as text.
void decode_loaded_strings(Map& map) {
  for (auto& [key, value] : map) {
    if (!value.is_string()) continue;
    const std::string& text = value.get_ref<const std::string&>();
    if (key == "vessa-config::autoLaunch" && (text == "true" || text == "false")) {
      value = text == "true";
      continue;
    }
    if (text.empty() || (text.front() != '{' && text.front() != '[')) continue;
    if (auto decoded = base::json::parse_strict(text, value_parse_options())) {
      value = std::move(*decoded);
    }
  }
}

std::string serialize(const Map& map) {
  json object = json::object();
  for (const auto& [key, value] : map) object[key] = value;
  return object.dump();
}

// ---- ring-cell icon repair ----

// The maker's own built-in tool and its badge.
constexpr std::string_view kBuiltInToolId = "io.kestro.vessa.kit";
constexpr std::string_view kBuiltInIconSvg =
    "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\" "
    "viewBox=\"0 0 100 100\"><defs><linearGradient id=\"g\" x1=\"0\" y1=\"0\" x2=\"1\" "
    "y2=\"1\"><stop offset=\"0\" stop-color=\"#7b5cff\"/><stop offset=\"1\" "
    "stop-color=\"#3b82f6\"/></linearGradient></defs><circle cx=\"50\" cy=\"50\" r=\"48\" "
    "fill=\"url(#g)\"/><circle cx=\"50\" cy=\"50\" r=\"38\" fill=\"none\" stroke=\"#ffffff\" "
    "stroke-opacity=\"0.35\" stroke-width=\"4\"/><path d=\"M36 30v40M36 50l22-20M36 50l24 "
    "20\" fill=\"none\" stroke=\"#ffffff\" stroke-width=\"8\" stroke-linecap=\"round\" "
    "stroke-linejoin=\"round\"/><circle cx=\"68\" cy=\"32\" r=\"5\" fill=\"#ffffff\"/><path "
    "d=\"M22 78a40 40 0 0 0 56 0\" fill=\"none\" stroke=\"#ffffff\" stroke-opacity=\"0.5\" "
    "stroke-width=\"3\" stroke-linecap=\"round\"/></svg>";

std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16U) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8U) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18U) & 63U];
    out += kAlphabet[(n >> 12U) & 63U];
    out += kAlphabet[(n >> 6U) & 63U];
    out += kAlphabet[n & 63U];
  }
  if (std::size_t rest = bytes.size() - i; rest > 0) {
    unsigned n = static_cast<unsigned>(static_cast<unsigned char>(bytes[i])) << 16U;
    if (rest == 2) n |= static_cast<unsigned>(static_cast<unsigned char>(bytes[i + 1])) << 8U;
    out += kAlphabet[(n >> 18U) & 63U];
    out += kAlphabet[(n >> 12U) & 63U];
    out += rest == 2 ? kAlphabet[(n >> 6U) & 63U] : '=';
    out += '=';
  }
  return out;
}

std::string built_in_icon() {
  return "data:image/svg+xml;base64," + base64(kBuiltInIconSvg);
}

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

enum class IconClass { missing, development, relative_image, other };

IconClass classify(const json* icon) {
  if (icon == nullptr || !icon->is_string()) return IconClass::missing;
  const std::string& text = icon->get_ref<const std::string&>();
  if (text.size() >= 5 && starts_with(text, "/src/")) return IconClass::development;
  if (text.find('/') != std::string::npos) {
    std::string path = ascii_lower(text.substr(0, text.find_first_of("?#")));
    static constexpr std::string_view kExtensions[] = {".svg", ".png",  ".jpg", ".jpeg",
                                                       ".gif", ".webp", ".avif"};
    bool image =
        std::any_of(std::begin(kExtensions), std::end(kExtensions), [&](std::string_view ext) {
          return path.size() >= ext.size() &&
                 path.compare(path.size() - ext.size(), ext.size(), ext) == 0;
        });
    static constexpr std::string_view kAbsolute[] = {"http://", "https://", "data:", "blob:", "/"};
    bool absolute = std::any_of(std::begin(kAbsolute), std::end(kAbsolute),
                                [&](std::string_view prefix) { return starts_with(text, prefix); });
    if (image && !absolute) return IconClass::relative_image;
  }
  return IconClass::other;
}

using IconMap = std::map<std::string, std::string, std::less<>>;

std::size_t repair_cells(json& cells, const IconMap& grid) {
  std::size_t count = 0;
  for (json& cell : cells) {
    if (!cell.is_object() || cell.empty()) continue;
    auto type = cell.find("type");
    if (type != cell.end() && type->is_string() &&
        type->get_ref<const std::string&>() == "action") {
      auto zerka = cell.find("zerkaId");
      const std::string* z = zerka != cell.end() && zerka->is_string()
                                 ? &zerka->get_ref<const std::string&>()
                                 : nullptr;
      const std::string* g = nullptr;
      if (z != nullptr) {
        if (auto found = grid.find(*z); found != grid.end()) g = &found->second;
      }
      bool b = false;
      if (z != nullptr && *z == kBuiltInToolId) {
        auto instant = cell.find("instantActionId");
        b = !(instant != cell.end() && instant->is_string() &&
              !instant->get_ref<const std::string&>().empty());
      }
      auto icon_it = cell.find("icon");
      const json* icon = icon_it == cell.end() ? nullptr : &*icon_it;
      std::optional<std::string> replacement;
      switch (classify(icon)) {
        case IconClass::missing:
          if (b && g == nullptr) replacement = built_in_icon();
          break;
        case IconClass::development:
        case IconClass::relative_image:
          if (b) {
            replacement = built_in_icon();
          } else if (g != nullptr) {
            replacement = *g;
          }
          break;
        case IconClass::other:
          if (b && g != nullptr && icon->get_ref<const std::string&>() == *g) {
            replacement = built_in_icon();
          }
          break;
      }
      if (replacement) {
        cell["icon"] = std::move(*replacement);
        ++count;
      }
    }
    for (const char* nested : {"cells", "secondaryActions"}) {
      auto found = cell.find(nested);
      if (found != cell.end() && found->is_array()) count += repair_cells(*found, grid);
    }
  }
  return count;
}

// ---- legacy import ----

bool valid_storage_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// What the legacy file of a name gives: its members; nothing to import, for good (no file, one
// too large or not a regular file, or one that is not a JSON object in UTF-8); or a failure to
// read it that may pass.
enum class LegacyRead { imported, skipped, unreadable };

LegacyRead read_legacy_file(const fs::path& path, json& members) {
  auto bytes = read_regular(path, kForeignStoreCap);
  if (!bytes) {
    using Kind = base::json::FileReadError::Kind;
    const base::json::FileReadError& error = bytes.error();
    bool for_good = error.kind == Kind::not_found || error.kind == Kind::too_large ||
                    error.kind == Kind::not_regular || error.error_number == ENOTDIR;
    return for_good ? LegacyRead::skipped : LegacyRead::unreadable;
  }
  if (!base::utf8::is_valid(*bytes)) return LegacyRead::skipped;
  auto parsed = base::json::parse_strict(*bytes, file_parse_options());
  if (!parsed || !parsed->is_object()) return LegacyRead::skipped;
  members = std::move(*parsed);
  return LegacyRead::imported;
}

Map snapshot_of(const Map& map) {
  return map;
}

}  // namespace

// ---- free operations on maps and files ----

void set_storage_entry(Map& map, const std::string& key, const json* value) {
  if (value == nullptr || value->is_null()) {
    map.erase(key);
    return;
  }
  auto found = map.find(key);
  if (found == map.end()) {
    map.emplace(key, *value);
  } else if (found->second != *value) {
    found->second = *value;
  }
}

Status persist_storage_at(const fs::path& directory, const Map& map) {
  return persist_storage_at_with(filesystem::system_file_ops(), directory, map);
}

Status persist_storage_at_with(const filesystem::FileOps& ops, const fs::path& directory,
                               const Map& map) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return fail(base::os_error(ec.value()));
  std::string bytes = serialize(map);

  const fs::path destination = directory / kFileName;
  // A temporary sibling of its own for every write: two writers of one directory never share
  // one, and a name planted beforehand is never opened.
  auto written = filesystem::write_file_durably_with(ops, destination, bytes, 0600);
  if (written) return ok();
  // The rename may have happened before the directory flush failed: the new bytes are in place.
  if (auto current = read_regular(destination, bytes.size()); current && *current == bytes) {
    return ok();
  }
  return written;
}

Result<Map> read_storage_at(const fs::path& directory) {
  const fs::path path = directory / kFileName;
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0) {
    if (errno == ENOENT) return Map{};
    return fail(fmt::format("cannot inspect {}: {}", path.string(), base::os_error(errno)));
  }
  if (!S_ISREG(info.st_mode)) {
    return fail(fmt::format("Vessa storage destination is not a regular file: {}", path.string()));
  }
  auto too_large = [&] {
    return fmt::format("Vessa storage destination exceeds {} bytes: {}", kForeignStoreCap,
                       path.string());
  };
  if (static_cast<std::uint64_t>(info.st_size) > kForeignStoreCap) return fail(too_large());
  base::json::ReadOptions options;
  options.cap = kForeignStoreCap;
  options.no_follow = true;
  options.too_large = [&](std::size_t, std::uint64_t) { return too_large(); };
  auto bytes = base::json::read_file_capped(path, options);
  if (!bytes) return fail(bytes.error().message);
  auto parsed = base::json::parse_strict(*bytes, file_parse_options());
  if (!parsed) {
    return fail(fmt::format("Vessa storage destination is malformed: {}", parsed.error()));
  }
  if (!parsed->is_object()) {
    return fail(fmt::format("Vessa storage destination is malformed: {}",
                            base::json::invalid_type(*parsed, "a map")));
  }
  Map map;
  for (auto& [key, value] : parsed->items()) map.emplace(key, std::move(value));
  return map;
}

std::size_t repair_ring_cell_icons(Map& map) {
  if (map.empty()) return 0;
  IconMap grid;
  if (auto grids = map.find("kestroStore::zerkasGrids.zerkas");
      grids != map.end() && grids->second.is_array()) {
    for (const json& entry : grids->second) {
      if (!entry.is_object()) continue;
      auto id = entry.find("zerkaId");
      auto url = entry.find("iconUrl");
      if (id == entry.end() || !id->is_string() || id->get_ref<const std::string&>().empty() ||
          url == entry.end() || !url->is_string()) {
        continue;
      }
      const std::string& text = url->get_ref<const std::string&>();
      if (!starts_with(text, "http://") && !starts_with(text, "https://")) continue;
      grid[id->get<std::string>()] = text;
    }
  }
  if (grid.empty()) return 0;
  auto cells = map.find("kestroStore::ring.cells");
  if (cells == map.end() || !cells->second.is_array()) return 0;
  return repair_cells(cells->second, grid);
}

Result<bool> import_legacy_storage_once(const std::string& storage_name, Map& map,
                                        const DirectoryResolver& user_data_directory,
                                        std::set<std::string>& attempted) {
  const std::string marker = std::string(kLegacyMarkerPrefix) + storage_name;
  if (marker_set(map, marker)) return false;
  if (attempted.count(storage_name) != 0) return false;
  if (valid_storage_name(storage_name)) {
    auto directory = user_data_directory();
    if (!directory) return fail(setup_invariant(directory.error()));
    const fs::path path = *directory / "storage" / (storage_name + ".json");
    json members;
    switch (read_legacy_file(path, members)) {
      case LegacyRead::skipped:
        break;
      case LegacyRead::unreadable:
        // Left unmarked: a transient failure must not lose the file's items for good.
        attempted.insert(storage_name);
        return false;
      case LegacyRead::imported:
        for (auto& [name, value] : members.items()) {
          if (value.is_string()) {
            if (auto decoded = base::json::parse_strict(value.get_ref<const std::string&>(),
                                                        value_parse_options())) {
              value = std::move(*decoded);
            }
          }
          map.try_emplace(make_key(storage_name, name), std::move(value));
        }
        break;
    }
  }
  map[marker] = true;
  return true;
}

bool electron_storage_namespaces_consumed(const Map& map, const std::vector<std::string>& names) {
  return std::all_of(names.begin(), names.end(), [&](const std::string& name) {
    return marker_set(map, std::string(kElectronMarkerPrefix) + name);
  });
}

// ---- StorageState ----

StorageState::StorageState(DirectoryResolver user_data_directory, const filesystem::FileOps& ops)
    : user_data_directory_(std::move(user_data_directory)), ops_(ops) {}

void StorageState::load(Inner& inner, const fs::path& directory) {
  const fs::path path = directory / kFileName;
  inner.map.clear();
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return;

  std::string reason;
  if (auto bytes = read_regular(path); !bytes) {
    reason = bytes.error().message;
  } else if (!base::utf8::is_valid(*bytes)) {
    reason = "the file is not UTF-8";
  } else if (auto map = map_from_object(*bytes); !map) {
    reason = map.error();
  } else {
    inner.map = std::move(*map);
    decode_loaded_strings(inner.map);
    return;
  }
  // Keep the bytes: the next write must not replace a login the reader failed to see.
  const fs::path aside =
      directory / fmt::format("{}.corrupt-{}", kFileName, base::time::unix_millis_now());
  json fields{{"path", path.string()}, {"reason", reason}};
  // A plain rename: the file may be one this process cannot open, or a directory.
  if (ops_.rename(path.c_str(), aside.c_str()) == 0) {
    fields["movedTo"] = aside.string();
  } else {
    fields["moveError"] = base::os_error(errno);
  }
  observability::log_event("ERROR", "vessa", "storage.corrupt_file_moved_aside", std::move(fields));
}

Result<StorageState::Guard> StorageState::lock_loaded() {
  auto guard = inner_.lock(kPoisoned);
  if (!guard) return fail(guard.error());
  if (!(*guard)->loaded) {
    auto directory = user_data_directory_();
    if (!directory) return fail(setup_invariant(directory.error()));
    load(**guard, *directory);
    (*guard)->loaded = true;
  }
  return std::move(*guard);
}

Status StorageState::persist(const Map& map) {
  auto directory = user_data_directory_();
  if (!directory) return fail(setup_invariant(directory.error()));
  return persist_storage_at_with(ops_, *directory, map);
}

Status StorageState::persist_change(Map& map, Map snapshot) {
  if (map == snapshot) return ok();
  if (auto written = persist(map); !written) {
    map = std::move(snapshot);
    return written;
  }
  return ok();
}

Result<json> StorageState::storage_command(std::string_view method, const json& args) {
  auto storage_name = string_arg(args, 0, "storageName");
  if (!storage_name) return fail(storage_name.error());
  // The whole prefix: a name such as "__vessa::legacy-storage-imported" would reach the markers.
  if (starts_with(*storage_name, kReservedStoragePrefix)) {
    return fail(std::string("storage namespace is reserved for native state"));
  }
  const std::string key =
      make_key(*storage_name, optional_string_arg(args, 1, "name").value_or(""));
  // Refused before the store is touched: a stored value is copied, compared and written whole.
  if (const json* value = arg(args, 2, "value"); method == "setStorage" && value != nullptr) {
    if (auto nesting = base::json::check_nesting(*value); !nesting) return fail(nesting.error());
  }

  auto guard = lock_loaded();
  if (!guard) return fail(guard.error());
  Inner& inner = **guard;
  Map snapshot = snapshot_of(inner.map);

  auto imported = import_legacy_storage_once(*storage_name, inner.map, user_data_directory_,
                                             inner.import_attempted);
  if (!imported) {
    inner.map = std::move(snapshot);
    return fail(imported.error());
  }
  std::size_t repaired = 0;
  if (*storage_name == "kestroStore" &&
      (method == "getAllStorage" || (method == "getStorage" && key == "kestroStore::ring.cells"))) {
    repaired = repair_ring_cell_icons(inner.map);
  }

  json result;
  if (method == "getStorage") {
    auto found = inner.map.find(key);
    result = found == inner.map.end() ? json(nullptr) : found->second;
  } else if (method == "setStorage") {
    set_storage_entry(inner.map, key, arg(args, 2, "value"));
    result = true;
  } else if (method == "getAllStorage") {
    const std::string prefix = *storage_name + "::";
    result = json::object();
    for (const auto& [stored, value] : inner.map) {
      if (starts_with(stored, prefix)) result[stored.substr(prefix.size())] = value;
    }
  } else {
    // What the import found stays in memory and reaches the file with the next write.
    return fail(fmt::format("storage.{} is not allowlisted", method));
  }

  if (auto written = persist_change(inner.map, std::move(snapshot)); !written) {
    return fail(written.error());
  }
  if (repaired > 0) {
    observability::log_event("INFO", "vessa", "storage.ring_icons_repaired",
                             json{{"count", repaired}});
  }
  return result;
}

Result<json> StorageState::storage_value(std::string_view storage_name, std::string_view name) {
  auto guard = lock_loaded();
  if (!guard) return fail(guard.error());
  const Map& map = (**guard).map;
  auto found = map.find(make_key(storage_name, name));
  return found == map.end() ? json(nullptr) : found->second;
}

Status StorageState::ensure_storage_namespace_imported(const std::string& storage_name) {
  auto guard = lock_loaded();
  if (!guard) return fail(guard.error());
  Inner& inner = **guard;
  Map snapshot = snapshot_of(inner.map);
  auto imported = import_legacy_storage_once(storage_name, inner.map, user_data_directory_,
                                             inner.import_attempted);
  if (!imported) {
    inner.map = std::move(snapshot);
    return fail(imported.error());
  }
  if (!*imported) return ok();
  return persist_change(inner.map, std::move(snapshot));
}

Result<bool> StorageState::remove_legacy_window_geometry() {
  auto guard = lock_loaded();
  if (!guard) return fail(guard.error());
  Inner& inner = **guard;
  Map snapshot = snapshot_of(inner.map);
  std::size_t removed = inner.map.erase(std::string(kWindowBoundsKey)) +
                        inner.map.erase(std::string(kWindowPositionKey));
  if (removed == 0) return false;
  if (auto written = persist_change(inner.map, std::move(snapshot)); !written) {
    return fail(written.error());
  }
  return true;
}

Result<bool> StorageState::compare_and_set_common_auth_token(const json& expected_key,
                                                             const json& expected_token,
                                                             const json& new_token) {
  auto guard = lock_loaded();
  if (!guard) return fail(guard.error());
  Inner& inner = **guard;
  auto current = [&](const char* key) {
    auto found = inner.map.find(key);
    return found == inner.map.end() ? json(nullptr) : found->second;
  };
  const json token = current("common::auth.token");
  if (current("common::auth.key") != expected_key || token != expected_token) return false;
  if (token == new_token) return true;
  Map snapshot = snapshot_of(inner.map);
  set_storage_entry(inner.map, "common::auth.token", &new_token);
  if (auto written = persist_change(inner.map, std::move(snapshot)); !written) {
    return fail(written.error());
  }
  return true;
}

Result<std::optional<std::string>> StorageState::pending_electron_posthog_distinct_id() {
  auto guard = lock_loaded();
  if (!guard) return fail(guard.error());
  const Map& map = (**guard).map;
  if (marker_set(map, "common::migration.posthogDistinctIdV1Consumed")) {
    return std::optional<std::string>();
  }
  auto found = map.find("common::migration.posthogDistinctIdV1");
  if (found == map.end() || !found->second.is_string()) return std::optional<std::string>();
  return std::optional<std::string>(found->second.get<std::string>());
}

Result<bool> StorageState::consume_electron_posthog_distinct_id() {
  auto guard = lock_loaded();
  if (!guard) return fail(guard.error());
  Inner& inner = **guard;
  Map snapshot = snapshot_of(inner.map);
  inner.map.erase("common::migration.posthogDistinctIdV1");
  inner.map["common::migration.posthogDistinctIdV1Consumed"] = true;
  if (auto written = persist_change(inner.map, std::move(snapshot)); !written) {
    return fail(written.error());
  }
  return true;
}

Status StorageState::with_storage_at(const fs::path& directory, const Operation& operation) {
  auto user_data = user_data_directory_();
  if (!user_data) return fail(setup_invariant(user_data.error()));
  if (directory == *user_data) {
    auto guard = lock_loaded();
    if (!guard) return fail(guard.error());
    return operation((**guard).map, [this](const Map& map) { return persist(map); });
  }
  auto map = read_storage_at(directory);
  if (!map) return fail(map.error());
  return operation(*map,
                   [&](const Map& changed) { return persist_storage_at(directory, changed); });
}

Result<bool> StorageState::electron_storage_namespaces_consumed_at(
    const fs::path& directory, const std::vector<std::string>& names) {
  bool consumed = false;
  auto ran = with_storage_at(directory, [&](Map& map, const auto&) {
    consumed = electron_storage_namespaces_consumed(map, names);
    return ok();
  });
  if (!ran) return fail(ran.error());
  return consumed;
}

Result<ElectronImport> StorageState::import_electron_storage_namespaces_at(
    const fs::path& directory, const std::vector<std::string>& names, const Map& source_entries) {
  ElectronImport outcome;
  auto ran = with_storage_at(directory, [&](Map& map, const auto& persist_to) -> Status {
    if (electron_storage_namespaces_consumed(map, names)) return ok();
    Map snapshot = snapshot_of(map);
    std::size_t removed =
        map.erase(std::string(kWindowBoundsKey)) + map.erase(std::string(kWindowPositionKey));
    outcome.changed = removed > 0;
    // The source is a hash map: copy in key order so the count and result never depend on it.
    std::map<std::string_view, const json*> ordered;
    for (const auto& [key, value] : source_entries) ordered.emplace(key, &value);
    for (const std::string& name : names) {
      const std::string marker = std::string(kElectronMarkerPrefix) + name;
      if (marker_set(map, marker)) continue;
      const std::string prefix = name + "::";
      for (const auto& [key, value] : ordered) {
        if (!starts_with(key, prefix) || key == kWindowBoundsKey || key == kWindowPositionKey) {
          continue;
        }
        if (map.try_emplace(std::string(key), *value).second) ++outcome.copied;
      }
      map[marker] = true;
      outcome.changed = true;
    }
    if (auto written = persist_to(map); !written) {
      map = std::move(snapshot);
      outcome = {};
      return written;
    }
    return ok();
  });
  if (!ran) return fail(ran.error());
  return outcome;
}

StorageState& storage() {
  static StorageState* state =
      new StorageState([] { return runtime_paths::initialized_user_data_directory(); });
  return *state;
}

Result<json> storage_command(std::string_view method, const json& args) {
  return storage().storage_command(method, args);
}
Result<json> storage_value(std::string_view storage_name, std::string_view name) {
  return storage().storage_value(storage_name, name);
}
Status ensure_storage_namespace_imported(const std::string& storage_name) {
  return storage().ensure_storage_namespace_imported(storage_name);
}
Result<bool> remove_legacy_window_geometry() {
  return storage().remove_legacy_window_geometry();
}
Result<bool> compare_and_set_common_auth_token(const json& expected_key, const json& expected_token,
                                               const json& new_token) {
  return storage().compare_and_set_common_auth_token(expected_key, expected_token, new_token);
}

}  // namespace vessa::preload::storage

namespace vessa::preload::posthog_identity {

Result<bool> seed_electron_posthog_distinct_id_at(const std::filesystem::path& directory,
                                                  std::string_view distinct_id) {
  auto map = storage::read_storage_at(directory);
  if (!map) return fail(map.error());
  auto consumed = map->find("common::migration.posthogDistinctIdV1Consumed");
  if (consumed != map->end() && consumed->second.is_boolean() && consumed->second.get<bool>()) {
    return false;
  }
  if (map->count("common::migration.posthogDistinctIdV1") != 0) return false;
  (*map)["common::migration.posthogDistinctIdV1"] = std::string(distinct_id);
  if (auto written = storage::persist_storage_at(directory, *map); !written) {
    return fail(written.error());
  }
  return true;
}

Result<std::optional<std::string>> pending_electron_posthog_distinct_id() {
  return storage::storage().pending_electron_posthog_distinct_id();
}

Result<bool> consume_electron_posthog_distinct_id() {
  return storage::storage().consume_electron_posthog_distinct_id();
}

}  // namespace vessa::preload::posthog_identity
