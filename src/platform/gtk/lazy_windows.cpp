/*
 * Stands in for the real set of windows and passes operations on once the web view module is
 * loaded. Only create loads it; before that, contains answers false and the operations on a label
 * fail with the error used for an unknown window.
 */
#include "platform/gtk/lazy_windows.h"

#include <utility>

#include "platform/module.h"

namespace ondrel::platform::gtk {

void LazyWindows::on_event(std::function<CloseResponse(const WindowEvent&)> handler) {
  if (loaded_) loaded_->on_event(handler);
  on_event_ = std::move(handler);
}

bool LazyWindows::contains(std::string_view label) const { return loaded_ && loaded_->contains(label); }

std::expected<void, std::string> LazyWindows::create(const WindowOptions& options) {
  if (!loaded_) {
    auto entry = load_module_symbol(kWebViewModule, kWindowHostEntry);
    // loaded_ stays null here, so the next create tries the load again.
    if (!entry) return std::unexpected("the web view cannot be loaded: " + entry.error());
    loaded_.reset(reinterpret_cast<WindowHostEntry*>(*entry)());
    // Without this, a handler set before the module was loaded would never see a close request.
    loaded_->on_event(on_event_);
  }
  return loaded_->create(options);
}

std::expected<void, std::string> LazyWindows::unminimize(std::string_view label) {
  if (!loaded_) return std::unexpected(no_window_error(label));
  return loaded_->unminimize(label);
}

std::expected<void, std::string> LazyWindows::show(std::string_view label) {
  if (!loaded_) return std::unexpected(no_window_error(label));
  return loaded_->show(label);
}

std::expected<void, std::string> LazyWindows::focus(std::string_view label) {
  if (!loaded_) return std::unexpected(no_window_error(label));
  return loaded_->focus(label);
}

std::expected<void, std::string> LazyWindows::hide(std::string_view label) {
  if (!loaded_) return std::unexpected(no_window_error(label));
  return loaded_->hide(label);
}

}  // namespace ondrel::platform::gtk
