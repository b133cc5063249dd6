#pragma once
// The tray icon "ondrel-tray": a compiled-in 32 x 32 black-on-transparent PNG drawn as a
// template image, with the two-item menu of app/menu.h. Where the system has no template
// images, the same shape goes along as SVG, light and dark (platform::TrayIcon).

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/app.h"
#include "platform/platform.h"

namespace ondrel::app {

inline constexpr std::string_view kTrayIconId = "ondrel-tray";

// The compiled-in icon as PNG bytes.
std::span<const std::uint8_t> tray_icon_png();

// The icon's shape (four oval lobes joined in the centre, as in the PNG) as an SVG document
// filled with `fill`, a CSS colour such as "#ffffff".
std::string tray_icon_svg(std::string_view fill);

// Decodes PNG bytes to 8-bit RGBA. Error: the decoder's message.
std::expected<platform::Image, std::string> decode_png_rgba(std::span<const std::uint8_t> png);

// Builds the menu, decodes the icon and puts the icon with its menu into the tray, menu
// choices going to on_tray_menu_event. Error: the first step that failed.
std::expected<void, std::string> create_tray_icon(App& app);

}  // namespace ondrel::app
