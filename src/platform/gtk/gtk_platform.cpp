#include "platform/gtk/gtk_platform.h"

#include <glib.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/assets.h"
#include "app/config.h"
#include "app/embedded.h"
#include "core/files.h"
#include "platform/figma_window.h"

namespace ondrel::platform {
namespace {

constexpr int kSetupFailureStatus = 101;

std::unexpected<std::string> no_window(std::string_view label) {
  return std::unexpected("no window labelled \"" + std::string(label) + "\"");
}

// GLib's idle sources of one priority run in the order they were added, which gives post()
// its order.
struct PostedTask {
  std::function<void()> task;
};

gboolean run_posted(gpointer data) {
  auto* posted = static_cast<PostedTask*>(data);
  posted->task();
  return G_SOURCE_REMOVE;
}

void free_posted(gpointer data) { delete static_cast<PostedTask*>(data); }

GdkRGBA to_gdk(Rgba c) { return GdkRGBA{c.r / 255.0, c.g / 255.0, c.b / 255.0, c.a / 255.0}; }

// Where the tray icon's image is written for the panel to read: the user's runtime folder
// (private to the user), else the cache folder GLib falls back to.
std::filesystem::path tray_icon_folder() {
  return std::filesystem::path(g_get_user_runtime_dir()) / "ondrel";
}

class GtkPlatform;

struct Window {
  GtkPlatform* owner = nullptr;
  std::string label;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

struct MenuChoice {
  GtkPlatform* owner = nullptr;
  std::string id;
};

class GtkPlatform final : public Platform {
 public:
  explicit GtkPlatform(boost::asio::any_io_executor runtime)
      : runtime_(std::move(runtime)), main_thread_(std::this_thread::get_id()), loop_(g_main_loop_new(nullptr, FALSE)) {}
  GtkPlatform(const GtkPlatform&) = delete;
  GtkPlatform& operator=(const GtkPlatform&) = delete;

  int run(AppCallbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    g_idle_add_full(G_PRIORITY_HIGH, &GtkPlatform::ready, this, nullptr);
    g_main_loop_run(loop_);
    std::lock_guard lock(mutex_);
    ended_ = true;
    return exit_status_.value_or(0);
  }

  bool is_main_thread() const override { return std::this_thread::get_id() == main_thread_; }

  std::expected<void, std::string> post(std::function<void()> task) override {
    std::lock_guard lock(mutex_);
    if (ended_) return std::unexpected(std::string("the event loop has ended"));
    g_idle_add_full(G_PRIORITY_DEFAULT, run_posted, new PostedTask{std::move(task)}, free_posted);
    return {};
  }

  std::expected<void, std::string> request_exit(int status) override {
    std::lock_guard lock(mutex_);
    if (ended_) return std::unexpected(std::string("the event loop has ended"));
    if (!exit_status_) exit_status_ = status;
    g_main_loop_quit(loop_);
    return {};
  }

  void cleanup_before_exit() override {}

  // Linux has no activation policy; the window is brought forward by focus_window.
  void use_accessory_policy() override {}
  void activate() override {}

  std::expected<void, std::string> create_tray_icon(TrayIcon icon) override;
  bool confirm(const ConfirmDialog& dialog) override;
  void bring_figma_to_front() override;

  bool has_window(std::string_view label) const override { return windows_.contains(label); }
  std::expected<void, std::string> create_window(const WindowOptions& options) override;

  std::expected<void, std::string> unminimize_window(std::string_view label) override {
    auto* w = find(label);
    if (w == nullptr) return no_window(label);
    gtk_window_deiconify(GTK_WINDOW(w->window));
    return {};
  }

  std::expected<void, std::string> show_window(std::string_view label) override {
    auto* w = find(label);
    if (w == nullptr) return no_window(label);
    gtk_widget_show(w->window);
    return {};
  }

  std::expected<void, std::string> focus_window(std::string_view label) override {
    auto* w = find(label);
    if (w == nullptr) return no_window(label);
    gtk_window_present(GTK_WINDOW(w->window));
    gtk_widget_grab_focus(GTK_WIDGET(w->view));
    return {};
  }

