#include "server/system/figma_window.h"

#include "core/process.h"

namespace ondrel::server::system {

void activate_figma_window(const boost::asio::any_io_executor& executor) {
  core::ProcessSpec spec;
  spec.program = kWindowTool;
  spec.args = {"-a", "Figma"};
  spec.stdin_mode = core::Stdio::null;
  spec.stdout_mode = core::Stdio::inherit;
  spec.stderr_mode = core::Stdio::inherit;
  spec.kill_on_drop = false;
  // Dropped at once: the tool runs on by itself and is reaped when it ends.
  (void)core::Child::spawn(executor, spec);
}

}  // namespace ondrel::server::system
