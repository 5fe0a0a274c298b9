#pragma once

#include <nlohmann/json.hpp>
#include <tl/expected.hpp>

namespace vessa {

// A page's answer to one command call: the JSON success value, or the rejection value (a JSON
// string in nearly every command, a structured object where a command defines one). The
// framework carries it back to the page; the guard and the dispatcher produce it.
using Answer = tl::expected<nlohmann::json, nlohmann::json>;

}  // namespace vessa