  std::expected<void, std::string> hide_window(std::string_view label) override {
    auto* w = find(label);
    if (w == nullptr) return no_window(label);
    gtk_widget_hide(w->window);
    return {};
  }

 private:
  static gboolean ready(gpointer data);
  static void menu_activated(GtkMenuItem*, gpointer data);
  static gboolean delete_requested(GtkWidget*, GdkEvent*, gpointer data);
  static void destroyed(GtkWidget*, gpointer data);
  static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                gpointer data);
  static void serve_page(WebKitURISchemeRequest* request, gpointer data);

  Window* find(std::string_view label) const {
    auto it = windows_.find(label);
    return it == windows_.end() ? nullptr : it->second.get();
  }
  WebKitWebContext* web_context();

  const boost::asio::any_io_executor runtime_;
  const std::thread::id main_thread_;
  GMainLoop* const loop_;

  std::mutex mutex_;
  bool ended_ = false;
  std::optional<int> exit_status_;

  // Main thread only from here on.
  AppCallbacks callbacks_;
  std::function<void(const std::string&)> on_menu_event_;
  std::vector<std::unique_ptr<MenuChoice>> menu_choices_;
  AppIndicator* indicator_ = nullptr;
  WebKitWebContext* web_context_ = nullptr;
  std::map<std::string, std::unique_ptr<Window>, std::less<>> windows_;
  bool dialog_open_ = false;
};

gboolean GtkPlatform::ready(gpointer data) {
  auto* self = static_cast<GtkPlatform*>(data);
  if (self->callbacks_.on_ready) {
    auto result = self->callbacks_.on_ready();
    if (!result) {
      std::fprintf(stderr, "Failed to setup app: %s\n", result.error().c_str());
      (void)self->request_exit(kSetupFailureStatus);
    }
  }
  return G_SOURCE_REMOVE;
}

std::expected<void, std::string> GtkPlatform::create_tray_icon(TrayIcon icon) {
  if (icon.id.empty()) return std::unexpected(std::string("tray icon without an id"));
  for (const auto& item : icon.menu) {
    if (item.id.empty()) return std::unexpected(std::string("menu item without an id"));
  }
  if (indicator_ != nullptr) return std::unexpected(std::string("the tray icon exists already"));

  // The panel reads the icon by name from a folder; without the file the icon still exists
  // (it shows the panel's stand-in image).
  std::filesystem::path folder = tray_icon_folder();
  bool icon_written = !icon.png.empty() && core::create_dirs(folder, 0700).has_value() &&
                      core::write_file_atomic(folder / (icon.id + ".png"),
                                              std::string_view(reinterpret_cast<const char*>(icon.png.data()),
                                                               icon.png.size()),
                                              0600)
                          .has_value();

  GtkWidget* menu = gtk_menu_new();
  for (const auto& item : icon.menu) {
    GtkWidget* entry = gtk_menu_item_new_with_label(item.label.c_str());
    auto choice = std::make_unique<MenuChoice>(MenuChoice{this, item.id});
    g_signal_connect(entry, "activate", G_CALLBACK(&GtkPlatform::menu_activated), choice.get());
    menu_choices_.push_back(std::move(choice));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), entry);
  }
  gtk_widget_show_all(menu);

