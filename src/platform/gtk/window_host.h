#pragma once
// The windows' operations as the desktop platform uses them, so that the web view behind them
// (windows.h, in the module kWebViewModule) needs loading only when the first window opens.
// Main thread only.

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "platform/platform.h"

namespace ondrel::platform::gtk {

class WindowHost {
 public:
  virtual ~WindowHost() = default;

  // Decides the close requests of every window; unset allows them.
  virtual void on_event(std::function<CloseResponse(const WindowEvent&)> handler) = 0;

  virtual bool contains(std::string_view label) const = 0;
  virtual std::expected<void, std::string> create(const WindowOptions& options) = 0;
  virtual std::expected<void, std::string> unminimize(std::string_view label) = 0;
  virtual std::expected<void, std::string> show(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide(std::string_view label) = 0;
};

// The web view module's entry: a new, empty set of windows.
using WindowHostEntry = WindowHost*();
inline constexpr const char* kWindowHostEntry = "ondrel_window_host";

}  // namespace ondrel::platform::gtk
