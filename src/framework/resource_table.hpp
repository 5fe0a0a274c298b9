#pragma once

// The images, menus, menu items and tray icons pages make through the framework's own commands,
// kept in one table per web view. A page names them by resource ids ("rid") the framework hands
// out; the ids are unique across the application, so an id of another web view is unknown here
// like any id never handed out. A table belongs to one document: the document that follows in
// the web view starts with an empty one, and what the old one held is released. Every table is
// bounded: past `kMaxResources` (or the image bytes, or the tray icons) a page's new resource is
// refused and nothing changes.
//
// Touched on the loop thread only, like the listens it sits beside.

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"
#include "framework/backend.hpp"

namespace vessa::framework::resources {

inline constexpr std::size_t kMaxResources = 1024;             // per web view
inline constexpr std::size_t kMaxTrays = 8;                    // per web view
inline constexpr std::uint32_t kMaxImageSide = 4096;           // pixels, either side
inline constexpr std::size_t kMaxImageBytes = 16u << 20;       // one image's RGBA bytes
inline constexpr std::size_t kMaxTableImageBytes = 64u << 20;  // every image of one web view
inline constexpr std::size_t kMaxPngBytes = 16u << 20;         // the encoded bytes of one image
inline constexpr std::size_t kMaxPngChunkBytes = 1u << 20;     // what libpng keeps of one chunk
inline constexpr std::uint32_t kMaxPngChunks = 128;            // ancillary chunks libpng keeps
inline constexpr std::size_t kMaxText = 4096;                  // texts, ids, accelerators (bytes)
inline constexpr std::size_t kMaxMenuDepth = 16;               // submenus inside submenus
// A tray icon's image is held twice while it is shown: in the page's table and by the desktop's
// tray icon, which keeps what it shows to tell a change. Both count against the page's pixels.
inline constexpr std::size_t kTrayIconCopies = 2;

// The kinds of resource; the menu family's wire words are "Menu", "Submenu", "MenuItem",
// "Check", "Predefined" and "Icon" (images and tray icons are not named by kind on the wire).
enum class Kind { image, menu, submenu, item, check, predefined, icon, tray };
std::string_view wire_word(Kind kind);
std::optional<Kind> menu_kind(std::string_view word);
bool is_menu_family(Kind kind);
bool is_container(Kind kind);  // Menu, Submenu

// The predefined items this framework knows, with the text each shows by default; "Separator"
// shows as a line.
std::optional<std::string> predefined_text(std::string_view name);

struct Resource {
  Kind kind = Kind::image;
  std::uint64_t rid = 0;
  std::string id;  // the page's id of a menu, item or tray icon
  // image
  RgbaImage image;
  // menu items and submenus
  std::string text;
  bool enabled = true;
  bool checked = false;
  std::string accelerator;
  std::string predefined;  // the predefined item's name
  std::optional<RgbaImage> icon;
  // menus and submenus: their entries in order; every resource is in at most one container
  std::vector<std::uint64_t> children;
  std::optional<std::uint64_t> parent;
  // tray icons
  PageTrayState tray;
  std::optional<std::uint64_t> tray_menu;
  std::unique_ptr<BackendTray> shown_tray;
};

// A copy of an image's pixels on its way back to the page; its bytes count against the table's
// pixels until it goes, even when the table went first.
class ReadBack {
 public:
  ReadBack(std::string rgba, std::shared_ptr<std::atomic<std::size_t>> counted)
      : rgba_(std::move(rgba)), counted_(std::move(counted)) {}
  ~ReadBack() { counted_->fetch_sub(rgba_.size()); }
  ReadBack(const ReadBack&) = delete;
  ReadBack& operator=(const ReadBack&) = delete;
  const std::string& rgba() const { return rgba_; }

 private:
  std::string rgba_;
  std::shared_ptr<std::atomic<std::size_t>> counted_;
};

// One web view's resources, for the document `document`.
class Table {
 public:
  explicit Table(std::uint64_t document) : document_(document) {}
  std::uint64_t document() const { return document_; }

  // Refusals of a new resource past a bound ("too many resources: …"); ok when there is room.
  Status room_for(Kind kind, std::size_t image_bytes = 0) const;
  Resource& add(Resource resource);
  // A copy of `rgba` for a read-back, counted against the pixels; "too much image data: …" when
  // the page's pixels and the read-backs under way leave no room for it.
  Result<std::unique_ptr<ReadBack>> read_back(const std::string& rgba);
  // The resource, or "resource id {} not found".
  Result<Resource*> find(std::uint64_t rid);
  // The resource when it is of one of `kinds`; "resource {} is of kind
  // {}, not {}" otherwise. `expected` names what was asked for in that text.
  Result<Resource*> find_as(std::uint64_t rid, std::initializer_list<Kind> kinds,
                            std::string_view expected);
  // Releases one resource: out of its container, its entries left without one, a tray icon
  // taken off the desktop.
  void release(std::uint64_t rid);

  // Puts `items` into `menu` at `position` (clamped by the caller): refused, and nothing changed,
  // when one is not a menu entry, is in a container already, is the menu or holds it, or would
  // nest the menu deeper than `kMaxMenuDepth`.
  Status insert(std::uint64_t menu, std::size_t position, const std::vector<std::uint64_t>& items);
  // Takes `item` out of `menu`; "resource {} is not in menu {}" when it is not there.
  Status remove(std::uint64_t menu, std::uint64_t item);

  // What the backend shows of a menu (or a submenu's entries).
  std::vector<PageMenuEntry> snapshot(std::uint64_t menu) const;
  // Notes that a menu a tray icon may show has changed. The icons are sent their new state once
  // for a burst of changes, by `flush_trays`, which the caller has run on the loop after the
  // calls already waiting there (`take_tray_flush` tells whether one is due).
  void refresh_trays() { trays_stale_ = true; }
  // True once after a change, until the flush it asks for has run.
  bool take_tray_flush();
  // Sends every tray icon whose menu changed its state again; each menu is read once however
  // many icons show it.
  void flush_trays();

  std::optional<std::uint64_t> app_menu;
  std::map<std::string, std::uint64_t> window_menus;  // by window label
  std::map<std::uint64_t, Resource>& all() { return items_; }

 private:
  std::size_t depth_below(std::uint64_t rid) const;  // levels of submenus under it, itself 1
  std::size_t depth_above(std::uint64_t rid) const;  // containers above it, itself 1
  PageMenuEntry entry(const Resource& r) const;

  std::uint64_t document_;
  std::map<std::uint64_t, Resource> items_;
  // The pixels the table holds on the page's behalf: images, Icon entries' copies and tray
  // icons' copies (`held_image_bytes`).
  std::size_t image_bytes_ = 0;
  // The pixels of read-backs under way, released from the thread that writes them.
  std::shared_ptr<std::atomic<std::size_t>> read_back_bytes_ =
      std::make_shared<std::atomic<std::size_t>>(0);
  std::size_t trays_ = 0;
  bool trays_stale_ = false;    // a menu changed since the last flush
  bool flush_pending_ = false;  // a flush is waiting on the loop
};

// "too much image data: a page holds at most 64 MiB of pixels at a time"
std::string too_much_image_text();

// The pixel bytes the shell holds for `r`, every copy counted.
std::size_t held_image_bytes(const Resource& r);

// Decodes a PNG into RGBA pixels, within `kMaxPngBytes` and `kMaxImageSide` / `kMaxImageBytes`.
// Errors: "the image is not a PNG", "the PNG image is damaged: {}", "the image is too large: …".
Result<RgbaImage> decode_png(std::string_view bytes);

}  // namespace vessa::framework::resources
