// The framework's image, resources, menu and tray commands: pages build images, menus and tray
// icons as resources of their web view (resource_table.hpp), read and change them by id, pop a
// menu up over their own window and put tray icons on the desktop through the backend. The answer
// shapes are in docs/framework-commands.md. Every refusal leaves the table as it was.
#include <cmath>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "framework/app.hpp"
#include "framework/resource_table.hpp"

namespace vessa::framework {

using nlohmann::json;
using resources::Kind;
using resources::ReadBack;
using resources::Resource;
using resources::Table;

// Reaches the application's own parts for the bodies below.
struct ResourceCommands {
  static PageResourceBackend* backend(App& app);
  static PageMenuChosen chosen(App& app, const std::string& label, std::uint64_t document);
  static Result<BackendWindow*> window(App& app, const std::string& label);
  static bool answer(App& app, const CommandCall& call,
                     const std::shared_ptr<Responder>& responder);
  static void flush_trays_later(App& app, const std::string& label, std::uint64_t document);
};

// The pages' tables, by web-view label, and the ids handed out so far across the application.
struct PageResources {
  // A table belongs to one document. `ResourceCommands::answer` replaces it when the web view's
  // document has changed, and `App::release_page_resources` drops it.
  std::map<std::string, Table> tables;
  // One counter serves all the tables, so an id handed to one page is not handed to another. It
  // starts at 1, which leaves 0 free to mean "no menu" in a table's `window_menus`.
  std::uint64_t next_rid = 1;
};

namespace {

// What one body works with: the call, the page's table and the shared id counter, all held by
// reference and so valid only while the call runs on the loop. `args` is kept apart from
// `call.args` so that `menu_new` can point the same readers at the nested `options` object.
struct Call {
  App& app;
  const CommandCall& call;
  PageResources& state;
  Table& table;
  const json& args;

  std::string invalid(std::string_view what) const {
    return fmt::format("invalid args for {}: {}", call.command, what);
  }

  // A member; none when absent or null.
  const json* member(const char* key) const {
    auto it = args.find(key);
    if (it == args.end() || it->is_null()) return nullptr;
    return &*it;
  }

  // The unsigned test comes first because a large unsigned number read as a signed one could turn
  // negative and be refused. A negative number, a fraction or a text is refused. Whether the id
  // names anything is not checked here.
  Result<std::uint64_t> id_value(const json& v, std::string_view key) const {
    if (v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0))
      return v.get<std::uint64_t>();
    return fail(invalid(fmt::format("`{}` must be a resource id", key)));
  }
  Result<std::uint64_t> rid(const char* key = "rid") const {
    const json* v = member(key);
    if (!v) return fail(invalid(fmt::format("missing `{}`", key)));
    return id_value(*v, key);
  }
  // Zero is allowed, so a caller that needs at least one must check that itself, as `image_new`
  // does. For -1, `integer` is false and the unsigned read after it is skipped. The last cast
  // loses nothing, since the value is at most `max`, itself 32 bits wide.
  Result<std::uint32_t> whole(const char* key, std::uint32_t max) const {
    const json* v = member(key);
    if (!v) return fail(invalid(fmt::format("missing `{}`", key)));
    bool integer =
        v->is_number_unsigned() || (v->is_number_integer() && v->get<std::int64_t>() >= 0);
    if (!integer || v->get<std::uint64_t>() > max)
      return fail(invalid(fmt::format("`{}` must be a whole number from 0 to {}", key, max)));
    return static_cast<std::uint32_t>(v->get<std::uint64_t>());
  }
  Result<bool> flag(const char* key) const {
    const json* v = member(key);
    if (!v) return fail(invalid(fmt::format("missing `{}`", key)));
    if (!v->is_boolean()) return fail(invalid(fmt::format("`{}` must be true or false", key)));
    return v->get<bool>();
  }
  // A text member; `fallback` when absent or null, an error when it is required (no fallback).
  Result<std::string> text(const json& from, const char* key,
                           std::optional<std::string> fallback = std::nullopt) const {
    auto it = from.find(key);
    if (it == from.end() || it->is_null()) {
      if (fallback) return *fallback;
      return fail(invalid(fmt::format("missing `{}`", key)));
    }
    // The bound counts the bytes of the stored string, not its characters, so a text outside ASCII
    // reaches it with fewer characters.
    if (!it->is_string() || it->get_ref<const std::string&>().size() > resources::kMaxText)
      return fail(invalid(
          fmt::format("`{}` must be a text of at most {} bytes", key, resources::kMaxText)));
    return it->get<std::string>();
  }
  Result<std::string> text(const char* key, std::optional<std::string> fallback = {}) const {
    return text(args, key, std::move(fallback));
  }

  // A menu entry named by the page: its id, or [id, kind] with the kind it must be.
  Result<std::uint64_t> reference(const json& v, std::string_view key) const {
    // With the pair form [7, kind], resource 7 must exist in this table and be of that kind. The
    // bare form 7 is only checked to be a number, so the caller or the table has to look it up. An
    // array of another shape falls through to `id_value` and is refused there.
    if (v.is_array() && v.size() == 2 && v[1].is_string()) {
      auto id = id_value(v[0], key);
      if (!id) return id;
      auto kind = resources::menu_kind(v[1].get_ref<const std::string&>());
      if (!kind) return fail(invalid(fmt::format("`{}` names an unknown kind", key)));
      auto found = table.find_as(*id, {*kind}, resources::wire_word(*kind));
      if (!found) return fail(found.error());
      return *id;
    }
    return id_value(v, key);
  }
  Result<std::vector<std::uint64_t>> references(const char* key) const {
    const json* v = member(key);
    if (!v) return fail(invalid(fmt::format("missing `{}`", key)));
    // The list is bounded by the number of resources a page can hold before its entries are
    // walked. The first bad entry fails the whole list, and nothing in the table has been touched
    // by then.
    if (!v->is_array() || v->size() > resources::kMaxResources)
      return fail(invalid(fmt::format("`{}` must be a list of menu entries", key)));
    std::vector<std::uint64_t> out;
    for (const auto& item : *v) {
      auto id = reference(item, key);
      if (!id) return fail(id.error());
      out.push_back(*id);
    }
    return out;
  }

