// The repair of ring-cell icons: cells whose icon points into the previous app's development
// server or at a relative image get the catalogue's icon, or the built-in tool's own badge.
#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "preload/storage.hpp"
#include "preload/storage_internal.hpp"

namespace vessa::preload::storage {
namespace {

using internal::starts_with;
using nlohmann::json;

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

// Standard alphabet with padding: three bytes become four characters, and a shorter tail is filled
// up with "=". "Ma" gives "TWE=" and "M" gives "TQ==".
std::string base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  // Four characters for each started group of three: 4 bytes give (4 + 2) / 3 * 4 = 8.
  out.reserve((bytes.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    // The casts to unsigned char matter where char is signed: a byte of 0x80 or more would
    // otherwise be sign-extended and overwrite the higher bits of the group.
    unsigned n = (static_cast<unsigned char>(bytes[i]) << 16U) |
                 (static_cast<unsigned char>(bytes[i + 1]) << 8U) |
                 static_cast<unsigned char>(bytes[i + 2]);
    out += kAlphabet[(n >> 18U) & 63U];
    out += kAlphabet[(n >> 12U) & 63U];
    out += kAlphabet[(n >> 6U) & 63U];
    out += kAlphabet[n & 63U];
  }
  // One or two bytes are left. The missing ones count as zero bits, and the third character is
  // real only when there were two.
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

// Changes A to Z alone, whatever the locale, so the bytes of UTF-8 characters pass through
// untouched.
std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

enum class IconClass { missing, development, relative_image, other };

// Sorts an icon by its text alone; nothing is opened or fetched. "icons/a.PNG?v=2" is a relative
// image, while "a.png" without a slash and "/icons/a.png" with a leading one are both other.
IconClass classify(const json* icon) {
  if (icon == nullptr || !icon->is_string()) return IconClass::missing;
  const std::string& text = icon->get_ref<const std::string&>();
  // Has to come before the image test, where a leading "/" counts as absolute and "/src/a.svg"
  // would end up as other.
  if (text.size() >= 5 && starts_with(text, "/src/")) return IconClass::development;
  if (text.find('/') != std::string::npos) {
    // The query or fragment is cut so that the extension stands at the end. With neither present,
    // find_first_of gives npos and the whole text is kept.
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

// Repairs the cells in place, descending into nested lists, and returns how many icons were
// replaced at all levels together.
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
      // The catalogue's icon for this cell's id, or null when the cell has no string id or the
      // catalogue does not list it.
      const std::string* g = nullptr;
      if (z != nullptr) {
        if (auto found = grid.find(*z); found != grid.end()) g = &found->second;
      }
      // True for a cell of the built-in tool itself. A non-empty instantActionId makes it false,
      // and the cell is then treated like that of any other tool.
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
        // A missing icon is filled in only for the built-in tool, and only if the catalogue has
        // none for it; other cells stay without one.
        case IconClass::missing:
          if (b && g == nullptr) replacement = built_in_icon();
          break;
        case IconClass::development:
        case IconClass::relative_image:
          // The badge takes precedence over the catalogue for the built-in tool. If neither
          // applies, the unusable icon stays as it is.
          if (b) {
            replacement = built_in_icon();
          } else if (g != nullptr) {
            replacement = *g;
          }
          break;
        // A built-in cell holding exactly the catalogue's icon is switched to the badge; a
        // different icon is kept.
        case IconClass::other:
          // classify answers other only for a string icon; the analyzer does not follow it there.
          // NOLINTNEXTLINE(clang-analyzer-core.CallAndMessage)
          if (b && g != nullptr && icon->get_ref<const std::string&>() == *g) {
            replacement = built_in_icon();
          }
          break;
      }
      if (replacement) {
        // The assignment may add the key or overwrite the string that icon points to, so neither
        // icon nor icon_it may be used after it.
        cell["icon"] = std::move(*replacement);
        ++count;
      }
    }
    // Outside the test for "action", so containers of other types are searched too.
    for (const char* nested : {"cells", "secondaryActions"}) {
      auto found = cell.find(nested);
      if (found != cell.end() && found->is_array()) count += repair_cells(*found, grid);
    }
  }
  return count;
}

}  // namespace

// Builds an id-to-icon lookup from the stored catalogue, then repairs the ring's cells with it.
// Only the map in memory changes; the returned count tells the caller whether there is something
// to save.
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
      // Only web addresses enter the lookup, so a repair cannot put one "/src/" or relative icon
      // in place of another.
      if (!starts_with(text, "http://") && !starts_with(text, "https://")) continue;
      // If an id occurs twice, the later entry wins.
      grid[id->get<std::string>()] = text;
    }
  }
  // Without a usable catalogue entry no cell is touched, those of the built-in tool included.
  if (grid.empty()) return 0;
  auto cells = map.find("kestroStore::ring.cells");
  if (cells == map.end() || !cells->second.is_array()) return 0;
  return repair_cells(cells->second, grid);
}

}  // namespace vessa::preload::storage
