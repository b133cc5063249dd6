#pragma once
// The agent's URL scheme "ondrel": opening "ondrel://launch" (which starts the agent when it
// is not running) brings Figma back to the front, so a user sent to start the agent lands in
// Figma again.

#include <string>
#include <string_view>
#include <vector>

#include "app/app.h"

namespace ondrel::app {

inline constexpr std::string_view kDeepLinkPrefix = "ondrel:";
inline constexpr std::string_view kLaunchTrigger = "ondrel://launch";

// The listener of the deep-link event; main thread. `payload` is the JSON text of the
// opened URLs, tested as plain text: anything containing "ondrel://launch" brings Figma to
// the front, once per event.
void on_deep_link(App& app, std::string_view payload);

// The arguments of a launch that are URLs of the agent's scheme, in order (argv[0] excluded).
std::vector<std::string> deep_link_urls(const std::vector<std::string>& argv);

}  // namespace ondrel::app
