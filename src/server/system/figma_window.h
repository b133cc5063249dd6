#pragma once
// Bringing the Figma application to the front on a free desktop: `wmctrl -a Figma` activates
// the first window whose title contains "Figma" (the desktop app's windows are titled
// "<file> – Figma"). Without wmctrl, or without such a window, nothing happens.

#include <string>

#include <boost/asio/any_io_executor.hpp>

namespace ondrel::server::system {

inline constexpr const char* kWindowTool = "wmctrl";

// Starts the window tool (looked up on PATH) and returns without waiting; the child is reaped
// in the background and its outcome is not used. What it says on standard error is passed on
// there (and to the log) line by line. Every failure is ignored.
void activate_figma_window(const boost::asio::any_io_executor& executor);

}  // namespace ondrel::server::system
