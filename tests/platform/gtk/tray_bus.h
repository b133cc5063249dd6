#pragma once
// The tray icon as a panel sees it on the session bus: the StatusNotifierItem the agent
// exports and the menu behind it (the dbusmenu protocol), read and clicked like a panel.

#include <sys/types.h>

#include <atomic>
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

// A panel's StatusNotifier watcher with a host registered, as a desktop with a tray has it:
// it holds the watcher's name on the bus and accepts every item that registers. Serves on a
// thread of its own; gone (name and all) when destroyed.
class StatusNotifierWatcher {
 public:
  explicit StatusNotifierWatcher(const std::string& address);
  ~StatusNotifierWatcher();
  StatusNotifierWatcher(const StatusNotifierWatcher&) = delete;
  StatusNotifierWatcher& operator=(const StatusNotifierWatcher&) = delete;

  // Whether it holds the name and serves.
  bool ok() const { return ok_; }
  // How many items have registered.
  int registered() const { return registered_.load(); }

 private:
  static void handle_call(void* connection, const char* sender, const char* path, const char* interface,
                          const char* method, void* parameters, void* invocation, void* self);
  void* context_ = nullptr;     // GMainContext*
  void* loop_ = nullptr;        // GMainLoop*
  void* connection_ = nullptr;  // GDBusConnection*
  bool ok_ = false;
  std::atomic<int> registered_{0};
  std::thread thread_;
};

}  // namespace ondrel::testing::display
