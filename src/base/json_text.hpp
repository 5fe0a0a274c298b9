#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

// Reading the raw text of JSON documents that have already been parsed, for the few readers that
// must see what a parsed value hides: a key written twice in one object (the parsed value keeps
// only the last).
namespace vessa::base::json {

// The raw text of the member `key` of the top-level object in `object_text`, the last one when the
// key is written more than once (as the parsed value has it). Keys are compared after unescaping.
// Nothing when the text is no object, is not well-formed, or lacks the key.
std::optional<std::string_view> member_text(std::string_view object_text, std::string_view key);

// How many times `key` is written in the top-level object of `object_text`; nothing when the text
// is no well-formed object.
std::optional<std::size_t> count_member(std::string_view object_text, std::string_view key);

}  // namespace vessa::base::json
