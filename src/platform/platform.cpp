#include "platform/platform.h"

#include <cstdio>

#include "platform/headless.h"

#if ONDREL_HAVE_GTK
#include "platform/gtk/gtk_platform.h"
#endif

namespace ondrel::platform {

std::unique_ptr<Platform> make_platform(PlatformOptions options) {
#if ONDREL_HAVE_GTK
  if (auto desktop = make_gtk_platform(options)) return desktop;
#endif
  HeadlessOptions headless;
  headless.bring_figma_to_front = std::move(options.bring_figma_to_front);
  return std::make_unique<HeadlessPlatform>(std::move(headless));
}

bool setup_succeeds(const AppCallbacks& callbacks) {
  if (!callbacks.on_ready) return true;
  auto ready = callbacks.on_ready();
  if (ready) return true;
  std::fprintf(stderr, "Failed to setup app: %s\n", ready.error().c_str());
  return false;
}

std::string no_window_error(std::string_view label) { return "no window labelled \"" + std::string(label) + "\""; }

}  // namespace ondrel::platform