  // The resource `rid` names, of one of `kinds`; a `kind` member, when the page gives one, must
  // be its kind.
  Result<Resource*> target(std::initializer_list<Kind> kinds, std::string_view expected) const {
    // The pointer returned leads into the page's table, so a change through it is a change of the
    // resource itself. The kind is checked twice: against what the command accepts, then against
    // what the page says it holds, so a handle that names the wrong kind is refused even when the
    // command could work on it.
    auto id = rid();
    if (!id) return fail(id.error());
    auto found = table.find_as(*id, kinds, expected);
    if (!found) return found;
    if (const json* kind = member("kind")) {
      auto named = kind->is_string() ? resources::menu_kind(kind->get_ref<const std::string&>())
                                     : std::nullopt;
      if (!named) return fail(invalid("`kind` must be a menu kind"));
      if (*named != (*found)->kind)
        return fail(fmt::format("resource {} is of kind {}, not {}", *id,
                                resources::wire_word((*found)->kind),
                                resources::wire_word(*named)));
    }
    return found;
  }

  Result<BackendWindow*> own_window() const {
    return ResourceCommands::window(app, call.window_label);
  }
  // A window the page names ("window": its label) must be its own.
  Status only_own_window() const {
    const json* w = member("window");
    if (!w) return ok();
    const json* label = w;
    // Both "main" and {"label": "main"} are accepted. The `contains` test has to come first,
    // because reading a missing key of a const JSON object is undefined.
    if (w->is_object()) label = w->contains("label") ? &(*w)["label"] : nullptr;
    if (!label || !label->is_string()) return fail(invalid("`window` must be a window label"));
    if (label->get_ref<const std::string&>() != call.window_label)
      return fail(fmt::format("{} works on the calling window only", call.command));
    return ok();
  }
  PageResourceBackend* backend() const { return ResourceCommands::backend(app); }
  PageMenuChosen chosen() const {
    return ResourceCommands::chosen(app, call.window_label, call.document);
  }
  // Const only as far as this struct goes: the counter is reached through the `state` reference
  // and moves on for the whole application.
  std::uint64_t next_rid() const { return state.next_rid++; }
};

// A body's failure text; the channel sends it to the page as a JSON string.
using Body = Result<json> (*)(Call&);

// A menu entry as pages receive it: [rid, id, kind]. The first is the number the framework gave,
// the second the text id the page chose or, by default, the same number as text.
json entry_shape(const Resource& r) {
  return json::array({r.rid, r.id, resources::wire_word(r.kind)});
}
// The answer to making or replacing a menu or tray icon, where the page knows the kind already:
// [rid, id].
json pair_shape(const Resource& r) {
  return json::array({r.rid, r.id});
}

// Turns a JSON list of numbers into raw bytes held in a string. The length is checked before the
// memory is reserved, so `max` also bounds the allocation. A list shorter than `max` passes, and a
// caller that needs an exact length checks it afterwards.
Result<std::string> byte_list(const Call& c, const char* key, std::size_t max) {
  const json* v = c.member(key);
  if (!v) return fail(c.invalid(fmt::format("missing `{}`", key)));
  if (!v->is_array() || v->size() > max)
    return fail(
        c.invalid(fmt::format("`{}` must be a list of at most {} bytes (0 to 255)", key, max)));
  std::string out;
  out.reserve(v->size());
  for (const auto& b : *v) {
    // Each element is read as a signed 64-bit number, so -1 and 256 fail the range test, and an
    // unsigned number too large for the signed type comes out negative and fails as well. A
    // fraction such as 1.5 is no integer and is refused first.
    if (!(b.is_number_unsigned() || b.is_number_integer()) || b.get<std::int64_t>() < 0 ||
        b.get<std::int64_t>() > 255)
      return fail(
          c.invalid(fmt::format("`{}` must be a list of at most {} bytes (0 to 255)", key, max)));
    out.push_back(static_cast<char>(b.get<std::int64_t>()));
  }
  return out;
}

// ---- image ----

Result<json> image_new(Call& c) {
  auto width = c.whole("width", resources::kMaxImageSide);
  if (!width) return fail(width.error());
  auto height = c.whole("height", resources::kMaxImageSide);
  if (!height) return fail(height.error());
  // Widening the width first makes the whole product a `size_t` rather than a 32-bit one. A 2 × 3
  // image needs 24 bytes. A width or height of 0 passes `whole` and is caught below as 0 bytes.
  const std::size_t bytes = static_cast<std::size_t>(*width) * *height * 4;
  if (bytes == 0 || bytes > resources::kMaxImageBytes)
    return fail(c.invalid(fmt::format("the image must have pixels and at most {} MiB of them",
                                      resources::kMaxImageBytes >> 20)));
  // The size is known from the width and height alone, so a page without room is refused before
  // its pixel list is copied.
  if (auto room = c.table.room_for(Kind::image, bytes); !room) return fail(room.error());
  auto rgba = byte_list(c, "rgba", bytes);
  if (!rgba) return fail(rgba.error());
  // `byte_list` has already refused a longer list, so what fails here is one that is too short.
  if (rgba->size() != bytes) return fail(c.invalid("`rgba` must hold width × height × 4 bytes"));
  Resource r;
  r.kind = Kind::image;
  // The id is taken after the last check, so a refused call uses none up.
  r.rid = c.next_rid();
  r.image = {*width, *height, std::move(*rgba)};
  return json(c.table.add(std::move(r)).rid);
}

Result<json> image_from_bytes(Call& c) {
  // The first check refuses a page whose table has no room before any bytes are copied or decoded.
  // The size of the pixels is known only after decoding, so `room_for` is asked again below with
  // the real number.
  if (auto room = c.table.room_for(Kind::image); !room) return fail(room.error());
  auto bytes = byte_list(c, "bytes", resources::kMaxPngBytes);
  if (!bytes) return fail(bytes.error());
  auto image = resources::decode_png(*bytes);
  if (!image) return fail(image.error());
  if (auto room = c.table.room_for(Kind::image, image->rgba.size()); !room)
    return fail(room.error());
  Resource r;
  r.kind = Kind::image;
  r.rid = c.next_rid();
  r.image = std::move(*image);
  return json(c.table.add(std::move(r)).rid);
}

// The answer of `plugin:image|rgba`: a list of numbers, one a byte.
json byte_numbers(const std::string& rgba) {
  json out = json::array();
  auto& list = out.get_ref<json::array_t&>();
  list.reserve(rgba.size());
  // The loop variable is unsigned so that a byte of 0xFF is written as 255. A plain `char` may be
  // signed and would give -1.
  for (unsigned char b : rgba) list.emplace_back(b);
  return out;
}

// A read-back is written as its list of numbers on the blocking pool, not on the loop: a large
// image takes long to write and its answer is large. While it is written, its copy of the pixels
// counts against the page's pixels (`Table::read_back`), so a page that asks again and again
// without waiting is refused past its bound instead of making the shell hold copy upon copy.
Status image_rgba(App& app, Call& c, const std::shared_ptr<Responder>& responder) {
  // Unlike the other bodies this one gets the responder, because its answer comes later from the
  // pool. `ok()` means only that the work has started. `ResourceCommands::answer` replies itself
  // just when an error comes back, so the page gets one answer either way.
  auto image = c.target({Kind::image}, "Image");
  if (!image) return fail(image.error());
  auto held = c.table.read_back((*image)->image.rgba);
  if (!held) return fail(held.error());
  (void)app.executor().spawn_blocking(
      [held = std::shared_ptr<ReadBack>(std::move(*held)), responder] {
        // This runs off the loop thread, so it uses only the held copy and the responder. The
        // page's table must not be reached from here: the page may have closed the image or gone
        // away in the meantime.
        responder->answer(byte_numbers(held->rgba()));
      });
  return ok();
}

Result<json> image_size(Call& c) {
  auto image = c.target({Kind::image}, "Image");
  if (!image) return fail(image.error());
  return json{{"width", (*image)->image.width}, {"height", (*image)->image.height}};
}

// ---- resources ----

Result<json> resources_close(Call& c) {
  auto id = c.rid();
  if (!id) return fail(id.error());
  // The lookup is there for its error: an id that names nothing is answered with a failure instead
  // of passing for a successful close.
  if (auto found = c.table.find(*id); !found) return fail(found.error());
  c.table.release(*id);
  return json(nullptr);
}

// ---- menu ----

constexpr std::initializer_list<Kind> kTexted = {Kind::submenu, Kind::item, Kind::check,
                                                 Kind::predefined, Kind::icon};
// The kinds with a text, less the predefined items: `menu_resource` reads no `enabled` for those.
constexpr std::initializer_list<Kind> kEnabled = {Kind::submenu, Kind::item, Kind::check,
                                                  Kind::icon};
constexpr std::initializer_list<Kind> kContainers = {Kind::menu, Kind::submenu};

// Builds one resource of the menu family from its options (not yet in the table).
Result<Resource> menu_resource(Call& c, Kind kind, const json& options) {
  if (!options.is_object()) return fail(c.invalid("`options` must be an object"));
  Resource r;
  r.kind = kind;
  // The id is needed this early because its digits are the default text id: the resource with rid
  // 12 gets "12" when the page names none. If a later option is refused the number stays used,
  // which leaves a gap and nothing else.
  r.rid = c.next_rid();
  auto id = c.text(options, "id", std::to_string(r.rid));
  if (!id) return fail(id.error());
  r.id = std::move(*id);
  if (kind == Kind::predefined) {
    auto name = c.text(options, "item");
    if (!name) return fail(name.error());
    // The lookup serves twice: it refuses a name that is no predefined item, and it gives the text
    // shown when the page sets none. This branch returns early, so `enabled` and `accelerator` are
    // not read for a predefined item.
    auto shown = resources::predefined_text(*name);
    if (!shown) return fail(c.invalid(fmt::format("`item` names no predefined item: {}", *name)));
    r.predefined = *name;
    auto text = c.text(options, "text", *shown);
    if (!text) return fail(text.error());
    r.text = std::move(*text);
    return r;
  }
  // A top-level menu is only a container, so a `text` or `enabled` given for one is ignored, not
  // refused.
  if (kind != Kind::menu) {
    auto text = c.text(options, "text", std::string());
    if (!text) return fail(text.error());
    r.text = std::move(*text);
    if (auto e = options.find("enabled"); e != options.end() && !e->is_null()) {
      if (!e->is_boolean()) return fail(c.invalid("`enabled` must be true or false"));
      r.enabled = e->get<bool>();
    }
  }
  if (kind == Kind::check) {
    if (auto e = options.find("checked"); e != options.end() && !e->is_null()) {
      if (!e->is_boolean()) return fail(c.invalid("`checked` must be true or false"));
      r.checked = e->get<bool>();
    }
  }
  if (kind == Kind::item || kind == Kind::check || kind == Kind::icon) {
    auto accelerator = c.text(options, "accelerator", std::string());
    if (!accelerator) return fail(accelerator.error());
    r.accelerator = std::move(*accelerator);
  }
  if (kind == Kind::icon) {
    if (auto icon = options.find("icon"); icon != options.end() && !icon->is_null()) {
      auto image_id = c.id_value(*icon, "icon");
      if (!image_id) return fail(image_id.error());
      auto image = c.table.find_as(*image_id, {Kind::image}, "Image");
      if (!image) return fail(image.error());
      // The entry takes the image's contents and keeps no id of it, so closing the image resource
      // later does not take the icon away. `menu_new` counts these pixels again for the same
      // reason.
      r.icon = (*image)->image;
    }
  }
  return r;
}

// Makes the resource, adds it to the table and then puts its entries in. The entries are resolved
// before the add, so the one step that can fail after it is the insert, and that failure is undone
// by releasing the new resource.
Result<json> menu_new(Call& c) {
  const json* kind_word = c.member("kind");
  auto kind = kind_word && kind_word->is_string()
                  ? resources::menu_kind(kind_word->get_ref<const std::string&>())
                  : std::nullopt;
  if (!kind)
    return fail(
        c.invalid("`kind` must be one of Menu, Submenu, MenuItem, Check, Predefined and Icon"));
  const json* options = c.member("options");
  static const json kNoOptions = json::object();
  auto made = menu_resource(c, *kind, options ? *options : kNoOptions);
  if (!made) return fail(made.error());
  // The icon's pixels are known only once the options have been read, so the room is checked after
  // building. The resource is still a local value here and a refusal simply drops it.
  std::size_t icon_bytes = made->icon ? made->icon->rgba.size() : 0;
  if (auto room = c.table.room_for(*kind, icon_bytes); !room) return fail(room.error());
  std::vector<std::uint64_t> items;
  // `menu_resource` has refused options that are not an object, so `contains` can be asked here.
  // For kinds that hold no entries, `items` is ignored.
  if (options && resources::is_container(*kind) && options->contains("items")) {
    // `references` reads from `args`, so a second `Call` with the options in that place finds
    // `items` there. It shares the table and the counter, and its error texts still name the
    // command.
    Call inner{c.app, c.call, c.state, c.table, *options};
    auto refs = inner.references("items");
    if (!refs) return fail(refs.error());
    items = std::move(*refs);
  }
  Resource& added = c.table.add(std::move(*made));
  // The id and the answer are copied out while `added` is known to be valid. After the release in
  // the failure branch below it must not be read.
  const std::uint64_t rid = added.rid;
  json answer = pair_shape(added);
  if (!items.empty()) {
    if (auto put = c.table.insert(rid, 0, items); !put) {
      c.table.release(rid);
      return fail(put.error());
    }
  }
  return answer;
}

// Shared by append, prepend and insert; no position means the end. With three entries, position 3
// appends and position 4 is refused. The menu, the list and the position are all checked before
// `insert` is called.
Result<json> put_items(Call& c, std::optional<std::size_t> position) {
  auto menu = c.target(kContainers, "Menu or Submenu");
  if (!menu) return fail(menu.error());
  auto items = c.references("items");
  if (!items) return fail(items.error());
  const std::size_t size = (*menu)->children.size();
  std::size_t at = position.value_or(size);
  if (at > size)
    return fail(
        fmt::format("position {} is past the end of menu {} ({} entries)", at, (*menu)->rid, size));
  if (auto put = c.table.insert((*menu)->rid, at, *items); !put) return fail(put.error());
  return json(nullptr);
}

Result<json> menu_append(Call& c) {
  return put_items(c, std::nullopt);
}
Result<json> menu_prepend(Call& c) {
  return put_items(c, 0);
}
Result<json> menu_insert(Call& c) {
  // A menu cannot hold more entries than the page has resources, so that number bounds the
  // position here. The tighter check against the menu's own length is in `put_items`.
  auto position = c.whole("position", static_cast<std::uint32_t>(resources::kMaxResources));
  if (!position) return fail(position.error());
  return put_items(c, *position);
}

Result<json> menu_remove(Call& c) {
  auto menu = c.target(kContainers, "Menu or Submenu");
  if (!menu) return fail(menu.error());
  const json* item = c.member("item");
  if (!item) return fail(c.invalid("missing `item`"));
  // The entry may come as a bare id or as an [id, kind] pair. Whether it is in this menu is left
  // to `Table::remove`, whose error goes back to the page.
  auto id = c.reference(*item, "item");
  if (!id) return fail(id.error());
  if (auto removed = c.table.remove((*menu)->rid, *id); !removed) return fail(removed.error());
  return json(nullptr);
}

Result<json> menu_remove_at(Call& c) {
  auto menu = c.target(kContainers, "Menu or Submenu");
  if (!menu) return fail(menu.error());
  auto position = c.whole("position", UINT32_MAX);
  if (!position) return fail(position.error());
  // A position past the end answers null instead of failing, unlike in `menu_insert`, so a page
  // can remove at 0 until it gets null.
  if (*position >= (*menu)->children.size()) return json(nullptr);
  // The id and the answer are read before the removal, because afterwards this position holds the
  // next entry or none. The lookup is not checked: the code relies on an id in `children` naming a
  // resource that is in the table.
  const std::uint64_t item = (*menu)->children[*position];
  json answer = entry_shape(**c.table.find(item));
  if (auto removed = c.table.remove((*menu)->rid, item); !removed) return fail(removed.error());
  return answer;
}

Result<json> menu_items(Call& c) {
  auto menu = c.target(kContainers, "Menu or Submenu");
  if (!menu) return fail(menu.error());
  json out = json::array();
  for (auto child : (*menu)->children) out.push_back(entry_shape(**c.table.find(child)));
  return out;
}

// Finds an entry by its text id, not by its rid. Only the menu's direct entries are looked at, not
// those inside its submenus, and when two share an id the first in order is answered. No match is
// null, not an error.
Result<json> menu_get(Call& c) {
  auto menu = c.target(kContainers, "Menu or Submenu");
  if (!menu) return fail(menu.error());
  auto id = c.text("id");
  if (!id) return fail(id.error());
  for (auto child : (*menu)->children) {
    Resource& r = **c.table.find(child);
    if (r.id == *id) return entry_shape(r);
  }
  return json(nullptr);
}

Result<json> menu_popup(Call& c) {
  auto menu = c.target(kContainers, "Menu or Submenu");
  if (!menu) return fail(menu.error());
  if (auto own = c.only_own_window(); !own) return fail(own.error());
  std::optional<PhysicalPoint> at;
  if (const json* point = c.member("at")) {
    // Gives no value for a missing key, a value that is no number, or one that is not finite or
    // lies more than 10,000,000 from zero. Negative numbers within that range pass. One bad
    // coordinate refuses the whole call, while leaving out `at` altogether passes no point to the
    // backend.
    auto coordinate = [&](const char* key) -> std::optional<double> {
      if (!point->is_object() || !point->contains(key) || !(*point)[key].is_number())
        return std::nullopt;
      double v = (*point)[key].get<double>();
      if (!std::isfinite(v) || std::fabs(v) > 1e7) return std::nullopt;
      return v;
    };
    auto x = coordinate("x");
    auto y = coordinate("y");
    if (!x || !y) return fail(c.invalid("`at` must be {\"x\", \"y\"} in pixels of the window"));
    at = PhysicalPoint{*x, *y};
  }
  auto window = c.own_window();
  if (!window) return fail(window.error());
  auto* backend = c.backend();
  if (!backend) return fail("this desktop shows no menus of pages");
  // The backend gets a snapshot of the menu, not the table, together with a callback tied to this
  // window and document. A pick that comes back later is looked up afresh by its rid.
  if (auto shown = backend->popup_menu(**window, c.table.snapshot((*menu)->rid), at, c.chosen());
      !shown)
    return fail(shown.error());
  return json(nullptr);
}

// The menus a new application on this desktop starts with: the application's, Edit, View and
// Window, made of predefined items.
Result<json> menu_create_default(Call& c) {
  struct Sub {
    std::string text;
    std::vector<const char*> items;
  };
  const std::vector<Sub> subs = {
      {c.app.context().product_name,
       {"About", "Separator", "Services", "Separator", "Hide", "HideOthers", "ShowAll", "Separator",
        "Quit"}},
      {"Edit", {"Undo", "Redo", "Separator", "Cut", "Copy", "Paste", "SelectAll"}},
      {"View", {"Fullscreen"}},
      {"Window", {"Minimize", "Maximize", "Separator", "CloseWindow"}},
  };
  // Counts everything about to be made: the menu, then each submenu with its entries. That is 1 +
  // (1 + 9) + (1 + 7) + (1 + 1) + (1 + 4) = 26. Checking the sum first means the default menu is
  // made whole or not at all, so the loop below needs no way back.
  std::size_t needed = 1;
  for (const auto& s : subs) needed += 1 + s.items.size();
  if (c.table.all().size() + needed > resources::kMaxResources)
    return fail(fmt::format("too many resources: a page holds at most {} at a time",
                            resources::kMaxResources));
  Resource menu;
  menu.kind = Kind::menu;
  menu.rid = c.next_rid();
  menu.id = std::to_string(menu.rid);
  // Copied before the move, since the resource is handed over to the table on the next line and
  // the id is needed again at the end.
  const std::uint64_t menu_rid = menu.rid;
  json answer = pair_shape(c.table.add(std::move(menu)));
  std::vector<std::uint64_t> top;
  for (const auto& s : subs) {
    Resource sub;
    sub.kind = Kind::submenu;
    sub.rid = c.next_rid();
    sub.id = std::to_string(sub.rid);
    sub.text = s.text;
    const std::uint64_t sub_rid = c.table.add(std::move(sub)).rid;
    std::vector<std::uint64_t> entries;
    for (const char* name : s.items) {
      Resource item;
      item.kind = Kind::predefined;
      item.rid = c.next_rid();
      item.id = std::to_string(item.rid);
      item.predefined = name;
      item.text = resources::predefined_text(name).value_or("");
      entries.push_back(c.table.add(std::move(item)).rid);
    }
    (void)c.table.insert(sub_rid, 0, entries);  // fresh entries: nothing to refuse
    // Collected and not inserted yet: each submenu is filled first, and the finished ones go into
    // the menu together, in the order of `subs`.
    top.push_back(sub_rid);
  }
  (void)c.table.insert(menu_rid, 0, top);
  return answer;
}

// The application's menu and a window's menu: this desktop's windows show no menu bar, so the
// framework keeps which menu the page chose and answers the one chosen before.
Result<json> previous_shape(Table& table, std::optional<std::uint64_t> previous) {
  // The menu chosen before may have been closed since. Its id then finds nothing, and the page
  // gets null as if none had been chosen.
  if (!previous) return json(nullptr);
  auto found = table.find(*previous);
  return found ? pair_shape(**found) : json(nullptr);
}

Result<json> menu_set_as_app_menu(Call& c) {
  auto menu = c.target({Kind::menu}, "Menu");
  if (!menu) return fail(menu.error());
  // The answer has to be made before the slot is overwritten. Choosing the same menu twice answers
  // that menu the second time.
  auto previous = previous_shape(c.table, c.table.app_menu);
  c.table.app_menu = (*menu)->rid;
  return previous;
}

Result<json> menu_set_as_window_menu(Call& c) {
  auto menu = c.target({Kind::menu}, "Menu");
  if (!menu) return fail(menu.error());
  if (auto own = c.only_own_window(); !own) return fail(own.error());
  // The subscript creates the slot with 0 when this window has had no menu yet. Ids start at 1, so
  // 0 can stand for "none" and is turned into an empty optional below.
  auto& slot = c.table.window_menus[c.call.window_label];
  auto previous = previous_shape(c.table, slot ? std::optional<std::uint64_t>(slot) : std::nullopt);
  slot = (*menu)->rid;
  return previous;
}

Result<json> menu_text(Call& c) {
  auto item = c.target(kTexted, "a menu entry with a text");
  if (!item) return fail(item.error());
  return json((*item)->text);
}

Result<json> menu_set_text(Call& c) {
  auto item = c.target(kTexted, "a menu entry with a text");
  if (!item) return fail(item.error());
  auto text = c.text("text");
  if (!text) return fail(text.error());
  (*item)->text = std::move(*text);
  // Tray icons carry a snapshot of their menu, so whatever changes an entry has to call this or
  // the icons keep the old one. The sending itself is put off: `ResourceCommands::answer` asks the
  // table after the body whether a flush is due.
  c.table.refresh_trays();
  return json(nullptr);
}

Result<json> menu_is_enabled(Call& c) {
  auto item = c.target(kEnabled, "a menu entry that can be disabled");
  if (!item) return fail(item.error());
  return json((*item)->enabled);
}

Result<json> menu_set_enabled(Call& c) {
  auto item = c.target(kEnabled, "a menu entry that can be disabled");
  if (!item) return fail(item.error());
  auto enabled = c.flag("enabled");
  if (!enabled) return fail(enabled.error());
  (*item)->enabled = *enabled;
  c.table.refresh_trays();
  return json(nullptr);
}

Result<json> menu_set_accelerator(Call& c) {
  auto item = c.target({Kind::item, Kind::check, Kind::icon}, "MenuItem, Check or Icon");
  if (!item) return fail(item.error());
  // An absent or null accelerator becomes the empty text, which is how a page takes one away.
  // `menu_set_text`, in contrast, requires its member.
  auto accelerator = c.text("accelerator", std::string());
  if (!accelerator) return fail(accelerator.error());
  (*item)->accelerator = std::move(*accelerator);
  c.table.refresh_trays();
  return json(nullptr);
}

// The application menu's Window and Help submenus of the platform the shell is made for. This
// desktop has no application menu bar to give them their roles: the submenu is checked and
// nothing else happens.
Result<json> menu_set_nsapp_role(Call& c) {
  auto sub = c.target({Kind::submenu}, "Submenu");
  if (!sub) return fail(sub.error());
  return json(nullptr);
}

Result<json> menu_is_checked(Call& c) {
  auto item = c.target({Kind::check}, "Check");
  if (!item) return fail(item.error());
  return json((*item)->checked);
}

Result<json> menu_set_checked(Call& c) {
  auto item = c.target({Kind::check}, "Check");
  if (!item) return fail(item.error());
  // The state is set to what the page says, not flipped. Flipping happens only when the user picks
  // the entry, in the callback from `ResourceCommands::chosen`.
  auto checked = c.flag("checked");
  if (!checked) return fail(checked.error());
  (*item)->checked = *checked;
  c.table.refresh_trays();
  return json(nullptr);
}

// ---- tray ----

Resource* tray_by_id(Table& table, const std::string& id) {
  // Walks the whole table, comparing the text id and skipping other kinds, so a menu with the same
  // id does not count. Only this page's table is searched, so another page may use the same id for
  // its own icon.
  for (auto& [rid, r] : table.all()) {
    if (r.kind == Kind::tray && r.id == id) return &r;
  }
  return nullptr;
}

Result<json> tray_new(Call& c) {
  const json* given = c.member("options");
  static const json kNoOptions = json::object();
  const json& options = given ? *given : kNoOptions;
  if (!options.is_object()) return fail(c.invalid("`options` must be an object"));
  // A first check without the icon's pixels; they are counted further down, once the image has
  // been found.
  if (auto room = c.table.room_for(Kind::tray); !room) return fail(room.error());
  Resource r;
  r.kind = Kind::tray;
  r.rid = c.state.next_rid;  // taken only once the icon is made
  auto id = c.text(options, "id", std::to_string(r.rid));
  if (!id) return fail(id.error());
  if (tray_by_id(c.table, *id))
    return fail(fmt::format("a tray icon with id {} exists already", *id));
  r.id = *id;
  r.tray.id = *id;
  // Each pair ties an option's name to the field it fills, so the loop writes straight into
  // `r.tray`. An absent or null option leaves an empty text here, and in the loop for flags the
  // field's own default.
  for (auto [key, slot] :
       {std::pair{"tooltip", &r.tray.tooltip}, std::pair{"title", &r.tray.title}}) {
    auto text = c.text(options, key, std::string());
    if (!text) return fail(text.error());
    *slot = std::move(*text);
  }
  for (auto [key, slot] : {std::pair{"iconAsTemplate", &r.tray.icon_as_template},
                           std::pair{"showMenuOnLeftClick", &r.tray.show_menu_on_left_click}}) {
    if (auto v = options.find(key); v != options.end() && !v->is_null()) {
      if (!v->is_boolean()) return fail(c.invalid(fmt::format("`{}` must be true or false", key)));
      *slot = v->get<bool>();
    }
  }
  if (auto icon = options.find("icon"); icon != options.end() && !icon->is_null()) {
    auto image_id = c.id_value(*icon, "icon");
    if (!image_id) return fail(image_id.error());
    auto image = c.table.find_as(*image_id, {Kind::image}, "Image");
    if (!image) return fail(image.error());
    // The pixels are counted `kTrayIconCopies` times, not once. A 32 × 32 image has 32 × 32 × 4 =
    // 4096 bytes and is charged that many times 4096. The check comes before the pixels are copied
    // into the tray's state.
    if (auto room =
            c.table.room_for(Kind::tray, resources::kTrayIconCopies * (*image)->image.rgba.size());
        !room)
      return fail(room.error());
    r.tray.icon = (*image)->image;
  }
  if (auto menu = options.find("menu"); menu != options.end() && !menu->is_null()) {
    auto menu_id = c.reference(*menu, "menu");
    if (!menu_id) return fail(menu_id.error());
    if (auto found = c.table.find_as(*menu_id, kContainers, "Menu or Submenu"); !found)
      return fail(found.error());
    // Two things are kept: the id says which menu the icon belongs to, the snapshot is what the
    // desktop is given. They have to be set and cleared together, as `tray_set_menu` does.
    r.tray_menu = *menu_id;
    r.tray.menu = c.table.snapshot(*menu_id);
  }
  auto* backend = c.backend();
  if (!backend) return fail("this desktop shows no tray icons of pages");
  // The icon goes on the desktop before anything is added to the table. If the backend refuses,
  // only the local `r` is lost, and both the table and the counter are unchanged.
  auto shown = backend->create_page_tray(r.tray, c.chosen());
  if (!shown) return fail(shown.error());
  r.shown_tray = std::move(*shown);
  // Takes the number that was only read above. It is still the right one because no other id is
  // handed out in between: the body runs through on the loop thread.
  c.state.next_rid++;
  return pair_shape(c.table.add(std::move(r)));
}

Result<json> tray_get_by_id(Call& c) {
  auto id = c.text("id");
  if (!id) return fail(id.error());
  Resource* r = tray_by_id(c.table, *id);
  return r ? json(r->rid) : json(nullptr);
}

Result<json> tray_remove_by_id(Call& c) {
  auto id = c.text("id");
  if (!id) return fail(id.error());
  Resource* r = tray_by_id(c.table, *id);
  // Removing an icon that is not there is no error: the page gets false, and true when one was
  // removed.
  if (!r) return json(false);
  c.table.release(r->rid);
  return json(true);
}

// Changes a tray icon's state through `change`; when the desktop refuses the change the icon and
// the page's state stay as they were.
template <typename Change>
Result<json> change_tray(Call& c, Change change) {
  // The frame of all the tray setters: it finds the icon, lets `change` edit the state in the
  // table, then shows the result. `change` must leave the resource untouched when it fails, since
  // its own error returns without restoring anything. The setters here read and check their
  // arguments before they assign.
  auto tray = c.target({Kind::tray}, "TrayIcon");
  if (!tray) return fail(tray.error());
  Resource& r = **tray;
  PageTrayState before = r.tray;
  auto before_menu = r.tray_menu;
  if (auto changed = change(r); !changed) return fail(changed.error());
  // Setting what is already set does not reach the desktop. The comparison covers the shown state
  // only, so a new `tray_menu` id stays even when the menu's snapshot is equal to the one before.
  if (r.tray == before) return json(nullptr);
  if (auto shown = r.shown_tray->update(r.tray); !shown) {
    r.tray = std::move(before);
    r.tray_menu = before_menu;
    return fail(shown.error());
  }
  return json(nullptr);
}

Result<json> tray_set_menu(Call& c) {
  return change_tray(c, [&](Resource& r) -> Status {
    const json* menu = c.member("menu");
    // An absent or null `menu` takes the menu away, so both the id and the snapshot are emptied.
    if (!menu) {
      r.tray_menu.reset();
      r.tray.menu.clear();
      return ok();
    }
    auto id = c.reference(*menu, "menu");
    if (!id) return fail(id.error());
    if (auto found = c.table.find_as(*id, kContainers, "Menu or Submenu"); !found)
      return fail(found.error());
    r.tray_menu = *id;
    r.tray.menu = c.table.snapshot(*id);
    return ok();
  });
}

Result<json> tray_set_tooltip(Call& c) {
  return change_tray(c, [&](Resource& r) -> Status {
    auto text = c.text("tooltip", std::string());
    if (!text) return fail(text.error());
    r.tray.tooltip = std::move(*text);
    return ok();
  });
}

Result<json> tray_set_title(Call& c) {
  return change_tray(c, [&](Resource& r) -> Status {
    auto text = c.text("title", std::string());
    if (!text) return fail(text.error());
    r.tray.title = std::move(*text);
    return ok();
  });
}

// The field is a template argument and the page's name for it a plain one, because the two differ:
// `icon_as_template` comes as "asTemplate" and `show_menu_on_left_click` as "onLeft". The value is
// required, with no default.
template <bool PageTrayState::*Slot>
Result<json> tray_set_flag(Call& c, const char* key) {
  return change_tray(c, [&](Resource& r) -> Status {
    auto v = c.flag(key);
    if (!v) return fail(v.error());
    r.tray.*Slot = *v;
    return ok();
  });
}

Result<json> tray_set_visible(Call& c) {
  return tray_set_flag<&PageTrayState::visible>(c, "visible");
}
Result<json> tray_set_icon_as_template(Call& c) {
  return tray_set_flag<&PageTrayState::icon_as_template>(c, "asTemplate");
}
Result<json> tray_set_show_menu_on_left_click(Call& c) {
  return tray_set_flag<&PageTrayState::show_menu_on_left_click>(c, "onLeft");
}

// Maps a command's full name to its body. `plugin:image|rgba` has no row, because its body answers
// through the responder instead of returning a result; `ResourceCommands::answer` handles it by
// name. A command missing from both is reported as not handled.
const std::map<std::string, Body, std::less<>>& rows() {
  static const std::map<std::string, Body, std::less<>> table = {
      {"plugin:image|new", image_new},
      {"plugin:image|from_bytes", image_from_bytes},
      {"plugin:image|size", image_size},
      {"plugin:resources|close", resources_close},
      {"plugin:menu|new", menu_new},
      {"plugin:menu|append", menu_append},
      {"plugin:menu|prepend", menu_prepend},
      {"plugin:menu|insert", menu_insert},
      {"plugin:menu|remove", menu_remove},
      {"plugin:menu|remove_at", menu_remove_at},
      {"plugin:menu|items", menu_items},
      {"plugin:menu|get", menu_get},
      {"plugin:menu|popup", menu_popup},
      {"plugin:menu|create_default", menu_create_default},
      {"plugin:menu|set_as_app_menu", menu_set_as_app_menu},
      {"plugin:menu|set_as_window_menu", menu_set_as_window_menu},
      {"plugin:menu|text", menu_text},
      {"plugin:menu|set_text", menu_set_text},
      {"plugin:menu|is_enabled", menu_is_enabled},
      {"plugin:menu|set_enabled", menu_set_enabled},
      {"plugin:menu|set_accelerator", menu_set_accelerator},
      {"plugin:menu|set_as_windows_menu_for_nsapp", menu_set_nsapp_role},
      {"plugin:menu|set_as_help_menu_for_nsapp", menu_set_nsapp_role},
      {"plugin:menu|is_checked", menu_is_checked},
      {"plugin:menu|set_checked", menu_set_checked},
      {"plugin:tray|new", tray_new},
      {"plugin:tray|get_by_id", tray_get_by_id},
      {"plugin:tray|remove_by_id", tray_remove_by_id},
      {"plugin:tray|set_menu", tray_set_menu},
      {"plugin:tray|set_tooltip", tray_set_tooltip},
      {"plugin:tray|set_title", tray_set_title},
      {"plugin:tray|set_visible", tray_set_visible},
      {"plugin:tray|set_icon_as_template", tray_set_icon_as_template},
      {"plugin:tray|set_show_menu_on_left_click", tray_set_show_menu_on_left_click},
  };
  return table;
}

}  // namespace

