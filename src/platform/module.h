#pragma once
// The desktop shell's parts that are loaded only when needed: the tray and dialogs (GTK) when
// a display is there, the web view (WebKitGTK) when the first window opens. Each is a module
// beside the program: in the folder of its executable, or in the library folder an install
// puts them in. A program without a display never maps any of them.

#include <expected>
#include <string>

namespace ondrel::platform {

inline constexpr const char* kDesktopModule = "ondrel-desktop.so";
inline constexpr const char* kWebViewModule = "ondrel-webview.so";

// Whether the session has a display to show the shell on (DISPLAY or WAYLAND_DISPLAY set).
bool has_display();

// Loads the module `file_name` (never unloaded) and returns the address of its `symbol`.
// Error: where it was looked for and the loader's own reason.
std::expected<void*, std::string> load_module_symbol(const char* file_name, const char* symbol);

}  // namespace ondrel::platform
