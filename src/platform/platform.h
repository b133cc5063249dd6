#pragma once
// The desktop layer under the agent's shell: the event loop, the tray icon and its menu, the
// one settings window, the quit dialog, URLs the system asks the agent to open, and exit.
// The shell's rules (what a menu item does, when a close is vetoed) live in app/; a platform
// only carries out requests and reports events.
//
// Threads: the loop runs on the main thread (the thread that created the platform). Every
// callback is called there, and the tray, window and dialog operations may be called only
// there. `is_main_thread`, `post` and `request_exit` may be called from any thread.
//
// Implementations: headless (no display: windows and the tray are records, nothing is drawn)
// and GTK (AppIndicator tray, WebKitGTK window; platform/gtk/, built as modules that are
// loaded only when a display, then a window, needs them: platform/module.h).

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/log.h"

namespace ondrel::platform {

// An image decoded to 8-bit RGBA, row by row.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgba;
};

struct MenuItem {
  std::string id;
  std::string label;
};

struct TrayIcon {
  std::string id;
  Image image;
  // The same image as PNG.
  std::span<const std::uint8_t> png;
  // Drawn in the panel's own colour from the image's alpha only.
  bool template_image = true;
  // Where the system has no template images (Linux): the same shape as SVG documents, light
  // for dark panels and dark for light panels. They are installed as symbolic icons, which
  // panels that follow the icon theme recolour; for panels that show the pixels as they are,
  // the variant follows the desktop's colour scheme.
  std::string svg_light;
  std::string svg_dark;
  // In this order, no separators, all enabled, no accelerators.
  std::vector<MenuItem> menu;
  // Called with the id of the chosen item. Clicks on the icon itself are not reported.
  std::function<void(const std::string& item_id)> on_menu_event;
};

enum class DialogKind { info, warning, error };

// A free-standing, application-modal question with two buttons.
struct ConfirmDialog {
  std::string title;
  std::string message;
  DialogKind kind = DialogKind::info;
  std::string confirm_label;
  std::string cancel_label;
};

struct Rgba {
  std::uint8_t r = 0, g = 0, b = 0, a = 255;
  friend bool operator==(const Rgba&, const Rgba&) = default;
};

// One reply to a request under a window's own scheme: sent with status 200.
struct PageResponse {
  std::string mime_type;  // e.g. "text/html"
  std::string body;
  // Sent as the Content-Security-Policy header when set.
  std::optional<std::string> content_security_policy;
};

enum class NavigationKind {
  MainFrame,  // the window itself would load the address
  SubFrame,   // a frame inside the page would
  NewWindow,  // a link with target "_blank" or window.open
};

enum class NavigationDecision {
  Allow,          // let the web view load it
  OpenInBrowser,  // refuse it in the web view and open it in the default browser
  Refuse,         // refuse it, nothing else happens
};

struct WindowOptions {
  std::string label;
  std::string title;
  // The page the window's web view loads.
  std::string url;
  int width = 0;  // inner size, logical pixels
  int height = 0;
  bool resizable = true;
  // Focus the window and its web view when it appears.
  bool focused = true;
  // Set on the window and the web view alike.
  Rgba background;
  // The window's icon; none (no pixels): the desktop's default.
  Image icon;
  // The scheme of the window's own pages (without ":"), and what answers a request for one
  // of its addresses, given the whole address; nothing means not found. Both unset: the
  // window has no pages of its own. Called on the main thread.
  std::string page_scheme;
  std::function<std::optional<PageResponse>(std::string_view url)> serve_page;
  // Decides every load and every new window the web view asks for; unset allows all. Called
  // on the main thread.
  std::function<NavigationDecision(std::string_view url, NavigationKind kind)> decide_navigation;
};

enum class WindowEventKind {
  close_requested,  // the user asked to close it (title-bar button, window manager)
  other,
};

struct WindowEvent {
  std::string label;
  WindowEventKind kind = WindowEventKind::other;
};

// The answer to a close request; ignored for every other event.
enum class CloseResponse { allow, veto };

