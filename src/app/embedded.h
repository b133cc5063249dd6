#pragma once
// What the build compiles into the program from the outside: the settings page's files
// (from its bundler's output folder) and the window icon. Defined in a source file that
// the build generates; nothing here is read from disk at run time.

#include <cstdint>
#include <span>
#include <string_view>

namespace ondrel::app {

// One file of the page: its absolute path as key ("/index.html") and its bytes.
struct EmbeddedFile {
  std::string_view key;
  std::span<const std::uint8_t> bytes;
};

// An image already decoded to 8-bit RGBA, row by row.
struct WindowIcon {
  unsigned width = 0;
  unsigned height = 0;
  std::span<const std::uint8_t> rgba;
};

// Every file of the page, sorted by key.
std::span<const EmbeddedFile> embedded_files();

// The 32 x 32 application icon ("icons/32x32.png"), 4,096 bytes of RGBA.
WindowIcon embedded_window_icon();

// False when the build machine had no node/npm: then only the page's static files (the
// logo) are embedded and the window shows no page.
bool embedded_page_built();

}  // namespace ondrel::app
