#pragma once
// The tray icon as a panel sees it on the session bus: the StatusNotifierItem the agent
// exports and the menu behind it (the dbusmenu protocol), read and clicked like a panel.

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace ondrel::testing::display {

struct TrayItem {
  std::string bus_name;  // the agent's unique connection name
  std::string path;      // of the StatusNotifierItem
  std::string id;
  std::string icon_name;
  std::string icon_theme_path;
  std::string menu_path;
};

struct TrayMenuEntry {
  int id = 0;
  std::string label;
};

class TrayBus {
 public:
  explicit TrayBus(const std::string& address);
  ~TrayBus();
  TrayBus(const TrayBus&) = delete;
  TrayBus& operator=(const TrayBus&) = delete;

  bool ok() const { return connection_ != nullptr; }
  // The item exported by the process `pid`, once it is on the bus.
  std::optional<TrayItem> find_item(pid_t pid);
  // The top-level entries of the item's menu, in order.
  std::optional<std::vector<TrayMenuEntry>> menu(const TrayItem& item);
  // A click on the entry, as the panel reports it.
  bool click(const TrayItem& item, int entry_id);

 private:
  std::optional<std::string> find_item_path(const std::string& name, const std::string& path);
  void* connection_ = nullptr;  // GDBusConnection*
};

// A service of the desktop on the session bus, as the tests need one: it holds `name` and
// serves one object at `path` with the interface of `xml` (D-Bus introspection data), on a
// thread of its own; gone (name and all) when destroyed. `answer` gives a method call's
// reply (a tuple, or null for none) and `property` a property's value, each by name; both
// run on the service's thread.
class BusService {
 public:
  using Answer = std::function<void*(const std::string& method, void* parameters)>;  // GVariant*
  using Property = std::function<void*(const std::string& property)>;                // GVariant*
  BusService(const std::string& address, std::string name, std::string path, const char* xml, Answer answer,
             Property property);
  ~BusService();
  BusService(const BusService&) = delete;
  BusService& operator=(const BusService&) = delete;

  // Whether it holds the name and serves.
  bool ok() const { return ok_; }
  // Emits `signal` of the object's interface with `parameters` (a floating GVariant* tuple).
  void emit(const std::string& signal, void* parameters);

 private:
  static void handle_call(void*, const char*, const char*, const char*, const char* method, void* parameters,
                          void* invocation, void* self);
  static void* handle_property(void*, const char*, const char*, const char*, const char* property, void**, void* self);

  std::string name_, path_, interface_;
  Answer answer_;
  Property property_;
  void* context_ = nullptr;     // GMainContext*
  void* loop_ = nullptr;        // GMainLoop*
  void* connection_ = nullptr;  // GDBusConnection*
  bool ok_ = false;
  std::thread thread_;
};

// A panel's StatusNotifier watcher with a host registered, as a desktop with a tray has it:
// it accepts every item that registers.
class StatusNotifierWatcher {
 public:
  explicit StatusNotifierWatcher(const std::string& address);
  bool ok() const { return service_.ok(); }
  // How many items have registered.
  int registered() const { return registered_.load(); }

 private:
  std::atomic<int> registered_{0};
  BusService service_;
};

// The desktop's settings portal, with only the colour scheme: 0 no preference, 1 dark, 2 light.
class SettingsPortal {
 public:
  SettingsPortal(const std::string& address, std::uint32_t scheme);
  bool ok() const { return service_.ok(); }
  // Changes the scheme and tells the desktop's programs, as the portal does.
  void set_scheme(std::uint32_t scheme);

 private:
  std::atomic<std::uint32_t> scheme_;
  BusService service_;
};

}  // namespace ondrel::testing::display
