/*
 * Picks the agent's links out of launch arguments and answers the deep-link event by raising
 * Figma.
 */
#include "app/deep_link.h"

namespace ondrel::app {

void on_deep_link(App& app, std::string_view payload) {
  if (payload.find(kLaunchTrigger) == std::string_view::npos) return;
  app.platform().bring_figma_to_front();
}

std::vector<std::string> deep_link_urls(const std::vector<std::string>& argv) {
  std::vector<std::string> urls;
  // An empty argv gives an empty list.
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i].starts_with(kDeepLinkPrefix)) urls.push_back(argv[i]);
  }
  return urls;
}

}  // namespace ondrel::app
