#include "platform/platform.h"

#include "platform/figma_window.h"
#include "platform/headless.h"

#if ONDREL_HAVE_GTK
#include "platform/gtk/gtk_platform.h"
#endif

namespace ondrel::platform {

std::unique_ptr<Platform> make_platform(boost::asio::any_io_executor runtime) {
#if ONDREL_HAVE_GTK
  if (auto desktop = make_gtk_platform(runtime)) return desktop;
#endif
  HeadlessOptions options;
  options.bring_figma_to_front = [runtime] { activate_figma_window(runtime); };
  return std::make_unique<HeadlessPlatform>(std::move(options));
}

}  // namespace ondrel::platform
