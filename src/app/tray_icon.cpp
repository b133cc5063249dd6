/*
 * Supplies the tray icon in several forms and hands them to the platform together with the menu.
 * create_tray_icon decodes the compiled-in PNG to pixels, adds the PNG bytes and two SVG variants,
 * and routes menu choices back to the app. A decoding failure returns before the platform is asked
 * for an icon.
 */
#include "app/tray_icon.h"

#include <png.h>

#include <string>

#include "app/menu.h"

namespace ondrel::app {
namespace {

constexpr std::uint8_t kTrayIconPng[] = {
#include "app/tray_icon_png.inc"
};

// The colours of the two variants: light for dark panels, the PNG's black for light ones.
constexpr std::string_view kLightFill = "#ffffff";
constexpr std::string_view kDarkFill = "#000000";

}  // namespace

// The top ellipse (cy 8, ry 8) spans y 0 to 16 and the bottom one 16 to 32, so they only touch at
// the centre; the circle fills that joint.
std::string tray_icon_svg(std::string_view fill) {
  const std::string f(fill);
  return "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"32\" height=\"32\" viewBox=\"0 0 32 32\">\n"
         "<g fill=\"" + f + "\">\n"
         "<ellipse cx=\"16\" cy=\"8\" rx=\"5.2\" ry=\"8\"/>\n"
         "<ellipse cx=\"16\" cy=\"24\" rx=\"5.2\" ry=\"8\"/>\n"
         "<ellipse cx=\"8\" cy=\"16\" rx=\"8\" ry=\"5.2\"/>\n"
         "<ellipse cx=\"24\" cy=\"16\" rx=\"8\" ry=\"5.2\"/>\n"
         "<circle cx=\"16\" cy=\"16\" r=\"4.5\"/>\n"
         "</g>\n"
         "</svg>\n";
}

std::span<const std::uint8_t> tray_icon_png() { return kTrayIconPng; }

std::expected<platform::Image, std::string> decode_png_rgba(std::span<const std::uint8_t> png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  if (png_image_begin_read_from_memory(&image, png.data(), png.size()) == 0) {
    return std::unexpected("icon image: " + std::string(image.message));
  }
  // Set before PNG_IMAGE_SIZE, which derives the byte count from it: 32 x 32 pixels at 4 bytes
  // each give 4096.
  image.format = PNG_FORMAT_RGBA;
  platform::Image out;
  out.width = image.width;
  out.height = image.height;
  out.rgba.resize(PNG_IMAGE_SIZE(image));
  // Stride 0 means tightly packed rows. RGBA keeps the alpha and has no palette, so background and
  // colour map stay null.
  if (png_image_finish_read(&image, nullptr, out.rgba.data(), 0, nullptr) == 0) {
    std::string message = image.message;
    png_image_free(&image);
    return std::unexpected("icon image: " + message);
  }
  return out;
}

std::expected<void, std::string> create_tray_icon(App& app) {
  platform::TrayIcon icon;
  icon.id = std::string(kTrayIconId);
  icon.menu = tray_menu_items();
  auto image = decode_png_rgba(tray_icon_png());
  if (!image) return std::unexpected(image.error());
  icon.image = std::move(*image);
  icon.png = tray_icon_png();
  icon.template_image = true;
  icon.svg_light = tray_icon_svg(kLightFill);
  icon.svg_dark = tray_icon_svg(kDarkFill);
  // Holds `app` by reference, so it must outlive the icon's menu.
  icon.on_menu_event = [&app](const std::string& id) { on_tray_menu_event(app, id); };
  return app.platform().create_tray_icon(std::move(icon));
}

}  // namespace ondrel::app
