#include "platform/gtk/gtk_platform.h"

#include <glib.h>
#include <gtk/gtk.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string_view>
#include <string>
#include <thread>
#include <utility>

#include "platform/gtk/dialog.h"
#include "platform/gtk/lazy_windows.h"
#include "platform/gtk/tray.h"

namespace ondrel::platform {
namespace {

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

using LogSink = std::function<void(core::LogLevel, std::string_view)>;

core::LogLevel log_level_of(GLogLevelFlags level) {
  if ((level & (G_LOG_LEVEL_ERROR | G_LOG_LEVEL_CRITICAL)) != 0) return core::LogLevel::Error;
  if ((level & G_LOG_LEVEL_WARNING) != 0) return core::LogLevel::Warn;
  return core::LogLevel::Info;
}

// GTK 3 asserts this whenever its tray icon is embedded into an XEmbed tray or loses it (the
// tray's configure events arrive while no update is frozen); nothing is wrong for the agent,
// and a user would read the line at every start as a fault.
bool is_embedding_noise(const char* domain, const char* message) {
  return domain != nullptr && message != nullptr && std::string_view(domain) == "Gdk" &&
         std::string_view(message).starts_with("gdk_window_thaw_toplevel_updates: assertion ");
}

// GLib's own writer, and every message it writes to standard error in the log as well, with
// the same text.
GLogWriterOutput write_glib_message(GLogLevelFlags level, const GLogField* fields, gsize count, gpointer data) {
  const char* domain = nullptr;
  const char* message = nullptr;
  for (gsize i = 0; i < count; ++i) {
    const std::string_view key(fields[i].key);
    if (key == "GLIB_DOMAIN") domain = static_cast<const char*>(fields[i].value);
    if (key == "MESSAGE" && fields[i].length < 0) message = static_cast<const char*>(fields[i].value);
  }
  if ((level & G_LOG_LEVEL_CRITICAL) != 0 && is_embedding_noise(domain, message)) return G_LOG_WRITER_HANDLED;
  const GLogWriterOutput written = g_log_writer_default(level, fields, count, nullptr);
  const auto& sink = *static_cast<const LogSink*>(data);
  if (sink && !g_log_writer_default_would_drop(level, domain)) {
    gchar* text = g_log_writer_format_fields(level, fields, count, FALSE);
    sink(log_level_of(level), text);
    g_free(text);
  }
  return written;
}

// The GLib main loop on the main thread, with the tray, the windows and the dialog on it.
class GtkPlatform final : public Platform {
 public:
  explicit GtkPlatform(PlatformOptions options)
      : options_(std::move(options)), main_thread_(std::this_thread::get_id()), loop_(g_main_loop_new(nullptr, FALSE)) {}
  GtkPlatform(const GtkPlatform&) = delete;
  GtkPlatform& operator=(const GtkPlatform&) = delete;

  int run(AppCallbacks callbacks) override {
    callbacks_ = std::move(callbacks);
    windows_.on_event(callbacks_.on_window_event);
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

  std::expected<void, std::string> create_tray_icon(TrayIcon icon) override { return tray_.create(std::move(icon)); }
  bool tray_has_no_host() const override { return gtk::Tray::has_no_host(); }

  bool confirm(const ConfirmDialog& dialog) override {
    // The menu stays live while the question is open; asking it twice at once answers the
    // second asker "no" and leaves the first question up.
    if (dialog_open_) return false;
    dialog_open_ = true;
    bool confirmed = gtk::run_confirm_dialog(dialog);
    dialog_open_ = false;
    return confirmed;
  }

  void bring_figma_to_front() override {
    if (options_.bring_figma_to_front) options_.bring_figma_to_front();
  }

  bool has_window(std::string_view label) const override { return windows_.contains(label); }
  std::expected<void, std::string> create_window(const WindowOptions& options) override {
    return windows_.create(options);
  }
  std::expected<void, std::string> unminimize_window(std::string_view label) override {
    return windows_.unminimize(label);
  }
  std::expected<void, std::string> show_window(std::string_view label) override { return windows_.show(label); }
  std::expected<void, std::string> focus_window(std::string_view label) override { return windows_.focus(label); }
  std::expected<void, std::string> hide_window(std::string_view label) override { return windows_.hide(label); }

 private:
  static gboolean ready(gpointer data) {
    auto* self = static_cast<GtkPlatform*>(data);
    if (!setup_succeeds(self->callbacks_)) (void)self->request_exit(kSetupFailureStatus);
    return G_SOURCE_REMOVE;
  }

  const PlatformOptions options_;
  const std::thread::id main_thread_;
  GMainLoop* const loop_;

  std::mutex mutex_;
  bool ended_ = false;
  std::optional<int> exit_status_;

  // Main thread only from here on.
  AppCallbacks callbacks_;
  gtk::Tray tray_;
  gtk::LazyWindows windows_;
  bool dialog_open_ = false;
};

}  // namespace
}  // namespace ondrel::platform

extern "C" __attribute__((visibility("default"))) ondrel::platform::Platform* ondrel_desktop_platform(
    ondrel::platform::PlatformOptions* options) {
  // WebKit's DMA-BUF renderer draws nothing without a GPU (virtual displays, some drivers);
  // the shared-memory path is plenty for one small page. A value the user set wins.
  setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 0);
  // Kept for the life of the process, as GLib keeps the writer.
  g_log_set_writer_func(ondrel::platform::write_glib_message, new ondrel::platform::LogSink(options->log), nullptr);
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return new ondrel::platform::GtkPlatform(std::move(*options));
}
