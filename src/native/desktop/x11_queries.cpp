#include <algorithm>
#include <atomic>
#include <charconv>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <utility>

#include "base/env.hpp"
#include "native/desktop/x11_internal.hpp"

namespace vessa::native::desktop::x11 {
namespace {

// The connections of this desktop: their errors are kept for `trapped`; errors on any other
// connection (the toolkit's) go to the handler that was installed before.
struct Connections {
  base::Mutex mutex;
  std::set<Display*> open GUARDED_BY(mutex);
};
// Never destroyed: a desktop kept in a static (the process desktop) closes its connection in the
// exit handlers, which may run after a static registry here would be gone.
Connections& connections() {
  static auto* registry = new Connections;
  return *registry;
}
std::atomic<XErrorHandler> previous_handler{nullptr};
thread_local int trapped_error = 0;

int on_error(Display* display, XErrorEvent* error) {
  bool ours = false;
  {
    Connections& registry = connections();
    base::MutexLock lock(registry.mutex);
    ours = registry.open.contains(display);
  }
  if (ours) {
    if (trapped_error == 0) trapped_error = error->error_code;
    return 0;
  }
  XErrorHandler previous = previous_handler.load();
  return previous ? previous(display, error) : 0;
}

// Puts the trap on top of whatever handler is installed now: a toolkit that installed its own
// since keeps getting the errors of its connections.
void install_error_handler() {
  static base::Mutex installing;
  base::MutexLock lock(installing);
  XErrorHandler current = XSetErrorHandler(on_error);
  if (current != on_error) previous_handler.store(current);
}

// A property of 32-bit items (XIDs, CARDINALs); empty when absent or of another format.
std::vector<unsigned long> long_property(Connection& c, ::Window window, Atom property) {
  std::vector<unsigned long> items;
  Atom type = 0;
  int format = 0;
  unsigned long count = 0;
  unsigned long after = 0;
  unsigned char* data = nullptr;
  if (XGetWindowProperty(c.display(), window, property, 0, 4096, False, AnyPropertyType, &type,
                         &format, &count, &after, &data) != Success) {
    return items;
  }
  if (data && format == 32) {
    // Xlib hands 32-bit items as longs.
    const auto* values = reinterpret_cast<const unsigned long*>(data);
    items.assign(values, values + count);
  }
  if (data) XFree(data);
  return items;
}

struct ClassHint {
  std::string instance;
  std::string name;
};

std::optional<ClassHint> class_hint(Connection& c, ::Window window) {
  XClassHint hint{nullptr, nullptr};
  if (!XGetClassHint(c.display(), window, &hint)) return std::nullopt;
  ClassHint out{hint.res_name ? hint.res_name : "", hint.res_class ? hint.res_class : ""};
  if (hint.res_name) XFree(hint.res_name);
  if (hint.res_class) XFree(hint.res_class);
  return out;
}

std::int32_t pid_of(Connection& c, ::Window window) {
  auto items = long_property(c, window, c.wm_pid);
  if (items.empty() || items[0] == 0 || items[0] > 0x7fffffffUL) return 0;
  return static_cast<std::int32_t>(items[0]);
}

bool is_dock(Connection& c, ::Window window) {
  auto types = long_property(c, window, c.wm_window_type);
  return std::find(types.begin(), types.end(), c.wm_window_type_dock) != types.end();
}

// The application of a window: its class is the bundle identifier (the instance when the class
// is empty).
RunningApplication application(Connection& c, ::Window window) {
  RunningApplication app;
  app.pid = pid_of(c, window);
  if (auto hint = class_hint(c, window)) {
    app.bundle_identifier = hint->name.empty() ? hint->instance : hint->name;
  }
  return app;
}

// The nearest window from `window` up to (not including) the root that names its class, else
// the top-level window it belongs to.
std::optional<::Window> client_of(Connection& c, ::Window window) {
  ::Window current = window;
  ::Window top = 0;
  while (current != 0 && current != c.root()) {
    if (class_hint(c, current)) return current;
    top = current;
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (!XQueryTree(c.display(), current, &root, &parent, &children, &count)) break;
    if (children) XFree(children);
    current = parent;
  }
  if (top == 0) return std::nullopt;
  return top;
}

// The integer setting `wanted` of an XSETTINGS property: byte order, serial and count, then per
// setting its type, name and serial followed by the value (an integer, a string or a colour).
std::optional<long> xsettings_integer(const unsigned char* data, std::size_t size,
                                      std::string_view wanted) {
  if (size < 12) return std::nullopt;
  const bool msb_first = data[0] == MSBFirst;
  auto card16 = [&](std::size_t at) -> unsigned {
    return msb_first ? (data[at] << 8U) | data[at + 1] : data[at] | (data[at + 1] << 8U);
  };
  auto card32 = [&](std::size_t at) -> std::uint32_t {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const std::uint32_t byte = data[at + static_cast<std::size_t>(msb_first ? i : 3 - i)];
      v = (v << 8U) | byte;
    }
    return v;
  };
  auto padded = [](std::size_t n) { return (n + 3) & ~std::size_t{3}; };
  const std::uint32_t count = card32(8);
  std::size_t at = 12;
  for (std::uint32_t i = 0; i < count; ++i) {
    if (at + 4 > size) return std::nullopt;
    const unsigned type = data[at];
    const std::size_t name_length = card16(at + 2);
    const std::size_t name_at = at + 4;
    at = name_at + padded(name_length) + 4;  // the name, then the setting's serial
    if (at > size) return std::nullopt;
    const std::string_view name(reinterpret_cast<const char*>(data + name_at), name_length);
    std::size_t value_size = 0;
    switch (type) {
      case 0:  // integer
        value_size = 4;
        break;
      case 1:  // string: its length, then the bytes
        if (at + 4 > size) return std::nullopt;
        value_size = 4 + padded(card32(at));
        break;
      case 2:  // colour: four 16-bit channels
        value_size = 8;
        break;
      default:
        return std::nullopt;
    }
    if (at + value_size > size) return std::nullopt;
    if (type == 0 && name == wanted) return static_cast<std::int32_t>(card32(at));
    at += value_size;
  }
  return std::nullopt;
}

std::optional<long> settings_manager_scale(Connection& c) {
  const std::string selection = "_XSETTINGS_S" + std::to_string(DefaultScreen(c.display()));
  const ::Window manager =
      XGetSelectionOwner(c.display(), XInternAtom(c.display(), selection.c_str(), False));
  if (manager == None) return std::nullopt;
  const Atom settings = XInternAtom(c.display(), "_XSETTINGS_SETTINGS", False);
  std::optional<long> scale;
  (void)trapped(c, [&] {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0;
    unsigned long after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(c.display(), manager, settings, 0, 1 << 16, False, settings, &type,
                           &format, &count, &after, &data) == Success &&
        data && format == 8) {
      scale = xsettings_integer(data, count, "Gdk/WindowScalingFactor");
    }
    if (data) XFree(data);
  });
  return scale;
}

}  // namespace

