#pragma once

// Where the docked icon stands and whether docked mode is on, as the page's key-value store keeps
// them across launches ("default::dockedIconPlacement", "default::dockedModeEnabled"), and the
// rule by which a rectangle a page sends is read.

#include <functional>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.hpp"
#include "native/events.hpp"

namespace vessa::docked_geometry {

// The preload dispatcher as native code calls it: (namespace, method, arguments) → the JSON
// answer or its error text. These callers use only "storage" "getStorage" and "setStorage".
using PreloadDispatch = std::function<Result<nlohmann::json>(
    std::string_view name_space, std::string_view method, const nlohmann::json& args)>;

// The docked icon's edge length in logical points.
inline constexpr double kIconSize = 76;

// A monitor as the framework describes it: its work area in physical pixels and how many physical
// pixels make one logical point.
struct MonitorArea {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  double scale_factor = 1;
};

// The icon's docked rectangle on `monitor`, in logical points: flush with the left or right edge
// of the work area as the stored placement says, its vertical place from the stored fraction
// (0.5 when absent or not a finite number; clamped to 0..1) and wholly inside the work area. An
// unreadable store or a malformed placement docks at the left, vertically centred. A work area
// too low for the icon puts it at the work area's top. Never fails.
native::IconBounds docked_icon_target(const MonitorArea& monitor, const PreloadDispatch& dispatch);

// Whether docked mode is on: only a stored JSON true counts; anything else, or a failed read, is
// off.
bool stored_docked_mode_enabled(const PreloadDispatch& dispatch);

// A rectangle from a page: the object {"x", "y", "width", "height"} (numbers; other members
// ignored) or the array of those four numbers. Only the form is checked here: the operation that
// uses it judges finiteness and size. Texts of the JSON reader: "invalid type: ..., expected
// f64", "missing field `{}`", "invalid length {}, expected struct IconBounds with 4 elements",
// "invalid length {}, expected fewer elements in array".
Result<native::IconBounds> read_icon_bounds(const nlohmann::json& value);

}  // namespace vessa::docked_geometry
