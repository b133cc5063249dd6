/*
 * Plays the panel's side of the system tray protocol. The constructor creates the panel, takes the
 * tray selection, announces it and only then starts the thread, whose loop docks icons as their
 * requests arrive. From then on that thread alone uses the X connection, until the destructor has
 * joined it. The panel id is stored just before the thread starts, so a tray that is not ok() has
 * no thread; the atomic counter and stop flag are what the threads share while it runs.
 */
#include "xembed_tray.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>

namespace ondrel::testing::display {
namespace {

Display* dpy(void* d) { return static_cast<Display*>(d); }

// Both are 0 but belong to different messages: the first is a tray opcode received, the second an
// XEMBED message sent.
constexpr long kRequestDock = 0;
constexpr long kEmbeddedNotify = 0;
constexpr int kIconSize = 32;
constexpr int kPadding = 4;

}  // namespace

XEmbedTray::XEmbedTray(const std::string& display, Pixel background) {
  Display* d = XOpenDisplay(display.c_str());
  if (d == nullptr) return;
  display_ = d;
  const int screen = DefaultScreen(d);
  // Packs the colour as 0xRRGGBB, so 32, 64, 96 becomes 0x204060. This matches a visual whose red
  // mask is 0xff0000.
  const unsigned long pixel = (static_cast<unsigned long>(background.r) << 16) |
                              (static_cast<unsigned long>(background.g) << 8) | background.b;
  XSetWindowAttributes attrs{};
  attrs.background_pixel = pixel;
  // Keeps the window manager from placing or framing the panel, so it stays at 0, 0.
  attrs.override_redirect = True;
  attrs.event_mask = SubstructureNotifyMask;
  Window panel = XCreateWindow(d, RootWindow(d, screen), 0, 0, 160, 40, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWBackPixel | CWOverrideRedirect | CWEventMask, &attrs);
  XMapRaised(d, panel);
  long horizontal = 0;
  XChangeProperty(d, panel, XInternAtom(d, "_NET_SYSTEM_TRAY_ORIENTATION", False), XA_CARDINAL, 32, PropModeReplace,
                  reinterpret_cast<unsigned char*>(&horizontal), 1);
  const std::string selection_name = "_NET_SYSTEM_TRAY_S" + std::to_string(screen);
  Atom selection = XInternAtom(d, selection_name.c_str(), False);
  XSetSelectionOwner(d, selection, panel, CurrentTime);
  // Setting the owner reports no failure, so reading it back is the check. Returning here leaves
  // panel_ at 0, and the destructor still closes the display.
  if (XGetSelectionOwner(d, selection) != panel) return;

  // The announcement clients wait for.
  XEvent manager{};
  manager.xclient.type = ClientMessage;
  manager.xclient.window = RootWindow(d, screen);
  manager.xclient.message_type = XInternAtom(d, "MANAGER", False);
  manager.xclient.format = 32;
  manager.xclient.data.l[0] = CurrentTime;
  manager.xclient.data.l[1] = static_cast<long>(selection);
  manager.xclient.data.l[2] = static_cast<long>(panel);
  XSendEvent(d, RootWindow(d, screen), False, StructureNotifyMask, &manager);
  XSync(d, False);
  panel_ = panel;
  thread_ = std::thread([this] { serve(); });
}

XEmbedTray::~XEmbedTray() {
  // The loop sees the flag within about one poll timeout. The join must come before the close, as
  // the thread uses the connection until it ends.
  stop_ = true;
  if (thread_.joinable()) thread_.join();
  if (display_ != nullptr) XCloseDisplay(dpy(display_));
}

void XEmbedTray::serve() {
  Display* d = dpy(display_);
  const Atom opcode = XInternAtom(d, "_NET_SYSTEM_TRAY_OPCODE", False);
  const Atom xembed = XInternAtom(d, "_XEMBED", False);
  pollfd fd{ConnectionNumber(d), POLLIN, 0};
  while (!stop_) {
    // Events Xlib has already read no longer make the socket readable, so its queue is checked
    // before polling.
    if (XPending(d) == 0) {
      (void)poll(&fd, 1, 50);
      continue;
    }
    XEvent event;
    XNextEvent(d, &event);
    if (event.type != ClientMessage || event.xclient.message_type != opcode || event.xclient.data.l[1] != kRequestDock) {
      continue;
    }
    const Window icon = static_cast<Window>(event.xclient.data.l[2]);
    // The count before the increment is the slot: slot 0 sits at x = 4, slot 1 at 40, slot 3 at
    // 112. Slots are not reused, and docked() rises before the icon is embedded.
    const int slot = docked_.fetch_add(1);
    // As the XEmbed rules ask: when the tray ends, its icons go back to the screen instead of
    // being destroyed with it.
    XAddToSaveSet(d, icon);
    XReparentWindow(d, icon, panel_, kPadding + slot * (kIconSize + kPadding), kPadding);
    XResizeWindow(d, icon, kIconSize, kIconSize);
    XMapRaised(d, icon);
    XEvent notify{};
    notify.xclient.type = ClientMessage;
    notify.xclient.window = icon;
    notify.xclient.message_type = xembed;
    notify.xclient.format = 32;
    notify.xclient.data.l[0] = CurrentTime;
    notify.xclient.data.l[1] = kEmbeddedNotify;
    notify.xclient.data.l[3] = static_cast<long>(panel_);
    notify.xclient.data.l[4] = 0;
    // With no event mask, the message goes to the client that created the icon window.
    XSendEvent(d, icon, False, NoEventMask, &notify);
    XSync(d, False);
  }
}

}  // namespace ondrel::testing::display
