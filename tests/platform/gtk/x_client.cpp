/*
 * Reads and drives the windows of an X display over a connection of its own. What it reads comes
 * from window properties and attributes: root_property fetches the window manager's values from
 * the root window, and the title searches build on it. Requests to the window manager go the other
 * way, as messages sent to the root window. A window that is gone gives an empty, false or nullopt
 * answer, since the error handler swallows X errors. Apart from ok() and the destructor, the
 * methods need an open display, so ok() must hold first.
 */
#include "x_client.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <bit>

namespace ondrel::testing::display {
namespace {

// Windows vanish while the tests look at them; their errors are answers, not failures.
int ignore_errors(Display*, XErrorEvent*) { return 0; }

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Scales one colour field to 0..255, whatever its width. With mask 0xf800 the shift is 11 and max
// is 31, so a field of 16 gives 16 * 255 / 31 = 131. A zero mask has to return early: it would
// lead to an oversized shift and a division by zero.
std::uint8_t channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = std::countr_zero(mask);
  unsigned long max = mask >> shift;
  return static_cast<std::uint8_t>(((pixel & mask) >> shift) * 255 / max);
}

}  // namespace

// Counts exact colour matches only, so 2 equal pixels of 8 give 0.25. The empty case returns 0
// instead of dividing zero by zero.
double Screenshot::share_of(Pixel p) const {
  if (pixels.empty()) return 0;
  return static_cast<double>(std::count(pixels.begin(), pixels.end(), p)) / static_cast<double>(pixels.size());
}

XClient::XClient(const std::string& display) {
  // The handler is process-wide and stays set after this object is gone. Xlib's default one would
  // end the process on the first BadWindow.
  XSetErrorHandler(ignore_errors);
  display_ = XOpenDisplay(display.c_str());
}

