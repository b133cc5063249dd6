#pragma once
// The platform without a display (servers, CI, a session with no desktop): the loop is a
// plain task queue; the tray icon and the windows are records of what was asked for, nothing
// is drawn; the HTTP service runs the same. What a user would do on a desktop (choose a
// menu item, close or minimise the window, answer the dialog, reopen the program, open a
// link) can be fed in from any thread, which is how the shell's rules are driven in tests.
//
// Safe for concurrent use as the Platform contract says; the inputs and snapshots below may
// be used from any thread.

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "platform/platform.h"

namespace ondrel::platform {

struct HeadlessOptions {
  // Answers each confirmation dialog. Unset: nobody can answer, so it counts as cancelled.
  std::function<bool(const ConfirmDialog&)> answer_dialog;
  // Brings Figma to the front (the desktop's window tool, when the session has one).
  std::function<void()> bring_figma_to_front;
  // What tray_has_no_host() answers.
  bool tray_has_no_host = false;
  // Told the name of each platform operation as it is carried out ("accessory_policy",
  // "tray_icon", "create_window", ...).
  std::function<void(std::string_view operation)> trace;
};

// A window as the headless platform keeps it.
struct HeadlessWindow {
  WindowOptions options;
  bool visible = true;
  bool minimized = false;
  bool focused = false;
};

class HeadlessPlatform : public Platform {
 public:
  explicit HeadlessPlatform(HeadlessOptions options = {});
  HeadlessPlatform(const HeadlessPlatform&) = delete;
  HeadlessPlatform& operator=(const HeadlessPlatform&) = delete;

  int run(AppCallbacks callbacks) override;
  bool is_main_thread() const override;
  std::expected<void, std::string> post(std::function<void()> task) override;
  std::expected<void, std::string> request_exit(int status) override;
  void cleanup_before_exit() override;
  void use_accessory_policy() override;
  void activate() override;
  std::expected<void, std::string> create_tray_icon(TrayIcon icon) override;
  bool tray_has_no_host() const override { return options_.tray_has_no_host; }
  bool confirm(const ConfirmDialog& dialog) override;
  void bring_figma_to_front() override;
  bool has_window(std::string_view label) const override;
  std::expected<void, std::string> create_window(const WindowOptions& options) override;
  std::expected<void, std::string> unminimize_window(std::string_view label) override;
  std::expected<void, std::string> show_window(std::string_view label) override;
  std::expected<void, std::string> focus_window(std::string_view label) override;
  std::expected<void, std::string> hide_window(std::string_view label) override;

  // User actions, delivered through the loop as the desktop would deliver them.
  // The menu item `id` of the tray icon is chosen (ignored when there is no icon).
  std::expected<void, std::string> choose_menu_item(std::string id);
  // The close button of window `label`: the program's window-event callback decides; an
  // allowed close removes the window.
  std::expected<void, std::string> request_close(std::string label);
  std::expected<void, std::string> minimize(std::string label);
  std::expected<void, std::string> reopen();
  std::expected<void, std::string> open_urls(std::vector<std::string> urls);

  // Snapshots.
  std::optional<TrayIcon> tray_icon() const;
  std::optional<HeadlessWindow> window(std::string_view label) const;
  std::vector<ConfirmDialog> dialogs_shown() const;
  int figma_activations() const;
  int activations() const;
  bool accessory_policy() const;

 private:
  void trace(std::string_view operation) const;
  HeadlessWindow* find_window(std::string_view label);
  // Traces `operation`, then applies `change` to window `label` under the lock.
  std::expected<void, std::string> change_window(std::string_view operation, std::string_view label,
                                                 const std::function<void(HeadlessWindow&)>& change);

  const HeadlessOptions options_;
  const std::thread::id main_thread_;

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  std::optional<int> exit_status_;
  bool ended_ = false;
  AppCallbacks callbacks_;

  // Below: touched on the main thread, read by snapshots, all under `mutex_`.
  std::optional<TrayIcon> tray_;
  std::map<std::string, HeadlessWindow, std::less<>> windows_;
  std::vector<ConfirmDialog> dialogs_;
  int figma_activations_ = 0;
  int activations_ = 0;
  bool accessory_policy_ = false;
};

}  // namespace ondrel::platform
