#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "url/url.hpp"

namespace vessa::quests {

// Item pages report quest events to the Core API on the user's behalf: only names of a fixed
// table, only from a page of a tool the table lists for the name, with the user's stored token.

// The tools allowed to report `name` (exact, case-sensitive), or none for a name not in the
// table.
const std::vector<std::string>* required_zerka_ids(std::string_view name);

// The item shown by a page: the last path segment that begins "io.", ends ".kestro", is not
// "io.kestro" and holds only ASCII letters, digits, "-", "." and "_".
std::optional<std::string> active_zerka_id(const url::Url& page);

// What the report needs of the page's key-value store (the preload bridge owns it): the value
// stored under storage/item, null when absent, or an error such as "storage lock poisoned".
using StorageValue =
    std::function<Result<nlohmann::json>(std::string_view storage, std::string_view item)>;

inline constexpr std::size_t kMaxTokenBytes = 16384;
inline constexpr std::size_t kMaxNameBytes = 128;

// "accessToken" of the stored "common"/"auth.token", stored as an object or as the JSON text of
// one; 1 to 16384 bytes. Anything else, a failing store included, is no token.
std::optional<std::string> access_token(const StorageValue& storage);

// The body of the `report` command. Answers null on success and when nothing is sent (no token,
// no API_URL); nothing is logged, the answer is the whole outcome. Otherwise one of:
//   "quests.report requires a bounded non-empty event name"
//   "quests.report rejected unknown event {}"
//   the framework's text when the page's URL is unavailable
//   "quests.report event {} is not allowed from this Zerka"
//   "invalid quest API URL: {}"
//   "quest API URL is not trusted"
//   "quest event request failed: {}"
//   "quest event rejected ({})"   e.g. "quest event rejected (404 Not Found)"
// The token leaves only over HTTPS, or, in an unpackaged build, to a loopback host.
// `page` is the calling document's URL as the call carries it, or why it could not be read.
Result<nlohmann::json> report(std::string_view name, const Result<url::Url>& page,
                              const StorageValue& storage);

}  // namespace vessa::quests
