#include "framework/gtk/page_resources.hpp"

#include <unistd.h>

#include <fmt/format.h>
#include <gtk/gtk.h>

#include "filesystem/temporary_file.hpp"
#include "framework/gtk/desktop.hpp"
#include "framework/gtk/gobject_ref.hpp"
#include "framework/gtk/single_instance.hpp"
#include "framework/gtk/ui_thread.hpp"
#include "framework/gtk/web_window.hpp"

namespace vessa::framework::gtk {

namespace {

// What an item's activation reports; owned by the item's signal connection.
struct Choice {
  std::shared_ptr<const PageMenuChosen> chosen;
  std::uint64_t rid;
};

void on_activate(GtkMenuItem*, gpointer data) {
  // The handler may let the menu go before it returns: it works on copies.
  auto chosen = static_cast<Choice*>(data)->chosen;
  const std::uint64_t rid = static_cast<Choice*>(data)->rid;
  if (chosen && *chosen) (*chosen)(rid);
}

}  // namespace

GtkWidget* build_page_menu(const std::vector<PageMenuEntry>& entries,
                           std::shared_ptr<const PageMenuChosen> chosen) {
  GtkWidget* menu = gtk_menu_new();
  for (const auto& e : entries) {
    GtkWidget* item = nullptr;
    switch (e.kind) {
      case PageMenuEntry::Kind::separator:
        item = gtk_separator_menu_item_new();
        break;
      case PageMenuEntry::Kind::check:
        item = gtk_check_menu_item_new_with_label(e.text.c_str());
        // Set before the handler is connected: setting it activates the item.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), e.checked);
        break;
      case PageMenuEntry::Kind::submenu:
        item = gtk_menu_item_new_with_label(e.text.c_str());
        gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), build_page_menu(e.children, chosen));
        break;
      case PageMenuEntry::Kind::item:
        item = gtk_menu_item_new_with_label(e.text.c_str());
        break;
    }
    gtk_widget_set_sensitive(item, e.enabled);
    if (e.kind == PageMenuEntry::Kind::item || e.kind == PageMenuEntry::Kind::check) {
      connect_for_life_owning(item, "activate", G_CALLBACK(on_activate), new Choice{chosen, e.rid});
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
  }
  gtk_widget_show_all(menu);
  return menu;
}

Status GtkPageResources::popup_menu(BackendWindow& window, const std::vector<PageMenuEntry>& menu,
                                    std::optional<PhysicalPoint> at, PageMenuChosen chosen) {
  gtk_thread.check();
  GtkWindow* toplevel = toplevel_of(static_cast<WebWindow&>(window).label());
  GdkWindow* gdk = toplevel ? gtk_widget_get_window(GTK_WIDGET(toplevel)) : nullptr;
  if (!gdk) return fail("the window is not on the screen");
  GdkDisplay* display = gdk_window_get_display(gdk);
  GdkDevice* pointer = gdk_seat_get_pointer(gdk_display_get_default_seat(display));
  // The page gives physical pixels; GDK places in logical ones.
  const int scale = std::max(gtk_widget_get_scale_factor(GTK_WIDGET(toplevel)), 1);
  GdkRectangle rect{0, 0, 1, 1};
  if (at) {
    rect.x = static_cast<int>(at->x / scale);
    rect.y = static_cast<int>(at->y / scale);
  } else if (pointer) {
    gdk_window_get_device_position(gdk, pointer, &rect.x, &rect.y, nullptr);
  }
  GtkWidget* shown =
      build_page_menu(menu, std::make_shared<const PageMenuChosen>(std::move(chosen)));
  // The menu goes with its window, or once it is hidden: after the chosen item's activation,
  // which comes before the idle call.
  gtk_menu_attach_to_widget(GTK_MENU(shown), GTK_WIDGET(toplevel), nullptr);
  connect_for_life(shown, "hide", G_CALLBACK(+[](GtkWidget* hidden, gpointer) {
                     g_idle_add(
                         +[](gpointer w) {
                           auto held = GObjectRef<GtkWidget>::adopt(GTK_WIDGET(w));
                           gtk_widget_destroy(held.get());
                           return G_SOURCE_REMOVE;
                         },
                         GObjectRef<GtkWidget>::retain(hidden).release());
                   }),
                   nullptr);
  // A popup needs the event that asked for it to grab the pointer; a page's call is no input
  // event, so it is given one of its own.
  GdkEvent* trigger = gdk_event_new(GDK_BUTTON_PRESS);
  // The event holds a reference to its window, which `gdk_event_free` drops.
  trigger->button.window = GObjectRef<GdkWindow>::retain(gdk).release();
  trigger->button.send_event = TRUE;
  trigger->button.time = GDK_CURRENT_TIME;
  trigger->button.x = rect.x;
  trigger->button.y = rect.y;
  trigger->button.button = 3;
  if (pointer) gdk_event_set_device(trigger, pointer);
  gtk_menu_popup_at_rect(GTK_MENU(shown), gdk, &rect, GDK_GRAVITY_NORTH_WEST,
                         GDK_GRAVITY_NORTH_WEST, trigger);
  gdk_event_free(trigger);
  if (!gtk_widget_get_visible(shown)) {
    gtk_widget_destroy(shown);
    return fail("the menu could not be shown: the pointer is held elsewhere");
  }
  return ok();
}

