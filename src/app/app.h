#pragma once
// The running agent's shell state: the platform it runs on and the state that the setup step
// registers with the application (the quit flag, the deep-link listener). The shell's
// handlers (menu, window events, deep link, second launch) take it by reference; it outlives
// the event loop.
//
// Thread-safety: `quit_flag`, `platform` and `emit_deep_link` may be used from any thread;
// registering the flag and the listener happens on the main thread during setup.

#include <atomic>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/platform.h"

namespace ondrel::app {

// Set once, when the user confirms quitting; from then on window closes are not vetoed.
// Written and read on the main thread, so relaxed ordering is enough.
struct QuitFlag {
  std::atomic<bool> value{false};
  bool get() const { return value.load(std::memory_order_relaxed); }
  void set() { value.store(true, std::memory_order_relaxed); }
};

class App {
 public:
  explicit App(platform::Platform& platform) : platform_(platform) {}
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  platform::Platform& platform() { return platform_; }

  // Registers the quit flag with the value false; later calls change nothing.
  void register_quit_flag() { quit_flag_registered_.store(true, std::memory_order_release); }
  // The flag, or null while it is not registered.
  QuitFlag* quit_flag() {
    return quit_flag_registered_.load(std::memory_order_acquire) ? &quit_flag_ : nullptr;
  }

  // The listener of the deep-link event, called on the main thread with the event's payload:
  // the JSON text of the list of opened URLs. One listener; a later call replaces it.
  void listen_deep_links(std::function<void(std::string_view payload)> listener);
  bool has_deep_link_listener() const { return static_cast<bool>(deep_link_listener_); }
  // Announces opened URLs to the listener, through the main thread. Dropped when nobody
  // listens yet.
  void emit_deep_link(const std::vector<std::string>& urls);

 private:
  platform::Platform& platform_;
  std::atomic<bool> quit_flag_registered_{false};
  QuitFlag quit_flag_;
  std::function<void(std::string_view)> deep_link_listener_;
};

}  // namespace ondrel::app
