#include "platform/platform.h"

#include "core/log.h"

#include "platform/headless.h"
#include "platform/module.h"

#if ONDREL_HAVE_GTK
#include "platform/gtk/gtk_platform.h"
#endif

namespace ondrel::platform {
namespace {

#if ONDREL_HAVE_GTK
// The GTK shell, loaded only now that a display is there; nothing when it cannot be loaded
// (said on standard error) or the display cannot be opened.
std::unique_ptr<Platform> load_desktop_platform(PlatformOptions& options) {
  auto entry = load_module_symbol(kDesktopModule, kDesktopPlatformEntry);
  if (!entry) {
    core::write_notice("The desktop shell cannot be loaded, running without it: " + entry.error());
    return nullptr;
  }
  return std::unique_ptr<Platform>(reinterpret_cast<DesktopPlatformEntry*>(*entry)(&options));
}
#endif

}  // namespace

std::unique_ptr<Platform> make_platform(PlatformOptions options) {
#if ONDREL_HAVE_GTK
  if (has_display()) {
    if (auto desktop = load_desktop_platform(options)) return desktop;
  }
#endif
  HeadlessOptions headless;
  headless.bring_figma_to_front = std::move(options.bring_figma_to_front);
  return std::make_unique<HeadlessPlatform>(std::move(headless));
}

bool setup_succeeds(const AppCallbacks& callbacks) {
  if (!callbacks.on_ready) return true;
  auto ready = callbacks.on_ready();
  if (ready) return true;
  core::write_notice("Failed to setup app: " + ready.error(), core::LogLevel::Error);
  return false;
}

std::string no_window_error(std::string_view label) { return "no window labelled \"" + std::string(label) + "\""; }

}  // namespace ondrel::platform
