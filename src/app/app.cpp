/*
 * Passes opened URLs to one replaceable listener as JSON text, by way of the platform's post.
 */
#include "app/app.h"

#include <utility>

#include "core/json.h"

namespace ondrel::app {

void App::listen_deep_links(std::function<void(std::string_view payload)> listener) {
  deep_link_listener_ = std::move(listener);
}

void App::emit_deep_link(const std::vector<std::string>& urls) {
  std::string payload = core::dump(json(urls));
  (void)platform_.post([this, payload = std::move(payload)] {
    // Tested when the task runs, so a listener registered after the emit still counts.
    if (deep_link_listener_) deep_link_listener_(payload);
  });
}

}  // namespace ondrel::app
