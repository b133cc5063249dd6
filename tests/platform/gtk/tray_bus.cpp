/*
 * Runs the two ends of a tray test over D-Bus: fake desktop services for a program to talk to, and
 * a client that inspects the tray item the program exports. BusService owns a private connection
 * and a thread that runs its main loop; the watcher and the settings portal supply only an XML
 * description and two callbacks, which run on that thread. TrayBus works the other way, making
 * blocking calls from the caller's thread. Its steps chain: find_item turns a process id into a
 * bus name and object paths, and menu and click need that result.
 */
#include "tray_bus.h"

#include <gio/gio.h>

#include <string_view>

namespace ondrel::testing::display {
namespace {

GDBusConnection* conn(void* c) { return static_cast<GDBusConnection*>(c); }

// Blocks for up to 5000 ms and returns null on an error, a timeout or a reply whose type differs
// from reply_type. A null reply_type accepts whatever comes back. Floating args are consumed by
// the call; a non-null reply belongs to the caller, who must unref it.
GVariant* call(GDBusConnection* c, const std::string& name, const std::string& path, const char* interface,
               const char* method, GVariant* args, const char* reply_type) {
  return g_dbus_connection_call_sync(c, name.c_str(), path.c_str(), interface, method, args,
                                     reply_type ? G_VARIANT_TYPE(reply_type) : nullptr, G_DBUS_CALL_FLAGS_NONE, 5000,
                                     nullptr, nullptr);
}

// A failed call and a property of another type both give an empty string, so callers can't tell
// them apart from a property that is really empty.
std::string string_property(GDBusConnection* c, const std::string& name, const std::string& path,
                            const char* property) {
  GVariant* reply = call(c, name, path, "org.freedesktop.DBus.Properties", "Get",
                         g_variant_new("(ss)", "org.kde.StatusNotifierItem", property), "(v)");
  if (reply == nullptr) return {};
  GVariant* value = nullptr;
  g_variant_get(reply, "(v)", &value);
  std::string text;
  // Object paths count as text because a tray item may publish Menu with type "o" rather than "s";
  // g_variant_get_string reads both.
  if (g_variant_is_of_type(value, G_VARIANT_TYPE_STRING) || g_variant_is_of_type(value, G_VARIANT_TYPE_OBJECT_PATH)) {
    text = g_variant_get_string(value, nullptr);
  }
  g_variant_unref(value);
  g_variant_unref(reply);
  return text;
}

}  // namespace

constexpr const char* kWatcherXml = R"(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
  </interface>
</node>)";

constexpr const char* kPortalXml = R"(<node>
  <interface name="org.freedesktop.portal.Settings">
    <method name="Read">
      <arg name="namespace" type="s" direction="in"/><arg name="key" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <signal name="SettingChanged"><arg type="s"/><arg type="s"/><arg type="v"/></signal>
    <property name="version" type="u" access="read"/>
  </interface>
</node>)";

