/*
 * Runs the platform without a display: a task queue serves as the event loop, and windows, tray
 * icon and dialogs are plain records that can be read back. post and request_exit wake run, which
 * carries out the tasks one at a time on its own thread. Methods such as choose_menu_item and
 * request_close play the user's part by posting a task that calls the program's callbacks. mutex_
 * guards the records and the queue; trace and the callbacks run without it, so they may call back
 * into the platform.
 */
#include "platform/headless.h"

#include <utility>

namespace ondrel::platform {
namespace {

std::unexpected<std::string> no_window(std::string_view label) { return std::unexpected(no_window_error(label)); }

}  // namespace

// The constructing thread counts as the main thread, whichever thread later calls run.
HeadlessPlatform::HeadlessPlatform(HeadlessOptions options)
    : options_(std::move(options)), main_thread_(std::this_thread::get_id()) {}

void HeadlessPlatform::trace(std::string_view operation) const {
  if (options_.trace) options_.trace(operation);
}

int HeadlessPlatform::run(AppCallbacks callbacks) {
  {
    std::lock_guard lock(mutex_);
    callbacks_ = std::move(callbacks);
  }
  // What setup posts waits in the queue until the loop starts; if setup fails, those tasks never
  // run and later posts are refused.
  if (!setup_succeeds(callbacks_)) {
    std::lock_guard lock(mutex_);
    ended_ = true;
    return kSetupFailureStatus;
  }
  std::unique_lock lock(mutex_);
  for (;;) {
    wake_.wait(lock, [this] { return exit_status_ || !tasks_.empty(); });
    // An exit goes before tasks still queued: if the first of three calls request_exit(3), the
    // other two are dropped and run returns 3.
    if (exit_status_) break;
    auto task = std::move(tasks_.front());
    tasks_.pop_front();
    lock.unlock();
    task();
    lock.lock();
  }
  // Set under the same lock as the final check, so a task from another thread is either queued and
  // cleared here or refused by post.
  ended_ = true;
  tasks_.clear();
  return *exit_status_;
}

bool HeadlessPlatform::is_main_thread() const { return std::this_thread::get_id() == main_thread_; }

std::expected<void, std::string> HeadlessPlatform::post(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return std::unexpected("the event loop has ended");
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return {};
}

std::expected<void, std::string> HeadlessPlatform::request_exit(int status) {
  {
    std::lock_guard lock(mutex_);
    if (ended_) return std::unexpected("the event loop has ended");
    // The first status stands: request_exit(0) followed by request_exit(5) ends the loop with 0.
    if (!exit_status_) exit_status_ = status;
  }
  trace("exit");
  wake_.notify_one();
  return {};
}

void HeadlessPlatform::cleanup_before_exit() { trace("cleanup"); }

void HeadlessPlatform::use_accessory_policy() {
  trace("accessory_policy");
  std::lock_guard lock(mutex_);
  accessory_policy_ = true;
}

void HeadlessPlatform::activate() {
  trace("activate");
  std::lock_guard lock(mutex_);
  ++activations_;
}

std::expected<void, std::string> HeadlessPlatform::create_tray_icon(TrayIcon icon) {
  if (icon.id.empty()) return std::unexpected(std::string("tray icon without an id"));
  // Four bytes a pixel, so a 16 by 16 image must hold exactly 1024. The checks come before the
  // icon is stored, so a refused icon leaves the earlier one in place.
  if (icon.image.width == 0 || icon.image.height == 0 ||
      icon.image.rgba.size() != std::size_t{icon.image.width} * icon.image.height * 4) {
    return std::unexpected(std::string("tray icon image is not RGBA of its size"));
  }
  for (const auto& item : icon.menu) {
    if (item.id.empty()) return std::unexpected(std::string("menu item without an id"));
  }
  trace("tray_icon");
  std::lock_guard lock(mutex_);
  tray_ = std::move(icon);
  return {};
}

// The dialog is recorded before it is answered, so an answer function that reads dialogs_shown
// finds it there. Without an answer function the result is false.
bool HeadlessPlatform::confirm(const ConfirmDialog& dialog) {
  trace("confirm");
  {
    std::lock_guard lock(mutex_);
    dialogs_.push_back(dialog);
  }
  return options_.answer_dialog ? options_.answer_dialog(dialog) : false;
}

void HeadlessPlatform::bring_figma_to_front() {
  trace("bring_figma_to_front");
  {
    std::lock_guard lock(mutex_);
    ++figma_activations_;
  }
  if (options_.bring_figma_to_front) options_.bring_figma_to_front();
}

// Takes no lock: the caller must hold mutex_ for as long as it uses the pointer, since a close
// erases the entry.
HeadlessWindow* HeadlessPlatform::find_window(std::string_view label) {
  auto it = windows_.find(label);
  return it == windows_.end() ? nullptr : &it->second;
}

bool HeadlessPlatform::has_window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  return windows_.contains(label);
}