  AppIndicator* indicator =
      app_indicator_new(icon.id.c_str(), icon.id.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (indicator == nullptr) {
    gtk_widget_destroy(menu);
    menu_choices_.clear();
    return std::unexpected(std::string("the tray icon cannot be created"));
  }
  if (icon_written) app_indicator_set_icon_theme_path(indicator, folder.c_str());
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  indicator_ = indicator;
  on_menu_event_ = std::move(icon.on_menu_event);
  return {};
}

void GtkPlatform::menu_activated(GtkMenuItem*, gpointer data) {
  auto* choice = static_cast<MenuChoice*>(data);
  if (choice->owner->on_menu_event_) choice->owner->on_menu_event_(choice->id);
}

bool GtkPlatform::confirm(const ConfirmDialog& dialog) {
  // The menu stays live while the question is open; asking it twice at once answers the
  // second asker "no" and leaves the first question up.
  if (dialog_open_) return false;
  dialog_open_ = true;
  GtkMessageType type = dialog.kind == DialogKind::warning ? GTK_MESSAGE_WARNING
                        : dialog.kind == DialogKind::error ? GTK_MESSAGE_ERROR
                                                           : GTK_MESSAGE_INFO;
  GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, type, GTK_BUTTONS_NONE, "%s", dialog.message.c_str());
  gtk_window_set_title(GTK_WINDOW(d), dialog.title.c_str());
  gtk_dialog_add_button(GTK_DIALOG(d), dialog.cancel_label.c_str(), GTK_RESPONSE_CANCEL);
  gtk_dialog_add_button(GTK_DIALOG(d), dialog.confirm_label.c_str(), GTK_RESPONSE_ACCEPT);
  // As with the system alert this stands in for, Return chooses the confirming button and
  // Escape dismisses.
  gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
  gtk_window_set_position(GTK_WINDOW(d), GTK_WIN_POS_CENTER);
  gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
  gint response = gtk_dialog_run(GTK_DIALOG(d));
  gtk_widget_destroy(d);
  dialog_open_ = false;
  return response == GTK_RESPONSE_ACCEPT;
}

void GtkPlatform::bring_figma_to_front() { activate_figma_window(runtime_); }

WebKitWebContext* GtkPlatform::web_context() {
  if (web_context_ != nullptr) return web_context_;
  // The page keeps nothing on disk: no cookies, caches or storage outlive the agent.
  web_context_ = webkit_web_context_new_ephemeral();
  const std::string scheme(app::kAssetScheme);
  webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &GtkPlatform::serve_page, this, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
  // Secure, so the page is a secure context; CORS-enabled, so its fetches to the agent carry
  // the Origin "ondrel-app://localhost" that the server admits.
  webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
  return web_context_;
}

void GtkPlatform::serve_page(WebKitURISchemeRequest* request, gpointer) {
  const char* uri = webkit_uri_scheme_request_get_uri(request);
  std::optional<app::AssetResponse> asset;
  if (uri != nullptr && app::is_own_page(uri)) asset = app::serve_asset(uri);
  if (!asset) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }
  auto* body = new std::string(std::move(asset->body));
  GBytes* bytes = g_bytes_new_with_free_func(body->data(), body->size(),
                                             [](gpointer p) { delete static_cast<std::string*>(p); }, body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  webkit_uri_scheme_response_set_content_type(response, asset->mime_type.c_str());
  webkit_uri_scheme_response_set_status(response, 200, nullptr);
  if (asset->content_security_policy) {
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Security-Policy", asset->content_security_policy->c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
  }
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

gboolean GtkPlatform::decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                    gpointer) {
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    return FALSE;  // responses: WebKit's default
  }
  WebKitNavigationAction* action =
      webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
  WebKitURIRequest* request = webkit_navigation_action_get_request(action);
  const char* uri = webkit_uri_request_get_uri(request);
  std::string url = uri != nullptr ? uri : "";
  // WebKitGTK does not tell a frame's navigation from the window's; both stay on the
  // window's own pages, so the stricter rule of the main frame is used.
  auto kind = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION ? app::NavigationKind::NewWindow
                                                                    : app::NavigationKind::MainFrame;
  switch (app::decide_navigation(url, kind)) {
    case app::NavigationDecision::Allow:
      webkit_policy_decision_use(decision);
      break;
    case app::NavigationDecision::OpenInBrowser: {
      webkit_policy_decision_ignore(decision);
      GError* error = nullptr;
      if (!g_app_info_launch_default_for_uri(url.c_str(), nullptr, &error)) g_error_free(error);
      break;
    }
    case app::NavigationDecision::Refuse:
      webkit_policy_decision_ignore(decision);
      break;
  }
  return TRUE;
}

