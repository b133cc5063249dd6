/*
 * Runs the agent's shutdown steps and drives them from stop signals. The first signal asks the
 * platform to end its loop and starts a timer thread; that thread, a second signal or a refused
 * request goes to stop_and_exit. Several threads may reach stop_agent, and its once flag lets the
 * steps run a single time.
 */
#include "app/stop.h"

#include <signal.h>
#include <string.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "cli/common/temp_images.h"
#include "core/log.h"
#include "process/process.h"
#include "server/http/listener.h"

namespace ondrel::app {
namespace {

namespace asio = boost::asio;

// _Exit runs no static destructors or atexit handlers and need not flush stdio, hence the explicit
// flush.
[[noreturn]] void stop_and_exit() {
  stop_agent();
  std::fflush(nullptr);
  std::_Exit(0);
}

void on_signal(asio::signal_set& signals, platform::Platform& platform, int signal_number, bool first) {
  if (!first) stop_and_exit();
  core::log_info(std::string("[shutdown] received SIG") + ::sigabbrev_np(signal_number) + ", stopping");
  if (auto requested = platform.request_exit(0); !requested) {
    core::log_error("failed to exit: " + requested.error());
    stop_and_exit();
  }
  // A loop busy elsewhere (a dialog open) must not keep the tools running.
  std::thread([] {
    std::this_thread::sleep_for(kStopGrace);
    stop_and_exit();
  }).detach();
  // One async_wait delivers one signal, so the wait is armed again, now with `first` false: the
  // next signal exits at once.
  signals.async_wait([&signals, &platform](const boost::system::error_code& ec, int next) {
    if (!ec) on_signal(signals, platform, next, false);
  });
}

}  // namespace

void stop_agent() {
  static std::once_flag once;
  // A concurrent caller blocks here until the first has finished, so it cannot end the process
  // halfway through the steps.
  std::call_once(once, [] {
    server::stop_accepting();
    const std::size_t groups = process::stop_all_children();
    const std::size_t folders = cli::common::TempImageManager::remove_all_of_this_run();
    core::log_info("[shutdown] stopped " + std::to_string(groups) + " child process groups, removed " +
                   std::to_string(folders) + " temporary image folders");
  });
}

void handle_stop_signals(asio::any_io_executor executor, platform::Platform& platform) {
  // Lives until the process ends, like the context that runs it.
  auto* signals = new asio::signal_set(executor, SIGTERM, SIGINT, SIGHUP);
  signals->async_wait([signals, &platform](const boost::system::error_code& ec, int signal_number) {
    if (!ec) on_signal(*signals, platform, signal_number, true);
  });
}

}  // namespace ondrel::app
