#pragma once
// The tray icon through Ayatana AppIndicator: its image written where the panel reads it,
// its menu exported over D-Bus for the panel. Main thread only.

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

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

 private:
  struct MenuChoice {
    Tray* owner = nullptr;
    std::string id;
  };
  static void menu_activated(GtkMenuItem*, gpointer data);

  std::function<void(const std::string&)> on_menu_event_;
  std::vector<std::unique_ptr<MenuChoice>> menu_choices_;
  AppIndicator* indicator_ = nullptr;
};

}  // namespace ondrel::platform::gtk
