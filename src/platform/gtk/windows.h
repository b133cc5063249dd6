#pragma once
// The program's windows by label (the module kWebViewModule, entry kWindowHostEntry): each a
// top-level GTK window holding one WebKitGTK view of the window's page. Navigation follows
// the window's own policy (an address the policy sends to the browser opens in the default
// browser), and close requests go to the program's window-event callback. Main thread only.

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "platform/gtk/web_context.h"
#include "platform/gtk/window_host.h"
#include "platform/platform.h"

namespace ondrel::platform::gtk {

class Windows final : public WindowHost {
 public:
  Windows() = default;
  Windows(const Windows&) = delete;
  Windows& operator=(const Windows&) = delete;

  void on_event(std::function<CloseResponse(const WindowEvent&)> handler) override { on_event_ = std::move(handler); }

  bool contains(std::string_view label) const override { return windows_.contains(label); }
  std::expected<void, std::string> create(const WindowOptions& options) override;
  std::expected<void, std::string> unminimize(std::string_view label) override;
  std::expected<void, std::string> show(std::string_view label) override;
  std::expected<void, std::string> focus(std::string_view label) override;
  std::expected<void, std::string> hide(std::string_view label) override;

 private:
  struct Window {
    Windows* owner = nullptr;
    std::string label;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    std::function<NavigationDecision(std::string_view, NavigationKind)> decide_navigation;
  };

  static gboolean delete_requested(GtkWidget*, GdkEvent*, gpointer data);
  static void destroyed(GtkWidget*, gpointer data);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data);

  Window* find(std::string_view label) const;
  // Runs `operation` on window `label`; error: no such window.
  std::expected<void, std::string> with_window(std::string_view label, const std::function<void(Window&)>& operation);

  std::function<CloseResponse(const WindowEvent&)> on_event_;
  WebContext web_context_;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
};

}  // namespace ondrel::platform::gtk