double screen_scale(Connection& connection) {
  long scale = 1;
  if (auto value = base::env::get("GDK_SCALE")) {
    // Read as GDK reads it: the leading digits, anything after them ignored.
    scale = 0;
    std::from_chars(value->data(), value->data() + value->size(), scale);
  } else if (auto managed = settings_manager_scale(connection)) {
    scale = *managed;
  }
  return scale >= 1 ? static_cast<double>(scale) : 1.0;
}

std::unique_ptr<Connection> Connection::open(const std::string& name) {
  install_error_handler();
  Display* display = XOpenDisplay(name.c_str());
  if (!display) return nullptr;
  {
    Connections& registry = connections();
    base::MutexLock lock(registry.mutex);
    registry.open.insert(display);
  }
  return std::unique_ptr<Connection>(new Connection(display));
}

Connection::Connection(Display* display) : display_(display), root_(DefaultRootWindow(display)) {
  const char* names[] = {"_NET_CLIENT_LIST_STACKING", "_NET_ACTIVE_WINDOW", "_NET_WM_PID",
                         "_NET_WM_WINDOW_TYPE", "_NET_WM_WINDOW_TYPE_DOCK"};
  Atom atoms[5] = {};
  XInternAtoms(display_, const_cast<char**>(names), 5, False, atoms);
  client_list_stacking = atoms[0];
  active_window = atoms[1];
  wm_pid = atoms[2];
  wm_window_type = atoms[3];
  wm_window_type_dock = atoms[4];
}

