#pragma once
// The agent's way out, one road for a stop signal and the tray's Quit: stop accepting
// connections, kill the process group of every child (the AI tools are launchers with
// children of their own), remove this run's temporary image folders, then exit.

#include <chrono>

#include <boost/asio/any_io_executor.hpp>

#include "platform/platform.h"

namespace ondrel::app {

// How long a stop signal waits for the event loop to end before the agent ends by itself.
inline constexpr std::chrono::milliseconds kStopGrace{2'000};

// The steps before exit, logged; later calls do nothing. Any thread.
void stop_agent();

// Makes SIGTERM, SIGINT and SIGHUP end the agent cleanly with status 0: the event loop is
// asked to end (run then takes the road of the tray's Quit); should it not end within
// kStopGrace, or at a second signal, the agent stops and exits from here. Once, at start,
// before any child is started; the handler runs on `executor`, whose context runs until the
// process ends. `platform` must outlive the process.
void handle_stop_signals(boost::asio::any_io_executor executor, platform::Platform& platform);

}  // namespace ondrel::app