XClient::~XClient() {
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

std::vector<unsigned long> XClient::root_property(const char* name, unsigned long type) {
  std::vector<unsigned long> values;
  Display* d = dpy(display_);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is in 32-bit units, so at most 4096 values are read. A property of another type
  // than the one asked for comes back with a count of zero, and the result stays empty.
  if (XGetWindowProperty(d, DefaultRootWindow(d), XInternAtom(d, name, False), 0, 4096, False, type, &actual, &format,
                         &count, &after, &data) == Success &&
      data != nullptr) {
    // Xlib hands out 32-bit items as an array of long, even where long has 64 bits, so the data
    // must not be read as 32-bit integers.
    if (format == 32) {
      auto* longs = reinterpret_cast<unsigned long*>(data);
      values.assign(longs, longs + count);
    }
    XFree(data);
  }
  return values;
}

bool XClient::window_manager_running() { return !root_property("_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty(); }

std::string XClient::title(XWindow w) {
  Display* d = dpy(display_);
  Atom actual = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  std::string text;
  // The UTF-8 title comes first; if it is missing or empty, the older WM_NAME is used. Its items
  // are bytes, so count is the length of the text.
  if (XGetWindowProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), 0, 1024, False,
                         XInternAtom(d, "UTF8_STRING", False), &actual, &format, &count, &after, &data) == Success &&
      data != nullptr) {
    text.assign(reinterpret_cast<char*>(data), count);
    XFree(data);
    if (!text.empty()) return text;
  }
  char* name = nullptr;
  if (XFetchName(d, w, &name) && name != nullptr) {
    text = name;
    XFree(name);
  }
  return text;
}

std::vector<XWindow> XClient::windows_titled(const std::string& wanted) {
  std::vector<XWindow> found;
  // A window that vanished after the list was read has an empty title, so it drops out unless an
  // empty title is wanted.
  for (auto w : root_property("_NET_CLIENT_LIST", XA_WINDOW)) {
    if (title(w) == wanted) found.push_back(w);
  }
  return found;
}

std::optional<XWindow> XClient::window_titled(const std::string& wanted) {
  auto all = windows_titled(wanted);
  if (all.empty()) return std::nullopt;
  return all.front();
}

bool XClient::exists(XWindow w) {
  XWindowAttributes a;
  return XGetWindowAttributes(dpy(display_), w, &a) != 0;
}

bool XClient::viewable(XWindow w) {
  XWindowAttributes a;
  // IsViewable also requires every ancestor to be mapped; a mapped window inside an unmapped
  // parent does not count.
  return XGetWindowAttributes(dpy(display_), w, &a) != 0 && a.map_state == IsViewable;
}

std::optional<std::pair<int, int>> XClient::size(XWindow w) {
  XWindowAttributes a;
  if (XGetWindowAttributes(dpy(display_), w, &a) == 0) return std::nullopt;
  return std::pair{a.width, a.height};
}

std::optional<SizeHints> XClient::size_hints(XWindow w) {
  XSizeHints hints{};
  long supplied = 0;
  if (XGetWMNormalHints(dpy(display_), w, &hints, &supplied) == 0) return std::nullopt;
  SizeHints out;
  // A field means something only when its flag is set. Limits the window did not give stay 0 in
  // the result.
  if (hints.flags & PMinSize) {
    out.min_width = hints.min_width;
    out.min_height = hints.min_height;
  }
  if (hints.flags & PMaxSize) {
    out.max_width = hints.max_width;
    out.max_height = hints.max_height;
  }
  return out;
}

std::optional<Screenshot> XClient::screenshot(XWindow w) {
  auto wh = size(w);
  if (!wh) return std::nullopt;
  // The server refuses this for a window that is not viewable or lies partly off the screen; the
  // image is then null and the caller gets nullopt.
  XImage* image = XGetImage(dpy(display_), w, 0, 0, static_cast<unsigned>(wh->first), static_cast<unsigned>(wh->second),
                            AllPlanes, ZPixmap);
  if (image == nullptr) return std::nullopt;
  Screenshot shot;
  shot.width = wh->first;
  shot.height = wh->second;
  shot.pixels.reserve(static_cast<std::size_t>(shot.width) * shot.height);
  for (int y = 0; y < shot.height; ++y) {
    for (int x = 0; x < shot.width; ++x) {
      unsigned long p = XGetPixel(image, x, y);
      shot.pixels.push_back(
          {channel(p, image->red_mask), channel(p, image->green_mask), channel(p, image->blue_mask)});
    }
  }
  XDestroyImage(image);
  return shot;
}

std::optional<XWindow> XClient::active_window() {
  // The property can be present and hold None while no window has the focus, so both cases count
  // as no active window.
  auto v = root_property("_NET_ACTIVE_WINDOW", XA_WINDOW);
  if (v.empty() || v.front() == None) return std::nullopt;
  return v.front();
}

void XClient::client_message(XWindow w, const char* type, long l0, long l1, long l2) {
  Display* d = dpy(display_);
  XEvent e{};
  e.xclient.type = ClientMessage;
  e.xclient.window = w;
  e.xclient.message_type = XInternAtom(d, type, False);
  e.xclient.format = 32;
  e.xclient.data.l[0] = l0;
  e.xclient.data.l[1] = l1;
  e.xclient.data.l[2] = l2;
  // The message names w but is sent to the root window with the substructure masks, which is where
  // a window manager listens. No reply is awaited, so the flush is what gets it out, and callers
  // have to wait for the effect.
  XSendEvent(d, DefaultRootWindow(d), False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
  XFlush(d);
}

// Source indication 2: a pager, which the window manager obeys at once.
void XClient::request_close(XWindow w) { client_message(w, "_NET_CLOSE_WINDOW", CurrentTime, 2, 0); }

// Here the source indication comes before the timestamp, the reverse of the close message.
void XClient::activate(XWindow w) { client_message(w, "_NET_ACTIVE_WINDOW", 2, CurrentTime, 0); }

void XClient::minimize(XWindow w) {
  Display* d = dpy(display_);
  XIconifyWindow(d, w, DefaultScreen(d));
  XFlush(d);
}

XWindow XClient::create_window(const std::string& title) {
  Display* d = dpy(display_);
  Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 200, 150, 0, 0, 0);
  // Both titles are set before mapping, so the window manager finds them when it first manages the
  // window.
  XStoreName(d, w, title.c_str());
  XChangeProperty(d, w, XInternAtom(d, "_NET_WM_NAME", False), XInternAtom(d, "UTF8_STRING", False), 8,
                  PropModeReplace, reinterpret_cast<const unsigned char*>(title.data()), static_cast<int>(title.size()));
  XMapWindow(d, w);
  XFlush(d);
  return w;
}

void XClient::remap(XWindow w) {
  // Mapping a window that is already mapped does nothing, so it is unmapped first to make the map
  // request a new one.
  XUnmapWindow(dpy(display_), w);
  XMapWindow(dpy(display_), w);
  XFlush(dpy(display_));
}

void XClient::destroy(XWindow w) {
  XDestroyWindow(dpy(display_), w);
  XFlush(dpy(display_));
}

}  // namespace ondrel::testing::display
