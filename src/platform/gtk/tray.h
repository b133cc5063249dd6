#pragma once
// The tray icon through Ayatana AppIndicator: its image written where the panel reads it,
// its menu exported over D-Bus for the panel. Main thread only.
//
// The image is one of the icon's SVG variants, in a folder the item names as its icon theme
// path: light or dark by the desktop's colour scheme (light on a dark desktop), switched when
// the scheme changes. While a StatusNotifier host shows the item, it is the symbolic one
// ("<id>-light-symbolic", "<id>-dark-symbolic"), which panels that follow the icon theme
// recolour with their own foreground. Without one, the library falls back to an XEmbed icon
// that GTK draws in this process, where a symbolic icon would take the tray's foreground
// (black when the tray names none): then it is the plain one ("<id>-light", "<id>-dark"),
// drawn as it is.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/gtk/appearance.h"
#include "platform/platform.h"

namespace ondrel::platform::gtk {

class Tray {
 public:
  Tray() = default;
  Tray(const Tray&) = delete;
  Tray& operator=(const Tray&) = delete;

  // Puts `icon` into the tray, once. Errors: an empty icon or item id, a second icon, an
  // indicator the library cannot create.
  std::expected<void, std::string> create(TrayIcon icon);

  // Whether nothing on this desktop shows tray icons: no StatusNotifier watcher owns its name
  // on the session bus and no XEmbed tray manager holds the display's tray selection.
  static bool has_no_host();

 private:
  struct MenuChoice {
    Tray* owner = nullptr;
    std::string id;
  };
  static void menu_activated(GtkMenuItem*, gpointer data);
  static void connection_changed(AppIndicator*, gboolean connected, gpointer data);
  void show_variant();

  std::function<void(const std::string&)> on_menu_event_;
  std::vector<std::unique_ptr<MenuChoice>> menu_choices_;
  AppIndicator* indicator_ = nullptr;
  std::string id_;
  bool variants_written_ = false;
  // Whether a StatusNotifier host shows the item (else GTK draws it in an XEmbed tray).
  bool host_follows_theme_ = false;
  Appearance appearance_;
};

}  // namespace ondrel::platform::gtk
