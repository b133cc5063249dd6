#pragma once
// Whether the desktop asks for dark colours: the colour scheme of the settings portal
// ("org.freedesktop.appearance" "color-scheme": 1 dark, 2 light) where a portal answers with
// a preference, else the GTK theme's (`gtk-application-prefer-dark-theme`, or a theme whose
// name says dark). Followed as it changes. Main thread only.

#include <gio/gio.h>
#include <gtk/gtk.h>

#include <functional>
#include <optional>
#include <string>

namespace ondrel::platform::gtk {

class Appearance {
 public:
  Appearance() = default;
  ~Appearance();
  Appearance(const Appearance&) = delete;
  Appearance& operator=(const Appearance&) = delete;

  // Starts following the desktop; `on_change` is called with the new answer whenever dark()
  // changes (never from inside start). Call once.
  void start(std::function<void(bool dark)> on_change);
  bool dark() const;

  // The portal's value of color-scheme in a reply or signal: 1 dark, 2 light, 0 or anything
  // else no preference.
  static std::optional<bool> portal_preference(GVariant* value);

 private:
  static void portal_read(GObject* source, GAsyncResult* result, gpointer data);
  static void portal_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                             GVariant* parameters, gpointer data);
  static void gtk_changed(GObject*, GParamSpec*, gpointer data);
  bool gtk_prefers_dark() const;
  void changed(bool was_dark);

  std::function<void(bool)> on_change_;
  std::optional<bool> portal_;  // the portal's preference, when it has one
  GDBusConnection* bus_ = nullptr;
  guint subscription_ = 0;
  GCancellable* cancellable_ = nullptr;
};

}  // namespace ondrel::platform::gtk
