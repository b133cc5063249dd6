#pragma once
// The tray icon as a panel sees it on the session bus: the StatusNotifierItem the agent
// exports and the menu behind it (the dbusmenu protocol), read and clicked like a panel.

#include <sys/types.h>

#include <optional>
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

}  // namespace ondrel::testing::display
