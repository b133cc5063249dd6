/*
 * Answers whether dark colours are wanted from two sources: a preference held in `portal_`, which
 * wins when set, and the GTK settings, read afresh at each question. `start` connects to both, and
 * from then on callbacks on the main loop update `portal_` or react to a theme change. The portal
 * callbacks take the old answer before storing the new value, so that `changed` can tell whether
 * the result really differs. The destructor undoes each connection, since the callbacks hold a raw
 * pointer to the object.
 */
#include "platform/gtk/appearance.h"

#include <cctype>
#include <string_view>
#include <utility>

namespace ondrel::platform::gtk {
namespace {

constexpr const char* kPortal = "org.freedesktop.portal.Desktop";
constexpr const char* kPortalPath = "/org/freedesktop/portal/desktop";
constexpr const char* kSettings = "org.freedesktop.portal.Settings";
constexpr const char* kNamespace = "org.freedesktop.appearance";
constexpr const char* kKey = "color-scheme";
constexpr int kPortalTimeoutMs = 2000;

// Ignores ASCII case, so "Adwaita-dark" and "MyDark" both match. The cast to unsigned char is
// needed because std::tolower is undefined for negative values other than EOF.
bool names_dark(std::string_view theme) {
  std::string lower;
  for (char c : theme) lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return lower.find("dark") != std::string::npos;
}

}  // namespace

Appearance::~Appearance() {
  if (cancellable_ != nullptr) {
    // A pending read still calls `portal_read` after this, but with an error, and that function
    // returns before it touches the destroyed object.
    g_cancellable_cancel(cancellable_);
    g_object_unref(cancellable_);
  }
  if (bus_ != nullptr) {
    if (subscription_ != 0) g_dbus_connection_signal_unsubscribe(bus_, subscription_);
    g_object_unref(bus_);
  }
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_handlers_disconnect_by_data(settings, this);
  }
}

// Takes its own reference and leaves the caller's alone. A uint32 1 inside two variants is
// unwrapped twice and gives true; 0, or a value of another type, gives none.
std::optional<bool> Appearance::portal_preference(GVariant* value) {
  // Older portals wrap the value once more than the interface says.
  GVariant* v = g_variant_ref(value);
  while (v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(v);
    g_variant_unref(v);
    v = inner;
  }
  std::optional<bool> dark;
  if (v != nullptr && g_variant_is_of_type(v, G_VARIANT_TYPE_UINT32)) {
    const guint32 scheme = g_variant_get_uint32(v);
    if (scheme == 1) dark = true;
    if (scheme == 2) dark = false;
  }
  if (v != nullptr) g_variant_unref(v);
  return dark;
}

void Appearance::start(std::function<void(bool dark)> on_change) {
  on_change_ = std::move(on_change);
  if (GtkSettings* settings = gtk_settings_get_default()) {
    g_signal_connect(settings, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(&Appearance::gtk_changed), this);
    g_signal_connect(settings, "notify::gtk-theme-name", G_CALLBACK(&Appearance::gtk_changed), this);
  }
  bus_ = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  // Without a session bus the GTK settings alone decide, and the destructor has no subscription to
  // undo.
  if (bus_ == nullptr) return;
  // Subscribed before the first read is sent, so a change made in between is not missed. The
  // namespace is matched as the signal's first argument, which leaves only the key for
  // `portal_changed` to check.
  subscription_ = g_dbus_connection_signal_subscribe(bus_, kPortal, kSettings, "SettingChanged", kPortalPath, kNamespace,
                                                     G_DBUS_SIGNAL_FLAGS_NONE, &Appearance::portal_changed, this, nullptr);
  cancellable_ = g_cancellable_new();
  // Never started for this: a desktop without a portal keeps the GTK theme's answer.
  g_dbus_connection_call(bus_, kPortal, kPortalPath, kSettings, "Read", g_variant_new("(ss)", kNamespace, kKey),
                         G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, cancellable_,
                         &Appearance::portal_read, this);
}

// Tests whether a preference exists, not its value: a portal that says light overrides a dark
// theme.
bool Appearance::dark() const { return portal_ ? *portal_ : gtk_prefers_dark(); }

bool Appearance::gtk_prefers_dark() const {
  GtkSettings* settings = gtk_settings_get_default();
  if (settings == nullptr) return false;
  gboolean prefer_dark = FALSE;
  gchar* theme = nullptr;
  // The theme name comes back as a copy that must be freed; it may be null.
  g_object_get(settings, "gtk-application-prefer-dark-theme", &prefer_dark, "gtk-theme-name", &theme, nullptr);
  const bool dark = prefer_dark || (theme != nullptr && names_dark(theme));
  g_free(theme);
  return dark;
}

// `was_dark` must be read before `portal_` is assigned, otherwise both sides of the comparison are
// the new answer.
void Appearance::changed(bool was_dark) {
  if (dark() != was_dark && on_change_) on_change_(dark());
}

void Appearance::portal_read(GObject* source, GAsyncResult* result, gpointer data) {
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, nullptr);
  if (reply == nullptr) return;  // no portal, or cancelled with its owner
  auto* self = static_cast<Appearance*>(data);
  const bool was_dark = self->dark();
  GVariant* value = g_variant_get_child_value(reply, 0);
  // A reply without a preference clears `portal_`, which hands the decision back to the GTK
  // settings.
  self->portal_ = portal_preference(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  self->changed(was_dark);
}

void Appearance::portal_changed(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                                GVariant* parameters, gpointer data) {
  // The type is checked first because the child reads below rely on this exact shape.
  if (!g_variant_is_of_type(parameters, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* key = nullptr;
  // "&s" borrows the text from `parameters`, so `key` is not freed.
  g_variant_get_child(parameters, 1, "&s", &key);
  if (key == nullptr || std::string_view(key) != kKey) return;
  auto* self = static_cast<Appearance*>(data);
  const bool was_dark = self->dark();
  GVariant* value = g_variant_get_child_value(parameters, 2);
  self->portal_ = portal_preference(value);
  g_variant_unref(value);
  self->changed(was_dark);
}

void Appearance::gtk_changed(GObject*, GParamSpec*, gpointer data) {
  auto* self = static_cast<Appearance*>(data);
  // The GTK setting has changed already; what it was is not known, so any change is told.
  if (self->portal_) return;
  if (self->on_change_) self->on_change_(self->dark());
}

}  // namespace ondrel::platform::gtk
