#include "platform/platform.h"

#include "platform/headless.h"

#if ONDREL_HAVE_GTK
#include "platform/gtk/gtk_platform.h"
#endif

namespace ondrel::platform {

std::unique_ptr<Platform> make_platform() {
#if ONDREL_HAVE_GTK
  if (auto desktop = make_gtk_platform()) return desktop;
#endif
  return std::make_unique<HeadlessPlatform>();
}

}  // namespace ondrel::platform
