#pragma once
// The tray menu ("Open Ondrel", "Quit") and what choosing an item does. Quitting asks first,
// because the Figma plugin only works while the agent runs; a confirmed quit is the only way
// the agent ends itself.

#include <string_view>
#include <vector>

#include "app/app.h"
#include "platform/platform.h"

namespace ondrel::app {

inline constexpr std::string_view kMenuOpenId = "open";
inline constexpr std::string_view kMenuOpenLabel = "Open Ondrel";
inline constexpr std::string_view kMenuQuitId = "quit";
inline constexpr std::string_view kMenuQuitLabel = "Quit";

inline constexpr std::string_view kQuitTitle = "Quit";
inline constexpr std::string_view kQuitMessage =
    "Ondrel must be running to use it in Figma.\n\nAre you sure you want to quit?";
inline constexpr std::string_view kQuitConfirmLabel = "Quit";
inline constexpr std::string_view kQuitCancelLabel = "Cancel";
inline constexpr int kQuitExitStatus = 0;

// The two items, in menu order.
std::vector<platform::MenuItem> tray_menu_items();

// The quit confirmation: a warning with the buttons "Quit" and "Cancel".
platform::ConfirmDialog quit_dialog();

// The handler of the tray menu; main thread. "open" shows the settings window; "quit" asks
// and, when confirmed, sets the quit flag and ends the agent with status 0; other ids are
// ignored.
void on_tray_menu_event(App& app, std::string_view item_id);

}  // namespace ondrel::app
