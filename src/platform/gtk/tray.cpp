#include "platform/gtk/tray.h"

#include <filesystem>
#include <string_view>
#include <utility>

#include "core/files.h"

namespace ondrel::platform::gtk {
namespace {

// Where the tray icon's image is written for the panel to read: the user's runtime folder
// (private to the user), else the cache folder GLib falls back to.
std::filesystem::path tray_icon_folder() { return std::filesystem::path(g_get_user_runtime_dir()) / "ondrel"; }

}  // namespace

std::expected<void, std::string> Tray::create(TrayIcon icon) {
  if (icon.id.empty()) return std::unexpected(std::string("tray icon without an id"));
  for (const auto& item : icon.menu) {
    if (item.id.empty()) return std::unexpected(std::string("menu item without an id"));
  }
  if (indicator_ != nullptr) return std::unexpected(std::string("the tray icon exists already"));

  // The panel reads the icon by name from a folder; without the file the icon still exists
  // (it shows the panel's stand-in image).
  std::filesystem::path folder = tray_icon_folder();
  bool icon_written = !icon.png.empty() && core::create_dirs(folder, 0700).has_value() &&
                      core::write_file_atomic(folder / (icon.id + ".png"),
                                              std::string_view(reinterpret_cast<const char*>(icon.png.data()),
                                                               icon.png.size()),
                                              0600)
                          .has_value();

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : icon.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    auto choice = std::make_unique<MenuChoice>(MenuChoice{this, item.id});
    g_signal_connect(entry, "activate", G_CALLBACK(&Tray::menu_activated), choice.get());
    menu_choices_.push_back(std::move(choice));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  AppIndicator* indicator =
      app_indicator_new(icon.id.c_str(), icon.id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) {
    gtk_widget_destroy(menu);
    menu_choices_.clear();
    return std::unexpected(std::string("the tray icon cannot be created"));
  }
  if (icon_written) app_indicator_set_icon_theme_path(indicator, folder.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
  on_menu_event_ = std::move(icon.on_menu_event);
  return {};
}

void Tray::menu_activated(GtkMenuItem*, gpointer data) {
  auto* choice = static_cast<MenuChoice*>(data);
  if (choice->owner->on_menu_event_) choice->owner->on_menu_event_(choice->id);
}

}  // namespace ondrel::platform::gtk
