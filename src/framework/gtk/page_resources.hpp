#pragma once

// Pages' menus and tray icons on the GTK desktop: a menu is shown as a GtkMenu (popped up over
// the page's window, or as a tray icon's menu) and a tray icon is a status-notifier item of its
// own (`Indicator`). Made and called on the GTK thread.

#include <memory>
#include <string>
#include <vector>

#include "framework/backend.hpp"

typedef struct _GtkWidget GtkWidget;

namespace vessa::framework::gtk {

// A GtkMenu of `entries` (a floating reference); each chosen item reports its `rid` to `chosen`.
GtkWidget* build_page_menu(const std::vector<PageMenuEntry>& entries,
                           std::shared_ptr<const PageMenuChosen> chosen);

class GtkPageResources : public PageResourceBackend {
 public:
  // `identifier`: the application's, naming the tray icons and their icon files.
  explicit GtkPageResources(std::string identifier) : identifier_(std::move(identifier)) {}
  // Refused when the pointer cannot be grabbed (another application holds it): the menu would
  // show without taking any choice.
  Status popup_menu(BackendWindow& window, const std::vector<PageMenuEntry>& menu,
                    std::optional<PhysicalPoint> at, PageMenuChosen chosen) override;
  Result<std::unique_ptr<BackendTray>> create_page_tray(const PageTrayState& state,
                                                        PageMenuChosen chosen) override;

 private:
  std::string identifier_;
  std::uint64_t next_tray_ = 1;
};

}  // namespace vessa::framework::gtk
