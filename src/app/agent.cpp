/*
 * Binds the platform's loop callbacks to one App, so that links from the launch arguments and
 * links opened later both go through emit_deep_link.
 */
#include "app/agent.h"

#include <utility>

#include "app/deep_link.h"
#include "app/window.h"

namespace ondrel::app {

platform::AppCallbacks agent_callbacks(App& app, const SetupServices& services, std::vector<std::string> launch_args) {
  platform::AppCallbacks callbacks;
  callbacks.on_ready = [&app, &services, urls = deep_link_urls(launch_args)]() -> std::expected<void, std::string> {
    auto ready = run_setup(app, services);
    // Only after a successful setup: a link that finds no listener is dropped.
    if (ready && !urls.empty()) app.emit_deep_link(urls);
    return ready;
  };
  callbacks.on_window_event = [&app](const platform::WindowEvent& e) { return on_window_event(app, e); };
  callbacks.on_reopen = [&app](bool visible) { on_reopen(app, visible); };
  callbacks.on_open_urls = [&app](const std::vector<std::string>& urls) { app.emit_deep_link(urls); };
  return callbacks;
}

}  // namespace ondrel::app