PageResourceBackend* ResourceCommands::backend(App& app) {
  // Null when the backend does not implement `PageResourceBackend`. The bodies that show something
  // on the desktop test for it and answer with a refusal; the rest work on the table alone.
  return dynamic_cast<PageResourceBackend*>(app.backend_.get());
}

Result<BackendWindow*> ResourceCommands::window(App& app, const std::string& label) {
  return app.window_for(label);
}

// A chosen entry goes to the document that made the menu, while the window still shows it.
PageMenuChosen ResourceCommands::chosen(App& app, const std::string& label,
                                        std::uint64_t document) {
  // The callback is kept by the backend as long as the menu or icon is shown. Holding the tables
  // weakly lets them go with the application's own pointer, and a late pick then finds nothing and
  // is dropped.
  std::weak_ptr<PageResources> weak;
  {
    app.loop_thread_.check();
    weak = app.page_resources_;
  }
  return [&app, weak, label, document](std::uint64_t rid) {
    auto state = weak.lock();
    if (!state) return;
    app.loop_thread_.check();
    auto table = state->tables.find(label);
    // The label alone is not enough: a new document under the same label has its own table, and an
    // old menu's pick must not reach it.
    if (table == state->tables.end() || table->second.document() != document) return;
    // Nor to a document the window has committed since, before its load was reported.
    auto window = app.window_for(label);
    if (!window || (*window)->document() != document) return;
    // The entry is looked up again at the time of the pick, since the page may have closed it
    // while the menu was open.
    auto item = table->second.find(rid);
    if (!item) return;
    // A check entry flips before the event is raised, so a page that asks for its state on hearing
    // the event gets the new one.
    if ((*item)->kind == Kind::check) {
      (*item)->checked = !(*item)->checked;
      table->second.refresh_trays();
      table->second.flush_trays();  // the user's own pick shows at once
    }
    // A page that cannot take the event misses it, as with every event.
    (void)app.raise(label, ShellEvent::menu, json{{"id", (*item)->id}, {"rid", rid}});
  };
}

