#pragma once

// What the files of the page's key-value store share: key and marker spelling, the reading limits
// of the store's JSON and the whole-file reader. Not for use outside the store.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include <fmt/format.h>
#include <tl/expected.hpp>

#include "base/json.hpp"
#include "preload/storage.hpp"

namespace vessa::preload::storage::internal {

inline std::string setup_invariant(std::string_view message) {
  return fmt::format("Vessa setup invariant violated: {}", message);
}

// A stored value nests at most `kMaxNesting` deep, as every value taken from outside; the file's
// object around the values is one level more. Copies, comparisons and the writer recurse once per
// level, so a deeper file is refused here and never reaches them.
inline base::json::ParseOptions file_parse_options() {
  base::json::ParseOptions options;
  options.refuse_duplicate_keys = false;
  options.max_depth = base::json::kMaxNesting + 1;
  return options;
}

// A string the store decodes into a value: the value's own limit.
inline base::json::ParseOptions value_parse_options() {
  base::json::ParseOptions options;
  options.refuse_duplicate_keys = false;
  return options;
}

inline std::string make_key(std::string_view storage_name, std::string_view name) {
  return fmt::format("{}::{}", storage_name, name);
}

inline bool marker_set(const Map& map, const std::string& key) {
  auto found = map.find(key);
  return found != map.end() && found->second.is_boolean() && found->second.get<bool>();
}

inline bool starts_with(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// The copy an operation puts back when its write fails.
inline Map snapshot_of(const Map& map) {
  return map;
}

// Reads a whole file, following links, without ever waiting: a FIFO or a device planted in its
// place is refused from the descriptor, before a read could block with the storage lock held.
inline tl::expected<std::string, base::json::FileReadError> read_regular(
    const std::filesystem::path& path, std::size_t cap = SIZE_MAX) {
  base::json::ReadOptions options;
  options.cap = cap;
  return base::json::read_file_capped(path, options);
}

}  // namespace vessa::preload::storage::internal
