#include "platform/gtk/tray.h"

#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <filesystem>
#include <string_view>
#include <utility>

#include "core/files.h"

namespace ondrel::platform::gtk {
namespace {

constexpr int kBusTimeoutMs = 2000;

// Where the tray icon's images are written for the panel to read: the user's runtime folder
// (private to the user), else the cache folder GLib falls back to.
std::filesystem::path tray_icon_folder() { return std::filesystem::path(g_get_user_runtime_dir()) / "ondrel"; }

std::string variant_name(const std::string& id, bool light, bool symbolic) {
  return id + (light ? "-light" : "-dark") + (symbolic ? "-symbolic" : "");
}

// Each variant in the folder itself, which GTK-based panels search as it is, and under the
// fallback theme's folder for scalable status icons, where panels that read the folder as an
// icon theme look. Each also under a name without "-symbolic", which GTK draws as it is.
bool write_variants(const std::filesystem::path& folder, const TrayIcon& icon) {
  if (icon.svg_light.empty() || icon.svg_dark.empty()) return false;
  for (const auto& dir : {folder, folder / "hicolor" / "scalable" / "status"}) {
    if (!core::create_dirs(dir, 0700)) return false;
    for (bool light : {true, false}) {
      for (bool symbolic : {true, false}) {
        const std::string& svg = light ? icon.svg_light : icon.svg_dark;
        const auto file = dir / (variant_name(icon.id, light, symbolic) + ".svg");
        if (!core::write_file_atomic(file, svg, 0600)) return false;
      }
    }
  }
  return true;
}

bool status_notifier_watcher_present() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (bus == nullptr) return false;
  GVariant* reply = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", "org.kde.StatusNotifierWatcher"),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, kBusTimeoutMs, nullptr, nullptr);
  gboolean owned = FALSE;
  if (reply != nullptr) {
    g_variant_get(reply, "(b)", &owned);
    g_variant_unref(reply);
  }
  g_object_unref(bus);
  return owned;
}

bool xembed_tray_present() {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) return false;
  Display* x = GDK_DISPLAY_XDISPLAY(display);
  const std::string selection = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(x));
  return XGetSelectionOwner(x, XInternAtom(x, selection.c_str(), False)) != None;
}

}  // namespace

bool Tray::has_no_host() { return !status_notifier_watcher_present() && !xembed_tray_present(); }

std::expected<void, std::string> Tray::create(TrayIcon icon) {
  if (icon.id.empty()) return std::unexpected(std::string("tray icon without an id"));
  for (const auto& item : icon.menu) {
    if (item.id.empty()) return std::unexpected(std::string("menu item without an id"));
  }
  if (indicator_ != nullptr) return std::unexpected(std::string("the tray icon exists already"));

  // The panel reads the icon by name from a folder; without the files the icon still exists
  // (it shows the panel's stand-in image).
  std::filesystem::path folder = tray_icon_folder();
  variants_written_ = write_variants(folder, icon);
  id_ = icon.id;

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : icon.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    auto choice = std::make_unique<MenuChoice>(MenuChoice{this, item.id});
    g_signal_connect(entry, "activate", G_CALLBACK(&Tray::menu_activated), choice.get());
    menu_choices_.push_back(std::move(choice));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  host_follows_theme_ = status_notifier_watcher_present();
  const std::string first_name = variants_written_ ? variant_name(icon.id, appearance_.dark(), host_follows_theme_) : icon.id;
  AppIndicator* indicator =
      app_indicator_new(icon.id.c_str(), first_name.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) {
    gtk_widget_destroy(menu);
    menu_choices_.clear();
    return std::unexpected(std::string("the tray icon cannot be created"));
  }
  if (variants_written_) app_indicator_set_icon_theme_path(indicator, folder.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
  on_menu_event_ = std::move(icon.on_menu_event);
  if (variants_written_) {
    g_signal_connect(indicator, "connection-changed", G_CALLBACK(&Tray::connection_changed), this);
    appearance_.start([this](bool) { show_variant(); });
  }
  return {};
}

void Tray::show_variant() {
  const std::string name = variant_name(id_, appearance_.dark(), host_follows_theme_);
  app_indicator_set_icon_full(indicator_, name.c_str(), nullptr);
}

void Tray::connection_changed(AppIndicator*, gboolean connected, gpointer data) {
  auto* self = static_cast<Tray*>(data);
  if (self->host_follows_theme_ == static_cast<bool>(connected)) return;
  self->host_follows_theme_ = connected;
  self->show_variant();
}

void Tray::menu_activated(GtkMenuItem*, gpointer data) {
  auto* choice = static_cast<MenuChoice*>(data);
  if (choice->owner->on_menu_event_) choice->owner->on_menu_event_(choice->id);
}

}  // namespace ondrel::platform::gtk