bool ResourceCommands::answer(App& app, const CommandCall& call,
                              const std::shared_ptr<Responder>& responder) {
  constexpr std::string_view kReadBack = "plugin:image|rgba";
  // False means the command is not one of these and nothing was answered. From here on the call
  // counts as handled: each refusal below is sent through the responder and still returns true.
  auto row = rows().find(call.command);
  if (row == rows().end() && call.command != kReadBack) return false;
  app.loop_thread_.check();
  auto reply = [&](Result<json> result) {
    if (result)
      responder->answer(std::move(*result));
    else
      responder->answer(tl::unexpected(json(result.error())));
  };
  // The bodies look their members up by key, which needs an object, so anything else is stopped
  // before a `Call` is made.
  if (!call.args.is_object()) {
    reply(fail(fmt::format("invalid args for {}: the arguments must be an object", call.command)));
    return true;
  }
  auto window = app.window_for(call.window_label);
  if (!window) {
    reply(fail(window.error()));
    return true;
  }
  // A call of a document the window no longer shows changes nothing.
  if (call.document != (*window)->document()) {
    reply(fail("the document that made the call has gone"));
    return true;
  }
  if (!app.page_resources_) app.page_resources_ = std::make_shared<PageResources>();
  auto& tables = app.page_resources_->tables;
  auto table = tables.find(call.webview_label);
  // The table left by an earlier document of this web view is erased with all it holds, and the
  // new document starts with an empty one. Its old ids cannot name anything of the new page, since
  // the counter carries on.
  if (table != tables.end() && table->second.document() != call.document) {
    tables.erase(table);
    table = tables.end();
  }
  if (table == tables.end()) table = tables.emplace(call.webview_label, Table(call.document)).first;
  Call c{app, call, *app.page_resources_, table->second, call.args};
  // This has to come before `row->second`: for the read-back command `row` is the end of the map
  // and must not be followed.
  if (call.command == kReadBack) {
    if (auto started = image_rgba(app, c, responder); !started) reply(fail(started.error()));
    return true;
  }
  reply(row->second(c));
  // The page is answered first. The flush is only posted to the loop, and only when the body's
  // changes have made one due.
  if (table->second.take_tray_flush()) flush_trays_later(app, call.webview_label, call.document);
  return true;
}