gboolean GtkPlatform::delete_requested(GtkWidget*, GdkEvent*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  auto& callbacks = w->owner->callbacks_;
  CloseResponse response = CloseResponse::allow;
  if (callbacks.on_window_event) {
    // The handler may hide the window; take the label first.
    std::string label = w->label;
    response = callbacks.on_window_event(WindowEvent{label, WindowEventKind::close_requested});
  }
  return response == CloseResponse::veto ? TRUE : FALSE;
}

void GtkPlatform::destroyed(GtkWidget*, gpointer data) {
  auto* w = static_cast<Window*>(data);
  GtkPlatform* owner = w->owner;
  std::string label = w->label;
  owner->windows_.erase(label);  // frees `w`
}

std::expected<void, std::string> GtkPlatform::create_window(const WindowOptions& options) {
  if (windows_.contains(options.label)) {
    return std::unexpected("a window labelled \"" + options.label + "\" already exists");
  }
  auto w = std::make_unique<Window>();
  w->owner = this;
  w->label = options.label;
  w->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  GtkWindow* window = GTK_WINDOW(w->window);
  gtk_window_set_title(window, options.title.c_str());
  gtk_window_set_default_size(window, options.width, options.height);
  gtk_window_set_resizable(window, options.resizable ? TRUE : FALSE);

  if (auto icon = app::embedded_window_icon(); icon.width > 0 && icon.rgba.size() == std::size_t{icon.width} * icon.height * 4) {
    GBytes* pixels = g_bytes_new_static(icon.rgba.data(), icon.rgba.size());
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_bytes(pixels, GDK_COLORSPACE_RGB, TRUE, 8, static_cast<int>(icon.width),
                                                  static_cast<int>(icon.height), static_cast<int>(icon.width * 4));
    gtk_window_set_icon(window, pixbuf);
    g_object_unref(pixbuf);
    g_bytes_unref(pixels);
  }

  char css[96];
  std::snprintf(css, sizeof css, "window { background-color: rgba(%u,%u,%u,%.3f); }", options.background.r,
                options.background.g, options.background.b, options.background.a / 255.0);
  GtkCssProvider* provider = gtk_css_provider_new();
  gtk_css_provider_load_from_data(provider, css, -1, nullptr);
  gtk_style_context_add_provider(gtk_widget_get_style_context(w->window), GTK_STYLE_PROVIDER(provider),
                                 GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  g_object_unref(provider);

  w->view = WEBKIT_WEB_VIEW(webkit_web_view_new_with_context(web_context()));
  GdkRGBA background = to_gdk(options.background);
  webkit_web_view_set_background_color(w->view, &background);
  // Not resizable: GTK sizes the window to its content, so the view asks for the inner size.
  gtk_widget_set_size_request(GTK_WIDGET(w->view), options.width, options.height);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(w->view));

  Window* raw = w.get();
  g_signal_connect(w->view, "decide-policy", G_CALLBACK(&GtkPlatform::decide_policy), this);
  g_signal_connect(w->window, "delete-event", G_CALLBACK(&GtkPlatform::delete_requested), raw);
  g_signal_connect(w->window, "destroy", G_CALLBACK(&GtkPlatform::destroyed), raw);
  windows_.emplace(options.label, std::move(w));

  webkit_web_view_load_uri(raw->view, options.url.c_str());
  gtk_widget_show_all(raw->window);
  if (options.focused) {
    gtk_window_present(window);
    gtk_widget_grab_focus(GTK_WIDGET(raw->view));
  }
  return {};
}

}  // namespace

std::unique_ptr<Platform> make_gtk_platform(boost::asio::any_io_executor runtime) {
  const char* x11 = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if ((x11 == nullptr || *x11 == '\0') && (wayland == nullptr || *wayland == '\0')) return nullptr;
  // WebKit's DMA-BUF renderer draws nothing without a GPU (virtual displays, some drivers);
  // the shared-memory path is plenty for one small page. A value the user set wins.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::make_unique<GtkPlatform>(std::move(runtime));
}

}  // namespace ondrel::platform