std::expected<void, std::string> HeadlessPlatform::create_window(const WindowOptions& options) {
  trace("create_window");
  std::lock_guard lock(mutex_);
  if (windows_.contains(options.label)) {
    return std::unexpected("a window labelled \"" + options.label + "\" already exists");
  }
  windows_.emplace(options.label, HeadlessWindow{options, true, false, options.focused});
  return {};
}

// The change runs with mutex_ held, so it must touch the records directly and not call a method
// that locks. The operation is traced even when the label is unknown.
std::expected<void, std::string> HeadlessPlatform::change_window(std::string_view operation, std::string_view label,
                                                                 const std::function<void(HeadlessWindow&)>& change) {
  trace(operation);
  std::lock_guard lock(mutex_);
  auto* w = find_window(label);
  if (w == nullptr) return no_window(label);
  change(*w);
  return {};
}

std::expected<void, std::string> HeadlessPlatform::unminimize_window(std::string_view label) {
  return change_window("unminimize_window", label, [](HeadlessWindow& w) { w.minimized = false; });
}

std::expected<void, std::string> HeadlessPlatform::show_window(std::string_view label) {
  return change_window("show_window", label, [](HeadlessWindow& w) { w.visible = true; });
}

std::expected<void, std::string> HeadlessPlatform::focus_window(std::string_view label) {
  return change_window("focus_window", label, [this](HeadlessWindow& w) {
    // Clears this window too, then sets it again, which leaves exactly one focused.
    for (auto& [_, other] : windows_) other.focused = false;
    w.focused = true;
  });
}

std::expected<void, std::string> HeadlessPlatform::hide_window(std::string_view label) {
  return change_window("hide_window", label, [](HeadlessWindow& w) {
    w.visible = false;
    w.focused = false;
  });
}

// Success means only that the task was queued: without a tray icon or a handler it does nothing,
// and the id is not checked against the menu.
std::expected<void, std::string> HeadlessPlatform::choose_menu_item(std::string id) {
  return post([this, id = std::move(id)] {
    std::function<void(const std::string&)> handler;
    {
      std::lock_guard lock(mutex_);
      if (tray_) handler = tray_->on_menu_event;
    }
    if (handler) handler(id);
  });
}

std::expected<void, std::string> HeadlessPlatform::request_close(std::string label) {
  return post([this, label = std::move(label)] {
    // Looked up when the task runs, as an earlier task may have closed the window.
    if (!has_window(label)) return;
    CloseResponse response = CloseResponse::allow;
    if (callbacks_.on_window_event) {
      response = callbacks_.on_window_event(WindowEvent{label, WindowEventKind::close_requested});
    }
    if (response == CloseResponse::allow) {
      trace("window_closed");
      std::lock_guard lock(mutex_);
      windows_.erase(label);
    }
  });
}

std::expected<void, std::string> HeadlessPlatform::minimize(std::string label) {
  return post([this, label = std::move(label)] {
    {
      std::lock_guard lock(mutex_);
      auto* w = find_window(label);
      if (w == nullptr) return;
      w->minimized = true;
      w->focused = false;
    }
    // Only a notification: the handler's response is ignored.
    if (callbacks_.on_window_event) callbacks_.on_window_event(WindowEvent{label, WindowEventKind::other});
  });
}

std::expected<void, std::string> HeadlessPlatform::reopen() {
  return post([this] {
    bool visible = false;
    {
      std::lock_guard lock(mutex_);
      // A minimized window keeps its visible flag but does not count here: one minimized and one
      // hidden window give false.
      for (const auto& [_, w] : windows_) visible = visible || (w.visible && !w.minimized);
    }
    if (callbacks_.on_reopen) callbacks_.on_reopen(visible);
  });
}

std::expected<void, std::string> HeadlessPlatform::open_urls(std::vector<std::string> urls) {
  return post([this, urls = std::move(urls)] {
    if (callbacks_.on_open_urls) callbacks_.on_open_urls(urls);
  });
}

// Like the readers below, returns a copy taken under the lock, which later changes to the record
// do not touch.
std::optional<TrayIcon> HeadlessPlatform::tray_icon() const {
  std::lock_guard lock(mutex_);
  return tray_;
}

std::optional<HeadlessWindow> HeadlessPlatform::window(std::string_view label) const {
  std::lock_guard lock(mutex_);
  auto it = windows_.find(label);
  if (it == windows_.end()) return std::nullopt;
  return it->second;
}

std::vector<ConfirmDialog> HeadlessPlatform::dialogs_shown() const {
  std::lock_guard lock(mutex_);
  return dialogs_;
}

int HeadlessPlatform::figma_activations() const {
  std::lock_guard lock(mutex_);
  return figma_activations_;
}

int HeadlessPlatform::activations() const {
  std::lock_guard lock(mutex_);
  return activations_;
}

bool HeadlessPlatform::accessory_policy() const {
  std::lock_guard lock(mutex_);
  return accessory_policy_;
}

}  // namespace ondrel::platform
