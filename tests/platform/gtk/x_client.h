#pragma once
// What the tests see of the virtual display, through their own X connection: the windows
// the window manager manages, their titles, state, size hints and pixels, and the window
// manager's requests (close, activate) a user's clicks would make.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace ondrel::testing::display {

using XWindow = unsigned long;

struct Pixel {
  std::uint8_t r = 0, g = 0, b = 0;
  friend bool operator==(const Pixel&, const Pixel&) = default;
};

// A capture of one window's contents.
struct Screenshot {
  int width = 0;
  int height = 0;
  std::vector<Pixel> pixels;  // row by row
  Pixel at(int x, int y) const { return pixels[static_cast<std::size_t>(y) * width + x]; }
  double share_of(Pixel p) const;
};

struct SizeHints {
  int min_width = 0, min_height = 0, max_width = 0, max_height = 0;
};

class XClient {
 public:
  explicit XClient(const std::string& display);
  ~XClient();
  XClient(const XClient&) = delete;
  XClient& operator=(const XClient&) = delete;

  bool ok() const { return display_ != nullptr; }
  bool window_manager_running();

  // Managed top-level windows (the window manager's client list) with exactly this title.
  std::vector<XWindow> windows_titled(const std::string& title);
  std::optional<XWindow> window_titled(const std::string& title);
  // False also for a window that no longer exists.
  bool exists(XWindow w);
  bool viewable(XWindow w);
  std::optional<std::pair<int, int>> size(XWindow w);
  std::optional<SizeHints> size_hints(XWindow w);
  std::optional<Screenshot> screenshot(XWindow w);

  std::optional<XWindow> active_window();
  // As a pager would: the window manager delivers the close request or activates the window.
  void request_close(XWindow w);
  void activate(XWindow w);
  void minimize(XWindow w);

  // A plain top-level window of this connection, mapped, with the title set both ways.
  XWindow create_window(const std::string& title);
  // Maps it again (a window manager still starting up drops map requests).
  void remap(XWindow w);
  void destroy(XWindow w);

 private:
  std::string title(XWindow w);
  std::vector<unsigned long> root_property(const char* name, unsigned long type);
  void client_message(XWindow w, const char* type, long l0, long l1, long l2);

  void* display_ = nullptr;  // Display*
};

}  // namespace ondrel::testing::display
