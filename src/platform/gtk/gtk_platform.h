#pragma once
// The desktop platform on Linux: a GLib main loop on the main thread, the tray icon through
// Ayatana AppIndicator (its menu exported over D-Bus for the panel), the settings window as
// a GTK window holding a WebKitGTK view of the embedded page served under
// "ondrel-app://localhost/", and the quit question as a GTK message dialog.
//
// Built only when GTK, Ayatana AppIndicator and WebKitGTK are found (ONDREL_HAVE_GTK);
// make_platform() picks it when a display can be opened.

#include <memory>

#include <boost/asio/any_io_executor.hpp>

#include "platform/platform.h"

namespace ondrel::platform {

// Opens the display through GTK. Nothing when there is none or it cannot be opened; then the
// caller runs headless. Main thread; call once. The window tool that brings Figma forward
// runs on `runtime`.
std::unique_ptr<Platform> make_gtk_platform(boost::asio::any_io_executor runtime);

}  // namespace ondrel::platform
