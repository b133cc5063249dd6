#include "server/system/figma_window.h"

#include "core/process.h"

namespace ondrel::server::system {

void activate_figma_window(const boost::asio::any_io_executor& executor) {
  core::ProcessOptions options;
  options.program = kWindowTool;
  options.args = {"-a", "Figma"};
  options.stdin_mode = core::Stdio::null;
  options.stdout_mode = core::Stdio::inherit;
  options.stderr_mode = core::Stdio::inherit;
  options.kill_on_drop = false;
  // Dropped at once: the tool runs on by itself and is reaped when it ends.
  (void)core::Child::spawn(executor, options);
}

}  // namespace ondrel::server::system
