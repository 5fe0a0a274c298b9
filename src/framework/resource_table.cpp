/*
 * Keeps one web view's images, menus, menu items and tray icons in a map keyed by rid, and
 * enforces the limits on their number, pixel bytes and menu nesting. Adding takes two steps:
 * room_for checks the limits and changes nothing, then add stores the resource and raises the
 * counters without checking. Menus form a tree in which a container's children list and each
 * entry's parent field mirror each other, so insert, remove and release update both sides. Those
 * calls also mark the tray icons stale. The caller then asks take_tray_flush whether a flush is
 * due and later runs flush_trays, which pushes rebuilt menus to the shown icons.
 */
#include "framework/resource_table.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include <fmt/format.h>

namespace vessa::framework::resources {

namespace {

constexpr std::array<std::pair<Kind, std::string_view>, 8> kWords = {{
    {Kind::image, "Image"},
    {Kind::menu, "Menu"},
    {Kind::submenu, "Submenu"},
    {Kind::item, "MenuItem"},
    {Kind::check, "Check"},
    {Kind::predefined, "Predefined"},
    {Kind::icon, "Icon"},
    {Kind::tray, "TrayIcon"},
}};

constexpr std::array<std::pair<std::string_view, std::string_view>, 18> kPredefined = {{
    {"Separator", ""},
    {"Copy", "Copy"},
    {"Cut", "Cut"},
    {"Paste", "Paste"},
    {"SelectAll", "Select All"},
    {"Undo", "Undo"},
    {"Redo", "Redo"},
    {"Minimize", "Minimize"},
    {"Maximize", "Maximize"},
    {"Fullscreen", "Toggle Full Screen"},
    {"Hide", "Hide"},
    {"HideOthers", "Hide Others"},
    {"ShowAll", "Show All"},
    {"CloseWindow", "Close Window"},
    {"Quit", "Quit"},
    {"About", "About"},
    {"Services", "Services"},
    {"BringAllToFront", "Bring All to Front"},
}};

}  // namespace

std::string_view wire_word(Kind kind) {
  for (const auto& [k, word] : kWords) {
    if (k == kind) return word;
  }
  return "?";
}

// "Image" and "TrayIcon" are in the word table too, but the family test turns them away, so they
// yield nullopt just like an unknown word.
std::optional<Kind> menu_kind(std::string_view word) {
  for (const auto& [k, w] : kWords) {
    if (w == word && is_menu_family(k)) return k;
  }
  return std::nullopt;
}

bool is_menu_family(Kind kind) {
  return kind != Kind::image && kind != Kind::tray;
}

bool is_container(Kind kind) {
  return kind == Kind::menu || kind == Kind::submenu;
}

// The match is exact and case-sensitive: "SelectAll" gives "Select All", while "selectall" gives
// nullopt.
std::optional<std::string> predefined_text(std::string_view name) {
  for (const auto& [n, text] : kPredefined) {
    if (n == name) return std::string(text);
  }
  return std::nullopt;
}

std::string too_much_image_text() {
  // The shift by 20 turns bytes into whole MiB, so 67108864 prints as 64.
  return fmt::format("too much image data: a page holds at most {} MiB of pixels at a time",
                     kMaxTableImageBytes >> 20);
}

Status Table::room_for(Kind kind, std::size_t image_bytes) const {
  if (items_.size() >= kMaxResources)
    return fail(
        fmt::format("too many resources: a page holds at most {} at a time", kMaxResources));
  if (kind == Kind::tray && trays_ >= kMaxTrays)
    return fail(fmt::format("too many tray icons: a page holds at most {} at a time", kMaxTrays));
  // Pixels being read back count here as well, so a new image can be refused while a large
  // read-back is still in flight.
  const std::size_t held = image_bytes_ + read_back_bytes_->load();
  // The sizes are unsigned, so held is capped at the limit before the subtraction; otherwise a
  // larger held would wrap round to a huge amount of room. With 60 MiB held, a 4 MiB image fits
  // exactly and one byte more is refused.
  if (image_bytes > kMaxTableImageBytes - std::min(held, kMaxTableImageBytes))
    return fail(too_much_image_text());
  return ok();
}

// add and release both charge by this sum, so the two must keep agreeing on it. A tray icon of 32
// by 32 RGBA pixels is 4096 bytes and counts as 8192.
std::size_t held_image_bytes(const Resource& r) {
  std::size_t bytes = 0;
  if (r.kind == Kind::image) bytes += r.image.rgba.size();
  if (r.icon) bytes += r.icon->rgba.size();
  if (r.kind == Kind::tray && r.tray.icon) bytes += kTrayIconCopies * r.tray.icon->rgba.size();
  return bytes;
}

// Expects a rid that is not in the table yet, since the counters go up without deducting a
// replaced entry. The reference stays good until the resource is released, because map nodes do
// not move when others come or go.
Resource& Table::add(Resource resource) {
  image_bytes_ += held_image_bytes(resource);
  if (resource.kind == Kind::tray) ++trays_;
  // Copied out first because the resource is moved from in the next statement.
  auto rid = resource.rid;
  return items_.insert_or_assign(rid, std::move(resource)).first->second;
}

Result<std::unique_ptr<ReadBack>> Table::read_back(const std::string& rgba) {
  // Counted before the check, so that two read-backs never both take the last room.
  const std::size_t before = read_back_bytes_->fetch_add(rgba.size());
  const std::size_t held = image_bytes_ + before;
  if (rgba.size() > kMaxTableImageBytes - std::min(held, kMaxTableImageBytes)) {
    // No ReadBack exists on this path to give the bytes back, so they are returned by hand.
    read_back_bytes_->fetch_sub(rgba.size());
    return fail(too_much_image_text());
  }
  // From here the ReadBack owns the charge and its destructor subtracts it. It shares ownership of
  // the counter, which therefore outlives the table if need be.
  return std::make_unique<ReadBack>(rgba, read_back_bytes_);
}

Result<Resource*> Table::find(std::uint64_t rid) {
  auto it = items_.find(rid);
  if (it == items_.end()) return fail(fmt::format("resource id {} not found", rid));
  return &it->second;
}

Result<Resource*> Table::find_as(std::uint64_t rid, std::initializer_list<Kind> kinds,
                                 std::string_view expected) {
  auto found = find(rid);
  if (!found) return found;
  if (std::find(kinds.begin(), kinds.end(), (*found)->kind) == kinds.end())
    return fail(
        fmt::format("resource {} is of kind {}, not {}", rid, wire_word((*found)->kind), expected));
  return found;
}

// An unknown rid is ignored, so releasing twice does no harm. Entries of a released menu stay in
// the table without a parent and can be inserted elsewhere.
void Table::release(std::uint64_t rid) {
  auto it = items_.find(rid);
  if (it == items_.end()) return;
  Resource& r = it->second;
  if (r.parent) {
    if (auto p = items_.find(*r.parent); p != items_.end()) {
      auto& c = p->second.children;
      c.erase(std::remove(c.begin(), c.end(), rid), c.end());
    }
  }
  for (auto child : r.children) {
    if (auto c = items_.find(child); c != items_.end()) c->second.parent.reset();
  }
  // Capped so that the unsigned total stops at zero instead of wrapping.
  image_bytes_ -= std::min(image_bytes_, held_image_bytes(r));
  if (r.kind == Kind::tray && trays_ > 0) --trays_;
  if (app_menu == rid) app_menu.reset();
  for (auto w = window_menus.begin(); w != window_menus.end();) {
    w = w->second == rid ? window_menus.erase(w) : std::next(w);
  }
  // Read before the erase, which destroys the resource that r refers to.
  const bool was_menu = is_menu_family(r.kind);
  items_.erase(it);  // a tray icon leaves the desktop here
  if (!was_menu) return;
  // A tray icon whose menu this was loses it.
  for (auto& [id, other] : items_) {
    if (other.kind == Kind::tray && other.tray_menu == rid) other.tray_menu.reset();
  }
  refresh_trays();
}

// Counts the longest chain downwards: a plain item gives 1, a submenu holding one item gives 2, an
// unknown rid 0. The recursion ends because insert refuses cycles.
std::size_t Table::depth_below(std::uint64_t rid) const {
  auto it = items_.find(rid);
  if (it == items_.end()) return 0;
  std::size_t deepest = 0;
  for (auto child : it->second.children) deepest = std::max(deepest, depth_below(child));
  return 1 + deepest;
}

std::size_t Table::depth_above(std::uint64_t rid) const {
  std::size_t depth = 0;
  // The bound on depth stops the walk even if the parent links ever formed a loop.
  for (std::optional<std::uint64_t> at = rid; at && depth <= kMaxResources; ++depth) {
    auto it = items_.find(*at);
    if (it == items_.end()) break;
    at = it->second.parent;
  }
  return depth;
}

Status Table::insert(std::uint64_t menu, std::size_t position,
                     const std::vector<std::uint64_t>& items) {
  auto target = find_as(menu, {Kind::menu, Kind::submenu}, "Menu or Submenu");
  if (!target) return fail(target.error());
  // Checked whole before anything changes.
  for (std::size_t i = 0; i < items.size(); ++i) {
    auto rid = items[i];
    auto item = find(rid);
    if (!item) return fail(item.error());
    if (!is_menu_family((*item)->kind) || (*item)->kind == Kind::menu)
      return fail(fmt::format("resource {} is of kind {}, not a menu entry", rid,
                              wire_word((*item)->kind)));
    if ((*item)->parent)
      return fail(fmt::format("resource {} is in menu {} already", rid, *(*item)->parent));
    // Searches just the entries before this one. A repeat would pass the parent check above, since
    // parents are not set until the whole list has been accepted.
    if (std::find(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(i), rid) !=
        items.begin() + static_cast<std::ptrdiff_t>(i))
      return fail(fmt::format("resource {} is named twice", rid));
    // Climbs from the target menu to its root, starting with the menu itself, so both
    // self-insertion and inserting an ancestor are caught. This is what keeps the tree free of
    // cycles, on which depth_below and snapshot rely.
    for (std::optional<std::uint64_t> at = menu; at;) {
      if (*at == rid) return fail(fmt::format("menu {} cannot hold itself", rid));
      auto up = items_.find(*at);
      at = up == items_.end() ? std::nullopt : up->second.parent;
    }
    // The extra 1 leaves room for a plain entry in the deepest menu. At depth 16 an item gives 16
    // + 1 = 17 and passes, while a submenu with one entry gives 16 + 2 = 18 and is refused.
    if (depth_above(menu) + depth_below(rid) > kMaxMenuDepth + 1)
      return fail(fmt::format("menus nest at most {} deep", kMaxMenuDepth));
  }
  auto& children = (*target)->children;
  // A position past the end appends.
  position = std::min(position, children.size());
  children.insert(children.begin() + static_cast<std::ptrdiff_t>(position), items.begin(),
                  items.end());
  for (auto rid : items) items_.at(rid).parent = menu;
  refresh_trays();
  return ok();
}

// The item is detached but stays in the table, so it can be inserted again and still counts
// towards the limits until released.
Status Table::remove(std::uint64_t menu, std::uint64_t item) {
  auto target = find_as(menu, {Kind::menu, Kind::submenu}, "Menu or Submenu");
  if (!target) return fail(target.error());
  auto& children = (*target)->children;
  auto at = std::find(children.begin(), children.end(), item);
  if (at == children.end()) return fail(fmt::format("resource {} is not in menu {}", item, menu));
  children.erase(at);
  if (auto it = items_.find(item); it != items_.end()) it->second.parent.reset();
  refresh_trays();
  return ok();
}

// Calls snapshot for a submenu, which calls back here for its entries, so the result is a full
// copy of the subtree. Kinds without a case of their own keep the default kind of PageMenuEntry.
PageMenuEntry Table::entry(const Resource& r) const {
  PageMenuEntry e;
  e.rid = r.rid;
  e.text = r.text;
  e.enabled = r.enabled;
  e.accelerator = r.accelerator;
  switch (r.kind) {
    case Kind::check:
      e.kind = PageMenuEntry::Kind::check;
      e.checked = r.checked;
      break;
    case Kind::submenu:
      e.kind = PageMenuEntry::Kind::submenu;
      e.children = snapshot(r.rid);
      break;
    case Kind::predefined:
      if (r.predefined == "Separator") e.kind = PageMenuEntry::Kind::separator;
      break;
    default:
      break;
  }
  return e;
}

std::vector<PageMenuEntry> Table::snapshot(std::uint64_t menu) const {
  std::vector<PageMenuEntry> out;
  auto it = items_.find(menu);
  if (it == items_.end()) return out;
  for (auto child : it->second.children) {
    if (auto c = items_.find(child); c != items_.end()) out.push_back(entry(c->second));
  }
  return out;
}

// Setting flush_pending_ makes further changes ride on the flush already requested: after three
// inserts in a row, the first call returns true and later ones false until flush_trays runs. A
// caller that gets true must therefore see that the flush happens.
bool Table::take_tray_flush() {
  if (!trays_stale_ || flush_pending_) return false;
  flush_pending_ = true;
  return true;
}

void Table::flush_trays() {
  // Cleared before the early return, so that a flush with nothing to do still lets the next change
  // request another.
  flush_pending_ = false;
  if (!trays_stale_) return;
  trays_stale_ = false;
  std::map<std::uint64_t, std::vector<PageMenuEntry>> menus;  // by menu, read once
  for (auto& [rid, r] : items_) {
    if (r.kind != Kind::tray || !r.shown_tray) continue;
    const std::vector<PageMenuEntry> none;
    const auto& menu =
        r.tray_menu ? menus.try_emplace(*r.tray_menu, snapshot(*r.tray_menu)).first->second : none;
    // Compares by content, so an icon whose menu came out the same is not sent to the desktop
    // again. An icon without a menu is compared with an empty list, which clears entries left from
    // a released menu.
    if (menu == r.tray.menu) continue;
    r.tray.menu = menu;
    // A desktop that refuses the change keeps showing the last state; the page's own state is
    // what it asked for and what the next change sends again.
    (void)r.shown_tray->update(r.tray);
  }
}

}  // namespace vessa::framework::resources
