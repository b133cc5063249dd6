#pragma once
// The desktop platform on Linux: a GLib main loop on the main thread, the tray icon through
// Ayatana AppIndicator (tray.h), the windows as GTK windows holding a WebKitGTK view
// (windows.h) whose own pages come from the program (web_context.h), and the quit question
// as a GTK message dialog (dialog.h).
//
// Built only when GTK, Ayatana AppIndicator and WebKitGTK are found (ONDREL_HAVE_GTK);
// make_platform() picks it when a display can be opened.

#include <memory>

#include "platform/platform.h"

namespace ondrel::platform {

// Opens the display through GTK. Nothing when there is none or it cannot be opened; then the
// caller runs headless. Main thread; call once.
std::unique_ptr<Platform> make_gtk_platform(PlatformOptions options);

}  // namespace ondrel::platform
