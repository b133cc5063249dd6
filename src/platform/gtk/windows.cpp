/*
 * Builds the top-level windows, each around its own web view, and keeps them in a map by label
 * until GTK destroys them. create connects the signals with a pointer to the stored Window as
 * their data; later operations find it by label through with_window. A close request goes to the
 * program's handler first; if it is allowed, GTK destroys the window, and the destroy signal
 * removes the entry. Navigation is settled by the window's own decision callback.
 */
#include "platform/gtk/windows.h"

#include <cstdio>
#include <utility>

namespace ondrel::platform::gtk {
namespace {

std::unexpected<std::string> no_window(std::string_view label) { return std::unexpected(no_window_error(label)); }

// GDK takes channels from 0 to 1: a byte of 51 becomes 0.2 and 255 becomes 1.
GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

void set_icon(GtkWindow* window, const Image& icon) {
  // The pixbuf reads width * 4 bytes for each row, so a buffer of another length must not reach
  // it: 16 by 16 pixels need exactly 1024 bytes.
  if (icon.width == 0 || icon.rgba.size() != std::size_t{icon.width} * icon.height * 4) return;
  // Copies the pixels, so the icon does not depend on the caller's options afterwards.
  GBytes* pixels = g_bytes_new(icon.rgba.data(), icon.rgba.size());
  GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
  gtk_window_set_icon(window, pixbuf);
  g_object_unref(pixbuf);
  g_bytes_unref(pixels);
}

void set_background(GtkWidget* window, Rgba background) {
  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", background.r, background.g,
                background.b, background.a / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);
}

}  // namespace

std::expected<void, std::string> Windows::create(const WindowOptions& options) {
  // Checked before anything is built or registered, so a refused duplicate leaves the existing
  // window and its scheme's server as they were.
  if (windows_.contains(options.label)) {
    return std::unexpected("a window labelled \"" + options.label + "\" already exists");
  }
  // The scheme has to be known before the load below asks for a page under it.
  if (!options.page_scheme.empty()) web_context_.serve_scheme(options.page_scheme, options.serve_page);

  auto w = std::make_unique<Window>();
  w->owner = this;
  w->label = options.label;
  w->decide_navigation = options.decide_navigation;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  gtk_window_set_resizable(window, options.resizable ? TRUE : FALSE);
  set_icon(window, options.icon);
  set_background(w->window, options.background);

  w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web_context_.get()));
  GdkRGBA background = to_gdk(options.background);
  webkit_web_view_set_background_color(w->view, &background);
  // Not resizable: GTK sizes the window to its content, so the view asks for the inner size.
  gtk_widget_set_size_request(GTK_WIDGET(w->view), options.width, options.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));

  // The signals keep this plain pointer. Moving the unique_ptr into the map does not move the
  // Window itself, so the pointer holds until destroyed erases the entry.
  Window* raw = w.get();
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&Windows::decide_policy), raw);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&Windows::delete_requested), raw);
  g_signal_connect(w->window, "destroy", G_CALLBACK(&Windows::destroyed), raw);
  windows_.emplace(options.label, std::move(w));

  webkit_web_view_load_uri(raw->view, options.url.c_str());
  gtk_widget_show_all(raw->window);
  if (options.focused) {
    gtk_window_present(window);
    gtk_widget_grab_focus(GTK_WIDGET(raw->view));
  }
  return {};
}

Windows::Window* Windows::find(std::string_view label) const {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : it->second.get();
}

std::expected<void, std::string> Windows::with_window(std::string_view label,
                                                      const std::function<void(Window&)>& operation) {
  auto* w = find(label);
  if (w == nullptr) return no_window(label);
  operation(*w);
  return {};
}

std::expected<void, std::string> Windows::unminimize(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_window_deiconify(GTK_WINDOW(w.window)); });
}

std::expected<void, std::string> Windows::show(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_widget_show(w.window); });
}

std::expected<void, std::string> Windows::focus(std::string_view label) {
  return with_window(label, [](Window& w) {
    gtk_window_present(GTK_WINDOW(w.window));
    gtk_widget_grab_focus(GTK_WIDGET(w.view));
  });
}

std::expected<void, std::string> Windows::hide(std::string_view label) {
  return with_window(label, [](Window& w) { gtk_widget_hide(w.window); });
}

// Returning TRUE tells WebKit that the decision was made here; FALSE leaves it to WebKit's
// default, as for a window without a decision callback.
gboolean Windows::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default
  }
  auto* w = static_cast<Window*>(data);
  if (!w->decide_navigation) return FALSE;
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string url = uri != nullptr ? uri : "";
  // WebKitGTK does not tell a frame's navigation from the window's; both stay on the
  // window's own pages, so the stricter rule of the main frame is used.
  auto kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? NavigationKind::NewWindow
                                                                    : NavigationKind::MainFrame;
  switch (w->decide_navigation(url, kind)) {
    case NavigationDecision::Allow:
      webkit_policy_decision_use(decision);
      break;
    case NavigationDecision::OpenInBrowser: {
      // The view drops the navigation and stays on its page, while the address goes to the
      // desktop's default handler.
      webkit_policy_decision_ignore(decision);
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) g_error_free(error);
      break;
    }
    case NavigationDecision::Refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

// TRUE stops GTK's default handling, so a vetoed window stays open; FALSE lets GTK destroy it,
// which leads to destroyed. Without a handler the close is allowed.
gboolean Windows::delete_requested(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  CloseResponse response = CloseResponse::allow;
  if (w->owner->on_event_) {
    // The handler may hide the window; take the label first.
    std::string label = w->label;
    response = w->owner->on_event_(WindowEvent{label, WindowEventKind::close_requested});
  }
  return response == CloseResponse::veto ? TRUE : FALSE;
}

void Windows::destroyed(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  Windows* owner = w->owner;
  // A copy, because erasing the entry frees the Window that holds the label; nothing may use w
  // after that.
  std::string label = w->label;
  owner->windows_.erase(label);  // frees `w`
}

}  // namespace ondrel::platform::gtk

// C linkage keeps the symbol's name equal to kWindowHostEntry, by which LazyWindows looks it up,
// and default visibility keeps it exported. The caller owns the returned object.
extern "C" __attribute__((visibility("default"))) ondrel::platform::gtk::WindowHost* ondrel_window_host() {
  return new ondrel::platform::gtk::Windows();
}
