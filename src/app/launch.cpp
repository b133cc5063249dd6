/*
 * Routes a later launch: its links go out as one deep-link event, otherwise the window handler
 * runs.
 */
#include "app/launch.h"

#include "app/deep_link.h"
#include "app/window.h"

namespace ondrel::app {

void on_second_launch(App& app, const LaunchRequest& launch) {
  auto urls = deep_link_urls(launch.args);
  if (!urls.empty()) {
    app.emit_deep_link(urls);
    return;
  }
  on_second_instance(app, launch.args, launch.cwd);
}

}  // namespace ondrel::app