namespace {

// A page's tray icon: a status-notifier item of its own, its icon written as a PNG file in the
// application's private runtime folder while it is shown.
class GtkPageTray final : public BackendTray {
 public:
  GtkPageTray(std::unique_ptr<Indicator> indicator, std::filesystem::path icon_base)
      : indicator_(std::move(indicator)), icon_base_(std::move(icon_base)) {}
  ~GtkPageTray() override {
    gtk_thread.check();
    indicator_.reset();
    if (!icon_file_.empty()) (void)::unlink(icon_file_.c_str());
  }

  Status update(const PageTrayState& state) override {
    gtk_thread.check();
    if (!shown_ || state.icon != shown_->icon) {
      if (auto icon = write_icon(state.icon); !icon) return icon;
    }
    if (!shown_ || state.menu != shown_->menu)
      indicator_->set_menu_widget(build_page_menu(state.menu, chosen_));
    if (!shown_ || state.tooltip != shown_->tooltip) indicator_->set_tooltip(state.tooltip);
    if (!shown_ || state.title != shown_->title) indicator_->set_label(state.title);
    if (!shown_ || state.visible != shown_->visible) indicator_->set_active(state.visible);
    // The template look and the left-click menu belong to the platform the shell is made for;
    // a status-notifier item always opens its menu and draws its icon as given.
    shown_ = state;
    return ok();
  }

  std::shared_ptr<const PageMenuChosen> chosen_;

 private:
  // A new file for each icon: the desktop reads an icon by its name and keeps what it read.
  Status write_icon(const std::optional<RgbaImage>& icon) {
    std::filesystem::path next;
    if (icon) {
      if (icon_base_.empty()) return fail("the tray icon has no folder for its image");
      auto pixbuf = GObjectRef<GdkPixbuf>::adopt(gdk_pixbuf_new_from_data(
          reinterpret_cast<const guchar*>(icon->rgba.data()), GDK_COLORSPACE_RGB, TRUE, 8,
          static_cast<int>(icon->width), static_cast<int>(icon->height),
          static_cast<int>(icon->width) * 4, nullptr, nullptr));
      gchar* png = nullptr;
      gsize size = 0;
      const gboolean saved =
          gdk_pixbuf_save_to_buffer(pixbuf.get(), &png, &size, "png", nullptr, nullptr);
      pixbuf.reset();
      if (!saved) return fail("the tray icon's image could not be written as a PNG");
      next = icon_base_.string() + fmt::format("-{}.png", ++version_);
      auto written = filesystem::write_file_durably(next, std::string(png, size));
      g_free(png);
      if (!written) return fail(written.error());
    }
    indicator_->set_icon(icon ? next.string() : std::string("application-default-icon"));
    if (!icon_file_.empty()) (void)::unlink(icon_file_.c_str());
    icon_file_ = next;
    return ok();
  }

  std::unique_ptr<Indicator> indicator_;
  std::filesystem::path icon_base_;
  std::filesystem::path icon_file_;
  std::uint64_t version_ = 0;
  std::optional<PageTrayState> shown_;
};

}  // namespace

Result<std::unique_ptr<BackendTray>> GtkPageResources::create_page_tray(const PageTrayState& state,
                                                                        PageMenuChosen chosen) {
  gtk_thread.check();
  const std::uint64_t serial = next_tray_++;
  const std::string name = fmt::format("{}-page-tray-{}", identifier_, serial);
  auto indicator = Indicator::create(name, "application-default-icon", state.tooltip, {}, nullptr);
  if (!indicator) return fail(indicator.error());
  std::filesystem::path icon_base;
  if (auto socket = instance_socket_path(identifier_)) icon_base = socket->parent_path() / name;
  auto tray = std::make_unique<GtkPageTray>(std::move(*indicator), std::move(icon_base));
  tray->chosen_ = std::make_shared<const PageMenuChosen>(std::move(chosen));
  if (auto shown = tray->update(state); !shown) return fail(shown.error());
  return std::unique_ptr<BackendTray>(std::move(tray));
}

}  // namespace vessa::framework::gtk