// The callbacks run on the service's thread once it starts, so state they share with the test
// thread must allow for that. The object's address is registered with GDBus as user data, so it
// must stay put for as long as it serves.
BusService::BusService(const std::string& address, std::string name, std::string path, const char* xml, Answer answer,
                       Property property)
    : name_(std::move(name)), path_(std::move(path)), answer_(std::move(answer)), property_(std::move(property)) {
  // A context of its own lets the service answer while the test thread is blocked in a synchronous
  // call; on a context run by the test thread, such a call to this service would time out.
  GMainContext* context = g_main_context_new();
  context_ = context;
  loop_ = g_main_loop_new(context, FALSE);
  // The connection delivers calls to the context it was made in: this one, run by the thread.
  g_main_context_push_thread_default(context);
  GDBusConnection* c = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
  connection_ = c;
  if (c != nullptr) {
    GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
    // The name is copied because node is released below, while emit needs it for the object's
    // whole life. Only the first interface in the XML is exported.
    interface_ = node->interfaces[0]->name;
    static const GDBusInterfaceVTable vtable = {
        reinterpret_cast<GDBusInterfaceMethodCallFunc>(&BusService::handle_call),
        reinterpret_cast<GDBusInterfaceGetPropertyFunc>(&BusService::handle_property), nullptr, {nullptr}};
    // The object is registered before the name is requested, so a client that sees the name appear
    // finds the object already there. Calls arriving before the thread starts wait in the context.
    const guint id = g_dbus_connection_register_object(c, path_.c_str(), node->interfaces[0], &vtable, this, nullptr,
                                                       nullptr);
    g_dbus_node_info_unref(node);
    GVariant* reply = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
                           g_variant_new("(su)", name_.c_str(), 4u /* do not queue */), "(u)");
    guint32 result = 0;
    if (reply != nullptr) {
      g_variant_get(reply, "(u)", &result);
      g_variant_unref(reply);
    }
    // Both steps must succeed. If another connection holds the name, flag 4 makes the bus answer 3
    // at once instead of queueing, and ok_ becomes false.
    ok_ = id != 0 && result == 1;  // the primary owner
  }
  g_main_context_pop_thread_default(context);
  thread_ = std::thread([this] {
    // The thread default set in the constructor applied to the constructing thread only, so this
    // thread sets it again for itself.
    g_main_context_push_thread_default(static_cast<GMainContext*>(context_));
    g_main_loop_run(static_cast<GMainLoop*>(loop_));
    g_main_context_pop_thread_default(static_cast<GMainContext*>(context_));
  });
}

