#pragma once
// An XEmbed system tray, as older panels (and many window managers' docks) have: a panel
// window of one colour that holds the display's tray selection and embeds every icon that asks
// to be docked, side by side. Events are handled on a thread of its own, on its own X connection.

#include <atomic>
#include <string>
#include <thread>

#include "x_client.h"

namespace ondrel::testing::display {

class XEmbedTray {
 public:
  // A panel of 160 x 40 at the screen's top left, filled with `background`.
  XEmbedTray(const std::string& display, Pixel background);
  ~XEmbedTray();
  XEmbedTray(const XEmbedTray&) = delete;
  XEmbedTray& operator=(const XEmbedTray&) = delete;

  // Whether it holds the tray selection and handles requests.
  bool ok() const { return panel_ != 0; }
  XWindow panel() const { return panel_; }
  // How many icons have asked to be docked.
  int docked() const { return docked_.load(); }

 private:
  void serve();

  void* display_ = nullptr;  // Display*
  XWindow panel_ = 0;
  std::atomic<int> docked_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

}  // namespace ondrel::testing::display
