#pragma once
// The desktop platform on Linux: a GLib main loop on the main thread, the tray icon through
// Ayatana AppIndicator (tray.h), the windows as GTK windows holding a WebKitGTK view
// (windows.h, loaded with the first window: lazy_windows.h) whose own pages come from the
// program (web_context.h), and the quit question as a GTK message dialog (dialog.h).
//
// Built only when GTK, Ayatana AppIndicator and WebKitGTK are found (ONDREL_HAVE_GTK), as the
// module kDesktopModule, which make_platform() loads when there is a display.

#include "platform/platform.h"

namespace ondrel::platform {

// The module's entry: opens the display through GTK and takes what `options` holds. Null
// when the display cannot be opened; then the caller runs headless. Main thread; call once.
using DesktopPlatformEntry = Platform*(PlatformOptions* options);
inline constexpr const char* kDesktopPlatformEntry = "ondrel_desktop_platform";

}  // namespace ondrel::platform
