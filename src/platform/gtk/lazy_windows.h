#pragma once
// The windows of the desktop platform, with WebKitGTK loaded (module kWebViewModule) when the
// first window is created and not before: a tray-only session never maps the web view, its
// JavaScript engine or its media libraries. Until then there is no window to operate on.
// Main thread only.

#include <memory>

#include "platform/gtk/window_host.h"

namespace ondrel::platform::gtk {

class LazyWindows final : public WindowHost {
 public:
  void on_event(std::function<CloseResponse(const WindowEvent&)> handler) override;
  bool contains(std::string_view label) const override;
  // Loads the web view first; error: the module cannot be loaded.
  std::expected<void, std::string> create(const WindowOptions& options) override;
  std::expected<void, std::string> unminimize(std::string_view label) override;
  std::expected<void, std::string> show(std::string_view label) override;
  std::expected<void, std::string> focus(std::string_view label) override;
  std::expected<void, std::string> hide(std::string_view label) override;

 private:
  std::function<CloseResponse(const WindowEvent&)> on_event_;
  std::unique_ptr<WindowHost> loaded_;  // none until the first window
};

}  // namespace ondrel::platform::gtk
