/*
 * Computes the docked icon's rectangle from a monitor's work area and the stored placement, and
 * reads rectangles and the docked mode flag from JSON. Stored items come through the caller's
 * dispatcher, and a failed read becomes null, so the two store readers fall back to defaults
 * instead of reporting errors. The rectangle reader is strict by contrast and returns an error
 * text for the first thing wrong. No state is kept between calls.
 */
#include "docked_geometry/docked_geometry.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include <fmt/format.h>

#include "base/json.hpp"

namespace vessa::docked_geometry {
namespace {

namespace json = base::json;

constexpr std::string_view kRecord = "struct IconBounds";
constexpr double kHalf = kIconSize / 2;

// An empty dispatcher, a failed call and a stored null all look alike to the callers: each gives
// null.
nlohmann::json stored_item(const PreloadDispatch& dispatch, std::string_view item) {
  if (!dispatch) return nullptr;
  auto value = dispatch("storage", "getStorage", nlohmann::json::array({"default", item}));
  return value ? std::move(*value) : nlohmann::json(nullptr);
}

}  // namespace

native::IconBounds docked_icon_target(const MonitorArea& monitor, const PreloadDispatch& dispatch) {
  const nlohmann::json placement = stored_item(dispatch, "dockedIconPlacement");
  bool right = false;
  double y_percent = 0.5;
  if (placement.is_object()) {
    auto side = placement.find("side");
    right = side != placement.end() && side->is_string() &&
            side->get_ref<const std::string&>() == "right";
    auto fraction = placement.find("yPercent");
    // Integers count too, so a stored 1 means the bottom. The finiteness test is needed because
    // std::clamp would let a NaN through.
    if (fraction != placement.end() && fraction->is_number()) {
      double value = fraction->get<double>();
      if (std::isfinite(value)) y_percent = value;
    }
  }
  y_percent = std::clamp(y_percent, 0.0, 1.0);

  // Physical pixels become logical points, so scale_factor must not be zero. At scale 2, x 2880
  // and width 2880 become 1440 and 1440, and a right-docked icon starts at 1440 + 1440 - 76 =
  // 2804.
  const double left = monitor.x / monitor.scale_factor;
  const double top = monitor.y / monitor.scale_factor;
  const double width = monitor.width / monitor.scale_factor;
  const double height = monitor.height / monitor.scale_factor;
  native::IconBounds out;
  out.width = out.height = kIconSize;
  out.x = right ? left + width - kIconSize : left;
  // The inverse of where a drop stores its fraction, so the icon comes back where it was dropped.
  // A work area lower than the icon leaves no place inside it: the icon keeps to its top.
  const double lowest = top + kHalf;
  // With top 0 and height 800 the centre may lie from 38 to 762. Fraction 0.5 gives 19 + 0.5 * 762
  // = 400, so y is 362; fraction 0 gives 19, raised to 38, so y is 0.
  const double highest = top + height - kHalf;
  const double centre = top + kIconSize / 4 + y_percent * (height - kHalf);
  // std::clamp is undefined when its bounds are reversed, so a low work area must be caught first:
  // at height 60, highest is 22 and lowest 38.
  out.y = highest < lowest ? top : std::clamp(centre, lowest, highest) - kHalf;
  return out;
}

bool stored_docked_mode_enabled(const PreloadDispatch& dispatch) {
  const nlohmann::json value = stored_item(dispatch, "dockedModeEnabled");
  return value.is_boolean() && value.get<bool>();
}

Result<native::IconBounds> read_icon_bounds(const nlohmann::json& value) {
  native::IconBounds out;
  // The pointers lead into `out`, so both forms fill it through this table, whose order is also
  // the array form's order.
  const std::array<std::pair<std::string_view, double*>, 4> fields = {
      {{"x", &out.x}, {"y", &out.y}, {"width", &out.width}, {"height", &out.height}}};
  if (value.is_array()) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
      // The length reported is the index of the first absent element: [1, 2] gives "invalid length
      // 2". Elements before it are read first, so a wrong type among them is reported instead.
      if (i >= value.size())
        return fail(fmt::format("invalid length {}, expected {} with 4 elements", i, kRecord));
      auto number = json::read_as<double>(value[i]);
      if (!number) return fail(number.error());
      *fields[i].second = *number;
    }
    if (value.size() > fields.size())
      return fail(fmt::format("invalid length {}, expected fewer elements in array", value.size()));
    return out;
  }
  if (!value.is_object()) return fail(json::invalid_type(value, kRecord));
  // A member of the wrong kind is refused before a missing one is named.
  for (const auto& [key, into] : fields) {
    auto member = value.find(key);
    if (member == value.end()) continue;
    auto number = json::read_as<double>(*member);
    if (!number) return fail(number.error());
    *into = *number;
  }
  // If several are absent, the first in table order is named.
  for (const auto& [key, into] : fields)
    if (!value.contains(key)) return fail(fmt::format("missing field `{}`", key));
  return out;
}

}  // namespace vessa::docked_geometry