Connection::~Connection() {
  XCloseDisplay(display_);
  Connections& registry = connections();
  base::MutexLock lock(registry.mutex);
  registry.open.erase(display_);
}

int trapped(Connection& connection, const std::function<void()>& requests) {
  XSync(connection.display(), False);
  trapped_error = 0;
  requests();
  XSync(connection.display(), False);
  return std::exchange(trapped_error, 0);
}

std::vector<::Window> top_windows(Connection& c, bool viewable_only) {
  std::vector<::Window> windows;
  auto stacking = long_property(c, c.root(), c.client_list_stacking);
  if (!stacking.empty()) {
    windows.assign(stacking.begin(), stacking.end());
  } else {
    ::Window root = 0;
    ::Window parent = 0;
    ::Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(c.display(), c.root(), &root, &parent, &children, &count) && children) {
      windows.assign(children, children + count);
    }
    if (children) XFree(children);
  }
  // Both lists go bottom to top.
  std::reverse(windows.begin(), windows.end());
  if (!viewable_only) return windows;
  std::erase_if(windows, [&](::Window window) {
    XWindowAttributes attributes{};
    return !XGetWindowAttributes(c.display(), window, &attributes) ||
           attributes.map_state != IsViewable || attributes.c_class != InputOutput;
  });
  return windows;
}

std::optional<WindowInfo> window_info(Connection& c, ::Window window) {
  XWindowAttributes attributes{};
  if (!XGetWindowAttributes(c.display(), window, &attributes)) return std::nullopt;
  WindowInfo info;
  int x = 0;
  int y = 0;
  ::Window child = 0;
  if (XTranslateCoordinates(c.display(), window, c.root(), 0, 0, &x, &y, &child)) {
    info.bounds =
        Rect{static_cast<double>(x), static_cast<double>(y), static_cast<double>(attributes.width),
             static_cast<double>(attributes.height)};
  }
  info.owner_pid = pid_of(c, window);
  if (auto hint = class_hint(c, window)) {
    info.owner_name = hint->instance;
    info.bundle_identifier = hint->name.empty() ? hint->instance : hint->name;
  }
  if (is_dock(c, window)) info.owner_name = "Dock";
  return info;
}

std::optional<RunningApplication> frontmost(Connection& c) {
  ::Window window = 0;
  auto active = long_property(c, c.root(), c.active_window);
  if (!active.empty() && active[0] != 0) {
    window = active[0];
  } else {
    int revert = 0;
    XGetInputFocus(c.display(), &window, &revert);
    // None and PointerRoot: no window has the focus.
    if (window == None || window == PointerRoot) return std::nullopt;
  }
  return application_of_window(c, window);
}

std::optional<RunningApplication> application_of_window(Connection& c, ::Window window) {
  auto client = client_of(c, window);
  if (!client) return std::nullopt;
  return application(c, *client);
}

std::optional<RunningApplication> application_of(Connection& c, std::int32_t pid) {
  if (pid <= 0) return std::nullopt;
  for (::Window window : top_windows(c, false)) {
    if (pid_of(c, window) == pid) return application(c, window);
  }
  return std::nullopt;
}

}  // namespace vessa::native::desktop::x11