// The tray icons of a page hear its menu changes once the calls already waiting on the loop have
// run, so a burst of changes is sent once, not once a change.
void ResourceCommands::flush_trays_later(App& app, const std::string& label,
                                         std::uint64_t document) {
  std::weak_ptr<PageResources> weak;
  {
    app.loop_thread_.check();
    weak = app.page_resources_;
  }
  // By the time this runs the page may have navigated or gone, so nothing of the table is
  // captured. It is found again by label and must still belong to the same document, otherwise the
  // flush is dropped.
  app.post([&app, weak, label, document] {
    auto state = weak.lock();
    if (!state) return;
    app.loop_thread_.check();
    auto table = state->tables.find(label);
    if (table != state->tables.end() && table->second.document() == document)
      table->second.flush_trays();
  });
}

bool App::resource_command(const CommandCall& call, const std::shared_ptr<Responder>& responder) {
  return ResourceCommands::answer(*this, call, responder);
}

void App::release_page_resources(const std::string& label, bool all) {
  if (!page_resources_) return;
  auto table = page_resources_->tables.find(label);
  if (table == page_resources_->tables.end()) return;
  // Without `all`, a table is kept while its window still shows the document that owns it. It goes
  // when the window shows another document or can no longer be found. With `all` it goes whatever
  // the window shows.
  if (!all) {
    auto window = window_for(label);
    if (window && (*window)->document() == table->second.document()) return;
  }
  page_resources_->tables.erase(table);
}

}  // namespace vessa::framework