BusService::~BusService() {
  // The name goes at once, as when a desktop's service ends.
  if (connection_ != nullptr) {
    GVariant* reply = call(conn(connection_), "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "ReleaseName", g_variant_new("(s)", name_.c_str()), "(u)");
    if (reply != nullptr) g_variant_unref(reply);
  }
  // Quit from inside the loop: a quit before the thread runs it would be lost.
  g_main_context_invoke(
      static_cast<GMainContext*>(context_),
      [](gpointer loop) -> gboolean {
        g_main_loop_quit(static_cast<GMainLoop*>(loop));
        return G_SOURCE_REMOVE;
      },
      loop_);
  // The thread uses both the loop and the context until it ends, so the join has to come before
  // they are released.
  if (thread_.joinable()) thread_.join();
  if (connection_ != nullptr) g_object_unref(conn(connection_));
  g_main_loop_unref(static_cast<GMainLoop*>(loop_));
  g_main_context_unref(static_cast<GMainContext*>(context_));
}

// Broadcasts to listeners on the bus, since no destination is given. A floating parameters tuple
// is consumed by the emission.
void BusService::emit(const std::string& signal, void* parameters) {
  if (connection_ == nullptr) return;
  g_dbus_connection_emit_signal(conn(connection_), nullptr, path_.c_str(), interface_.c_str(), signal.c_str(),
                                static_cast<GVariant*>(parameters), nullptr);
  // Emitting only queues the message; the flush waits until it has been written to the bus.
  g_dbus_connection_flush_sync(conn(connection_), nullptr, nullptr);
}

// GDBus passes back the pointer given at registration as self. The answer must be a tuple matching
// the method's out arguments, or null for an empty reply.
void BusService::handle_call(void*, const char*, const char*, const char*, const char* method, void* parameters,
                             void* invocation, void* self) {
  auto* service = static_cast<BusService*>(self);
  g_dbus_method_invocation_return_value(static_cast<GDBusMethodInvocation*>(invocation),
                                        static_cast<GVariant*>(service->answer_(method, parameters)));
}

// The callback's variant must have the type the XML declares for that property, such as "i" for
// ProtocolVersion.
void* BusService::handle_property(void*, const char*, const char*, const char*, const char* property, void**,
                                  void* self) {
  return static_cast<BusService*>(self)->property_(property);
}

StatusNotifierWatcher::StatusNotifierWatcher(const std::string& address)
    : service_(
          address, "org.kde.StatusNotifierWatcher", "/StatusNotifierWatcher", kWatcherXml,
          [this](const std::string& method, void*) -> void* {
            // Registrations are counted, not stored: the RegisteredStatusNotifierItems property
            // stays an empty array however many arrive. Null suits both methods, as neither has
            // out arguments.
            if (method == "RegisterStatusNotifierItem") ++registered_;
            return nullptr;
          },
          [](const std::string& property) -> void* {
            if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
            if (property == "ProtocolVersion") return g_variant_new_int32(0);
            return g_variant_new_strv(nullptr, 0);
          }) {}

SettingsPortal::SettingsPortal(const std::string& address, std::uint32_t scheme)
    : scheme_(scheme),
      service_(
          address, "org.freedesktop.portal.Desktop", "/org/freedesktop/portal/desktop", kPortalXml,
          [this](const std::string& method, void* parameters) -> void* {
            const gchar* ns = nullptr;
            const gchar* key = nullptr;
            if (method == "Read") g_variant_get(static_cast<GVariant*>(parameters), "(&s&s)", &ns, &key);
            // As the portal answers: the value wrapped in one more variant than the reply says.
            if (ns != nullptr && std::string_view(ns) == "org.freedesktop.appearance" &&
                std::string_view(key) == "color-scheme") {
              // With scheme 1 the reply is (<<uint32 1>>): the format's "v" adds the outer layer,
              // g_variant_new_variant the inner one.
              return g_variant_new("(v)", g_variant_new_variant(g_variant_new_uint32(scheme_.load())));
            }
            // Other settings get an empty string in the same double wrapping, not an error.
            return g_variant_new("(v)", g_variant_new_variant(g_variant_new_string("")));
          },
          [](const std::string&) -> void* { return g_variant_new_uint32(1); }) {}

void SettingsPortal::set_scheme(std::uint32_t scheme) {
  // Stored before the signal goes out, so a listener that reacts by calling Read gets the new
  // value. The signal carries the value in a single variant, unlike the reply to Read.
  scheme_ = scheme;
  service_.emit("SettingChanged",
                g_variant_new("(ssv)", "org.freedesktop.appearance", "color-scheme", g_variant_new_uint32(scheme)));
}

TrayBus::TrayBus(const std::string& address) {
  // A connection of its own, not the process-wide shared one; the message bus flag makes it say
  // hello to the bus and receive a unique name.
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

TrayBus::~TrayBus() {
  if (connection_ != nullptr) g_object_unref(conn(connection_));
}

// Searches the object tree depth first, testing a node before its children, and returns the first
// path that has the item interface. A child that can't be introspected counts as no match, and the
// search moves on to its sibling.
std::optional<std::string> TrayBus::find_item_path(const std::string& name, const std::string& path) {
  GVariant* reply = call(conn(connection_), name, path, "org.freedesktop.DBus.Introspectable", "Introspect", nullptr, "(s)");
  if (reply == nullptr) return std::nullopt;
  const char* xml = nullptr;
  g_variant_get(reply, "(&s)", &xml);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(xml, nullptr);
  // The XML text points into reply, so reply is released only after parsing.
  g_variant_unref(reply);
  if (node == nullptr) return std::nullopt;
  std::optional<std::string> found;
  if (g_dbus_node_info_lookup_interface(node, "org.kde.StatusNotifierItem") != nullptr) found = path;
  for (GDBusNodeInfo** child = node->nodes; !found && child != nullptr && *child != nullptr; ++child) {
    // The root is special-cased to avoid a double slash: "/" with child "a" gives "/a", and "/a"
    // with child "b" gives "/a/b".
    std::string child_path = (path == "/" ? "" : path) + "/" + (*child)->path;
    found = find_item_path(name, child_path);
  }
  g_dbus_node_info_unref(node);
  return found;
}

std::optional<TrayItem> TrayBus::find_item(pid_t pid) {
  GDBusConnection* c = conn(connection_);
  GVariant* names = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "ListNames",
                         nullptr, "(as)");
  if (names == nullptr) return std::nullopt;
  GVariantIter* iter = nullptr;
  g_variant_get(names, "(as)", &iter);
  std::optional<std::string> owner;
  const char* name = nullptr;
  while (!owner && g_variant_iter_loop(iter, "&s", &name)) {
    // ListNames mixes well-known and unique names; unique ones start with a colon, and looking at
    // those alone asks about each connection once.
    if (name[0] != ':') continue;
    GVariant* reply = call(c, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID", g_variant_new("(s)", name), "(u)");
    // A connection may close between the listing and this question, so a failure just skips it.
    if (reply == nullptr) continue;
    guint32 owner_pid = 0;
    g_variant_get(reply, "(u)", &owner_pid);
    g_variant_unref(reply);
    // This copies the name, which otherwise points into names and would dangle after the release
    // below.
    if (static_cast<pid_t>(owner_pid) == pid) owner = name;
  }
  g_variant_iter_free(iter);
  g_variant_unref(names);
  if (!owner) return std::nullopt;

  auto path = find_item_path(*owner, "/");
  if (!path) return std::nullopt;
  TrayItem item;
  item.bus_name = *owner;
  item.path = *path;
  item.id = string_property(c, *owner, *path, "Id");
  item.icon_name = string_property(c, *owner, *path, "IconName");
  item.icon_theme_path = string_property(c, *owner, *path, "IconThemePath");
  item.menu_path = string_property(c, *owner, *path, "Menu");
  // An item whose menu path is missing or unreadable counts as not found, since menu and click
  // both address that path. The other fields may be empty.
  if (item.menu_path.empty()) return std::nullopt;
  return item;
}

// Returns the entries directly under the root. A root without children gives an empty vector, a
// failed call gives nullopt.
std::optional<std::vector<TrayMenuEntry>> TrayBus::menu(const TrayItem& item) {
  const char* properties[] = {"label", nullptr};
  // Parent 0 is the root and depth -1 asks for the whole tree, though only its first level is used
  // below. The property list limits the reply to labels.
  GVariant* reply = call(conn(connection_), item.bus_name, item.menu_path, "com.canonical.dbusmenu", "GetLayout",
                         g_variant_new("(ii^as)", 0, -1, properties), "(u(ia{sv}av))");
  if (reply == nullptr) return std::nullopt;
  // The reply holds a revision at index 0 and the root node at 1; within a node, index 2 is its
  // children, each boxed in a variant.
  GVariant* layout = g_variant_get_child_value(reply, 1);
  GVariant* children = g_variant_get_child_value(layout, 2);
  std::vector<TrayMenuEntry> entries;
  for (gsize i = 0; i < g_variant_n_children(children); ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    TrayMenuEntry entry;
    GVariant* props = nullptr;
    g_variant_get(child, "(i@a{sv}av)", &entry.id, &props, nullptr);
    const char* label = nullptr;
    // An entry without a label, such as a separator, is still added, with its label left at the
    // default. The text points into props, so it is read before props is released.
    if (g_variant_lookup(props, "label", "&s", &label)) entry.label = label;
    entries.push_back(entry);
    g_variant_unref(props);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(children);
  g_variant_unref(layout);
  g_variant_unref(reply);
  return entries;
}

// True means the event call was answered, not that the program has finished acting on the click.
// The entry id comes from menu.
bool TrayBus::click(const TrayItem& item, int entry_id) {
  GVariant* reply = call(conn(connection_), item.bus_name, item.menu_path, "com.canonical.dbusmenu", "Event",
                         g_variant_new("(isvu)", entry_id, "clicked", g_variant_new_int32(0), 0u), nullptr);
  if (reply == nullptr) return false;
  g_variant_unref(reply);
  return true;
}

}  // namespace ondrel::testing::display
