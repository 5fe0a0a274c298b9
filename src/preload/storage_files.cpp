// Reading and writing `storage.json`: the live store's load (a damaged file moved aside), the
// durable write, and the read of another directory's store.
#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/json.hpp"
#include "base/json_writer.hpp"
#include "base/os_error.hpp"
#include "base/time.hpp"
#include "base/utf8.hpp"
#include "filesystem/temporary_file.hpp"
#include "observability/event_log.hpp"
#include "preload/storage.hpp"
#include "preload/storage_internal.hpp"

namespace vessa::preload::storage {
namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view kFileName = "storage.json";

Result<Map> map_from_object(std::string_view text) {
  auto parsed = base::json::parse_strict(text, internal::file_parse_options());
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
    if (auto decoded = base::json::parse_strict(text, internal::value_parse_options())) {
      value = std::move(*decoded);
    }
  }
}

// The library's dump() of the object of all items (keys in ascending order), written without
// building that object first: the object would be a copy of every stored value.
std::string serialize(const Map& map) {
  using base::json::Written;
  std::vector<const Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return a->first < b->first; });
  base::json::TextBuffer out;
  out.put('{');
  for (std::size_t k = 0; k < entries.size(); ++k) {
    if (k > 0) out.put(',');
    bool whole = base::json::write_compact_string(entries[k]->first, out) == Written::whole;
    out.put(':');
    whole = whole && base::json::write_compact(entries[k]->second, out) == Written::whole;
    if (!whole) {
      // A text that is not UTF-8: the library's own writer refuses it as it always has.
      json object = json::object();
      for (const auto& [key, value] : map) object[key] = value;
      return object.dump();
    }
  }
  out.put('}');
  return out.take();
}

}  // namespace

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
  return persist_storage_at_with(::vessa::filesystem::system_file_ops(), directory, map);
}

Status persist_storage_at_with(const ::vessa::filesystem::FileOps& ops, const fs::path& directory,
                               const Map& map) {
  std::error_code ec;
  fs::create_directories(directory, ec);
  if (ec) return fail(base::os_error(ec.value()));
  std::string bytes = serialize(map);

  const fs::path destination = directory / kFileName;
  // A temporary sibling of its own for every write: two writers of one directory never share
  // one, and a name planted beforehand is never opened.
  auto written = ::vessa::filesystem::write_file_durably_with(ops, destination, bytes, 0600);
  if (written) return ok();
  // The rename may have happened before the directory flush failed: the new bytes are in place.
  if (auto current = internal::read_regular(destination, bytes.size());
      current && *current == bytes) {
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
  auto parsed = base::json::parse_strict(*bytes, internal::file_parse_options());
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

void StorageState::load(Inner& inner, const fs::path& directory) {
  const fs::path path = directory / kFileName;
  inner.map.clear();
  struct stat info {};
  if (::lstat(path.c_str(), &info) != 0 && errno == ENOENT) return;

  std::string reason;
  if (auto bytes = internal::read_regular(path); !bytes) {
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

}  // namespace vessa::preload::storage