// The status `run` returns after a failed `on_ready`.
inline constexpr int kSetupFailureStatus = 101;

// What the program hands to the loop. Unset callbacks are skipped.
struct AppCallbacks {
  // Run once when the loop is ready, before any other callback. An error is fatal: the loop
  // writes "Failed to setup app: <error>" to standard error and `run` returns
  // kSetupFailureStatus.
  std::function<std::expected<void, std::string>()> on_ready;
  // Every event of every window.
  std::function<CloseResponse(const WindowEvent&)> on_window_event;
  // The desktop asks the running program to come back (reopen); the flag says whether any
  // window of the program is visible.
  std::function<void(bool has_visible_window)> on_reopen;
  // The system asks the program to open these URLs (its own scheme).
  std::function<void(const std::vector<std::string>& urls)> on_open_urls;
};

class Platform {
 public:
  virtual ~Platform() = default;

  // Runs the loop on the main thread until an exit is requested; returns the requested exit
  // status (kSetupFailureStatus after a failed `on_ready`). Called once.
  virtual int run(AppCallbacks callbacks) = 0;

  // Whether the calling thread is the main thread. Any thread.
  virtual bool is_main_thread() const = 0;

  // Runs `task` on the main thread, after the tasks posted before it. Any thread. Error: the
  // loop has ended.
  virtual std::expected<void, std::string> post(std::function<void()> task) = 0;

  // Asks the loop to end with `status`; never vetoed. Any thread. Error: the request cannot
  // reach the loop.
  virtual std::expected<void, std::string> request_exit(int status) = 0;

  // The clean-up the loop would do on its way out, for an exit that did not go through it.
  virtual void cleanup_before_exit() = 0;

  // No dock or task-bar entry of its own: the program shows itself through the tray only.
  virtual void use_accessory_policy() = 0;

  // Brings the program to the front, ahead of whichever application is active.
  virtual void activate() = 0;

  // Puts the icon with its menu into the tray for the life of the process.
  virtual std::expected<void, std::string> create_tray_icon(TrayIcon icon) = 0;

  // True when the desktop has nothing that shows a tray icon (on Linux: no StatusNotifier
  // watcher on the session bus and no XEmbed tray manager on the display), so the icon and
  // its menu cannot be reached. False where that cannot be told or does not apply.
  virtual bool tray_has_no_host() const = 0;

  // Shows the dialog and waits for the answer; true only when the confirming button was
  // chosen (closing it any other way answers false).
  virtual bool confirm(const ConfirmDialog& dialog) = 0;

  // Activates a window of the Figma application, when one can be found (through
  // PlatformOptions::bring_figma_to_front).
  virtual void bring_figma_to_front() = 0;

  // The one-window operations, by label.
  virtual bool has_window(std::string_view label) const = 0;
  virtual std::expected<void, std::string> create_window(const WindowOptions& options) = 0;
  virtual std::expected<void, std::string> unminimize_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> show_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> focus_window(std::string_view label) = 0;
  virtual std::expected<void, std::string> hide_window(std::string_view label) = 0;
};

// What the program lends the platform it runs on.
struct PlatformOptions {
  // Brings the Figma application to the front (the desktop's window tool); unset: nothing
  // happens. Called on the main thread.
  std::function<void()> bring_figma_to_front;
  // Where what the desktop libraries write to standard error (their warnings) is logged as
  // well; unset: nowhere. Any thread.
  std::function<void(core::LogLevel level, std::string_view line)> log;
};

// The platform this build and session use: GTK when it was built in and a display can be
// opened, headless otherwise. Main thread.
std::unique_ptr<Platform> make_platform(PlatformOptions options);

// For implementations of `run`: calls `on_ready` when it is set. On its error writes
// "Failed to setup app: <error>" to standard error and returns false; then `run` ends with
// kSetupFailureStatus.
bool setup_succeeds(const AppCallbacks& callbacks);

// For implementations: the error of a window operation on a label that names no window.
std::string no_window_error(std::string_view label);

}  // namespace ondrel::platform
